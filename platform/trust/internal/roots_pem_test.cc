// The PEM blocks of a trust file are found whatever the pieces the file is
// read in, within bounded memory: an overlong line or block is skipped and
// the blocks after it still count.
#include "platform/trust/internal/roots_pem.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::trust::internal {
namespace {

// An owned copy of what a PemBlock reported. The block's views hold only while the callback runs,
// so the strings are copied to be compared after the scan.
struct Found {
  std::string label;
  off_t offset;
  std::string body;
  bool operator==(const Found&) const = default;
};

// Lets a failed EXPECT_EQ print label, offset and body in place of raw bytes. It sits in the
// type's own namespace so that argument-dependent lookup finds it from gtest.
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.label << "@" << f.offset << ": " << f.body;
}

// Scans `text` in pieces of `piece` bytes and returns the blocks in the order reported. `piece`
// may be 0 only for an empty text, since the loop would not advance otherwise.
std::vector<Found> Scan(const std::string& text, std::size_t piece) {
  std::vector<Found> found;
  PemScanner scanner([&](const PemBlock& b) {
    // The block's text is the file's bytes from its offset on.
    EXPECT_EQ(text.substr(static_cast<std::size_t>(b.offset), b.text.size()), b.text);
    found.push_back({std::string(b.label), b.offset, std::string(b.body)});
  });
  // The last piece may be shorter, as substr stops at the end. Each piece is a temporary string
  // that is gone after its Feed, so the scanner has to keep its own copy of a line or block that
  // spans pieces.
  for (std::size_t at = 0; at < text.size(); at += piece) scanner.Feed(text.substr(at, piece));
  scanner.Finish();
  return found;
}

// `body` must be empty or end with a line break, or the END marker would join its last line. With
// the label CERTIFICATE the markers take 28 and 26 bytes, so the body "QUFB\n" makes a block of
// 59.
std::string Block(const std::string& label, const std::string& body) {
  return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
}

TEST(PemScannerTest, FindsBlocksWithinItsBounds) {
  const std::string a = Block("CERTIFICATE", "QUFB\n");
  // One byte past the bound, the shortest line that counts as too long.
  const std::string long_line(kMaxPemLine + 1, 'x');
  // Lines of 64 bytes, far below the line bound, so that only the block bound can trip. 16384 of
  // them make exactly kMaxPemBlock, and the loop adds one more.
  std::string over_block_body;
  while (over_block_body.size() <= kMaxPemBlock) over_block_body += std::string(63, 'Q') + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<Found> want;
  };
  // Offsets count bytes from the start of the text: in the first case "comment\n" puts the first
  // block at 8, and its 59 bytes plus "between\n" put the second at 75. Texts with NUL bytes are
  // built with an explicit length, because a plain C string would end at the first NUL.
  const Case cases[] = {
      {"two blocks with text around them",
       "comment\n" + a + "between\n" + Block("TRUSTED CERTIFICATE", "QkJC\nQ0ND\n"),
       {{"CERTIFICATE", 8, "QUFB\n"},
        {"TRUSTED CERTIFICATE", static_cast<off_t>(8 + a.size() + 8), "QkJC\nQ0ND\n"}}},
      {"CRLF and trailing blanks on the markers",
       "-----BEGIN CERTIFICATE-----  \r\nQUFB\r\n-----END CERTIFICATE-----\t\r\n",
       {{"CERTIFICATE", 0, "QUFB\r\n"}}},
      {"the last line without a line break",
       a.substr(0, a.size() - 1),
       {{"CERTIFICATE", 0, "QUFB\n"}}},
      {"an overlong line between blocks",
       long_line + "\n" + a,
       {{"CERTIFICATE", static_cast<off_t>(long_line.size() + 1), "QUFB\n"}}},
      {"an overlong line inside a block spoils only that block",
       Block("CERTIFICATE", long_line + "\n") + a,
       {{"CERTIFICATE", static_cast<off_t>(Block("CERTIFICATE", long_line + "\n").size()),
         "QUFB\n"}}},
      {"an overlong line ending the file", a + long_line, {{"CERTIFICATE", 0, "QUFB\n"}}},
      {"a block over the bound",
       Block("CERTIFICATE", over_block_body) + a,
       {{"CERTIFICATE", static_cast<off_t>(Block("CERTIFICATE", over_block_body).size()),
         "QUFB\n"}}},
      {"a BEGIN line inside a block is a line of its body",
       "-----BEGIN CERTIFICATE-----\nQUFB\n" + a,
       {{"CERTIFICATE", 0, "QUFB\n-----BEGIN CERTIFICATE-----\nQUFB\n"}}},
      {"an END line of another label drops the block",
       "-----BEGIN CERTIFICATE-----\nQUFB\n-----END X509 CRL-----\n" + a,
       {{"CERTIFICATE", 56, "QUFB\n"}}},
      {"a block the file ends in",
       a + "-----BEGIN CERTIFICATE-----\nQUFB\n",
       {{"CERTIFICATE", 0, "QUFB\n"}}},
      {"text after a NUL byte on a marker line spoils it",
       std::string("-----BEGIN CERTIFICATE-----\nQUFB\n-----END CERTIFICATE-----\0junk\n", 64) + a,
       {{"CERTIFICATE", 64, "QUFB\n"}}},
      {"a NUL byte ends a BEGIN line's label",
       std::string("-----BEGIN TRUSTED CERTIFICATE\0\0-----\xff\nQUFB\n"
                   "-----END TRUSTED CERTIFICATE-----\n",
                   78),
       {{"TRUSTED CERTIFICATE", 0, "QUFB\n"}}},
      {"markers that are not quite markers",
       "-----BEGIN CERTIFICATE----\nQUFB\n-----END CERTIFICATE-----\n-----BEGIN -----\n",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One byte at a time splits every marker and line break across calls, while the full size
    // hands over the text in a single call. The result must be the same for each.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{16384}, tc.text.size()}) {
      SCOPED_TRACE(piece);
      // Leaves out only the case over the block bound, which would take more than a million calls;
      // the texts with an overlong line stay under this limit.
      if (piece == 1 && tc.text.size() > 100000) continue;
      EXPECT_EQ(Scan(tc.text, piece), tc.want);
    }
  }
}

// The block's bytes as OpenSSL's PEM reader decodes them, on the quick path
// for the usual shape and through the reader itself for any other.
TEST(PemScannerTest, OpenSSLDecodesTheBlock) {
  struct Case {
    std::string body;
    std::optional<std::string> bytes;
  };
  // "QUFB" stands for "AAA" and "QkI=" for "BB", so the first body gives "AAABB".
  const Case cases[] = {
      {"QUFB\nQkI=\n", "AAABB"},
      {"QUFBQkI=\r\n", "AAABB"},
      {"QUFBQQ==\n", "AAAA"},
      {"QUF\nB\n", "AAA"},               // groups across lines
      {"QUFB QUFB\n", "AAAAAA"},         // white space inside a line
      {"QUFB\n\nQUFB\n", std::nullopt},  // to OpenSSL, what precedes an empty line is headers
      {"QU!B\n", std::nullopt},
      {"QUFB\n=QUFB\n", std::nullopt},
      {"QQ==QUFB\n", std::nullopt},  // padding before the end
      {"QUFB===\n", std::nullopt},
      {"Comment: a header\n\nQUFB\n", std::nullopt},
      {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\nQUFB\n",
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // Counts the callbacks: without it, a scanner that reported nothing would pass, as the
    // expectation inside would never run.
    int blocks = 0;
    PemScanner scanner([&](const PemBlock& block) {
      ++blocks;
      // Decoded here, while the block's views still hold.
      EXPECT_EQ(DecodeBlock(block), tc.bytes);
    });
    scanner.Feed(Block("CERTIFICATE", tc.body));
    scanner.Finish();
    // A body that does not decode still makes one block, because the scanner looks only at lines
    // and markers.
    EXPECT_EQ(blocks, 1);
  }
}

}  // namespace
}  // namespace platform::trust::internal

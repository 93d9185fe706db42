#include "platform/net/trust_file.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "platform/base/unique_fd.h"
#include "platform/net/cert_der.h"
#include "platform/net/name_hash.h"

namespace platform::net::roots {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// Longer base64 lines are left to OpenSSL's own reader to judge.
constexpr std::size_t kMaxDataLine = 76;
constexpr std::size_t kReadChunk = 16 * 1024;

std::string_view WithoutLineEnd(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A line of a block's base64 text; DecodeBase64 checks its characters.
bool Base64Line(std::string_view line) { return !line.empty() && line.size() <= kMaxDataLine; }

// Walks a trust file line by line, collecting the certificate blocks; gives
// up (`irregular`) at anything but plain certificate blocks and text between
// them, which OpenSSL's reader skips too.
class Scanner {
 public:
  explicit Scanner(std::uint32_t file) : file_(file) {}

  void Line(std::string_view raw, off_t offset) {
    if (irregular_) return;
    const std::string_view line = WithoutLineEnd(raw);
    if (!inside_) {
      if (line == kBegin) {
        inside_ = true;
        block_start_ = offset;
        base64_.clear();
      } else if (line.starts_with("-----")) {
        irregular_ = true;  // another kind of block, or a damaged marker
      }
      return;
    }
    if (line == kEnd) {
      inside_ = false;
      EndBlock(offset + static_cast<off_t>(raw.size()));
    } else if (Base64Line(line)) {
      base64_.append(line);
    } else {
      irregular_ = true;  // headers, blank lines, stray characters
    }
  }

  // The certificates found, or nullopt when OpenSSL must read the file.
  std::optional<std::vector<CertLocation>> Finish() {
    if (irregular_ || inside_) return std::nullopt;
    return std::move(found_);
  }

 private:
  void EndBlock(off_t end) {
    const auto der = DecodeBase64(base64_);
    const auto hash = der ? SubjectHash(*der) : std::nullopt;
    ERR_clear_error();
    if (!hash) {
      irregular_ = true;
      return;
    }
    found_.push_back(
        CertLocation{*hash, file_, block_start_, static_cast<std::uint32_t>(end - block_start_)});
  }

  std::uint32_t file_;
  bool irregular_ = false;
  bool inside_ = false;
  off_t block_start_ = 0;
  std::string base64_;
  std::vector<CertLocation> found_;
};

// Feeds the file to the scanner a chunk at a time, so that a large bundle is
// never held whole. False when the file cannot be read to its end.
bool ScanFile(int fd, Scanner& scanner) {
  std::string pending;  // the start of a line that continues in the next chunk
  off_t pending_offset = 0;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      const auto newline = data.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(data);
        break;
      }
      pending.append(data.substr(0, newline + 1));
      data.remove_prefix(newline + 1);
      scanner.Line(pending, pending_offset);
      pending_offset += static_cast<off_t>(pending.size());
      pending.clear();
    }
  }
  if (!pending.empty()) scanner.Line(pending, pending_offset);
  return true;
}

// The DER of one PEM block as the scan read it: BEGIN line, base64 lines,
// END line.
std::optional<std::string> BlockDer(std::string_view block) {
  std::string base64;
  bool begun = false;
  while (!block.empty()) {
    const auto newline = block.find('\n');
    const std::size_t length = newline == std::string_view::npos ? block.size() : newline + 1;
    const std::string_view line = WithoutLineEnd(block.substr(0, length));
    block.remove_prefix(length);
    if (!begun) {
      if (line != kBegin) return std::nullopt;
      begun = true;
    } else if (line == kEnd) {
      return DecodeBase64(base64);
    } else if (Base64Line(line)) {
      base64.append(line);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// What OpenSSL's own file loader takes from `path`.
std::vector<X509Ptr> LoadWithOpenSSL(const std::string& path) {
  std::vector<X509Ptr> certs;
  X509StorePtr scratch(X509_STORE_new());
  if (!scratch) return certs;
  (void)X509_STORE_load_file(scratch.get(), path.c_str());
  ERR_clear_error();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(scratch.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr) certs.push_back(ShareCert(cert));
  }
  return certs;
}

}  // namespace

TrustFileContents ReadTrustFile(const std::string& path, std::uint32_t file) {
  TrustFileContents contents;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return contents;
  Scanner scanner(file);
  auto found = ScanFile(fd.Get(), scanner) ? scanner.Finish() : std::nullopt;
  if (found) {
    contents.found = std::move(*found);
  } else {
    contents.parsed = LoadWithOpenSSL(path);
  }
  return contents;
}

X509Ptr ParseCertAt(const std::string& path, const CertLocation& where) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return nullptr;
  std::string block(where.length, '\0');
  if (pread(fd.Get(), block.data(), block.size(), where.offset) !=
      static_cast<ssize_t>(block.size())) {
    return nullptr;
  }
  const auto der = BlockDer(block);
  if (!der) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  ERR_clear_error();
  return cert;
}

}  // namespace platform::net::roots

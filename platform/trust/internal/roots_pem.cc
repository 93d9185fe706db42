#include "platform/trust/internal/roots_pem.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "platform/trust/ssl_handles.h"

namespace platform::trust::internal {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kTail = "-----";
constexpr std::size_t kReadChunk = 16 * 1024;

// A line as OpenSSL's PEM reader looks at it: without the trailing bytes
// that compare as a char at most ' ' (white space, control bytes, and where
// char is signed, as on x86, bytes from 0x80 on).
std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && line.back() <= ' ') line.remove_suffix(1);
  return line;
}

// The label of a "-----BEGIN label-----" line; nullopt for any other line.
std::optional<std::string_view> BeginLabel(std::string_view trimmed) {
  if (!trimmed.starts_with(kBegin) || trimmed.size() < kBegin.size() + kTail.size() ||
      !trimmed.ends_with(kTail)) {
    return std::nullopt;
  }
  // OpenSSL copies the label as a C string: a NUL byte ends it.
  const std::string_view label =
      trimmed.substr(kBegin.size(), trimmed.size() - kBegin.size() - kTail.size());
  return label.substr(0, label.find('\0'));
}

// The body of the usual shape, lines of base64 with no empty one and
// padding only at the very end, through OpenSSL's base64 block decoder,
// several times faster than its PEM reader; nullopt for any other body,
// which the PEM reader then judges. (The block decoder would take padding
// anywhere and count it as bytes.)
std::optional<std::string> DecodeWholeGroups(std::string_view body) {
  std::string joined;
  joined.reserve(body.size());
  while (!body.empty()) {
    const auto newline = body.find('\n');
    std::string_view line = body.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // OpenSSL's reader takes an empty line for the end of headers.
    if (line.empty()) return std::nullopt;
    joined.append(line);
    body.remove_prefix(newline == std::string_view::npos ? body.size() : newline + 1);
  }
  const std::size_t padding = joined.size() - joined.find_last_not_of('=') - 1;
  if (joined.empty() || padding > 2 || joined.find('=') != joined.size() - padding) {
    return std::nullopt;
  }
  std::string out(joined.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(joined.data()),
                                static_cast<int>(joined.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

}  // namespace

void PemScanner::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
    if (!line_too_long_ && line_.size() + take <= kMaxPemLine) {
      line_.append(bytes.substr(0, take));
    } else if (!line_too_long_) {
      line_too_long_ = true;
      line_.clear();
    }
    line_bytes_ += take;
    bytes.remove_prefix(take);
    if (newline != std::string_view::npos) EndOfLine();
  }
}

void PemScanner::Finish() {
  if (line_bytes_ > 0) EndOfLine();
  inside_ = false;
  block_.clear();
}

void PemScanner::EndOfLine() {
  if (line_too_long_) {
    spoilt_ = spoilt_ || inside_;
  } else {
    Line(line_);
  }
  offset_ += static_cast<off_t>(line_bytes_);
  line_bytes_ = 0;
  line_.clear();
  line_too_long_ = false;
}

void PemScanner::Line(std::string_view line) {
  const std::string_view trimmed = Trimmed(line);
  if (!inside_) {
    if (const auto label = BeginLabel(trimmed)) {
      inside_ = true;
      spoilt_ = false;
      label_ = *label;
      block_.assign(line);
      body_start_ = block_.size();
      block_offset_ = offset_;
    }
    return;
  }
  if (trimmed.starts_with(kEnd)) {
    inside_ = false;
    const bool matches = trimmed.size() == kEnd.size() + label_.size() + kTail.size() &&
                         trimmed.substr(kEnd.size(), label_.size()) == label_ &&
                         trimmed.ends_with(kTail);
    if (matches && !spoilt_) Emit(line);
    block_.clear();
    return;
  }
  if (spoilt_) return;
  if (block_.size() + line.size() > kMaxPemBlock) {
    spoilt_ = true;
    block_.clear();
    return;
  }
  block_.append(line);
}

void PemScanner::Emit(std::string_view end_line) {
  const std::size_t body_end = block_.size();
  block_.append(end_line);
  const std::string_view text = block_;
  PemBlock block;
  block.label = label_;
  block.text = text;
  block.body = text.substr(body_start_, body_end - body_start_);
  block.offset = block_offset_;
  on_block_(block);
}

bool ScanFile(env::Env& env, env::File& file, PemScanner& scanner) {
  char chunk[kReadChunk];
  for (;;) {
    const auto n = env.Read(file, chunk);
    if (!n) return false;
    if (*n == 0) break;
    scanner.Feed(std::string_view(chunk, *n));
  }
  scanner.Finish();
  return true;
}

std::optional<std::string> DecodeBlock(const PemBlock& block) {
  if (auto quick = DecodeWholeGroups(block.body)) return quick;
  BioPtr bio(BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (block.label == name && *header == '\0') {
    out.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

}  // namespace platform::trust::internal

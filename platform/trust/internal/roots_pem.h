#pragma once

// Finds the PEM blocks of a trust file, and has OpenSSL decode their base64.
// Nothing here judges a certificate. Internal to platform/trust.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env/env.h"

namespace platform::trust::internal {

// What the scanner holds at most: one line, and the text of one block. A
// longer line is skipped (inside a block it spoils the block), and so is a
// block whose text grows past the bound; the scan goes on after them.
inline constexpr std::size_t kMaxPemLine = 64 * 1024;
inline constexpr std::size_t kMaxPemBlock = 1024 * 1024;

// One block, from its "-----BEGIN label-----" line through its
// "-----END label-----" line.
struct PemBlock {
  std::string_view label;
  std::string_view text;  // the whole block, line breaks included
  std::string_view body;  // the lines between the BEGIN and END lines
  off_t offset = 0;       // of the BEGIN line, from where scanning started
};

// Takes text piece by piece and calls `on_block` for each whole block, while
// the call runs. As for OpenSSL's PEM reader, a block runs from a BEGIN line
// to the next END line, whatever lies between (another BEGIN line is a line
// of its body); one whose END line names another label, or that the text
// ends in, is dropped.
class PemScanner {
 public:
  using OnBlock = std::function<void(const PemBlock&)>;
  explicit PemScanner(OnBlock on_block) : on_block_(std::move(on_block)) {}

  void Feed(std::string_view bytes);
  // The last line, when the text does not end with a line break.
  void Finish();

 private:
  void EndOfLine();
  void Line(std::string_view line);
  void Emit(std::string_view end_line);

  OnBlock on_block_;
  // The line being read: its bytes while it is within kMaxPemLine, and how
  // many it has whatever its length.
  std::string line_;
  std::size_t line_bytes_ = 0;
  bool line_too_long_ = false;
  off_t offset_ = 0;  // where the line being read starts
  // The block being read.
  bool inside_ = false;
  bool spoilt_ = false;
  std::string label_;
  std::string block_;
  std::size_t body_start_ = 0;
  off_t block_offset_ = 0;
};

// Reads `file` to its end through `scanner`; false on a read error.
bool ScanFile(env::Env& env, env::File& file, PemScanner& scanner);

// The bytes the block stands for, as OpenSSL's PEM reader decodes them;
// nullopt when it refuses them, or when the block has headers: a certificate
// block with headers is an encrypted one, which only a password opens.
std::optional<std::string> DecodeBlock(const PemBlock& block);

}  // namespace platform::trust::internal

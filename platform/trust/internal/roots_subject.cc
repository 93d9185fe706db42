#include "platform/trust/internal/roots_subject.h"

namespace platform::trust::internal {

namespace {

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kVersion = 0xa0;  // [0] EXPLICIT

// One element: its tag, its contents and the whole of it.
struct Element {
  unsigned char tag = 0;
  std::string_view contents;
  std::string_view whole;
};

// The element at the start of `in`, which it leaves after it; nullopt on a
// multi-byte tag, an indefinite length or one that runs past the end.
std::optional<Element> Next(std::string_view& in) {
  if (in.size() < 2 || (static_cast<unsigned char>(in[0]) & 0x1f) == 0x1f) return std::nullopt;
  std::size_t header = 2;
  std::size_t length = static_cast<unsigned char>(in[1]);
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i)
      length = length << 8 | static_cast<unsigned char>(in[2 + i]);
    header += count;
  }
  if (in.size() - header < length) return std::nullopt;
  Element e{static_cast<unsigned char>(in[0]), in.substr(header, length),
            in.substr(0, header + length)};
  in.remove_prefix(header + length);
  return e;
}

bool Skip(std::string_view& in, unsigned char tag) {
  const auto e = Next(in);
  return e && e->tag == tag;
}

}  // namespace

std::optional<CertLayout> LocateSubject(std::string_view der) {
  std::string_view rest = der;
  const auto cert = Next(rest);
  if (!cert || cert->tag != kSequence) return std::nullopt;
  std::string_view body = cert->contents;
  const auto tbs = Next(body);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  std::string_view fields = tbs->contents;
  if (!fields.empty() && static_cast<unsigned char>(fields[0]) == kVersion &&
      !Skip(fields, kVersion)) {
    return std::nullopt;
  }
  if (!Skip(fields, kInteger) || !Skip(fields, kSequence) || !Skip(fields, kSequence) ||
      !Skip(fields, kSequence)) {
    return std::nullopt;
  }
  const auto subject = Next(fields);
  if (!subject || subject->tag != kSequence) return std::nullopt;
  return CertLayout{subject->whole, cert->whole.size()};
}

}  // namespace platform::trust::internal

#pragma once

// The line a credential run prints for kubectl, written out as kubectl reads
// it rather than built by the code under test. Header-only.

#include <string>
#include <string_view>

namespace test_support {

inline constexpr std::string_view kRecordHead =
    R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1",)"
    R"("spec":{"interactive":false},"status":{"token":")";
inline constexpr std::string_view kRecordTail = "\"}}\n";

// The ExecCredential line for a token that needs no JSON escapes.
inline std::string RecordLine(std::string_view token) {
  return std::string(kRecordHead) + std::string(token) + std::string(kRecordTail);
}

// The token of the ExecCredential line a credential run printed, or "" when
// out is not one.
inline std::string RecordToken(std::string_view out) {
  if (!out.starts_with(kRecordHead) || !out.ends_with(kRecordTail)) return "";
  return std::string(
      out.substr(kRecordHead.size(), out.size() - kRecordHead.size() - kRecordTail.size()));
}

// How a credential run begins the line on standard error that says it
// handed kubectl a token it could not save; the reason follows.
inline constexpr std::string_view kTokenNotSaved =
    "kubectl-veltra: the new token was not saved, so the next run signs in again: ";

}  // namespace test_support

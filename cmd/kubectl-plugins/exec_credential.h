#pragma once

#include <optional>
#include <string>

namespace kubectl_plugins {

// The client-authentication record that kubectl reads from an exec credential
// command's standard output. The plugin fills only the status token.
struct ExecCredentialSpec {
  bool interactive = false;
};

struct ExecCredentialStatus {
  std::string token;
  std::string clientCertificateData;
  std::string clientKeyData;
};

struct ExecCredential {
  std::string kind;
  std::string apiVersion;
  ExecCredentialSpec spec;
  std::optional<ExecCredentialStatus> status;
};

inline constexpr const char* kExecCredentialAPIVersion = "client.authentication.k8s.io/v1beta1";

ExecCredential NewExecCredential(const std::string& token);

// The record as one line of compact JSON (without the line break). Our encoder
// cannot fail on any string: invalid UTF-8 is written as U+FFFD.
std::string SerializeExecCredential(const ExecCredential& ec);

}  // namespace kubectl_plugins

/*
 * Wraps a token in a credential record and writes such records as JSON, with keys in a fixed order
 * and empty strings left out.
 */
#include "cmd/kubectl-plugins/exec_credential.h"

#include "platform/json/writer.h"

namespace kubectl_plugins {

namespace {

void WriteIfNotEmpty(platform::json::Writer& w, const char* key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

}  // namespace

ExecCredential NewExecCredential(const std::string& token) {
  ExecCredential ec;
  ec.kind = "ExecCredential";
  ec.apiVersion = kExecCredentialAPIVersion;
  // The status is optional and starts absent, so it must be created before the token is stored.
  ec.status.emplace();
  ec.status->token = token;
  return ec;
}

std::string SerializeExecCredential(const ExecCredential& ec) {
  platform::json::Writer w;
  w.BeginObject();
  WriteIfNotEmpty(w, "kind", ec.kind);
  WriteIfNotEmpty(w, "apiVersion", ec.apiVersion);
  w.Key("spec").BeginObject().Key("interactive").Bool(ec.spec.interactive).EndObject();
  // A status that is present but has only empty fields still gives "status":{}; an absent one
  // gives no key.
  if (ec.status) {
    w.Key("status").BeginObject();
    WriteIfNotEmpty(w, "token", ec.status->token);
    WriteIfNotEmpty(w, "clientCertificateData", ec.status->clientCertificateData);
    WriteIfNotEmpty(w, "clientKeyData", ec.status->clientKeyData);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace kubectl_plugins

/*
 * Checks the credential record's JSON, both as exact text and by parsing it back. Most of the
 * weight is on which keys appear when a value is empty or absent, and on tokens with characters
 * that JSON must escape.
 */
#include "cmd/kubectl-plugins/exec_credential.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kubectl_plugins {
namespace {

TEST(ExecCredentialTest, LineIsByteExact) {
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"plain token", "gAAAAABk-x_y",
       R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1",)"
       R"("spec":{"interactive":false},"status":{"token":"gAAAAABk-x_y"}})"},
      {"html and quotes escaped", "a<b>&\"c\\",
       R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1",)"
       R"("spec":{"interactive":false},"status":{"token":"a\u003cb\u003e\u0026\"c\\"}})"},
      {"empty token leaves the key out", "",
       R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1",)"
       R"("spec":{"interactive":false},"status":{}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(SerializeExecCredential(NewExecCredential(tc.token)), tc.want);
  }
}

TEST(ExecCredentialTest, ControlCharactersReadBackAsTheToken) {
  // A line feed, the control byte 0x01 and U+2028 in UTF-8. Comparing the parsed value leaves open
  // which escape form the writer picks.
  const std::string token = "t\n\x01\xE2\x80\xA8";
  const auto parsed = nlohmann::json::parse(SerializeExecCredential(NewExecCredential(token)));
  EXPECT_EQ(parsed["status"]["token"].get<std::string>(), token);
}

TEST(ExecCredentialTest, RecordWithoutStatusHasNoStatusKey) {
  ExecCredential ec;
  // The kind and version are empty here, so they drop out too; only the spec is written
  // unconditionally.
  EXPECT_EQ(SerializeExecCredential(ec), R"({"spec":{"interactive":false}})");
}

}  // namespace
}  // namespace kubectl_plugins

// Fuzzes the kubeconfig reader and writer. Byte 0 picks the mode:
//   even: the rest is a kubeconfig file. Whatever the reader accepts, the
//         writer must write so that the reader takes it back as the same
//         model, and writing that model again gives the same text;
//   odd:  the rest drives a model built in memory with hostile strings in its
//         entries (names, server, context fields, exec command, args and env,
//         auth-provider config, current-context). Written and read back it
//         must be the same model, with bytes that are not UTF-8 read as U+FFFD.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/utf8_reference.h"
#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/encode.h"
#include "platform/kubeconfig/model.h"

namespace {

namespace kc = platform::kubeconfig;
using Transform = std::function<std::string(std::string)>;

kc::Config ReadBack(const std::string& yaml) {
  auto config = kc::Decode(yaml);
  if (!config) {
    std::fprintf(stderr, "written kubeconfig does not read back: %s\n--\n%s--\n",
                 config.error().Text().c_str(), yaml.c_str());
    std::abort();
  }
  return std::move(*config);
}

// The writer spells every boolean "true" or "false" whatever token the file
// used ("yes", "On", "n"), as kubectl does; the value is what must survive.
void CanonicalBooleans(kc::Node& node) {
  if (node.kind == kc::Node::Kind::kBool) node.text = node.BoolValue() ? "true" : "false";
  for (kc::Node& item : node.items) CanonicalBooleans(item);
  for (kc::Field& field : node.fields) CanonicalBooleans(field.value);
}

void CanonicalBooleans(kc::Extensions& extensions) {
  for (auto& [name, node] : extensions) CanonicalBooleans(node);
}

void CanonicalBooleans(kc::Config& config) {
  CanonicalBooleans(config.extra);
  CanonicalBooleans(config.extensions);
  CanonicalBooleans(config.preferences.extra);
  CanonicalBooleans(config.preferences.extensions);
  for (auto& [name, cluster] : config.clusters) {
    CanonicalBooleans(cluster.extra);
    CanonicalBooleans(cluster.item_extra);
  }
  for (auto& [name, context] : config.contexts) {
    CanonicalBooleans(context.extra);
    CanonicalBooleans(context.item_extra);
  }
  for (auto& [name, user] : config.users) {
    CanonicalBooleans(user.extra);
    CanonicalBooleans(user.item_extra);
    if (user.auth_provider) CanonicalBooleans(user.auth_provider->extra);
    if (!user.exec) continue;
    CanonicalBooleans(user.exec->extra);
    if (!user.exec->env) continue;
    for (kc::ExecEnvVar& var : *user.exec->env) CanonicalBooleans(var.extra);
  }
}

// Whether the writer had to replace text that was not UTF-8 (it writes such
// bytes as "\uFFFD"; a surrogate escape in the file reads as such bytes).
bool Replaced(std::string_view text, const std::string& written) {
  return fuzz::AsUTF8(text) != text || written.find("\\uFFFD") != std::string::npos ||
         written.find("\xEF\xBF\xBD") != std::string::npos;
}

void FuzzFile(std::string_view text) {
  auto loaded = kc::Decode(text);
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().Text().empty());
    return;
  }
  const std::string written = kc::Encode(*loaded);
  const kc::Config again = ReadBack(written);
  const std::string rewritten = kc::Encode(again);
  if (Replaced(text, written)) {
    // The replacement is written once as an escape and then as itself; from
    // there on nothing changes.
    FUZZ_CHECK(kc::Encode(ReadBack(rewritten)) == rewritten);
    return;
  }
  FUZZ_CHECK(rewritten == written);
  // The writer always names the layout it writes.
  loaded->kind = "Config";
  loaded->api_version = "v1";
  CanonicalBooleans(*loaded);
  FUZZ_CHECK(again == *loaded);
}

// Builds a model from the input; `text` turns each raw string into the form
// it takes in that model (raw for writing, its UTF-8 reading for comparing).
class ModelBuilder {
 public:
  ModelBuilder(std::string_view data, Transform text)
      : input_(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
        text_(std::move(text)) {}

  kc::Config Build() {
    kc::Config config;
    config.kind = "Config";
    config.api_version = "v1";
    config.preferences.colors = input_.ConsumeBool();
    while (input_.remaining_bytes() > 0) {
      switch (input_.ConsumeIntegralInRange(0, 3)) {
        case 0:
          config.clusters[Name()] = Cluster();
          break;
        case 1:
          config.contexts[Name()] = Context();
          break;
        case 2:
          config.users[Name()] = User();
          break;
        default:
          config.current_context = Text();
          break;
      }
    }
    return config;
  }

 private:
  std::string Text() { return text_(input_.ConsumeRandomLengthString(40)); }
  // Names are keys of the model's maps: two raw names with one UTF-8 reading
  // would be one entry in one model and two in the other.
  std::string Name() { return fuzz::AsUTF8(input_.ConsumeRandomLengthString(24)); }

  kc::Cluster Cluster() {
    kc::Cluster cluster;
    cluster.server = Text();
    if (input_.ConsumeBool()) cluster.extra.Set("tls-server-name", kc::Node::String(Text()));
    return cluster;
  }

  kc::Context Context() {
    kc::Context context;
    context.cluster = Text();
    context.user = Text();
    context.namespace_ = Text();
    return context;
  }

  kc::ExecConfig Exec() {
    kc::ExecConfig exec;
    exec.command = Text();
    exec.api_version = "client.authentication.k8s.io/v1beta1";
    const size_t args = input_.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < args; ++i) exec.args.push_back(Text());
    if (input_.ConsumeBool()) {
      exec.env.emplace();
      const size_t vars = input_.ConsumeIntegralInRange<size_t>(0, 4);
      for (size_t i = 0; i < vars; ++i) exec.env->push_back({Text(), Text(), kc::Node::Mapping()});
    }
    exec.provide_cluster_info = input_.ConsumeBool();
    exec.interactive_mode = input_.ConsumeBool() ? "Never" : "";
    return exec;
  }

  kc::AuthInfo User() {
    kc::AuthInfo user;
    if (input_.ConsumeBool()) user.exec = Exec();
    if (input_.ConsumeBool()) {
      kc::AuthProviderConfig provider;
      provider.name = Text();
      const size_t entries = input_.ConsumeIntegralInRange<size_t>(0, 4);
      for (size_t i = 0; i < entries; ++i) provider.config[Name()] = Text();
      user.auth_provider = std::move(provider);
    }
    if (input_.ConsumeBool()) user.extra.Set("token", kc::Node::String(Text()));
    return user;
  }

  FuzzedDataProvider input_;
  Transform text_;
};

void FuzzModel(std::string_view data) {
  const kc::Config written = ModelBuilder(data, [](std::string s) { return s; }).Build();
  const kc::Config expected = ModelBuilder(data, fuzz::AsUTF8).Build();
  const kc::Config read = ReadBack(kc::Encode(written));
  FUZZ_CHECK(read == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    FuzzFile(rest);
  } else {
    FuzzModel(rest);
  }
  return 0;
}

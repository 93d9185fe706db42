/*
 * Pins down how kubeconfig text is read and written, from single tokens up to whole files. The
 * token table checks ResolvePlain alone, and the writing tests check AppendYAMLString and then
 * Encode followed by Decode. The reading tests feed literal text to Decode and compare typed
 * fields, kept unknown keys or a piece of the error message. Several tests go through Encode and
 * Decode a second time, so a key lost on the way shows up as a difference between two decoded
 * values. kTrickyStrings and kRichConfig are the larger inputs; a case added there reaches the
 * tests built on them.
 */
#include <gtest/gtest.h>

#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/encode.h"

namespace platform::kubeconfig {
namespace {

using Kind = Node::Kind;

TEST(ResolvePlainTest, ReadsTokensAsKubectlsYAMLReaderDoes) {
  struct Case {
    std::string_view token;
    Kind kind;
  };
  // Booleans go by YAML 1.1, so y, on and OFF count, but odd letter case does not: NULL is null
  // while nULL is a string. A number needs digits, so 0x and e3 are strings, while 09 is a number
  // although 9 is no octal digit. Two forms depart from YAML 1.1, where 2001-12-14 is a date and
  // 1:20 a base-60 integer (80): here both must stay strings.
  const Case cases[] = {
      {"", Kind::kNull},
      {"~", Kind::kNull},
      {"null", Kind::kNull},
      {"NULL", Kind::kNull},
      {"y", Kind::kBool},
      {"Yes", Kind::kBool},
      {"on", Kind::kBool},
      {"OFF", Kind::kBool},
      {"false", Kind::kBool},
      {"123", Kind::kNumber},
      {"0123", Kind::kNumber},
      {"09", Kind::kNumber},
      {"0x1F", Kind::kNumber},
      {"0o17", Kind::kNumber},
      {"0b101", Kind::kNumber},
      {"1_000", Kind::kNumber},
      {"-12", Kind::kNumber},
      {"+.5", Kind::kNumber},
      {"1e3", Kind::kNumber},
      {".inf", Kind::kNumber},
      {"-.Inf", Kind::kNumber},
      {".NaN", Kind::kNumber},
      {"2001-12-14", Kind::kString},
      {"0x", Kind::kString},
      {"1.2.3", Kind::kString},
      {"nULL", Kind::kString},
      {"yess", Kind::kString},
      {"-", Kind::kString},
      {"+", Kind::kString},
      {"https://a:1", Kind::kString},
      {"e3", Kind::kString},
      {"10.0.0.1", Kind::kString},
      {"1:20", Kind::kString},
  };
  for (const Case& c : cases) {
    // The trace names the token when a row fails; without it the message would show just two
    // kinds.
    SCOPED_TRACE(c.token);
    EXPECT_EQ(ResolvePlain(c.token), c.kind);
  }
}

// Strings that a naive emitter writes plain and that a reader then takes as
// something else, or that break the file.
const std::string kTrickyStrings[] = {
    "true",
    "TRUE",
    "yes",
    "y",
    "N",
    "on",
    "off",
    "null",
    "~",
    "123",
    "0123",
    "1e3",
    ".inf",
    "-.5",
    "0x1F",
    "1_000",
    "",
    " ",
    " lead",
    "tail ",
    "a: b",
    "a #b",
    "#c",
    "- x",
    "[x]",
    "{x}",
    "*ref",
    "&a",
    "!tag",
    "|",
    ">",
    "@at",
    "`bq",
    "%p",
    "'sq'",
    "\"dq\"",
    "a\\b",
    "line1\nline2",
    "cr\r",
    "tab\there",
    "del\x7f",
    std::string("nul\0x", 5),
    "esc\x1b[0m",
    "bell\a",
    "nel\xC2\x85",
    "ls\xE2\x80\xA8",
    "bom\xEF\xBB\xBF",
    "caf\xC3\xA9 \xE2\x9C\x93",
    "https://api.example.com:6443/path?q=1",
    "2001-12-14",
    "key:",
    "::",
    "a:b",
    "---",
    "...",
};

// Puts each tricky string in four roles: as a server value, as a cluster name, and as the name and
// the value of an environment variable. The names c0, c1 and so on keep the first two roles apart,
// so the map holds two clusters per string. The strings must differ from each other and from those
// generated names, or one entry would overwrite another and the test would cover less without
// failing.
Config ConfigWithStrings() {
  Config config;
  int i = 0;
  std::vector<ExecEnvVar> env;
  for (const std::string& s : kTrickyStrings) {
    // Appended, not "c" + ...: GCC 12 at -O3 reports a false -Wrestrict there.
    config.clusters[std::string("c").append(std::to_string(i))].server = s;
    // The number ties the entry to its position in the list, so two names mixed up on the way back
    // would show as a wrong server.
    config.clusters[s].server = "name-" + std::to_string(i);
    env.push_back(ExecEnvVar{s, s});
    ++i;
  }
  ExecConfig& exec = config.users["u"].exec.emplace();
  exec.command = "kubectl-veltra";
  exec.env = env;
  // Written plain, the first and the last would come back as a boolean and a number, which
  // ReadStringList refuses, and the empty one would read as a null.
  exec.args = {"true", "", "0123"};
  config.current_context = "0123";
  Node& long_keys = config.extra;
  // YAML allows at most 1024 characters for a key in the short "key: value" form, so a key of 1500
  // has to be written another way.
  long_keys.Set(std::string(1500, 'k'), Node::String("v"));
  Node list = Node::Sequence();
  list.items.push_back(Node::String("x"));
  Node item = Node::Mapping();
  // Escaping doubles each quote, so these 1200 characters take 2400 plus the two outer quotes. The
  // key sits in a mapping inside a list and its value is a list as well, which tries the
  // indentation around a long key below the top level.
  item.Set(std::string(1200, '"'), list);
  list.items.push_back(item);
  long_keys.Set("nested", list);
  return config;
}

TEST(EncodeTest, TrickyStringsComeBackAsTheSameStrings) {
  const Config config = ConfigWithStrings();
  const std::string text = Encode(config);
  auto decoded = Decode(text);
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // success. The written YAML is printed too, because a parse error names a line of that text.
  ASSERT_TRUE(decoded) << decoded.error().Text() << "\n" << text;
  EXPECT_EQ(decoded->clusters, config.clusters);
  EXPECT_EQ(decoded->users, config.users);
  EXPECT_EQ(decoded->current_context, "0123");
  EXPECT_EQ(decoded->extra, config.extra);
  // These bytes may stand in the file only as escapes. The comparisons above would also pass if
  // the reader took a raw byte, so the text itself is searched. C2 85 is the UTF-8 form of U+0085,
  // which YAML 1.1 counts as a line break.
  EXPECT_EQ(text.find('\x7f'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.find("\xC2\x85"), std::string::npos);
}

TEST(EncodeTest, QuotesOnlyWhatIsNotSafePlain) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The first three rows stay plain: a colon with no space after it and an @ past the first
  // character mean nothing special in YAML. Quoting goes further than YAML demands, since a space
  // alone is enough, as in "a b". The byte 0xFF is not valid UTF-8 and turns into U+FFFD, so such
  // a string does not come back unchanged; valid UTF-8 is written as it is.
  const Case cases[] = {
      {"kubectl-veltra", "kubectl-veltra"},
      {"https://api.ondaria.cloud", "https://api.ondaria.cloud"},
      {"p@ondaria.cloud", "p@ondaria.cloud"},
      {"true", "\"true\""},
      {"Off", "\"Off\""},
      {"0123", "\"0123\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"x\"y\\z", "\"x\\\"y\\\\z\""},
      {"a\nb\t", "\"a\\nb\\t\""},
      {"del\x7f", "\"del\\x7F\""},
      {"bad\xff", "\"bad\\uFFFD\""},
      {"caf\xC3\xA9 ok", "\"caf\xC3\xA9 ok\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendYAMLString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Holds a key the decoder does not know at the root, in preferences, beside a cluster's name, and
// inside the cluster, auth provider, exec, environment item and context, so a level that drops its
// leftovers is caught. The quotes matter: id-token "123", the argument "0" and the variable value
// "1" would be refused as numbers without them. The *-data values must be valid base64 or the
// whole text is refused.
constexpr std::string_view kRichConfig = R"(apiVersion: v1
kind: Config
top-unknown: {a: 1, b: [x, "y"]}
preferences:
  colors: yes
  pref-unknown: 7
  extensions:
  - name: pe
    extension: {k: v}
clusters:
- name: prod
  item-note: kept
  cluster:
    server: https://prod:6443
    certificate-authority-data: bGluZTE=
    insecure-skip-tls-verify: true
    tls-server-name: prod.internal
    proxy-url: socks5://proxy:1080
    disable-compression: false
    extensions:
    - name: ce
      extension: {deep: {list: [1, 2.5, true, null, "s"]}}
    cluster-unknown: 0x1F
users:
- name: oidc
  user:
    auth-provider:
      name: openstack
      config:
        client-id: abc
        id-token: "123"
      provider-unknown: z
    client-certificate-data: Y2VydA==
    client-key-data: a2V5
    as-groups: [a, b]
    as-user-extra: {scopes: [x]}
    token: t0k3n
- name: runner
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: kubectl-veltra
      args: [--flag, "0"]
      env:
      - {name: a, value: "1", note: extra}
      installHint: install it
      provideClusterInfo: true
      interactiveMode: IfAvailable
      exec-unknown: [1]
contexts:
- name: ctx
  context: {cluster: prod, user: oidc, namespace: ns, context-unknown: ~}
current-context: ctx
extensions:
- name: top
  extension: {kind: Thing, spec: {n: 1}}
)";

TEST(DecodeTest, KeepsEveryPartOfTheFileThroughAWrite) {
  auto first = Decode(kRichConfig);
  ASSERT_TRUE(first) << first.error().Text();
  const std::string written = Encode(*first);
  auto second = Decode(written);
  ASSERT_TRUE(second) << second.error().Text() << "\n" << written;
  // Comparing decoded values instead of text leaves the writer free in quoting and layout. A key
  // that the first Decode had already dropped would go unnoticed here, which is why the checks
  // below look into the first result directly.
  EXPECT_EQ(*second, *first) << written;

  // The typed parts, and a sample of the kept ones with their types.
  EXPECT_TRUE(first->preferences.colors);
  EXPECT_EQ(first->current_context, "ctx");
  const Cluster& prod = first->clusters.at("prod");
  EXPECT_EQ(prod.server, "https://prod:6443");
  // Still found in extra, because DecodeCluster checks this key without taking it out.
  EXPECT_EQ(prod.extra.Find("certificate-authority-data")->text, "bGluZTE=");
  EXPECT_EQ(prod.extra.Find("insecure-skip-tls-verify")->kind, Kind::kBool);
  EXPECT_EQ(prod.extra.Find("cluster-unknown")->kind, Kind::kNumber);
  // item_extra holds what stands beside the name in the list item, while extra holds what stands
  // inside the cluster body.
  EXPECT_EQ(prod.item_extra.Find("item-note")->text, "kept");
  const ExecConfig& exec = *first->users.at("runner").exec;
  EXPECT_EQ(exec.args, (std::vector<std::string>{"--flag", "0"}));
  ASSERT_TRUE(exec.env);
  EXPECT_EQ(exec.env->at(0).extra.Find("note")->text, "extra");
  EXPECT_TRUE(exec.provide_cluster_info);
  EXPECT_EQ(exec.interactive_mode, "IfAvailable");
  EXPECT_EQ(first->users.at("oidc").auth_provider->config.at("id-token"), "123");
  EXPECT_EQ(first->contexts.at("ctx").namespace_, "ns");
  // The stored entry is the whole list item without its name, so the payload is one level down,
  // under "extension".
  EXPECT_EQ(first->extensions.at("top").Find("extension")->Find("kind")->text, "Thing");
  EXPECT_EQ(first->preferences.extensions.count("pe"), 1u);
  EXPECT_EQ(first->extra.Find("top-unknown")->Find("b")->items.size(), 2u);
}

TEST(DecodeTest, AuthProviderConfigCanBeReplaced) {
  auto config = Decode(kRichConfig);
  ASSERT_TRUE(config);
  // The reference points into config, so the assignment below changes what Encode writes.
  AuthProviderConfig& provider = *config->users.at("oidc").auth_provider;
  EXPECT_EQ(provider.name, "openstack");
  // This replaces the whole map: client-id stays because it is listed again, id-token changes and
  // refresh-token is new. The unknown key of the provider lives in extra, outside this map, and
  // has to outlast the change.
  provider.config = {{"client-id", "abc"}, {"id-token", "new"}, {"refresh-token", "r"}};
  auto again = Decode(Encode(*config));
  ASSERT_TRUE(again);
  const AuthProviderConfig& read = *again->users.at("oidc").auth_provider;
  EXPECT_EQ(read.config, provider.config);
  EXPECT_EQ(read.extra.Find("provider-unknown")->text, "z");
}

TEST(DecodeTest, NullsAndEmptyTextMeanNothing) {
  // The first two texts parse to a null root, for which DecodeRoot returns at once. The third is a
  // mapping whose keys hold nulls or an empty list, so it goes through the decoding key by key and
  // must end at the same empty result.
  for (std::string_view text : {"", "# only a comment\n",
                                "clusters: null\nusers: []\n"
                                "current-context: ~\npreferences:\n"}) {
    SCOPED_TRACE(text);
    auto config = Decode(text);
    ASSERT_TRUE(config) << config.error().Text();
    EXPECT_TRUE(IsConfigEmpty(*config));
  }
}

TEST(DecodeTest, EnvAbsentNullAndEmptyDiffer) {
  auto config = Decode(R"(users:
- {name: absent, user: {exec: {command: x}}}
- {name: null-env, user: {exec: {command: x, env: null}}}
- {name: empty, user: {exec: {command: x, env: []}}}
- {name: no-exec, user: {exec: null}}
)");
  ASSERT_TRUE(config) << config.error().Text();
  // A missing key and a null both leave env unset, since Take hands back a null node in both
  // cases. A list sets it, even an empty one.
  EXPECT_FALSE(config->users.at("absent").exec->env.has_value());
  EXPECT_FALSE(config->users.at("null-env").exec->env.has_value());
  ASSERT_TRUE(config->users.at("empty").exec->env.has_value());
  EXPECT_TRUE(config->users.at("empty").exec->env->empty());
  EXPECT_FALSE(config->users.at("no-exec").exec.has_value());
  // The writer has to keep the empty list as such, or the second read would leave env unset and
  // the users would differ.
  auto again = Decode(Encode(*config));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->users, config->users);
}

// What kubectl accepts and refuses, checked against kubectl itself.
TEST(DecodeTest, AcceptsAndRefusesLikeKubectl) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // Matched as a part of the message, so a row can give just the path or just the reason.
    std::string_view error;  // empty: accepted
  };
  // In the base64 rows the backslashes are doubled for C++, so YAML reads the escapes inside
  // double quotes and passes real line breaks on to the check. Without the breaks that value is
  // QUJDRA==, two whole groups of four, while QUJDRA alone has six characters and fails. In Zh==
  // the h stands for 33, binary 100001, so the four bits left over are 0001 and not zero, which is
  // accepted.
  const Case cases[] = {
      {"number for string", "clusters:\n- name: a\n  cluster: {server: 123}\n",
       "clusters[0].cluster.server: cannot read a number as a string"},
      {"y is a boolean", "clusters:\n- name: a\n  cluster: {server: y}\n",
       "clusters[0].cluster.server: cannot read a boolean as a string"},
      {"octal", "users:\n- name: a\n  user: {token: 0123}\n", "users[0].user.token"},
      {"clusters as map", "clusters:\n  a: {server: x}\n",
       "clusters: cannot read a mapping as a list"},
      {"duplicate name", "contexts:\n- {name: a}\n- {name: a}\n", "contexts: duplicate name \"a\""},
      {"duplicate extension", "extensions:\n- {name: e, extension: 1}\n- {name: e}\n",
       "extensions: duplicate name \"e\""},
      {"repeat over an empty extension", "extensions:\n- {name: e}\n- {name: e, extension: 1}\n",
       ""},
      {"bad base64", "clusters:\n- name: a\n  cluster: {certificate-authority-data: \"!!\"}\n",
       "illegal base64 data"},
      // Base64 as kubectl decodes *-data: padded whole groups, line breaks
      // anywhere, leftover bits in the last group allowed.
      {"base64 over lines",
       "users:\n- name: a\n  user: {client-key-data: \"QU\\r\\nJD\\nRA=\\n=\"}\n", ""},
      {"base64 with leftover bits", "users:\n- name: a\n  user: {client-key-data: \"Zh==\"}\n", ""},
      {"empty base64", "users:\n- name: a\n  user: {client-key-data: \"\"}\n", ""},
      {"base64 without padding", "users:\n- name: a\n  user: {client-key-data: \"QUJDRA\"}\n",
       "users[0].user.client-key-data: illegal base64 data"},
      {"base64 padding inside", "users:\n- name: a\n  user: {client-key-data: \"AB=CAB==\"}\n",
       "illegal base64 data"},
      {"base64 all padding", "users:\n- name: a\n  user: {client-key-data: \"====\"}\n",
       "illegal base64 data"},
      {"base64 with a space", "users:\n- name: a\n  user: {client-key-data: \"QUJD RA==\"}\n",
       "illegal base64 data"},
      {"string for bool", "preferences: {colors: \"true\"}\n",
       "preferences.colors: cannot read a string as a boolean"},
      {"env value number", "users:\n- name: a\n  user: {exec: {env: [{name: a, value: 1}]}}\n",
       "users[0].user.exec.env[0].value"},
      {"args as string", "users:\n- name: a\n  user: {exec: {args: x}}\n",
       "users[0].user.exec.args: cannot read a string as a list"},
      {"scalar root", "just text\n", "cannot read a string as a kubeconfig"},
      {"syntax error", "clusters: [a\n", "yaml: line 1: did not find expected ',' or ']'"},
      {"tab indent", "clusters:\n\t- name: a\n", "yaml: line 2: found character that cannot start"},
      {"anchors, aliases and merge keys",
       "base: &b {server: https://b, proxy-url: p}\n"
       "clusters:\n- name: a\n  cluster:\n    <<: *b\n    server: https://a\n",
       ""},
      {"timestamp-like text", "clusters:\n- name: a\n  cluster: {server: 2001-12-14}\n", ""},
      {"entry without name", "clusters:\n- cluster: {server: x}\n", ""},
      {"unknown keys of any type", "x: 1\ny: [true]\nz: {a: .inf}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Decode(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(config) << config.error().Text();
    } else {
      // An ASSERT ends the whole test, so a row that is wrongly accepted also stops the rows after
      // it. The next check needs this, as it reads the error of a failed result.
      ASSERT_FALSE(config);
      EXPECT_NE(config.error().Text().find(c.error), std::string::npos) << config.error().Text();
    }
  }
}

// Merge keys and YAML 1.1 boolean keys read as kubectl reads them.
TEST(ParseYAMLTest, MergeKeysAndBooleanKeys) {
  auto config = Decode(
      "base: &b {server: https://b, proxy-url: p}\n"
      "clusters:\n- name: a\n  cluster:\n    <<: *b\n    server: https://a\n"
      "extensions:\n- name: e\n  extension: {n: 1, on: 2, ~: 3, \"y\": 4, dup: 5, dup: 6}\n");
  ASSERT_TRUE(config) << config.error().Text();
  const Cluster& a = config->clusters.at("a");
  // The key written in the mapping itself wins over the one merged from base. proxy-url has no
  // such rival and comes from base.
  EXPECT_EQ(a.server, "https://a");
  EXPECT_EQ(a.extra.Find("proxy-url")->text, "p");
  const Node& ext = *config->extensions.at("e").Find("extension");
  std::vector<std::string> keys;
  for (const Field& f : ext.fields) keys.push_back(f.key);
  // Plain n and on resolve to booleans and ~ to null, and the key becomes the text of that value,
  // while the quoted "y" stays as written. The repeated dup leaves one field, holding the later
  // value 6.
  EXPECT_EQ(keys, (std::vector<std::string>{"false", "true", "null", "y", "dup"}));
  EXPECT_EQ(ext.Find("dup")->text, "6");
}

// An alias copies its anchor's tree: ten levels of ten aliases stand for 10^10
// nodes, and anchors nested in anchors stack their depths. Both must fail
// quickly instead of exhausting the memory or the stack; an anchor cannot
// hold its own alias.
TEST(DecodeTest, RefusesAliasBombsAndAliasCycles) {
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level 2, for example, adds "l2: &l2 [*l1, *l1, ...]" with ten aliases. Nine rounds each
  // multiply the ten scalars of l0 by ten, which gives 10 * 10^9 = 10^10 for l9 from a very short
  // text.
  for (int level = 1; level < 10; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) bomb += (i == 0 ? "" : ", ") + prev;
    bomb += "]\n";
  }
  // Each anchor 600 lists deep, the second holding the first: 1,200 in all.
  const std::string open(600, '['), close(600, ']');
  // The tree of a is 600 lists deep, b 1,200 and c 1,800, though no line has more than 600 nested
  // brackets of its own. A limit on open brackets alone would miss this; the depth of the copied
  // tree has to count too.
  const std::string deepening = "a: &a " + open + "x" + close + "\nb: &b " + open + "*a" + close +
                                "\nc: " + open + "*b" + close + "\n";
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;  // empty: accepted
  };
  // An alias inside its own anchor fails as unknown, so an anchor may become known only once its
  // node is complete. The last row uses one anchor three times and must pass, so the limits must
  // leave room for ordinary reuse.
  const Case cases[] = {
      {"alias bomb", bomb, "excessive aliasing"},
      {"aliases deepen the tree", deepening, "nested too deeply"},
      {"sequence holding itself", "a: &x [*x]\n", "unknown anchor 'x'"},
      {"mapping holding itself", "a: &x {b: *x}\n", "unknown anchor 'x'"},
      {"honest alias", "x: &a {k: v}\ny: *a\nz: [*a, *a]\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Decode(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(config) << config.error().Text();
    } else {
      ASSERT_FALSE(config);
      EXPECT_NE(config.error().Text().find(c.error), std::string::npos) << config.error().Text();
    }
  }
}

}  // namespace
}  // namespace platform::kubeconfig

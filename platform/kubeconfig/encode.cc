/*
 * Turns a Config into kubeconfig text in two passes: the first builds a Node tree, the second
 * walks that tree and appends YAML to one string. On the tree side, a converter per entry type
 * sets the fields it knows and then lets AppendExtra add the ones carried along unparsed. On the
 * text side, EmitBlock, EmitMapping, EmitSequence and EmitValue call one another, passing the
 * indent down as a column count. Keys and string values go through the same quoting decision.
 * Nothing is kept between calls.
 */
#include "platform/kubeconfig/encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/base/utf8.h"

namespace platform::kubeconfig {

namespace {

using Kind = Node::Kind;

// Compared with the key as written, in bytes, quotes and escapes included. Bytes are never fewer
// than characters, so the test errs toward the explicit "? " form.
constexpr std::size_t kMaxImplicitKey = 1000;

// Words some YAML reader takes as a boolean or null in any letter case.
bool IsReservedWord(std::string_view s) {
  // Entries must be lower case: only the input is folded before comparing.
  static constexpr std::array<std::string_view, 9> kWords = {"y",   "n",    "yes",   "no",  "on",
                                                             "off", "true", "false", "null"};
  // Five is the length of "false", the longest word. A longer entry would never match unless this
  // bound grows with it.
  if (s.size() > 5) return false;
  return std::ranges::any_of(kWords, [s](std::string_view word) {
    return std::ranges::equal(
        s, word, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  });
}

// A deliberately small set: a letter or "/" first, then letters, digits and
// "_./@+-", and ":" only when more follows. URLs and names stay readable;
// anything else is quoted.
bool IsSafePlain(std::string_view s) {
  if (s.empty() || IsReservedWord(s)) return false;
  const unsigned char first = static_cast<unsigned char>(s.front());
  // Refusing a leading digit, sign or dot keeps "0123", "-1" and ".inf" from being read back as
  // numbers.
  if (std::isalpha(first) == 0 && first != '/') return false;
  // A final ":" would turn the text into a mapping key. An inner one is harmless, since a space is
  // outside the allowed set and so cannot follow it.
  if (s.back() == ':') return false;
  return std::ranges::all_of(s, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '.' || c == '/' || c == '@' || c == '+' ||
           c == '-' || c == ':';
  });
}

// Code points a YAML reader refuses to see raw, or would read as a line break.
bool NeedsEscape(long r) {
  // A negative r would pass this test too, so the caller must deal with undecodable bytes first.
  if (r < 0x20 || r == 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return true;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return true;
  return r == 0xFFFE || r == 0xFFFF;
}

void AppendEscape(std::string& out, long r) {
  switch (r) {
    case '\0':
      out += "\\0";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    case 0x1B:
      out += "\\e";
      return;
    default:
      out += r <= 0xFF ? fmt::format("\\x{:02X}", r) : fmt::format("\\u{:04X}", r);
  }
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 1;
    const long r = DecodeRune(s, i, size);
    // Undecodable input is replaced, not reported, so encoding has no failure path.
    if (r < 0) {
      out += "\\uFFFD";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (NeedsEscape(r)) {
      AppendEscape(out, r);
    } else {
      // Copies the original bytes, so printable non-ASCII text stays readable instead of being
      // escaped.
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

// Empty containers do not count as blocks: block style has no way to show them, so AppendScalar
// writes them as [] or {}.
bool IsBlock(const Node& n) {
  return (n.kind == Kind::kMapping && !n.fields.empty()) ||
         (n.kind == Kind::kSequence && !n.items.empty());
}

// The container cases ignore any content, so callers check IsBlock first.
void AppendScalar(std::string& out, const Node& n) {
  switch (n.kind) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += n.BoolValue() ? "true" : "false";
      return;
    case Kind::kNumber:
      // Written exactly as stored, so a number such as 1.50 keeps its digits.
      out += n.text;
      return;
    case Kind::kString:
      AppendYAMLString(out, n.text);
      return;
    case Kind::kSequence:
      out += "[]";
      return;
    case Kind::kMapping:
      out += "{}";
      return;
  }
}

void EmitBlock(std::string& out, const Node& n, std::size_t indent);

// Writes a value after "key:" or "-". Block values start on the next line;
// a sequence under a key sits at the key's own indent, as kubectl writes it.
void EmitValue(std::string& out, const Node& n, std::size_t indent, bool under_key) {
  if (!IsBlock(n)) {
    out += ' ';
    AppendScalar(out, n);
    out += '\n';
    return;
  }
  out += '\n';
  // Only a sequence may share the key's indent, because its "-" sets it apart. A mapping placed
  // there would read as further keys of the parent.
  const bool same_indent = under_key && n.kind == Kind::kSequence;
  EmitBlock(out, n, same_indent ? indent : indent + 2);
}

// The first key is preceded by first, later ones by indent spaces, so both must have the same
// width. For a list item at column 0, first is "- " and indent is 2, which lines up "- name:" with
// "  cluster:" below it.
void EmitMapping(std::string& out, const Node& n, std::size_t indent, std::string_view first) {
  bool is_first = true;
  for (const Field& f : n.fields) {
    out += is_first ? std::string(first) : std::string(indent, ' ');
    is_first = false;
    // Encoded on its own because the length after quoting decides which key form is used.
    std::string key;
    AppendYAMLString(key, f.key);
    if (key.size() <= kMaxImplicitKey) {
      out += key + ':';
      EmitValue(out, f.value, indent, true);
      continue;
    }
    // A reader looks no further than 1024 characters for the ":" of a key.
    out += "? " + key + '\n' + std::string(indent, ' ') + ':';
    EmitValue(out, f.value, indent, false);
  }
}

void EmitSequence(std::string& out, const Node& n, std::size_t indent) {
  const std::string pad(indent, ' ');
  for (const Node& item : n.items) {
    // A non-empty mapping starts on the dash's own line. An empty one falls through and becomes "-
    // {}", while a nested sequence starts on the next line, two columns deeper.
    if (item.kind == Kind::kMapping && !item.fields.empty()) {
      EmitMapping(out, item, indent + 2, pad + "- ");
      continue;
    }
    out += pad + "-";
    EmitValue(out, item, indent, false);
  }
}

// Treats whatever is not a mapping as a sequence, so it must be given only nodes that pass
// IsBlock.
void EmitBlock(std::string& out, const Node& n, std::size_t indent) {
  if (n.kind == Kind::kMapping) {
    EmitMapping(out, n, indent, std::string(indent, ' '));
  } else {
    EmitSequence(out, n, indent);
  }
}

// Call this after the known fields are set: a key already present wins and the extra is dropped. A
// known field that was omitted for being empty does not block an extra of the same name.
void AppendExtra(Node& to, const Node& extra) {
  for (const Field& f : extra.fields) {
    if (to.Find(f.key) == nullptr) to.fields.push_back(f);
  }
}

// Leaves out an empty value altogether. Fields such as "server", "user" and "command" use Set
// directly and therefore appear even when empty.
void SetString(Node& obj, std::string_view key, const std::string& value) {
  if (!value.empty()) obj.Set(key, Node::String(value));
}

Node ExtensionsNode(const Extensions& extensions) {
  Node list = Node::Sequence();
  for (const auto& [name, item] : extensions) {
    Node out = Node::Mapping();
    // The map key is the name that counts; a "name" inside the item itself is skipped by
    // AppendExtra.
    out.Set("name", Node::String(name));
    AppendExtra(out, item);
    list.items.push_back(std::move(out));
  }
  return list;
}

// The std::map supplies the order by name. An entry's item_extra goes beside the body, while the
// entry's own extra is added inside it by to_body.
template <class Entry, class ToBody>
Node NamedList(const std::map<std::string, Entry>& entries, std::string_view body_key,
               ToBody to_body) {
  Node list = Node::Sequence();
  for (const auto& [name, entry] : entries) {
    Node item = Node::Mapping();
    item.Set("name", Node::String(name));
    item.Set(body_key, to_body(entry));
    AppendExtra(item, entry.item_extra);
    list.items.push_back(std::move(item));
  }
  return list;
}

Node ClusterNode(const Cluster& c) {
  Node out = Node::Mapping();
  out.Set("server", Node::String(c.server));
  AppendExtra(out, c.extra);
  return out;
}

Node ContextNode(const Context& c) {
  Node out = Node::Mapping();
  out.Set("cluster", Node::String(c.cluster));
  out.Set("user", Node::String(c.user));
  SetString(out, "namespace", c.namespace_);
  AppendExtra(out, c.extra);
  return out;
}

Node ExecNode(const ExecConfig& e) {
  Node out = Node::Mapping();
  SetString(out, "apiVersion", e.api_version);
  out.Set("command", Node::String(e.command));
  if (!e.args.empty()) {
    Node args = Node::Sequence();
    for (const std::string& a : e.args) args.items.push_back(Node::String(a));
    out.Set("args", std::move(args));
  }
  // Unlike args, env distinguishes absent from empty: a present but empty list is written as "env:
  // []".
  if (e.env) {
    Node env = Node::Sequence();
    for (const ExecEnvVar& v : *e.env) {
      Node item = Node::Mapping();
      item.Set("name", Node::String(v.name));
      item.Set("value", Node::String(v.value));
      AppendExtra(item, v.extra);
      env.items.push_back(std::move(item));
    }
    out.Set("env", std::move(env));
  }
  SetString(out, "installHint", e.install_hint);
  // False is expressed by leaving the key out.
  if (e.provide_cluster_info) out.Set("provideClusterInfo", Node::Bool(true));
  SetString(out, "interactiveMode", e.interactive_mode);
  AppendExtra(out, e.extra);
  return out;
}

Node AuthProviderNode(const AuthProviderConfig& p) {
  Node out = Node::Mapping();
  out.Set("name", Node::String(p.name));
  if (!p.config.empty()) {
    Node config = Node::Mapping();
    for (const auto& [key, value] : p.config) config.Set(key, Node::String(value));
    out.Set("config", std::move(config));
  }
  AppendExtra(out, p.extra);
  return out;
}

// Only exec and auth-provider have converters here; whatever else the user entry holds is written
// from extra.
Node AuthInfoNode(const AuthInfo& u) {
  Node out = Node::Mapping();
  if (u.exec) out.Set("exec", ExecNode(*u.exec));
  if (u.auth_provider) out.Set("auth-provider", AuthProviderNode(*u.auth_provider));
  AppendExtra(out, u.extra);
  return out;
}

// With nothing set this returns an empty mapping, which comes out as "preferences: {}".
Node PreferencesNode(const Preferences& p) {
  Node out = Node::Mapping();
  if (p.colors) out.Set("colors", Node::Bool(true));
  if (!p.extensions.empty()) out.Set("extensions", ExtensionsNode(p.extensions));
  AppendExtra(out, p.extra);
  return out;
}

}  // namespace

// Also used for keys, so a key such as "yes" is quoted just like a value. For example, admin@prod
// stays plain, while "a b" is quoted for its space.
void AppendYAMLString(std::string& out, std::string_view s) {
  if (IsSafePlain(s)) {
    out.append(s);
  } else {
    AppendDoubleQuoted(out, s);
  }
}

Node ToNode(const Config& config) {
  Node root = Node::Mapping();
  root.Set("apiVersion", Node::String("v1"));
  root.Set("kind", Node::String("Config"));
  root.Set("preferences", PreferencesNode(config.preferences));
  root.Set("clusters", NamedList(config.clusters, "cluster", ClusterNode));
  root.Set("contexts", NamedList(config.contexts, "context", ContextNode));
  root.Set("current-context", Node::String(config.current_context));
  root.Set("users", NamedList(config.users, "user", AuthInfoNode));
  if (!config.extensions.empty()) root.Set("extensions", ExtensionsNode(config.extensions));
  // Comes last so that an "apiVersion" or "kind" among the extras cannot displace the values set
  // above.
  AppendExtra(root, config.extra);
  return root;
}

std::string EmitYAML(const Node& root) {
  std::string out;
  // A scalar or empty root has no block form and becomes a single line, for instance "{}".
  if (!IsBlock(root)) {
    AppendScalar(out, root);
    out += '\n';
    return out;
  }
  EmitBlock(out, root, 0);
  return out;
}

std::string Encode(const Config& config) { return EmitYAML(ToNode(config)); }

}  // namespace platform::kubeconfig

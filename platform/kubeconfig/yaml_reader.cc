// Reads YAML with libyaml, the parser that kubectl's own YAML reader was
// ported from, so that what is valid YAML, and how it reads, agrees with
// kubectl. Events build our value tree directly.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/yaml_handles.h"

namespace platform::kubeconfig {

namespace {

using Kind = Node::Kind;

// Deeper nesting than any kubeconfig has; keeps the recursive walks safe.
constexpr std::size_t kMaxDepth = 1000;
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

std::string_view Text(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// A scalar as kubectl reads it: untagged plain text by YAML 1.1 rules, quoted
// and block text as a string.
Node ScalarNode(const yaml_event_t& event) {
  const auto& scalar = event.data.scalar;
  std::string value(reinterpret_cast<const char*>(scalar.value), scalar.length);
  const std::string_view tag = Text(scalar.tag);
  const bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE && tag.empty();
  Node node;
  node.kind =
      plain || (!tag.empty() && tag != kStrTag && tag != "!") ? ResolvePlain(value) : Kind::kString;
  if (node.kind != Kind::kNull) node.text = std::move(value);
  return node;
}

// JSON keys are strings: a key YAML 1.1 reads as a boolean or null becomes
// "true", "false" or "null" ("n: 1" is {"false": 1}), as kubectl has it.
std::string KeyText(const Node& key) {
  if (key.kind == Kind::kNull) return "null";
  if (key.kind == Kind::kBool) return key.BoolValue() ? "true" : "false";
  return key.text;
}

class TreeBuilder {
 public:
  // `alias_budget`: how many nodes aliases may copy in all.
  explicit TreeBuilder(std::size_t alias_budget) : alias_budget_(alias_budget) {}

  // Takes one event. Only the first document counts, as for kubectl.
  Status Handle(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        return Complete(ScalarNode(event), Text(event.data.scalar.anchor),
                        event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE);
      case YAML_ALIAS_EVENT:
        return Alias(Text(event.data.alias.anchor));
      case YAML_SEQUENCE_START_EVENT:
        return Open(Node::Sequence(), Text(event.data.sequence_start.anchor));
      case YAML_MAPPING_START_EVENT:
        return Open(Node::Mapping(), Text(event.data.mapping_start.anchor));
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return Close();
      case YAML_DOCUMENT_END_EVENT:
        done_ = true;
        return {};
      default:
        return {};
    }
  }

  bool Done() const { return done_; }
  Node TakeRoot() { return std::move(root_).value_or(Node{}); }

 private:
  struct Frame {
    Node node;
    std::string anchor;
    std::optional<std::string> key;  // mappings: a key that waits for its value
    bool key_is_merge = false;       // that key is a plain "<<"
    std::vector<Node> merges;        // mappings: values of "<<" keys
  };

  bool AwaitsKey() const {
    return !stack_.empty() && stack_.back().node.kind == Kind::kMapping && !stack_.back().key;
  }

  Status Open(Node node, std::string_view anchor) {
    if (AwaitsKey()) return Fail(ErrorKind::kInvalidInput, "a mapping key must be a scalar");
    if (stack_.size() >= kMaxDepth) return Fail(ErrorKind::kInvalidInput, "nested too deeply");
    stack_.push_back(Frame{std::move(node), std::string(anchor), std::nullopt, false, {}});
    return {};
  }

  Status Close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    MergeKeys(frame);
    return Complete(std::move(frame.node), frame.anchor, false);
  }

  // An alias copies its anchor's whole tree, so nested anchors multiply (ten
  // lines can stand for 10^10 nodes) and stack depth on depth past the
  // parser's own limit. Both are refused before they exhaust memory or stack.
  Status Alias(std::string_view anchor) {
    auto found = anchors_.find(std::string(anchor));
    if (found == anchors_.end())
      return Fail(ErrorKind::kInvalidInput, fmt::format("unknown anchor '{}'", anchor));
    const Extent extent = Measure(found->second);
    if (stack_.size() + extent.depth > kMaxDepth)
      return Fail(ErrorKind::kInvalidInput, "nested too deeply");
    if (extent.nodes > alias_budget_)
      return Fail(ErrorKind::kInvalidInput, "document contains excessive aliasing");
    alias_budget_ -= extent.nodes;
    return Complete(found->second, "", false);
  }

  struct Extent {
    std::size_t nodes = 0;
    std::size_t depth = 0;
  };

  static Extent Measure(const Node& node) {
    Extent extent{1, 1};
    const auto add = [&extent](const Node& child) {
      const Extent inner = Measure(child);
      extent.nodes += inner.nodes;
      extent.depth = std::max(extent.depth, inner.depth + 1);
    };
    for (const Node& item : node.items) add(item);
    for (const Field& field : node.fields) add(field.value);
    return extent;
  }

  Status Complete(Node value, std::string_view anchor, bool plain) {
    if (!anchor.empty()) anchors_[std::string(anchor)] = value;
    if (stack_.empty()) {
      root_ = std::move(value);
      return {};
    }
    Frame& top = stack_.back();
    if (top.node.kind == Kind::kSequence) {
      top.node.items.push_back(std::move(value));
    } else if (!top.key) {
      if (value.kind == Kind::kSequence || value.kind == Kind::kMapping) {
        return Fail(ErrorKind::kInvalidInput, "a mapping key must be a scalar");
      }
      top.key = KeyText(value);
      top.key_is_merge = plain && value.text == "<<";
    } else {
      AddField(top, std::move(*top.key), std::move(value));
      top.key.reset();
    }
    return {};
  }

  // A key given twice keeps its first place and its last value.
  void AddField(Frame& frame, std::string key, Node value) {
    if (frame.key_is_merge) {
      frame.merges.push_back(std::move(value));
      return;
    }
    if (Node* existing = frame.node.Find(key)) {
      *existing = std::move(value);
      return;
    }
    frame.node.fields.push_back(Field{std::move(key), std::move(value)});
  }

  // "<<: *base" (or a list of them) adds the keys of the named mappings that
  // the mapping does not set itself.
  static void MergeKeys(Frame& frame) {
    for (const Node& merge : frame.merges) {
      const std::vector<Node> sources =
          merge.kind == Kind::kSequence ? merge.items : std::vector<Node>{merge};
      for (const Node& source : sources) {
        for (const Field& f : source.fields) {
          if (frame.node.Find(f.key) == nullptr) frame.node.fields.push_back(f);
        }
      }
    }
  }

  std::vector<Frame> stack_;
  std::map<std::string, Node> anchors_;
  std::optional<Node> root_;
  std::size_t alias_budget_;
  bool done_ = false;
};

// Worded and numbered as kubectl reports it: scanner errors count lines from
// one, parser errors from zero.
std::string ParserError(const yaml_parser_t& parser) {
  const std::string problem = parser.problem != nullptr ? parser.problem : "cannot parse";
  std::size_t line = parser.problem_mark.line;
  if (line != 0) {
    if (parser.error == YAML_SCANNER_ERROR) ++line;
  } else {
    line = parser.context_mark.line;
  }
  return fmt::format("yaml: line {}: {}", line, problem);
}

}  // namespace

Result<Node> ParseYAML(std::string_view text) {
  YamlParser parser(text);
  if (!parser.Ready()) return Fail(ErrorKind::kOther, "yaml: out of memory");
  // Without aliases a document has about as many nodes as bytes at most; ten
  // times that leaves room for honest anchors.
  TreeBuilder builder(std::max<std::size_t>(10'000, 10 * text.size()));
  YamlEvent event;
  while (!builder.Done()) {
    if (!event.Next(parser)) return Fail(ErrorKind::kInvalidInput, ParserError(*parser));
    if (auto handled = builder.Handle(*event); !handled) return Forward(handled);
    if (event->type == YAML_STREAM_END_EVENT) break;
  }
  return builder.TakeRoot();
}

}  // namespace platform::kubeconfig

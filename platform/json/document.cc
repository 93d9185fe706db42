/*
 * Navigates the flat node array and writes it back out. Each node's end index tells where its
 * value stops, so moving to a sibling is one jump over any nested contents. Find builds on
 * Members, while WriteTo scans the nodes in a single pass. The number readers choose the union
 * member by the node's form, which must match how the node was filled.
 */
#include "platform/json/document.h"

#include <limits>

#include "platform/json/writer.h"

namespace platform::json {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// Root() looks at index 0, so even an empty document needs a node. Its end must be 1: with the
// default 0, WriteTo would stop before writing "null".
Document::Document() {
  Node null;
  null.end = 1;
  null.int_value = 0;
  nodes_.push_back(null);
}

Value Document::Root() const { return Value(AsTape(), 0); }

std::optional<std::int64_t> Value::AsInt64() const {
  const Document::Node& n = Node();
  // Must come before form is read: nodes of other kinds keep the default form kInt, so a null
  // would otherwise read as the integer 0.
  if (n.kind != json::Kind::kNumber) return std::nullopt;
  switch (n.form) {
    case Document::NumberForm::kInt:
      return n.int_value;
    case Document::NumberForm::kUint:
      // Compared as unsigned before the cast: 9223372036854775807 passes, and one more gives
      // nullopt instead of a negative number.
      if (n.uint_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(n.uint_value);
    case Document::NumberForm::kFloat:
      return std::nullopt;
  }
  return std::nullopt;
}

// Call it only on a number, since the kind is not checked here.
std::string Value::NumberText() const {
  const Document::Node& n = Node();
  switch (n.form) {
    case Document::NumberForm::kInt:
      return std::to_string(n.int_value);
    case Document::NumberForm::kUint:
      return std::to_string(n.uint_value);
    case Document::NumberForm::kFloat:
      return std::string(tape_.Text(n));
  }
  return std::string();
}

std::optional<Value> Value::Find(std::string_view key) const {
  std::optional<Value> found;
  // Runs through all members without stopping at a match, so {"a":1,"a":2} yields 2 for "a".
  for (const Member& m : Members()) {
    if (m.key == key) found = m.value;
  }
  return found;
}

Value::Range<Value::ElementIterator> Value::Elements() const {
  const std::uint32_t end = Node().end;
  if (!IsArray()) return {ElementIterator(tape_, end), ElementIterator(tape_, end)};
  // In [1,[2,3],4] the array is node 0 with end 6. The iterator visits 1, 2 and 5, jumping over
  // the inner array's contents, then reaches 6. An empty array has end equal to index_ + 1, so
  // both iterators are equal at once.
  return {ElementIterator(tape_, index_ + 1), ElementIterator(tape_, end)};
}

Value::Range<Value::MemberIterator> Value::Members() const {
  const std::uint32_t end = Node().end;
  if (!IsObject()) return {MemberIterator(tape_, end), MemberIterator(tape_, end)};
  return {MemberIterator(tape_, index_ + 1), MemberIterator(tape_, end)};
}

namespace {

// A container being written: where it ends, and for an object whether its
// next node is a key.
struct OpenContainer {
  std::uint32_t end;
  bool object;
  bool key_next;
};

}  // namespace

// Walks the nodes in order with a stack of open containers instead of
// recursing, so that a deep document cannot exhaust the call stack.
void Value::WriteTo(Writer& w) const {
  const Document::Node* nodes = tape_.nodes;
  std::vector<OpenContainer> open;
  std::uint32_t i = index_;
  const std::uint32_t stop = nodes[index_].end;
  // The second condition closes what is still open once the nodes run out: for [] the index
  // reaches stop right after BeginArray.
  while (i < stop || !open.empty()) {
    // Several containers can end at one index, as both do at 3 in [[1]]. Each round closes the
    // innermost and leaves i alone.
    if (!open.empty() && open.back().end == i) {
      if (open.back().object) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      open.pop_back();
      continue;
    }
    const Document::Node& n = nodes[i++];
    if (!open.empty() && open.back().object) {
      const bool is_key = open.back().key_next;
      // Flipped before the switch, because pushing a nested container changes what open.back()
      // refers to.
      open.back().key_next = !is_key;
      if (is_key) {
        w.Key(tape_.Text(n));
        continue;
      }
    }
    switch (n.kind) {
      case json::Kind::kNull:
        w.Null();
        break;
      case json::Kind::kBool:
        w.Bool(n.boolean);
        break;
      case json::Kind::kNumber:
        // i has already moved on, so this number is at i - 1. Its text goes out raw, which keeps a
        // float's digits as written.
        w.Raw(Value(tape_, i - 1).NumberText());
        break;
      case json::Kind::kString:
        w.String(tape_.Text(n));
        break;
      case json::Kind::kArray:
        w.BeginArray();
        open.push_back({n.end, false, false});
        break;
      case json::Kind::kObject:
        w.BeginObject();
        open.push_back({n.end, true, true});
        break;
    }
  }
}

}  // namespace platform::json

#pragma once

// A parsed JSON document. Its values sit in one flat array in document order,
// each container followed by its contents, so that reading, copying and
// destroying a document never recurse, however deep it is. A Value is a view
// of one value in a Document: it stays valid while the Document lives, also
// when the Document is moved, and a copy of a Document has its own values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

class Writer;
class Value;

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array" or "object", for messages.
std::string_view KindName(Kind kind);

class Document {
 public:
  // The document `null`.
  Document();

  Value Root() const;

 private:
  friend class Value;
  friend class DocumentBuilder;

  enum class NumberForm : std::uint8_t { kInt, kUint, kFloat };
  struct Span {
    std::uint32_t offset;
    std::uint32_t size;
  };
  struct Node {
    Kind kind = Kind::kNull;
    NumberForm form = NumberForm::kInt;
    bool boolean = false;
    // Index one past the last node of this value: the next sibling's index.
    std::uint32_t end = 0;
    union {
      std::int64_t int_value;
      std::uint64_t uint_value;
      Span text;  // a string, a key, or the digits of a float as written
    };
  };

  // Where a Value looks: both point into heap blocks, which a move of the
  // Document hands over unchanged.
  struct Tape {
    const Node* nodes;
    const char* strings;
    std::string_view Text(const Node& node) const {
      return std::string_view(strings + node.text.offset, node.text.size);
    }
  };
  Tape AsTape() const { return Tape{nodes_.data(), strings_.data()}; }

  std::vector<Node> nodes_;
  std::vector<char> strings_;  // the texts of all strings, keys and floats
};

// One member of an object.
struct Member;

class Value {
 public:
  json::Kind Kind() const { return Node().kind; }
  bool IsNull() const { return Kind() == json::Kind::kNull; }
  bool IsBool() const { return Kind() == json::Kind::kBool; }
  bool IsNumber() const { return Kind() == json::Kind::kNumber; }
  bool IsString() const { return Kind() == json::Kind::kString; }
  bool IsArray() const { return Kind() == json::Kind::kArray; }
  bool IsObject() const { return Kind() == json::Kind::kObject; }

  // The contents, for a value of the matching kind.
  bool AsBool() const { return Node().boolean; }
  std::string_view AsString() const { return tape_.Text(Node()); }
  // A number written as an integer that fits in 64 signed bits; nullopt for
  // any other number ("1.0", "1e2", 2^63).
  std::optional<std::int64_t> AsInt64() const;
  // A number's text: a float as written, an integer in decimal.
  std::string NumberText() const;

  // The member of an object with this key; of repeated keys the last one, as
  // a later key overrides an earlier one. nullopt when there is none, or when
  // this is not an object.
  std::optional<Value> Find(std::string_view key) const;

  class ElementIterator;
  class MemberIterator;
  template <class Iterator>
  struct Range {
    Iterator first;
    Iterator last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
  };
  // The elements of an array, or the members of an object (repeated keys
  // included), in document order; empty for a value of another kind.
  Range<ElementIterator> Elements() const;
  Range<MemberIterator> Members() const;

  // The value as compact JSON, strings escaped as the writer escapes them.
  void WriteTo(Writer& w) const;

 private:
  friend class Document;
  Value(Document::Tape tape, std::uint32_t index) : tape_(tape), index_(index) {}
  const Document::Node& Node() const { return tape_.nodes[index_]; }

  Document::Tape tape_;
  std::uint32_t index_;
};

struct Member {
  std::string_view key;
  Value value;
};

class Value::ElementIterator {
 public:
  ElementIterator(Document::Tape tape, std::uint32_t index) : tape_(tape), index_(index) {}
  Value operator*() const { return Value(tape_, index_); }
  ElementIterator& operator++() {
    index_ = tape_.nodes[index_].end;
    return *this;
  }
  bool operator==(const ElementIterator& other) const { return index_ == other.index_; }

 private:
  Document::Tape tape_;
  std::uint32_t index_;
};

// Walks key, value pairs: a key's node is followed by its value's nodes.
class Value::MemberIterator {
 public:
  MemberIterator(Document::Tape tape, std::uint32_t index) : tape_(tape), index_(index) {}
  Member operator*() const {
    return Member{tape_.Text(tape_.nodes[index_]), Value(tape_, index_ + 1)};
  }
  MemberIterator& operator++() {
    index_ = tape_.nodes[index_ + 1].end;
    return *this;
  }
  bool operator==(const MemberIterator& other) const { return index_ == other.index_; }

 private:
  Document::Tape tape_;
  std::uint32_t index_;
};

}  // namespace platform::json

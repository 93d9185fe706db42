#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::kubeconfig {

struct Field;

// A YAML value as a kubeconfig file held it. The model keeps every part of a
// file that it has no typed field for in one of these, so that a write gives
// back what a load read, in the same order, with the same scalar types.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kSequence, kMapping };

  Kind kind = Kind::kNull;
  // kBool and kNumber: the plain token as the file wrote it; kString: the text.
  std::string text;
  std::vector<Node> items;    // kSequence
  std::vector<Field> fields;  // kMapping, in file order

  static Node String(std::string value);
  static Node Bool(bool value);
  static Node Mapping();
  static Node Sequence();

  bool IsNull() const { return kind == Kind::kNull; }
  // An empty mapping and a null both mean "nothing here" to kubectl.
  bool IsEmptyMapping() const;
  // The value of a kBool node; false for every other kind.
  bool BoolValue() const;

  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);
  // Replaces the value under key, or appends the key at the end.
  void Set(std::string_view key, Node value);
  void Erase(std::string_view key);

  bool operator==(const Node& other) const;
};

struct Field {
  std::string key;
  Node value;

  bool operator==(const Field&) const = default;
};

// How YAML 1.1 reads an unquoted scalar, as kubectl's YAML reader does: "yes",
// "on", "y" are booleans, "0123", "0x1F", "1_000", "1e3", ".inf" are numbers,
// "~", "null" and the empty text are null. Everything else is a string.
Node::Kind ResolvePlain(std::string_view token);

}  // namespace platform::kubeconfig

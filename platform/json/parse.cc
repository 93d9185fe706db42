#include "platform/json/parse.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/errors.h"

namespace platform::json {

// Appends a document's nodes as nlohmann's parser reports the values (its SAX
// interface). A container's node is completed when the container closes.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Document& doc) : doc_(doc) { doc_.nodes_.clear(); }

  bool null() { return Push(Leaf(Kind::kNull)); }
  bool boolean(bool value) {
    Document::Node n = Leaf(Kind::kBool);
    n.boolean = value;
    return Push(n);
  }
  bool number_integer(std::int64_t value) {
    Document::Node n = Leaf(Kind::kNumber);
    n.form = Document::NumberForm::kInt;
    n.int_value = value;
    return Push(n);
  }
  bool number_unsigned(std::uint64_t value) {
    Document::Node n = Leaf(Kind::kNumber);
    n.form = Document::NumberForm::kUint;
    n.uint_value = value;
    return Push(n);
  }
  bool number_float(double, const std::string& as_written) {
    Document::Node n = Leaf(Kind::kNumber);
    n.form = Document::NumberForm::kFloat;
    n.text = Store(as_written);
    return Push(n);
  }
  bool string(std::string& value) { return PushText(value); }
  bool key(std::string& value) { return PushText(value); }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not part of JSON text
  bool start_object(std::size_t) { return Open(Kind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Kind::kArray); }
  bool end_array() { return Close(); }

  // `position` counts the bytes read, the one that failed included, and one
  // for the end of the text when that is what failed.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    failed_at_ = position == 0 ? 0 : position - 1;
    number_overflow_ = e.id == 406;
    return false;
  }

  Error Failure(std::size_t text_size) const {
    const std::size_t at = std::min(failed_at_, text_size);
    if (number_overflow_) return SyntaxError(at, "number out of range");
    if (at == text_size) return SyntaxError(at, "unexpected end of input");
    return SyntaxError(at, "syntax error");
  }

 private:
  Document::Node Leaf(Kind kind) const {
    Document::Node n;
    n.kind = kind;
    n.int_value = 0;
    n.end = Next() + 1;
    return n;
  }
  std::uint32_t Next() const { return static_cast<std::uint32_t>(doc_.nodes_.size()); }
  bool Push(const Document::Node& n) {
    doc_.nodes_.push_back(n);
    return true;
  }
  Document::Span Store(std::string_view text) {
    const Document::Span span{static_cast<std::uint32_t>(doc_.strings_.size()),
                              static_cast<std::uint32_t>(text.size())};
    doc_.strings_.insert(doc_.strings_.end(), text.begin(), text.end());
    return span;
  }
  bool PushText(std::string_view text) {
    Document::Node n = Leaf(Kind::kString);
    n.text = Store(text);
    return Push(n);
  }
  bool Open(Kind kind) {
    open_.push_back(Next());
    return Push(Leaf(kind));
  }
  bool Close() {
    doc_.nodes_[open_.back()].end = Next();
    open_.pop_back();
    return true;
  }

  Document& doc_;
  std::vector<std::uint32_t> open_;  // indices of the containers not yet closed
  std::size_t failed_at_ = 0;
  bool number_overflow_ = false;
};

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset of the bracket that opens level kMaxDepth + 1 of the first value,
// if there is one. Only brackets outside strings count, which is all a
// parser would nest on, so a text this passes nests no deeper as parsed.
std::optional<std::size_t> FindTooDeep(std::string_view text) {
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the parser skips a BOM
  while (i < text.size() && IsSpace(text[i])) ++i;
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      if (depth <= 1) return std::nullopt;  // the first value ends here
      --depth;
    }
    if (depth == 0) return std::nullopt;  // a first value that is not a container
  }
  return std::nullopt;
}

Result<Document> Read(std::string_view text, bool whole_text) {
  // Nodes and string offsets are 32-bit; every node takes at least one byte.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(TooLong(text.size()));
  }
  if (const auto at = FindTooDeep(text)) return std::unexpected(TooDeep(*at, kMaxDepth));
  Document doc;
  DocumentBuilder builder(doc);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, whole_text);
  } catch (const nlohmann::json::exception&) {
    ok = false;  // reported through parse_error already, or below
  }
  if (!ok) return std::unexpected(builder.Failure(text.size()));
  return doc;
}

}  // namespace

Result<Document> Parse(std::string_view text) { return Read(text, true); }

Result<Document> ParseFirst(std::string_view text) { return Read(text, false); }

}  // namespace platform::json

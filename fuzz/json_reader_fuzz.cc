// Fuzzes the JSON reading layer against nlohmann-json's DOM parser. Byte 0
// picks how the rest is read (bit 0: whole text or first value only).
// Properties:
//   - a text the reference reads, nested at most 10,000 levels deep, is read,
//     and its value written back reads as the reference's value; a member
//     found by key is the reference's (the last of repeated keys);
//   - a text the reference reads but nested deeper is refused as too large;
//   - a text the reference refuses is refused;
//   - a refusal's message is one of the reader's fixed texts with a byte
//     offset inside the text, so it never quotes the input;
//   - a record read from the document gets exactly the fields a plain reading
//     of the reference gives, and fails exactly when a field has another type.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/json_reference.h"
#include "platform/json/parse.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

namespace json = platform::json;

nlohmann::json WrittenBack(json::Value v) {
  json::Writer w;
  v.WriteTo(w);
  return nlohmann::json::parse(w.str());  // throws, and so fails the run, if invalid
}

// "json: invalid document at byte N: <reason>", N within the text.
void CheckRefusal(const platform::Error& error, std::size_t text_size) {
  const std::string& text = error.Text();
  constexpr std::string_view kPrefix = "json: invalid document at byte ";
  FUZZ_CHECK(text.starts_with(kPrefix));
  std::size_t offset = 0;
  std::size_t i = kPrefix.size();
  FUZZ_CHECK(i < text.size() && text[i] >= '0' && text[i] <= '9');
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    offset = offset * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  FUZZ_CHECK(offset <= text_size);
  const std::string_view reason = std::string_view(text).substr(i);
  if (error.Is(platform::ErrorKind::kTooLarge)) {
    FUZZ_CHECK(reason == ": nested deeper than 10000 levels");
  } else {
    FUZZ_CHECK(error.Is(platform::ErrorKind::kInvalidInput));
    FUZZ_CHECK(reason == ": syntax error" || reason == ": unexpected end of input" ||
               reason == ": number out of range");
  }
}

struct Record {
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::vector<std::string> l;
  std::optional<std::map<std::string, std::string>> m;
  std::optional<std::string> r;
};

platform::Status ReadRecord(json::Value v, Record& out) {
  return json::ObjectReader(v, json::Path())
      .Field("s", out.s)
      .Field("b", out.b)
      .Field("i", out.i)
      .Field("l", out.l)
      .Field("m", out.m)
      .Raw("r", out.r)
      .Done();
}

bool StringOrNull(const nlohmann::json& v) { return v.is_string() || v.is_null(); }

// What a plain reading of the reference puts into a Record; nullopt when a
// field has another JSON type.
std::optional<Record> ExpectedRecord(const nlohmann::json& doc) {
  Record out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  const auto member = [&](const char* key) -> const nlohmann::json* {
    const auto it = doc.find(key);
    return it == doc.end() || it->is_null() ? nullptr : &*it;
  };
  if (const auto* v = member("s")) {
    if (!v->is_string()) return std::nullopt;
    out.s = v->get<std::string>();
  }
  if (const auto* v = member("b")) {
    if (!v->is_boolean()) return std::nullopt;
    out.b = v->get<bool>();
  }
  if (const auto* v = member("i")) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= INT64_MAX) {
      out.i = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned()) {
      out.i = v->get<std::int64_t>();
    } else {
      return std::nullopt;
    }
  }
  if (const auto* v = member("l")) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& e : *v) {
      if (!StringOrNull(e)) return std::nullopt;
      out.l.push_back(e.is_null() ? "" : e.get<std::string>());
    }
  }
  if (const auto* v = member("m")) {
    if (!v->is_object()) return std::nullopt;
    out.m.emplace();
    for (const auto& [k, e] : v->items()) {
      if (!StringOrNull(e)) return std::nullopt;
      (*out.m)[k] = e.is_null() ? "" : e.get<std::string>();
    }
  }
  if (const auto* v = member("r")) out.r = v->dump();
  return out;
}

void CheckRecord(json::Value root, const nlohmann::json& reference) {
  Record read;
  const auto st = ReadRecord(root, read);
  const auto expected = ExpectedRecord(reference);
  FUZZ_CHECK(st.has_value() == expected.has_value());
  if (!st) {
    FUZZ_CHECK(st.error().Is(platform::ErrorKind::kInvalidInput));
    FUZZ_CHECK(st.error().Text().starts_with("json: cannot unmarshal "));
    return;
  }
  FUZZ_CHECK(read.s == expected->s && read.b == expected->b && read.i == expected->i);
  FUZZ_CHECK(read.l == expected->l && read.m == expected->m);
  FUZZ_CHECK(read.r.has_value() == expected->r.has_value());
  if (read.r) FUZZ_CHECK(nlohmann::json::parse(*read.r) == nlohmann::json::parse(*expected->r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool first_only = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto doc = first_only ? json::ParseFirst(text) : json::Parse(text);
  const auto reference = fuzz::ParseReference(text, first_only);
  if (!doc) {
    CheckRefusal(doc.error(), text.size());
    if (reference) {
      FUZZ_CHECK(doc.error().Is(platform::ErrorKind::kTooLarge));
      FUZZ_CHECK(fuzz::JSONDepth(*reference) > fuzz::kMaxJSONDepth);
    }
    return 0;
  }
  FUZZ_CHECK(reference.has_value());
  FUZZ_CHECK(fuzz::JSONDepth(*reference) <= fuzz::kMaxJSONDepth);
  const json::Value root = doc->Root();
  FUZZ_CHECK(WrittenBack(root) == *reference);
  if (reference->is_object()) {
    for (const auto& [key, value] : reference->items()) {
      const auto found = root.Find(key);
      FUZZ_CHECK(found.has_value());
      FUZZ_CHECK(WrittenBack(*found) == value);
    }
  }
  CheckRecord(root, *reference);
  return 0;
}

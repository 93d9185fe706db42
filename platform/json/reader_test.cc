/*
 * Drives the readers from JSON text to a filled record and checks both the values and the exact
 * error messages. Decode parses a text and hands its root to ReadRecord, which passes through the
 * Field overloads and Raw; most ObjectReader tests go through it. The later tests call
 * ReadNumberText, Value and Path directly, including how long a Value stays usable and how deep a
 * document WriteTo can handle.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace platform::json {
namespace {

// Equality is needed to compare whole optionals and vectors of Inner in one expectation.
struct Inner {
  std::string name;
  bool operator==(const Inner&) const = default;
};

// One field for each shape ObjectReader accepts: plain, optional, list, optional list, map and raw
// text. `text` and `tags` start as "kept" so that a field left alone can be told from one that was
// emptied.
struct Record {
  std::string text = "kept";
  bool flag = false;
  std::optional<bool> maybe;
  std::int64_t count = 0;
  std::optional<std::int64_t> limit;
  std::vector<std::string> tags{"kept"};
  std::optional<std::vector<std::string>> groups;
  std::optional<std::map<std::string, std::string>> labels;
  Inner fixed;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  std::optional<std::vector<Inner>> more;
  std::optional<std::string> raw;
};

// Reads a single Inner. Field wraps it in OptionalOf or ListOf according to the type of the
// target, so this one function serves `fixed`, `inner`, `items` and `more`.
Status ReadInner(Value v, const Path& path, Inner& out) {
  return ObjectReader(v, path).Field("name", out.name).Done();
}

// Fields are read in the order of these calls, not in the order of the document, so with several
// bad members the one listed first here is reported.
Status ReadRecord(Value v, const Path& path, Record& out) {
  return ObjectReader(v, path)
      .Field("text", out.text)
      .Field("flag", out.flag)
      .Field("maybe", out.maybe)
      .Field("count", out.count)
      .Field("limit", out.limit)
      .Field("tags", out.tags)
      .Field("groups", out.groups)
      .Field("labels", out.labels)
      .Field("fixed", out.fixed, ReadInner)
      .Field("inner", out.inner, ReadInner)
      .Field("items", out.items, ReadInner)
      .Field("more", out.more, ReadInner)
      .Raw("raw", out.raw)
      .Done();
}

// The record owns its strings, so it can outlive the Document, which is destroyed on return. The
// temporary Path() lives until the ReadRecord call is finished, which is as long as the child
// paths point to it.
Result<Record> Decode(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return Forward(doc);
  Record record;
  if (auto st = ReadRecord(doc->Root(), Path(), record); !st) return Forward(st);
  return record;
}

TEST(ObjectReaderTest, ReadsEveryKindAndSkipsUnknownKeys) {
  // Mixes in nulls inside lists and maps, an unknown member at the top and one inside "fixed", and
  // a key close to a known one ("text2"), none of which may fail the read or land in a field.
  auto r = Decode(
      R"({"text":"a\u003cb","flag":true,"maybe":false,"count":-7,"limit":9223372036854775807,)"
      R"("tags":["x",null],"groups":[],"labels":{"b":"2","a":"1","n":null},)"
      R"("fixed":{"name":"f","extra":[1]},"inner":{"name":"n"},"items":[{"name":"i1"},null],)"
      R"("more":[],"raw":{"z":1,"a":[true,"<"],"z":2},"unknown":{"deep":[1,2]},"text2":5})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->text, "a<b");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->maybe, false);
  EXPECT_EQ(r->count, -7);
  EXPECT_EQ(r->limit, INT64_MAX);
  // ListOf starts each element from a fresh T, and a null leaves it so: the second tag is "", not
  // dropped and not a copy of "x".
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", ""}));
  // An empty array makes the optional present with no elements, while null would make it absent.
  EXPECT_EQ(r->groups, std::vector<std::string>{});
  EXPECT_EQ(r->labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"n", ""}}));
  EXPECT_EQ(r->fixed.name, "f");
  EXPECT_EQ(r->inner, Inner{"n"});
  EXPECT_EQ(r->items, (std::vector<Inner>{{"i1"}, {""}}));
  EXPECT_EQ(r->more, std::vector<Inner>{});
  // Raw text keeps the document's order and repeated keys.
  EXPECT_EQ(r->raw, R"({"z":1,"a":[true,"\u003c"],"z":2})");
}

TEST(ObjectReaderTest, NullAndMissingLeaveFieldsEmptyOrAbsent) {
  // Three ways to say nothing: no members, a null in place of the object, and explicit nulls.
  // "tags" is left out of the last text because a null list is cleared, not kept; it is checked on
  // its own below.
  for (const char* text :
       {R"({})", R"(null)",
        R"({"text":null,"flag":null,"maybe":null,"count":null,"limit":null,"groups":null,)"
        R"("labels":null,"fixed":null,"inner":null,"more":null,"raw":null})"}) {
    SCOPED_TRACE(text);
    auto r = Decode(text);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->text, "kept") << "a null leaves a field as it was";
    EXPECT_FALSE(r->flag);
    EXPECT_FALSE(r->maybe.has_value());
    EXPECT_EQ(r->count, 0);
    EXPECT_FALSE(r->limit.has_value());
    EXPECT_FALSE(r->groups.has_value());
    EXPECT_FALSE(r->labels.has_value());
    // Null reaches ReadInner, whose ObjectReader treats it as an object without members, so the
    // name stays empty.
    EXPECT_EQ(r->fixed.name, "");
    EXPECT_FALSE(r->inner.has_value());
    EXPECT_FALSE(r->more.has_value());
    EXPECT_FALSE(r->raw.has_value());
  }
  // Unlike ReadString, ListOf clears its target on null, so the initial "kept" is gone.
  auto r = Decode(R"({"tags":null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->tags.empty()) << "a null list is empty";
}

// Two mechanisms are covered: Find returns the last of the repeated "text" members, while
// ReadStringMap walks both "k" members and lets the later one overwrite the earlier.
TEST(ObjectReaderTest, ARepeatedKeyCountsOnceWithItsLastValue) {
  auto r = Decode(R"({"text":"first","tags":["a"],"text":"last","labels":{"k":"1","k":"2"}})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->text, "last");
  EXPECT_EQ(r->labels, (std::map<std::string, std::string>{{"k", "2"}}));
}

TEST(ObjectReaderTest, AWrongTypeFailsTheWholeReadNamingThePathNotTheValue) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The path and the type come from the innermost reader that failed: an array for "labels" fails
  // in ReadStringMap, while a bad member inside it fails in ReadString as labels.b. For the same
  // reason a bad optional is reported as bool, with no mention of optional. 1.0 and 1e2 are whole
  // numbers but are refused for how they are written, and 9223372036854775808 is one above the
  // largest int64.
  const Case cases[] = {
      {R"({"text":5})", "json: cannot unmarshal number into field text of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"maybe":0})", "json: cannot unmarshal number into field maybe of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number into field count of type int64"},
      {R"({"count":1.0})", "json: cannot unmarshal number into field count of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number into field count of type int64"},
      {R"({"limit":9223372036854775808})",
       "json: cannot unmarshal number into field limit of type int64"},
      {R"({"tags":"secret"})", "json: cannot unmarshal string into field tags of type array"},
      {R"({"tags":["x",{"password":"secret"}]})",
       "json: cannot unmarshal object into field tags[1] of type string"},
      {R"({"groups":{}})", "json: cannot unmarshal object into field groups of type array"},
      {R"({"labels":{"a":"1","b":["secret"]}})",
       "json: cannot unmarshal array into field labels.b of type string"},
      {R"({"labels":["secret"]})",
       "json: cannot unmarshal array into field labels of type map[string]string"},
      {R"({"fixed":"secret"})", "json: cannot unmarshal string into field fixed of type object"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field inner of type object"},
      {R"({"inner":{"name":false}})",
       "json: cannot unmarshal bool into field inner.name of type string"},
      {R"({"items":[{"name":"a"},7]})",
       "json: cannot unmarshal number into field items[1] of type object"},
      {R"({"more":[{"name":[]}]})",
       "json: cannot unmarshal array into field more[0].name of type string"},
      {R"(["secret"])", "json: cannot unmarshal array into field (top level) of type object"},
      {R"("secret")", "json: cannot unmarshal string into field (top level) of type object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = Decode(tc.text);
    ASSERT_FALSE(r.has_value());
    // Matching the whole message also proves that words such as "secret" from the input do not
    // appear in it.
    EXPECT_EQ(r.error().Text(), tc.want);
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidInput));
  }
}

// Calls ReadRecord itself, because Decode returns only the error on failure and the half-filled
// record could not be looked at. "flag" is wrong as well, so the message also shows that a later
// failure does not replace the first.
TEST(ObjectReaderTest, TheFirstFailureStopsTheRead) {
  Record record;
  auto doc = Parse(R"({"text":1,"flag":"x","count":3})");
  ASSERT_TRUE(doc.has_value());
  auto st = ReadRecord(doc->Root(), Path(), record);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal number into field text of type string");
  // 3 would be a valid count; it stays 0 because Member returns at once when a failure is already
  // stored.
  EXPECT_EQ(record.count, 0) << "fields after the failure are not read";
}

TEST(ReadNumberTextTest, NumbersStringsHoldingOneAndNull) {
  // In each case either `want` or `error` is set, and the other is nullptr.
  struct Case {
    const char* text;
    const char* want;  // nullptr: fails
    const char* error;
  };
  // The text is passed on as written, so 1.50e+3 keeps its zero and its plus sign, and
  // 18446744073709551615 is accepted although it does not fit an int64. An empty string is an
  // error while null gives "": only null means that there is no number.
  const Case cases[] = {
      {"17", "17", nullptr},
      {"-3", "-3", nullptr},
      {"18446744073709551615", "18446744073709551615", nullptr},
      {"1.50e+3", "1.50e+3", nullptr},
      {R"("1.5E3")", "1.5E3", nullptr},
      {R"("-0")", "-0", nullptr},
      {"null", "", nullptr},
      {R"("soon")", nullptr, "json: invalid number literal in field (top level)"},
      {R"("")", nullptr, "json: invalid number literal in field (top level)"},
      {R"(" 1")", nullptr, "json: invalid number literal in field (top level)"},
      {R"("01")", nullptr, "json: invalid number literal in field (top level)"},
      {R"("1.")", nullptr, "json: invalid number literal in field (top level)"},
      {R"("0x10")", nullptr, "json: invalid number literal in field (top level)"},
      {"true", nullptr, "json: cannot unmarshal bool into field (top level) of type number"},
      {"[1]", nullptr, "json: cannot unmarshal array into field (top level) of type number"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto doc = Parse(tc.text);
    // Even the refused inputs are valid JSON; it is ReadNumberText that has to reject them, not
    // the parser.
    ASSERT_TRUE(doc.has_value());
    auto text = ReadNumberText(doc->Root(), Path());
    if (tc.want != nullptr) {
      ASSERT_TRUE(text.has_value()) << text.error().Text();
      EXPECT_EQ(*text, tc.want);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().Text(), tc.error);
      EXPECT_TRUE(text.error().Is(ErrorKind::kInvalidInput));
    }
  }
}

TEST(ValueTest, WalksArraysAndObjectsInDocumentOrder) {
  auto doc = Parse(R"({"b":[1,[2,3],{"x":4}],"a":"s","b":null})");
  ASSERT_TRUE(doc.has_value());
  const Value root = doc->Root();
  std::vector<std::string> keys;
  for (const Member& m : root.Members()) keys.emplace_back(m.key);
  // Members yields a repeated key each time it occurs; only Find reduces it to one.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
  // The first "b" can be reached only by walking, since Find("b") gives the last one, the null.
  const auto first_b = (*root.Members().begin()).value;
  std::vector<Kind> kinds;
  for (const Value e : first_b.Elements()) kinds.push_back(e.Kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kNumber, Kind::kArray, Kind::kObject}));
  ASSERT_TRUE(root.Find("b").has_value());
  EXPECT_TRUE(root.Find("b")->IsNull()) << "the last of repeated keys";
  EXPECT_FALSE(root.Find("c").has_value());
  EXPECT_FALSE(first_b.Find("b").has_value()) << "an array has no members";
  // Elements on a string gives an empty range, not an error.
  EXPECT_EQ(root.Find("a")->Elements().begin(), root.Find("a")->Elements().end());
}

TEST(ValueTest, StaysValidWhenItsDocumentMovesAndCopiesAreIndependent) {
  // The string is too long for the usual small-string buffer, so its text lives on the heap.
  auto parsed = Parse(R"({"name":"a rather long string that no small buffer holds","n":1})");
  ASSERT_TRUE(parsed.has_value());
  // Taken before the move and read after it, so a Value must not depend on the address of the
  // Document object it came from.
  const Value before = parsed->Root();
  Document moved = std::move(*parsed);
  EXPECT_EQ(before.Find("name")->AsString(), "a rather long string that no small buffer holds");
  const Document copy = moved;
  {
    // Takes over the contents of `moved` and is destroyed at the end of this block. The copy is
    // read again after that, which works only if it shares no storage with the original.
    const Document gone = std::move(moved);
    EXPECT_EQ(copy.Root().Find("n")->AsInt64(), 1);
  }
  EXPECT_EQ(copy.Root().Find("name")->AsString(),
            "a rather long string that no small buffer holds");
}

TEST(ValueTest, WritesTheDeepestDocumentBackWithoutRecursing) {
  // The loop starts at 1 and opens 9,999 objects; the array passed as `inner` is level 10,000, so
  // the document sits exactly at the bound.
  const auto nest = [](std::string_view inner) {
    std::string out;
    for (std::size_t i = 1; i < kMaxDepth; ++i) out += R"({"k":)";
    return out + std::string(inner) + std::string(kMaxDepth - 1, '}');
  };
  auto doc = Parse(nest(R"([1.50,-0,"\u00e9"])"));
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  Writer w;
  doc->Root().WriteTo(w);
  EXPECT_EQ(w.str(), nest(R"([1.50,0,"é"])"));
}

TEST(PathTest, SpellsKeysAndIndices) {
  // Each step is a named local because a Path points to its parent; a child kept from a temporary
  // parent would dangle after the statement.
  const Path top;
  const Path items = top.Key("items");
  const Path third = items.Index(2);
  const Path metadata = third.Key("metadata");
  const Path empty_key = metadata.Key("");
  EXPECT_EQ(top.String(), "");
  EXPECT_EQ(top.Index(0).String(), "[0]");
  EXPECT_EQ(metadata.String(), "items[2].metadata");
  // An empty key still adds its dot, so the path differs from that of the parent.
  EXPECT_EQ(empty_key.String(), "items[2].metadata.");
}

}  // namespace
}  // namespace platform::json

#include "platform/json/reader.h"

#include <gtest/gtest.h>

namespace platform::json {
namespace {

struct Inner {
  std::string name;
};

struct Record {
  std::string text;
  bool flag = false;
  std::int64_t count = 0;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::vector<Inner> items;
};

Status ReadInner(const Value& v, Inner& out) {
  return ObjectReader(v, "Inner").String("name", out.name).Done();
}

Status ReadRecord(const Value& v, Record& out) {
  ObjectReader r(v, "Record");
  r.String("text", out.text)
      .Bool("flag", out.flag)
      .Int("count", out.count)
      .StringList("tags", out.tags)
      .Object("inner", out.inner, ReadInner)
      .ObjectList("items", out.items, ReadInner);
  return r.Done();
}

Result<Record> Decode(std::string_view text) {
  auto value = ParseFirst(text);
  if (!value) return std::unexpected(value.error());
  Record record;
  if (auto st = ReadRecord(*value, record); !st) return std::unexpected(st.error());
  return record;
}

TEST(ReaderTest, ReadsEveryKindAndSkipsUnknownKeys) {
  auto r = Decode(
      R"({"text":"a\u003cb","flag":true,"count":-7,"tags":["x","y"],"inner":{"name":"n","extra":1},)"
      R"("items":[{"name":"i1"},null],"unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->text, "a<b");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->count, -7);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(r->inner.has_value());
  EXPECT_EQ(r->inner->name, "n");
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].name, "i1");
  EXPECT_EQ(r->items[1].name, "");
}

TEST(ReaderTest, NullAndMissingLeaveFieldsEmpty) {
  for (const char* text :
       {R"({})", R"(null)",
        R"({"text":null,"flag":null,"count":null,"tags":null,"inner":null,"items":null})"}) {
    SCOPED_TRACE(text);
    auto r = Decode(text);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->text, "");
    EXPECT_FALSE(r->flag);
    EXPECT_EQ(r->count, 0);
    EXPECT_TRUE(r->tags.empty());
    EXPECT_FALSE(r->inner.has_value());
    EXPECT_TRUE(r->items.empty());
  }
}

TEST(ReaderTest, WrongTypeFailsTheWholeRead) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"text":5})", "json: cannot unmarshal number into field Record.text of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Record.flag of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number into field Record.count of type int64"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field Record.tags of type array"},
      {R"({"tags":["x",1]})",
       "json: cannot unmarshal number into field Record.tags of type string"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field Record.inner of type object"},
      {R"({"inner":{"name":false}})",
       "json: cannot unmarshal bool into field Inner.name of type string"},
      {R"({"items":[7]})", "json: cannot unmarshal number into value of type Inner"},
      {R"([])", "json: cannot unmarshal array into value of type Record"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = Decode(tc.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), tc.want);
  }
}

TEST(ReaderTest, ParseFirstReadsOnlyTheFirstValue) {
  auto v = ParseFirst(R"({"text":"a"} {"text":"b"} trailing)");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["text"], "a");

  auto empty = ParseFirst("  \n");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "EOF");

  auto broken = ParseFirst(R"({"text":)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().Text().find("unexpected end of input"), std::string::npos)
      << broken.error().Text();
  EXPECT_FALSE(broken.error().Text().starts_with("[json.exception"));
}

}  // namespace
}  // namespace platform::json

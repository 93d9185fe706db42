/*
 * Checks the JSON form of object and list metadata: exact output text, a full round trip, raw
 * field sets and error paths. The Encode helpers turn a record into text, and FullMeta supplies a
 * record with its fields filled for the tests that need complete coverage. Expected texts are
 * compared in full, so a change in key order, spacing or omission rules shows up as a failure.
 */
#include "platform/apimachinery/meta_json.h"

#include <gtest/gtest.h>

#include "platform/json/parse.h"

namespace platform::apimachinery {
namespace {

constexpr std::int64_t kMay1At10 = 1714557600;  // 2024-05-01T10:00:00Z

// Uses a new writer for each call, so no state carries over between cases.
std::string Encode(const ObjectMeta& m) {
  json::Writer w;
  WriteObjectMeta(w, m);
  return w.Take();
}

std::string Encode(const ListMeta& m) {
  json::Writer w;
  WriteListMeta(w, m);
  return w.Take();
}

// Fills every field of the record and of its one managed entry. A new field should be set here
// too, or the round trip passes without testing it.
ObjectMeta FullMeta() {
  ObjectMeta m;
  m.Name = "n";
  m.GenerateName = "g-";
  m.Namespace = "ns";
  m.SelfLink = "/s";
  m.UID = "u";
  m.ResourceVersion = "42";
  m.Generation = 3;
  m.CreationTimestamp = Time::Unix(kMay1At10);
  // 60 seconds after creation, which the expected text shows as 10:01:00 against 10:00:00.
  m.DeletionTimestamp = Time::Unix(kMay1At10 + 60);
  // A present zero, which must appear in the output and not be dropped as empty.
  m.DeletionGracePeriodSeconds = 0;
  // Listed as b before a on purpose: the expected output has a first, since the map sorts its
  // keys.
  m.Labels = StringMap{{"b", "2"}, {"a", "1"}};
  m.Annotations = StringMap{{"note", "x"}};
  m.OwnerReferences = std::vector<OwnerReference>{{"v1", "Pod", "p", "pu", true, false}};
  m.Finalizers = std::vector<std::string>{"f"};
  ManagedFieldsEntry entry;
  entry.Manager = "kubectl";
  entry.Operation = "Update";
  entry.APIVersion = "v1";
  entry.Time = Time::Unix(kMay1At10);
  entry.FieldsType = "FieldsV1";
  entry.FieldsV1 = R"({"f:metadata":{"f:labels":{}}})";
  entry.Subresource = "status";
  m.ManagedFields = std::vector<ManagedFieldsEntry>{entry};
  return m;
}

TEST(ObjectMetaJSONTest, WritesKubernetesOrderAndOmitRules) {
  struct Case {
    const char* name;
    ObjectMeta meta;
    const char* want;
  } cases[] = {
      {"empty: creation time is still written, as null", ObjectMeta(),
       R"({"creationTimestamp":null})"},
      {"full", FullMeta(),
       R"({"name":"n","generateName":"g-","namespace":"ns","selfLink":"/s","uid":"u",)"
       R"("resourceVersion":"42","generation":3,"creationTimestamp":"2024-05-01T10:00:00Z",)"
       R"("deletionTimestamp":"2024-05-01T10:01:00Z","deletionGracePeriodSeconds":0,)"
       R"("labels":{"a":"1","b":"2"},"annotations":{"note":"x"},)"
       R"("ownerReferences":[{"apiVersion":"v1","kind":"Pod","name":"p","uid":"pu",)"
       R"("controller":true,"blockOwnerDeletion":false}],"finalizers":["f"],)"
       R"("managedFields":[{"manager":"kubectl","operation":"Update","apiVersion":"v1",)"
       R"("time":"2024-05-01T10:00:00Z","fieldsType":"FieldsV1",)"
       R"("fieldsV1":{"f:metadata":{"f:labels":{}}},"subresource":"status"}]})"},
  };
  // Present but empty collections and a present zero deletion time.
  ObjectMeta empties;
  // These three collections are present but empty, and their keys must still be missing from the
  // output. The zero deletion time below must appear as null, because there presence alone
  // decides.
  empties.Labels = StringMap{};
  empties.Finalizers = std::vector<std::string>{};
  empties.OwnerReferences = std::vector<OwnerReference>{};
  empties.DeletionTimestamp = Time();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.meta), c.want);
  }
  EXPECT_EQ(Encode(empties), R"({"creationTimestamp":null,"deletionTimestamp":null})");
}

TEST(ObjectMetaJSONTest, ReadsBackWhatItWrites) {
  const ObjectMeta source = FullMeta();
  auto doc = json::Parse(Encode(source));
  // Has to stop the test on failure, since the next steps dereference the document.
  ASSERT_TRUE(doc.has_value());
  ObjectMeta read;
  ASSERT_TRUE(ReadObjectMeta(doc->Root(), json::Path().Key("metadata"), read).has_value());
  EXPECT_EQ(read, source);
}

// The sample puts "f:status" before "f:metadata" and "f:z" before "f:a", so sorting the keys at
// any level would change the text and fail the comparison.
TEST(ObjectMetaJSONTest, RawFieldsKeepTheirKeysInDocumentOrder) {
  const std::string fields =
      R"({"f:status":{"f:z":{},"f:a":{".":{}}},"f:metadata":{"f:labels":{}}})";
  auto doc = json::Parse(R"({"managedFields":[{"manager":"m","fieldsV1":)" + fields + "}]}");
  ASSERT_TRUE(doc.has_value());
  ObjectMeta meta;
  ASSERT_TRUE(ReadObjectMeta(doc->Root(), json::Path(), meta).has_value());
  ASSERT_TRUE(meta.ManagedFields.has_value());
  ASSERT_EQ(meta.ManagedFields->size(), 1u);
  // Compares the exact text, so added or removed spacing would fail as well as reordered keys.
  EXPECT_EQ(meta.ManagedFields->front().FieldsV1, fields);
  EXPECT_NE(Encode(meta).find(fields), std::string::npos) << Encode(meta);
}

// Covers wrong types at several depths, including map entries and list elements.
// 18446744073709551615 is an integer but lies above the int64 maximum of 9223372036854775807, so
// it must fail just as 1.5 does.
TEST(ObjectMetaJSONTest, WrongTypesFailWithThePath) {
  struct Case {
    const char* json;
    const char* path;
  } cases[] = {
      {R"({"name":5})", "metadata.name"},
      {R"({"generation":1.5})", "metadata.generation"},
      {R"({"generation":18446744073709551615})", "metadata.generation"},
      {R"({"labels":{"a":1}})", "metadata.labels.a"},
      {R"({"labels":[]})", "metadata.labels"},
      {R"({"creationTimestamp":5})", "metadata.creationTimestamp"},
      {R"({"finalizers":[1]})", "metadata.finalizers[0]"},
      {R"({"ownerReferences":[{"controller":"yes"}]})", "metadata.ownerReferences[0].controller"},
      {R"([])", "metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = json::Parse(c.json);
    ASSERT_TRUE(doc.has_value());
    ObjectMeta meta;
    auto st = ReadObjectMeta(doc->Root(), json::Path().Key("metadata"), meta);
    ASSERT_FALSE(st.has_value());
    // Looks for the path anywhere in the message, so the wording around it can change freely.
    EXPECT_NE(st.error().Text().find(c.path), std::string::npos) << st.error().Text();
  }
  ObjectMeta meta;
  // The value has the right type but is not a time, so the error is expected to quote the text
  // itself. The temporary document lives until the end of this statement, long enough for the
  // read.
  auto st = ReadObjectMeta(json::Parse(R"({"creationTimestamp":"yesterday"})")->Root(),
                           json::Path().Key("m"), meta);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("\"yesterday\""), std::string::npos);
  EXPECT_FALSE(json::Parse("{").has_value());
}

// Starts from an empty record, which writes no keys at all, then sets the count to 0 to show that
// presence decides. The final part adds the strings and reads the text back.
TEST(ListMetaJSONTest, RemainingItemCountIsWrittenWhenPresentEvenIfZero) {
  ListMeta m;
  EXPECT_EQ(Encode(m), "{}");
  m.RemainingItemCount = 0;
  EXPECT_EQ(Encode(m), R"({"remainingItemCount":0})");
  m.SelfLink = "/l";
  m.ResourceVersion = "7";
  m.Continue = "c";
  const std::string text = Encode(m);
  EXPECT_EQ(text,
            R"({"selfLink":"/l","resourceVersion":"7","continue":"c","remainingItemCount":0})");
  ListMeta read;
  ASSERT_TRUE(ReadListMeta(json::Parse(text)->Root(), json::Path(), read).has_value());
  EXPECT_EQ(read, m);
}

}  // namespace
}  // namespace platform::apimachinery

/*
 * Tests the metadata that API objects carry. A group, version and kind must survive being stored
 * as an apiVersion string and read back, a deep copy must share nothing with its source, and
 * accessor calls must land in the plain fields. The tests mostly write through a base-class
 * reference and then read the struct's own members, so that both views have to agree.
 */
#include "platform/apimachinery/meta.h"

#include <gtest/gtest.h>

namespace platform::apimachinery {
namespace {

TEST(TypeMetaTest, GroupVersionKindRoundTrip) {
  struct Case {
    const char* name;
    GroupVersionKind gvk;
    const char* api_version;
    const char* kind;
  } cases[] = {
      {"named group",
       {"osnode.example.org", "v1", "OpenStackNode"},
       "osnode.example.org/v1",
       "OpenStackNode"},
      {"core group", {"", "v1", "Status"}, "v1", "Status"},
      {"all empty", {"", "", ""}, "", ""},
      {"kind only", {"", "", "Thing"}, "", "Thing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeMeta meta;
    meta.Kind = "Old";
    meta.APIVersion = "old/v0";
    // The old values set above show that the setter overwrites even with nothing: in the all-empty
    // case both fields must end up empty instead of keeping "old/v0" and "Old".
    ObjectKind& kind = meta;
    kind.SetGroupVersionKind(c.gvk);
    EXPECT_EQ(meta.APIVersion, c.api_version);
    EXPECT_EQ(meta.Kind, c.kind);
    EXPECT_EQ(kind.GroupVersionKind(), c.gvk);
  }
}

TEST(TypeMetaTest, UnparsableAPIVersionKeepsTheKind) {
  TypeMeta meta;
  meta.APIVersion = "a/b/c";
  meta.Kind = "K";
  // Two slashes cannot be split into one group and one version, so both come back empty while the
  // kind is still reported.
  EXPECT_EQ(meta.GroupVersionKind(), (GroupVersionKind{"", "", "K"}));
  EXPECT_FALSE(ParseAPIVersion("a/b/c").has_value());
}

// Mixes the three states a field can have: filled, present but empty (Annotations) and absent
// (ManagedFields, never set here). Each call builds a fresh value, so it also serves as the
// untouched reference.
ObjectMeta FullMeta() {
  ObjectMeta m;
  m.Name = "node-1";
  m.Labels = StringMap{{"a", "1"}};
  m.Annotations = StringMap{};
  m.OwnerReferences = std::vector<OwnerReference>{{"v1", "Pod", "p", "u1", true, std::nullopt}};
  m.Finalizers = std::vector<std::string>{"f1"};
  m.DeletionTimestamp = Time::Unix(100);
  m.DeletionGracePeriodSeconds = 30;
  return m;
}

TEST(ObjectMetaTest, DeepCopyIsIndependentAndKeepsAbsentApartFromEmpty) {
  const ObjectMeta source = FullMeta();
  ObjectMeta copy;
  copy.ManagedFields = std::vector<ManagedFieldsEntry>(3);  // overwritten to absent
  source.DeepCopyInto(copy);
  EXPECT_EQ(copy, source);
  EXPECT_FALSE(copy.ManagedFields.has_value());
  ASSERT_TRUE(copy.Annotations.has_value());
  EXPECT_TRUE(copy.Annotations->empty());

  (*copy.Labels)["b"] = "2";
  copy.Finalizers->push_back("f2");
  copy.OwnerReferences->front().Name = "changed";
  *copy.DeletionGracePeriodSeconds = 0;
  // The changes above reach into containers of the copy, so one shared with the source would show
  // up as a difference here.
  EXPECT_EQ(source, FullMeta());
}

TEST(ObjectMetaTest, AccessorsReachTheFields) {
  ObjectMeta meta;
  ObjectMetaAccessor& accessor = meta.GetObjectMeta();
  accessor.SetName("n");
  accessor.SetNamespace("ns");
  accessor.SetGeneration(7);
  accessor.SetLabels(StringMap{{"k", "v"}});
  accessor.SetCreationTimestamp(Time::Unix(5));
  EXPECT_EQ(meta.Name, "n");
  EXPECT_EQ(meta.Namespace, "ns");
  EXPECT_EQ(meta.Generation, 7);
  EXPECT_EQ(meta.Labels, (StringMap{{"k", "v"}}));
  EXPECT_EQ(accessor.GetCreationTimestamp(), Time::Unix(5));

  ListMeta list;
  ListMetaAccessor& list_accessor = list.GetListMeta();
  list_accessor.SetContinue("token");
  // Zero is a real count and must stay distinct from an absent one.
  list_accessor.SetRemainingItemCount(0);
  EXPECT_EQ(list.Continue, "token");
  EXPECT_EQ(list.RemainingItemCount, std::optional<std::int64_t>(0));
}

}  // namespace
}  // namespace platform::apimachinery

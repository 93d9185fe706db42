/*
 * Tests type registration, the builder that runs registration functions in order, and the set of
 * common kinds added for each group. Two small object types stand in for real API objects, and
 * their C++ names double as their kinds. Conflicts end the process, so that case runs as a death
 * test, while ordinary failures are checked through the returned errors.
 */
#include "platform/apimachinery/scheme.h"

#include <gtest/gtest.h>

#include "platform/apimachinery/common_kinds.h"

namespace platform::apimachinery {
namespace {

struct Widget : TypedObject<Widget> {
  std::string color;
};
// Has no members of its own, yet it is a type distinct from Widget, which is all that a conflict
// needs.
struct Gadget : TypedObject<Gadget> {};

const GroupVersion kGV{"toys.example.org", "v1"};

TEST(SchemeTest, RegistersTypesUnderTheirOwnNames) {
  Scheme scheme;
  const Widget widget;
  const Gadget gadget;
  scheme.AddKnownTypes(kGV, {&widget, &gadget});
  EXPECT_TRUE(scheme.Recognizes({kGV.Group, kGV.Version, "Widget"}));
  EXPECT_TRUE(scheme.Recognizes({kGV.Group, kGV.Version, "Gadget"}));
  EXPECT_FALSE(scheme.Recognizes({kGV.Group, "v2", "Widget"}));
  EXPECT_EQ(scheme.ObjectKinds(widget),
            (std::vector<GroupVersionKind>{{kGV.Group, kGV.Version, "Widget"}}));

  auto made = scheme.New({kGV.Group, kGV.Version, "Widget"});
  ASSERT_TRUE(made.has_value());
  // New returns a base pointer, so the cast proves that the object made has the registered type
  // and not just the right kind name.
  EXPECT_NE(dynamic_cast<Widget*>(made->get()), nullptr);
  auto missing = scheme.New({kGV.Group, kGV.Version, "Nothing"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "no kind \"Nothing\" is registered for version \"toys.example.org/v1\"");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST(SchemeDeathTest, AnotherTypeUnderATakenKindEndsTheProcess) {
  Scheme scheme;
  const Widget widget;
  const Gadget gadget;
  scheme.AddKnownTypeWithName({kGV.Group, kGV.Version, "Widget"}, widget);
  scheme.AddKnownTypeWithName({kGV.Group, kGV.Version, "Widget"}, widget);  // same type: fine
  // The statement runs in a child process, so the abort does not end the test run. The ".*" before
  // each type name lets the message carry the namespaces of the demangled names.
  EXPECT_DEATH(scheme.AddKnownTypeWithName({kGV.Group, kGV.Version, "Widget"}, gadget),
               "double registration of different types for toys.example.org/v1, Kind=Widget: "
               ".*Widget and .*Gadget");
}

TEST(SchemeBuilderTest, AppliesInOrderAndStopsAtTheFirstError) {
  std::vector<int> calls;
  // The functions capture calls by reference, which works because calls is declared first and so
  // outlives the builder.
  SchemeBuilder builder{
      [&](Scheme&) -> platform::Status {
        calls.push_back(1);
        return {};
      },
      [&](Scheme&) -> platform::Status {
        calls.push_back(2);
        return Fail(ErrorKind::kOther, "second failed");
      },
      [&](Scheme&) -> platform::Status {
        calls.push_back(3);
        return {};
      },
  };
  Scheme scheme;
  auto st = builder.AddToScheme(scheme);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "second failed");
  // The missing 3 shows that the function after the failing one was never called.
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(CommonKindsTest, AddToGroupVersionRegistersTheCommonMetadataKinds) {
  Scheme scheme;
  AddToGroupVersion(scheme, kGV);
  for (const char* kind : {"WatchEvent", "ListOptions", "GetOptions", "DeleteOptions",
                           "CreateOptions", "UpdateOptions", "PatchOptions"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(scheme.Recognizes({kGV.Group, kGV.Version, kind}));
    EXPECT_FALSE(scheme.IsUnversioned({kGV.Group, kGV.Version, kind}));
  }
  // The watch event is registered a second time in the same group, under an internal version.
  EXPECT_TRUE(scheme.Recognizes({kGV.Group, "__internal", "WatchEvent"}));
  for (const char* kind :
       {"Status", "APIVersions", "APIGroupList", "APIGroup", "APIResourceList"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(scheme.Recognizes({"", "v1", kind}));
    EXPECT_TRUE(scheme.IsUnversioned({"", "v1", kind}));
    // The unversioned kinds live only in the empty group under v1, not in the group being added.
    EXPECT_FALSE(scheme.Recognizes({kGV.Group, kGV.Version, kind}));
  }
  // 13 is the 7 kinds under the group's own version, 1 internal WatchEvent and 5 unversioned
  // kinds.
  EXPECT_EQ(scheme.AllKnownKinds().size(), 13u);
  EXPECT_EQ(scheme.ConversionFuncs().size(), 8u);
  // A second group shares the unversioned kinds without conflict.
  AddToGroupVersion(scheme, {"other.example.org", "v1"});
  // The new group adds 7 + 1 = 8 kinds, and 13 + 8 = 21. The 5 unversioned ones are already there
  // with the same types, so registering them again changes nothing.
  EXPECT_EQ(scheme.AllKnownKinds().size(), 21u);
}

}  // namespace
}  // namespace platform::apimachinery

#include "pkg/apis/osnode/v1/register.h"

#include <gtest/gtest.h>

#include "pkg/apis/osnode/v1/types.h"

namespace v1 {
namespace {

namespace am = platform::apimachinery;

// Applied from this file's own start-up code, which the linker may well run
// before register.cc's: the registration must already be complete.
const std::size_t kKindsKnownAtStartUp = [] {
  am::Scheme scheme;
  if (!AddToScheme(scheme)) return std::size_t{0};
  return scheme.AllKnownKinds().size();
}();

// Read by this file's start-up code too: they hold their values from program
// load, whichever file's start-up the linker runs first.
const std::string kGroupAtStartUp(SchemeGroupVersion.Group);
const std::string kVersionAtStartUp(SchemeGroupVersion.Version);
const std::size_t kBuilderSizeAtStartUp = SchemeBuilder.Size();

TEST(RegisterTest, ConstantsAreReadableFromOtherStartUpCode) {
  EXPECT_EQ(kGroupAtStartUp, std::string("osnode.") + VELTRA_API_GROUP_DOMAIN);
  EXPECT_EQ(kVersionAtStartUp, "v1");
  EXPECT_EQ(kBuilderSizeAtStartUp, 1u);
}

TEST(RegisterTest, GroupIsOsnodeUnderTheConfiguredDomain) {
  EXPECT_EQ(SchemeGroupVersion.Group, std::string("osnode.") + VELTRA_API_GROUP_DOMAIN);
  EXPECT_EQ(SchemeGroupVersion.Version, "v1");
}

TEST(RegisterTest, BuilderIsFilledAtStartUpWithOneFunction) {
  // Nothing in this test program has touched the builder before this line.
  EXPECT_EQ(SchemeBuilder.Size(), 1u);
}

TEST(RegisterTest, AddToSchemeWorksFromOtherStartUpCode) { EXPECT_EQ(kKindsKnownAtStartUp, 15u); }

TEST(RegisterTest, AddToSchemeRegistersBothKindsAndTheCommonKinds) {
  am::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  const std::string group(SchemeGroupVersion.Group);

  auto node = scheme.New({group, "v1", "OpenStackNode"});
  ASSERT_TRUE(node.has_value());
  EXPECT_NE(dynamic_cast<OpenStackNode*>(node->get()), nullptr);
  auto list = scheme.New({group, "v1", "OpenStackNodeList"});
  ASSERT_TRUE(list.has_value());
  EXPECT_NE(dynamic_cast<OpenStackNodeList*>(list->get()), nullptr);
  EXPECT_EQ(scheme.ObjectKinds(OpenStackNode()),
            (std::vector<am::GroupVersionKind>{{group, "v1", "OpenStackNode"}}));

  for (const char* kind : {"WatchEvent", "ListOptions", "GetOptions", "DeleteOptions",
                           "CreateOptions", "UpdateOptions", "PatchOptions"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(scheme.Recognizes({group, "v1", kind}));
  }
  EXPECT_TRUE(scheme.Recognizes({group, "__internal", "WatchEvent"}));
  for (const char* kind :
       {"Status", "APIVersions", "APIGroupList", "APIGroup", "APIResourceList"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(scheme.IsUnversioned({"", "v1", kind}));
  }
  EXPECT_EQ(scheme.AllKnownKinds().size(), 15u);
  // Applying it again changes nothing and still succeeds.
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  EXPECT_EQ(scheme.AllKnownKinds().size(), 15u);
}

}  // namespace
}  // namespace v1

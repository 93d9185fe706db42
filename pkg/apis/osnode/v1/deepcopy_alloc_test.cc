// Counts the heap allocations a deep copy makes. What is counted: every call
// of the global operator new (all forms) on this thread while the copy runs.
// The records use texts of at most 15 bytes, which std::string keeps inline,
// so the counts are those of the collections alone:
//   - a present list: one block, sized to the source (none when it is empty);
//   - a present tags map: std::map has no single table, so one node per entry;
//   - a present server record and a remaining item count: none, both are held
//     inside their owner (std::optional), which is within what a copy may own.

#include <gtest/gtest.h>

#include "pkg/apis/osnode/v1/test_records.h"
#include "pkg/apis/osnode/v1/types.h"
#include "tests/support/alloc_count.h"

namespace v1 {
namespace {

using testing::FullNode;

// Counts the allocations of f.
template <class F>
long Allocations(F f) {
  return test_support::CountAllocations(f).count;
}

OpenStackNode BareNode() {
  OpenStackNode node = FullNode();
  node.Labels.reset();  // the metadata's own copy is not what this test checks
  node.Spec.SecurityGroups.reset();
  node.Spec.Tags.reset();
  node.Spec.Networks.reset();
  node.Status.Server.reset();
  return node;
}

TEST(DeepCopyAllocationTest, AllocatesOnlyWhatTheCopyOwns) {
  struct Case {
    const char* name;
    void (*shape)(OpenStackNode&);
    long want;
  } cases[] = {
      {"nothing present", [](OpenStackNode&) {}, 0},
      {"two security groups",
       [](OpenStackNode& n) {
         n.Spec.SecurityGroups = std::vector<std::string>{"a", "b"};
       },
       1},
      {"present empty security groups",
       [](OpenStackNode& n) { n.Spec.SecurityGroups = std::vector<std::string>(); }, 0},
      {"three tags",
       [](OpenStackNode& n) {
         n.Spec.Tags = std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}};
       },
       3},
      {"present empty tags",
       [](OpenStackNode& n) { n.Spec.Tags = std::map<std::string, std::string>(); }, 0},
      {"two networks",
       [](OpenStackNode& n) {
         n.Spec.Networks = std::vector<OpenStackNetwork>{{"1", "a", ""}, {"2", "b", ""}};
       },
       1},
      {"server",
       [](OpenStackNode& n) { n.Status.Server = OpenStackServer{"s", "n", "", "", {}, {}}; }, 0},
      {"everything",
       [](OpenStackNode& n) {
         n = FullNode();
         n.Labels.reset();
       },
       1 + 2 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStackNode source = BareNode();
    c.shape(source);
    OpenStackNode out;
    EXPECT_EQ(Allocations([&] { source.DeepCopyInto(out); }), c.want);
    EXPECT_EQ(out, source);
    // DeepCopyObject adds exactly the new object itself.
    EXPECT_EQ(Allocations([&] { (void)source.DeepCopyObject(); }), c.want + 1);
  }
}

TEST(DeepCopyAllocationTest, ListAllocatesItsItemsOnceAndNothingForTheCount) {
  OpenStackNodeList source;
  source.RemainingItemCount = 7;
  OpenStackNodeList out;
  EXPECT_EQ(Allocations([&] { source.DeepCopyInto(out); }), 0);

  OpenStackNode item = FullNode();
  item.Labels.reset();
  source.Items = std::vector<OpenStackNode>{item, item, item};
  // One block for the items, then per item: groups, two tag nodes, networks.
  EXPECT_EQ(Allocations([&] { source.DeepCopyInto(out); }), 1 + 3 * (1 + 2 + 1));
  EXPECT_EQ(out, source);
  EXPECT_EQ(out.Items->capacity(), 3u);
}

}  // namespace
}  // namespace v1

/*
 * Exercises the copy functions of the node records and the accessors they inherit from the
 * metadata bases. The copy tests build a source, copy it and compare with operator==, which tells
 * absent from present but empty. Equality alone does not show that a copy owns its storage, so
 * they also change copies, compare addresses, copy records into themselves and look at list
 * capacities. The last tests work through the Object interface, as code that does not know the
 * concrete type would.
 */
#include "pkg/apis/osnode/v1/types.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/apis/osnode/v1/test_records.h"

namespace v1 {
namespace {

using testing::FullList;
using testing::FullNode;

// The casts choose the overload: a bare nullptr would fit every DeepCopy equally well and not
// compile.
TEST(DeepCopyTest, AbsentRecordsCopyToAbsent) {
  EXPECT_EQ(DeepCopy(static_cast<const OpenStackImage*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopy(static_cast<const OpenStackNetwork*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopy(static_cast<const OpenStackServer*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopy(static_cast<const OpenStackNodeSpec*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopy(static_cast<const OpenStackNodeStatus*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopy(static_cast<const OpenStackNode*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopy(static_cast<const OpenStackNodeList*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopyObject(static_cast<const OpenStackNode*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopyObject(static_cast<const OpenStackNodeList*>(nullptr)), nullptr);
}

TEST(DeepCopyTest, PresentRecordsCopyToEqualRecords) {
  const OpenStackNode node = FullNode();
  EXPECT_EQ(*DeepCopy(&node), node);
  EXPECT_EQ(*DeepCopy(&node.Spec), node.Spec);
  EXPECT_EQ(*DeepCopy(&node.Status), node.Status);
  // Server is an optional, so &* takes the address of the record inside it, which is the pointer
  // type DeepCopy expects.
  EXPECT_EQ(*DeepCopy(&*node.Status.Server), *node.Status.Server);
  EXPECT_EQ(*DeepCopy(&node.Spec.Image), node.Spec.Image);
  EXPECT_EQ(*DeepCopy(&node.Spec.Networks->front()), node.Spec.Networks->front());
  const OpenStackNodeList list = FullList();
  EXPECT_EQ(*DeepCopy(&list), list);
}

// Every change to the copy must leave the source as it was.
TEST(DeepCopyTest, CopyIsIndependentOfItsSource) {
  // Each change touches one spot at a different depth: a map entry, a list element, a field of an
  // element, the optional server, an item of the list or the list's own count. The indexes stay
  // within the three items that FullList makes.
  struct Case {
    const char* name;
    std::function<void(OpenStackNodeList&)> change;
  } cases[] = {
      {"tag", [](OpenStackNodeList& l) { (*(*l.Items)[0].Spec.Tags)["new"] = "x"; }},
      {"tag value", [](OpenStackNodeList& l) { (*(*l.Items)[0].Spec.Tags)["env"] = "dev"; }},
      {"security group",
       [](OpenStackNodeList& l) { (*l.Items)[0].Spec.SecurityGroups->push_back("web"); }},
      {"security group text",
       [](OpenStackNodeList& l) { (*l.Items)[1].Spec.SecurityGroups->front() = "x"; }},
      {"network",
       [](OpenStackNodeList& l) {
         (*l.Items)[0].Spec.Networks->push_back({"n", "m", ""});
       }},
      {"network field",
       [](OpenStackNodeList& l) { (*l.Items)[2].Spec.Networks->front().IPv4 = ""; }},
      {"server", [](OpenStackNodeList& l) { (*l.Items)[0].Status.Server->Status = "ERROR"; }},
      {"server dropped", [](OpenStackNodeList& l) { (*l.Items)[0].Status.Server.reset(); }},
      {"item", [](OpenStackNodeList& l) { (*l.Items)[1].Spec.Flavor = "tiny"; }},
      {"item label", [](OpenStackNodeList& l) { (*(*l.Items)[1].Labels)["x"] = "y"; }},
      {"item added", [](OpenStackNodeList& l) { l.Items->push_back(FullNode("d")); }},
      {"remaining item count", [](OpenStackNodeList& l) { *l.RemainingItemCount = 99; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenStackNodeList source = FullList();
    OpenStackNodeList copy = source.DeepCopy();
    // Checked before the change, so that a difference found afterwards comes from the change and
    // not from a bad copy.
    ASSERT_EQ(copy, source);
    c.change(copy);
    // Proves that the change took effect; without it, a change that did nothing would pass the
    // next check.
    EXPECT_NE(copy, source);
    // Compared with a newly built list, because source itself is what might have been altered
    // through shared storage.
    EXPECT_EQ(source, FullList());
  }
}

// Covers the three optional collections of the spec and the list's Items, first present with no
// elements, then absent. A copy that turned one state into the other would change the JSON, where
// null and [] differ for securityGroups and items.
TEST(DeepCopyTest, AbsentAndPresentEmptyStayApart) {
  OpenStackNode node;
  node.Spec.SecurityGroups = std::vector<std::string>{};
  node.Spec.Tags = std::map<std::string, std::string>{};
  node.Spec.Networks = std::vector<OpenStackNetwork>{};
  OpenStackNodeList list;
  list.Items = std::vector<OpenStackNode>{};

  const OpenStackNode node_copy = node.DeepCopy();
  ASSERT_TRUE(node_copy.Spec.SecurityGroups.has_value());
  EXPECT_TRUE(node_copy.Spec.SecurityGroups->empty());
  ASSERT_TRUE(node_copy.Spec.Tags.has_value());
  EXPECT_TRUE(node_copy.Spec.Tags->empty());
  ASSERT_TRUE(node_copy.Spec.Networks.has_value());
  EXPECT_TRUE(node_copy.Spec.Networks->empty());
  ASSERT_TRUE(list.DeepCopy().Items.has_value());
  EXPECT_TRUE(list.DeepCopy().Items->empty());

  const OpenStackNode absent_copy = OpenStackNode().DeepCopy();
  EXPECT_FALSE(absent_copy.Spec.SecurityGroups.has_value());
  EXPECT_FALSE(absent_copy.Spec.Tags.has_value());
  EXPECT_FALSE(absent_copy.Spec.Networks.has_value());
  EXPECT_FALSE(absent_copy.Status.Server.has_value());
  EXPECT_FALSE(OpenStackNodeList().DeepCopy().Items.has_value());
  EXPECT_FALSE(OpenStackNodeList().DeepCopy().RemainingItemCount.has_value());
}

// DeepCopyInto gives out fresh lists sized to the source, and overwrites every
// field, including ones the source leaves absent.
TEST(DeepCopyTest, CopyIntoOverwritesAndSizesListsExactly) {
  // The destination starts full and with far too much room, 50 items and 40 entries per inner
  // list. Plain assignment into those vectors could keep the old storage, and the capacity checks
  // below would then see 50 or 40.
  OpenStackNodeList out = FullList();
  out.Items->reserve(50);
  for (OpenStackNode& item : *out.Items) {
    item.Spec.SecurityGroups->reserve(40);
    item.Spec.Networks->reserve(40);
  }
  // The middle item loses its security groups, tags, server and labels while the destination still
  // has them, so any field that the copy skipped would show up as a leftover.
  OpenStackNodeList source = FullList();
  (*source.Items)[1].Spec.SecurityGroups.reset();
  (*source.Items)[1].Spec.Tags.reset();
  (*source.Items)[1].Status.Server.reset();
  (*source.Items)[1].Labels.reset();
  source.RemainingItemCount.reset();

  source.DeepCopyInto(out);
  EXPECT_EQ(out, source);
  // Three items were copied, so the capacity is 3 and not the 50 reserved above.
  EXPECT_EQ(out.Items->capacity(), 3u);
  for (const OpenStackNode& item : *out.Items) {
    // The middle item has no security groups to measure. Networks was not reset in any item, so it
    // is read below without a check.
    if (item.Spec.SecurityGroups) {
      EXPECT_EQ(item.Spec.SecurityGroups->capacity(), item.Spec.SecurityGroups->size());
    }
    EXPECT_EQ(item.Spec.Networks->capacity(), item.Spec.Networks->size());
  }
  EXPECT_FALSE((*out.Items)[1].Status.Server.has_value());
  EXPECT_FALSE(out.RemainingItemCount.has_value());
}

// A record copied into itself stays as it was, for every record type: nothing
// of out may be dropped before the receiver (the same record) has been read.
TEST(DeepCopyTest, CopyIntoItselfLeavesTheRecordUnchanged) {
  // Copies itself into itself and tells whether it is still equal to a copy
  // taken before.
  const auto unchanged_by_self_copy = [](auto record) {
    // The record arrives by value, so each call works on its own copy and the caller's node stays
    // as it was for the next call.
    const auto before = record.DeepCopy();
    record.DeepCopyInto(record);
    return record == before;
  };
  const OpenStackNode node = FullNode();
  EXPECT_TRUE(unchanged_by_self_copy(node.Spec.Image)) << "OpenStackImage";
  EXPECT_TRUE(unchanged_by_self_copy(node.Spec.Networks->front())) << "OpenStackNetwork";
  EXPECT_TRUE(unchanged_by_self_copy(*node.Status.Server)) << "OpenStackServer";
  EXPECT_TRUE(unchanged_by_self_copy(node.Spec)) << "OpenStackNodeSpec";
  EXPECT_TRUE(unchanged_by_self_copy(node.Status)) << "OpenStackNodeStatus";
  EXPECT_TRUE(unchanged_by_self_copy(node)) << "OpenStackNode";
  EXPECT_TRUE(unchanged_by_self_copy(FullList())) << "OpenStackNodeList";
  // Present but empty Items must not turn absent when the list is copied into itself.
  OpenStackNodeList empty_items;
  empty_items.Items.emplace();
  EXPECT_TRUE(unchanged_by_self_copy(empty_items)) << "OpenStackNodeList with present, empty items";
}

TEST(DeepCopyTest, ListKeepsOrderAndTimesKeepTheirZone) {
  const OpenStackNodeList source = FullList();
  const OpenStackNodeList copy = source.DeepCopy();
  ASSERT_EQ(copy.Items->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*copy.Items)[i], (*source.Items)[i]);
    // Equal items at different addresses show that the copy has elements of its own.
    EXPECT_NE(&(*copy.Items)[i], &(*source.Items)[i]);
  }
  const auto& created = (*source.Items)[0].Status.Created;
  const auto& copied = (*copy.Items)[0].Status.Created;
  EXPECT_EQ(copied, created);
  // The zone and the printed text are compared separately, so the check does not depend on what
  // equality of times takes in.
  EXPECT_EQ(copied.Zone(), created.Zone());
  EXPECT_EQ(copied.String(), created.String());
}

TEST(ObjectTest, DeepCopyObjectIsANodeOrAListOfTheSameContent) {
  const OpenStackNode node = FullNode();
  std::unique_ptr<apimachinery::Object> object = node.DeepCopyObject();
  // The cast gives null unless the object really is a node, so this checks the concrete type
  // behind the base pointer.
  auto* as_node = dynamic_cast<OpenStackNode*>(object.get());
  ASSERT_NE(as_node, nullptr);
  EXPECT_EQ(*as_node, node);
  // Different buffers mean that the security groups were copied and not shared.
  EXPECT_NE(as_node->Spec.SecurityGroups->data(), node.Spec.SecurityGroups->data());

  const OpenStackNodeList list = FullList();
  // Uses the free function, where the node above used the member. The assignment destroys the node
  // copy, so as_node must not be used from here on.
  object = DeepCopyObject(&list);
  auto* as_list = dynamic_cast<OpenStackNodeList*>(object.get());
  ASSERT_NE(as_list, nullptr);
  EXPECT_EQ(*as_list, list);
}

TEST(ObjectTest, KindAndMetadataAccessorsReachTheEmbeddedMetadata) {
  OpenStackNode node;
  apimachinery::Object& object = node;
  // Set through the base reference, the group and version end up joined with a slash in the node's
  // own APIVersion, and GroupVersionKind splits them again.
  object.GetObjectKind().SetGroupVersionKind({"osnode.example", "v1", "OpenStackNode"});
  EXPECT_EQ(node.APIVersion, "osnode.example/v1");
  EXPECT_EQ(node.Kind, "OpenStackNode");
  EXPECT_EQ(node.GroupVersionKind().Group, "osnode.example");

  // A reference to the node's own metadata, so what is set through it can be read straight from
  // the node.
  apimachinery::ObjectMetaAccessor& meta = node.GetObjectMeta();
  meta.SetName("n1");
  meta.SetFinalizers(std::vector<std::string>{"f"});
  EXPECT_EQ(node.GetName(), "n1");
  EXPECT_EQ(node.Finalizers, std::vector<std::string>{"f"});

  OpenStackNodeList list;
  list.GetListMeta().SetRemainingItemCount(3);
  list.SetContinue("c");
  EXPECT_EQ(list.RemainingItemCount, std::optional<std::int64_t>(3));
  EXPECT_EQ(list.GetContinue(), "c");
  // The cast makes the call go through the Object interface. An empty group, version and kind
  // clear both texts, leaving APIVersion as "" with no stray slash.
  static_cast<apimachinery::Object&>(list).GetObjectKind().SetGroupVersionKind({});
  EXPECT_EQ(list.APIVersion, "");
  EXPECT_EQ(list.Kind, "");
}

}  // namespace
}  // namespace v1

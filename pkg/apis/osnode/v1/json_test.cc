/*
 * Checks the JSON form of nodes and node lists in both directions. Expected texts are spelled out
 * in full, so key order, omitted keys and the choice between null and [] are fixed by comparison.
 * The reading tests feed the output of Marshal back to Unmarshal and compare records, then try
 * hand-written documents with nulls, unknown keys, a time with an offset and values of the wrong
 * type. The two constants and NodeJSON below build the expected texts of both writing tests.
 */
#include "pkg/apis/osnode/v1/json.h"

#include <gtest/gtest.h>

#include "pkg/apis/osnode/v1/test_records.h"

namespace v1 {
namespace {

using testing::FullList;
using testing::FullNode;

// Empty texts are still written, while tags and networks do not appear because their keys are left
// out when empty. The only null here belongs to securityGroups, which the writing test relies on
// when it swaps it for [].
constexpr const char* kEmptySpec =
    R"({"provider":"","policy":"","flavor":"","keyPair":"","region":"",)"
    R"("availabilityZone":"","userData":"","securityGroups":null,"image":{"id":"","name":""}})";
// There is no server key, since an absent server is left out, whereas a zero time is written as
// null.
constexpr const char* kEmptyStatus =
    R"({"nodeid":"","phase":"","description":"","created":null,"updated":null})";

// Joins the two parts into a node whose metadata is empty but for a null creationTimestamp.
// Neither kind nor apiVersion is included; cases that need one put it in front.
std::string NodeJSON(const std::string& spec, const std::string& status) {
  return R"({"metadata":{"creationTimestamp":null},"spec":)" + spec + R"(,"status":)" + status +
         "}";
}

TEST(NodeJSONTest, WritesKeysInOrderWithTheOmitRules) {
  OpenStackNode empty_groups;
  empty_groups.Spec.SecurityGroups.emplace();
  OpenStackNode empty_marked;  // present but empty: marked keys are left out
  empty_marked.Spec.Tags.emplace();
  empty_marked.Spec.Networks.emplace();
  OpenStackNode zero_server;
  // A present server is written even when every field is zero: its empty texts are left out and
  // its two times stay as null.
  zero_server.Status.Server = OpenStackServer{};
  OpenStackNode typed;
  typed.Kind = "OpenStackNode";
  OpenStackNode versioned;
  versioned.APIVersion = "osnode.example/v1";

  // The position of the first null is found in one copy of the text and used in another, equal
  // copy. Its four characters become [], so the text then reads "securityGroups":[].
  const std::string with_empty_groups =
      std::string(kEmptySpec).replace(std::string(kEmptySpec).find("null"), 4, "[]");
  // Each want is the whole text. Where kind or apiVersion comes first, substr(1) drops the opening
  // brace of the node text, because the prefix has already brought one.
  struct Case {
    const char* name;
    OpenStackNode node;
    std::string want;
  } cases[] = {
      {"empty node: metadata, spec and status still written", OpenStackNode(),
       NodeJSON(kEmptySpec, kEmptyStatus)},
      {"present empty security groups", empty_groups, NodeJSON(with_empty_groups, kEmptyStatus)},
      {"present empty tags and networks", empty_marked, NodeJSON(kEmptySpec, kEmptyStatus)},
      {"server with zero times", zero_server,
       NodeJSON(kEmptySpec,
                R"({"nodeid":"","phase":"","description":"","created":null,"updated":null,)"
                R"("server":{"created":null,"updated":null}})")},
      {"kind alone", typed,
       R"({"kind":"OpenStackNode",)" + NodeJSON(kEmptySpec, kEmptyStatus).substr(1)},
      {"apiVersion alone", versioned,
       R"({"apiVersion":"osnode.example/v1",)" + NodeJSON(kEmptySpec, kEmptyStatus).substr(1)},
      {"full node", FullNode(),
       R"({"kind":"OpenStackNode","apiVersion":"osnode.test/v1",)"
       R"("metadata":{"name":"node-1","namespace":"default","creationTimestamp":null,)"
       R"("labels":{"role":"worker"}},)"
       R"("spec":{"provider":"ondaria","policy":"spread","flavor":"m1.large","keyPair":"ops",)"
       R"("region":"RegionOne","availabilityZone":"nova","userData":"#cloud-config",)"
       R"("securityGroups":["default","ssh"],"tags":{"env":"prod","team":"k8s"},)"
       R"("image":{"id":"img-1","name":"debian-12"},)"
       R"("networks":[{"id":"net-1","name":"private","ipv4":"10.0.0.5"},)"
       R"({"id":"net-2","name":"public"}]},)"
       R"("status":{"nodeid":"id-1","phase":"Running","description":"up",)"
       R"("created":"2024-05-01T10:00:00Z","updated":"2024-05-01T10:01:00Z",)"
       R"("server":{"id":"srv-1","name":"node-1","ipv4":"10.0.0.5","status":"ACTIVE",)"
       R"("created":"2024-05-01T10:00:00Z","updated":"2024-05-01T10:00:30Z"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(c.node), c.want);
  }
}

TEST(NodeListJSONTest, ItemsAreNullWhenAbsentAndAnArrayWhenPresent) {
  OpenStackNodeList absent;
  OpenStackNodeList empty;
  empty.Items.emplace();
  OpenStackNodeList counted;
  // Zero is a present count, so the key is written with 0; in the other two lists the count is
  // absent and metadata is {}.
  counted.RemainingItemCount = 0;
  counted.Items = std::vector<OpenStackNode>{OpenStackNode()};
  EXPECT_EQ(Marshal(absent), R"({"metadata":{},"items":null})");
  EXPECT_EQ(Marshal(empty), R"({"metadata":{},"items":[]})");
  EXPECT_EQ(Marshal(counted), R"({"metadata":{"remainingItemCount":0},"items":[)" +
                                  NodeJSON(kEmptySpec, kEmptyStatus) + "]}");
}

// std::optional compares absent and present but empty as different, so security groups written as
// null and read back as [] would fail here.
TEST(NodeJSONTest, ReadsBackWhatItWrites) {
  OpenStackNode bare;  // absent lists and server stay absent
  OpenStackNode groups_empty;
  groups_empty.Spec.SecurityGroups.emplace();
  OpenStackNode zero_server;
  zero_server.Status.Server = OpenStackServer{};
  OpenStackNode escaped = FullNode();
  // A newline, quotes, angle brackets, an ampersand and non-ASCII letters must come back
  // unchanged, however the writer escapes them.
  escaped.Spec.UserData = "line1\nline2 \"q\" <tag> & ünï";
  for (const OpenStackNode& node : {bare, groups_empty, zero_server, escaped, FullNode()}) {
    SCOPED_TRACE(Marshal(node));
    OpenStackNode read;
    auto st = Unmarshal(Marshal(node), read);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(read, node);
  }
  for (const OpenStackNodeList& list : {OpenStackNodeList(), FullList()}) {
    OpenStackNodeList read;
    ASSERT_TRUE(Unmarshal(Marshal(list), read).has_value());
    EXPECT_EQ(read, list);
  }
  // Neither list above has present but empty Items, so that case is checked on its own.
  OpenStackNodeList empty;
  empty.Items.emplace();
  OpenStackNodeList read;
  ASSERT_TRUE(Unmarshal(Marshal(empty), read).has_value());
  ASSERT_TRUE(read.Items.has_value());
  EXPECT_TRUE(read.Items->empty());
}

TEST(NodeJSONTest, ReadsNullAndMissingAsAbsentAndIgnoresUnknownKeys) {
  OpenStackNode node;
  ASSERT_TRUE(Unmarshal(R"({"spec":{"securityGroups":null,"tags":null,"extra":1},)"
                        R"("status":{"server":null,"created":null},"unknown":{}})",
                        node)
                  .has_value());
  // Four nulls, two unknown keys and all the missing fields together give the same record as a
  // default one.
  EXPECT_EQ(node, OpenStackNode());
  // 12:00 at offset +02:00 is 10:00 UTC, the instant 1714557600 in kMay1At10.
  ASSERT_TRUE(Unmarshal(R"({"status":{"created":"2024-05-01T12:00:00+02:00"}})", node));
  EXPECT_EQ(node.Status.Created, apimachinery::Time::Unix(testing::kMay1At10));
}

TEST(NodeJSONTest, WrongValuesFailWithThePathAndLeaveTheRecordAlone) {
  // Paths join field names and map keys with dots and give list positions as [n], counted from 0.
  // For ["a",null,3] the error names [2], so the null at [1] is accepted.
  struct Case {
    const char* json;
    // A piece that the error text must contain, not the whole text. For a time that is a string
    // but no date, the piece is the quoted value instead of a path.
    const char* want;
  } cases[] = {
      {R"({"status":{"phase":5}})", "status.phase"},
      {R"({"spec":{"securityGroups":"default"}})", "spec.securityGroups"},
      {R"({"spec":{"securityGroups":["a",null,3]}})", "spec.securityGroups[2]"},
      {R"({"spec":{"tags":{"a":1}}})", "spec.tags.a"},
      {R"({"spec":{"networks":[{"ipv4":false}]}})", "spec.networks[0].ipv4"},
      {R"({"spec":{"image":"debian"}})", "spec.image"},
      {R"({"status":{"created":5}})", "status.created"},
      {R"({"status":{"updated":"yesterday"}})", "\"yesterday\""},
      {R"({"status":{"server":[]}})", "status.server"},
      {R"({"metadata":{"name":1}})", "metadata.name"},
      {R"({"kind":1})", "kind"},
      {R"([])", "top level"},
      {R"({"spec":)", "invalid document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Starting from a full record makes a partial write visible: a failed read must not clear or
    // change a single field.
    OpenStackNode node = FullNode();
    auto st = Unmarshal(c.json, node);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
    EXPECT_EQ(node, FullNode());
  }
  OpenStackNodeList list;
  auto st = Unmarshal(R"({"items":{}})", list);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("items"), std::string::npos);
  // A count in quotes is text, not a number, and is refused.
  st = Unmarshal(R"({"metadata":{"remainingItemCount":"3"}})", list);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("metadata.remainingItemCount"), std::string::npos);
}

}  // namespace
}  // namespace v1

#pragma once

// Records with every field set, shared by the tests of this folder. Texts are
// short enough (node texts at most 15 bytes) to live inside std::string itself, so copying them
// allocates nothing and allocation counts see only the collections.

#include <string>

#include "pkg/apis/osnode/v1/types.h"

namespace v1::testing {

inline constexpr std::int64_t kMay1At10 = 1714557600;  // 2024-05-01T10:00:00Z

inline OpenStackNode FullNode(const std::string& name = "node-1") {
  OpenStackNode node;
  node.Kind = "OpenStackNode";
  node.APIVersion = "osnode.test/v1";
  node.Name = name;
  node.Namespace = "default";
  node.Labels = std::map<std::string, std::string>{{"role", "worker"}};
  node.Spec.Provider = "ondaria";
  node.Spec.Policy = "spread";
  node.Spec.Flavor = "m1.large";
  node.Spec.KeyPair = "ops";
  node.Spec.Region = "RegionOne";
  node.Spec.AvailabilityZone = "nova";
  node.Spec.UserData = "#cloud-config";
  node.Spec.SecurityGroups = std::vector<std::string>{"default", "ssh"};
  node.Spec.Tags = std::map<std::string, std::string>{{"env", "prod"}, {"team", "k8s"}};
  node.Spec.Image = {"img-1", "debian-12"};
  node.Spec.Networks =
      std::vector<OpenStackNetwork>{{"net-1", "private", "10.0.0.5"}, {"net-2", "public", ""}};
  node.Status.NodeID = "id-1";
  node.Status.Phase = "Running";
  node.Status.Description = "up";
  node.Status.Created = apimachinery::Time::Unix(kMay1At10);
  node.Status.Updated = apimachinery::Time::Unix(kMay1At10 + 60);
  node.Status.Server = OpenStackServer{"srv-1",
                                       "node-1",
                                       "10.0.0.5",
                                       "ACTIVE",
                                       apimachinery::Time::Unix(kMay1At10),
                                       apimachinery::Time::Unix(kMay1At10 + 30)};
  return node;
}

inline OpenStackNodeList FullList() {
  OpenStackNodeList list;
  list.Kind = "OpenStackNodeList";
  list.APIVersion = "osnode.test/v1";
  list.ResourceVersion = "17";
  list.Continue = "next";
  list.RemainingItemCount = 5;
  list.Items = std::vector<OpenStackNode>{FullNode("a"), FullNode("b"), FullNode("c")};
  return list;
}

}  // namespace v1::testing

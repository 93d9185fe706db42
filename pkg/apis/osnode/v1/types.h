#pragma once

// The OpenStackNode resource: a node served by a server on an OpenStack cloud.
// Records are plain values: every list, map and the server record are owned,
// so a copy never aliases its source, and "absent" (std::nullopt) stays
// distinct from "present but empty" through copies and JSON.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/apimachinery/meta.h"
#include "platform/apimachinery/object.h"
#include "platform/apimachinery/time.h"

namespace v1 {

namespace apimachinery = platform::apimachinery;

// Any text; no phase values are defined.
using NodePhase = std::string;

struct OpenStackImage {
  std::string ID;
  std::string Name;

  void DeepCopyInto(OpenStackImage& out) const;
  OpenStackImage DeepCopy() const;
  bool operator==(const OpenStackImage&) const = default;
};

struct OpenStackNetwork {
  std::string ID;
  std::string Name;
  std::string IPv4;

  void DeepCopyInto(OpenStackNetwork& out) const;
  OpenStackNetwork DeepCopy() const;
  bool operator==(const OpenStackNetwork&) const = default;
};

struct OpenStackServer {
  std::string ID;
  std::string Name;
  std::string IPv4;
  std::string Status;
  apimachinery::Time Created;
  apimachinery::Time Updated;

  void DeepCopyInto(OpenStackServer& out) const;
  OpenStackServer DeepCopy() const;
  bool operator==(const OpenStackServer&) const = default;
};

struct OpenStackNodeSpec {
  std::string Provider;
  std::string Policy;
  std::string Flavor;
  std::string KeyPair;
  std::string Region;
  std::string AvailabilityZone;
  std::string UserData;
  std::optional<std::vector<std::string>> SecurityGroups;
  std::optional<std::map<std::string, std::string>> Tags;
  OpenStackImage Image;
  std::optional<std::vector<OpenStackNetwork>> Networks;

  void DeepCopyInto(OpenStackNodeSpec& out) const;
  OpenStackNodeSpec DeepCopy() const;
  bool operator==(const OpenStackNodeSpec&) const = default;
};

struct OpenStackNodeStatus {
  std::string NodeID;
  NodePhase Phase;
  std::string Description;
  apimachinery::Time Created;
  apimachinery::Time Updated;
  std::optional<OpenStackServer> Server;

  void DeepCopyInto(OpenStackNodeStatus& out) const;
  OpenStackNodeStatus DeepCopy() const;
  bool operator==(const OpenStackNodeStatus&) const = default;
};

// The type and object metadata are bases, so their fields and accessors
// (GetName, SetLabels, GroupVersionKind, GetObjectMeta...) are the node's own,
// delegating to the metadata with no logic of their own.
struct OpenStackNode : apimachinery::Object, apimachinery::TypeMeta, apimachinery::ObjectMeta {
  OpenStackNodeSpec Spec;
  OpenStackNodeStatus Status;

  void DeepCopyInto(OpenStackNode& out) const;
  OpenStackNode DeepCopy() const;
  std::unique_ptr<apimachinery::Object> DeepCopyObject() const override;
  apimachinery::ObjectKind& GetObjectKind() override { return *this; }
  const apimachinery::ObjectKind& GetObjectKind() const override { return *this; }
  bool operator==(const OpenStackNode& other) const;
};

struct OpenStackNodeList : apimachinery::Object, apimachinery::TypeMeta, apimachinery::ListMeta {
  std::optional<std::vector<OpenStackNode>> Items;

  void DeepCopyInto(OpenStackNodeList& out) const;
  OpenStackNodeList DeepCopy() const;
  std::unique_ptr<apimachinery::Object> DeepCopyObject() const override;
  apimachinery::ObjectKind& GetObjectKind() override { return *this; }
  const apimachinery::ObjectKind& GetObjectKind() const override { return *this; }
  bool operator==(const OpenStackNodeList& other) const;
};

// Copies of a record that may be absent: an absent (null) record gives an
// absent copy, and for the two API kinds no object at all.
std::unique_ptr<OpenStackImage> DeepCopy(const OpenStackImage* in);
std::unique_ptr<OpenStackNetwork> DeepCopy(const OpenStackNetwork* in);
std::unique_ptr<OpenStackServer> DeepCopy(const OpenStackServer* in);
std::unique_ptr<OpenStackNodeSpec> DeepCopy(const OpenStackNodeSpec* in);
std::unique_ptr<OpenStackNodeStatus> DeepCopy(const OpenStackNodeStatus* in);
std::unique_ptr<OpenStackNode> DeepCopy(const OpenStackNode* in);
std::unique_ptr<OpenStackNodeList> DeepCopy(const OpenStackNodeList* in);
std::unique_ptr<apimachinery::Object> DeepCopyObject(const OpenStackNode* in);
std::unique_ptr<apimachinery::Object> DeepCopyObject(const OpenStackNodeList* in);

}  // namespace v1

// Deep copies of the node resource records. Each copy allocates only what it
// must own: one list per present list, sized exactly to the source, the
// entries of a present tags map, and nothing for absent collections. Owned
// values are built before out is written, so that copying a record into
// itself reads nothing it has already dropped.

#include <utility>

#include "pkg/apis/osnode/v1/types.h"

namespace v1 {

namespace {

// A fresh list whose capacity equals the source's length, never a reuse of
// the destination's old storage.
template <class T>
std::optional<std::vector<T>> ExactCopy(const std::optional<std::vector<T>>& in) {
  // Absent stays absent; a present but empty source goes on and yields a present, empty list.
  if (!in) return std::nullopt;
  std::vector<T> out;
  // Room for all elements is set aside first, so the insert below fits without growing the list.
  // Two security groups take one allocation for the list, plus whatever their texts need.
  out.reserve(in->size());
  out.insert(out.end(), in->begin(), in->end());
  return out;
}

// Turns a DeepCopyInto member into a copy on the heap that the caller owns. T must be default
// constructible, as the copy starts as an empty record and is then filled.
template <class T>
std::unique_ptr<T> CopyOrAbsent(const T* in) {
  if (in == nullptr) return nullptr;
  auto out = std::make_unique<T>();
  in->DeepCopyInto(*out);
  return out;
}

}  // namespace

// Plain assignment is already a deep copy here, since std::string owns its text, and assigning a
// record to itself leaves it unchanged. The same holds for the network record below.
void OpenStackImage::DeepCopyInto(OpenStackImage& out) const { out = *this; }

OpenStackImage OpenStackImage::DeepCopy() const { return *this; }

void OpenStackNetwork::DeepCopyInto(OpenStackNetwork& out) const { out = *this; }

OpenStackNetwork OpenStackNetwork::DeepCopy() const { return *this; }

void OpenStackServer::DeepCopyInto(OpenStackServer& out) const { out = *this; }

OpenStackServer OpenStackServer::DeepCopy() const { return *this; }

// Fields are listed by hand, so a new field of the spec must be added here too; otherwise DeepCopy
// would return it empty and DeepCopyInto would leave the old value in out.
void OpenStackNodeSpec::DeepCopyInto(OpenStackNodeSpec& out) const {
  auto security_groups = ExactCopy(SecurityGroups);
  std::optional<std::map<std::string, std::string>> tags;
  // When Tags is absent, tags stays absent too, and moving it into out below clears any map that
  // out had.
  if (Tags) tags.emplace(*Tags);
  auto networks = ExactCopy(Networks);
  out.Provider = Provider;
  out.Policy = Policy;
  out.Flavor = Flavor;
  out.KeyPair = KeyPair;
  out.Region = Region;
  out.AvailabilityZone = AvailabilityZone;
  out.UserData = UserData;
  // The move hands over the new buffer together with its exact capacity; copy assignment could
  // keep a larger old buffer of out.
  out.SecurityGroups = std::move(security_groups);
  out.Tags = std::move(tags);
  Image.DeepCopyInto(out.Image);
  out.Networks = std::move(networks);
}

OpenStackNodeSpec OpenStackNodeSpec::DeepCopy() const {
  OpenStackNodeSpec out;
  DeepCopyInto(out);
  return out;
}

void OpenStackNodeStatus::DeepCopyInto(OpenStackNodeStatus& out) const {
  std::optional<OpenStackServer> server;
  // emplace() creates an empty server and returns a reference to it, which is filled in place.
  // With no Server, the local stays absent and the move below drops the one in out.
  if (Server) Server->DeepCopyInto(server.emplace());
  out.NodeID = NodeID;
  out.Phase = Phase;
  out.Description = Description;
  out.Created = Created;
  out.Updated = Updated;
  out.Server = std::move(server);
}

OpenStackNodeStatus OpenStackNodeStatus::DeepCopy() const {
  OpenStackNodeStatus out;
  DeepCopyInto(out);
  return out;
}

void OpenStackNode::DeepCopyInto(OpenStackNode& out) const {
  out.Kind = Kind;
  out.APIVersion = APIVersion;
  // The qualified name is needed because the node's own DeepCopyInto hides that of its base; out
  // is passed as its ObjectMeta part.
  ObjectMeta::DeepCopyInto(out);
  Spec.DeepCopyInto(out.Spec);
  Status.DeepCopyInto(out.Status);
}

OpenStackNode OpenStackNode::DeepCopy() const {
  OpenStackNode out;
  DeepCopyInto(out);
  return out;
}

std::unique_ptr<apimachinery::Object> OpenStackNode::DeepCopyObject() const {
  // this is never null, so an object always comes back, with OpenStackNode as its concrete type.
  return CopyOrAbsent(this);
}

void OpenStackNodeList::DeepCopyInto(OpenStackNodeList& out) const {
  std::optional<std::vector<OpenStackNode>> items;
  if (Items) {
    // One allocation holds all the items, so none has to be moved while the list grows.
    items.emplace().reserve(Items->size());
    // Each item is copied into a new default node at the end of the list, which keeps the order
    // and applies the node's own copy rules to its inner lists.
    for (const OpenStackNode& item : *Items) item.DeepCopyInto(items->emplace_back());
  }
  out.Kind = Kind;
  out.APIVersion = APIVersion;
  out.SelfLink = SelfLink;
  out.ResourceVersion = ResourceVersion;
  out.Continue = Continue;
  // An absent count overwrites a present one, so a count from an earlier use of out does not
  // survive.
  out.RemainingItemCount = RemainingItemCount;
  // The old items of out are released only here, after all of the source's items have been read.
  out.Items = std::move(items);
}

OpenStackNodeList OpenStackNodeList::DeepCopy() const {
  OpenStackNodeList out;
  DeepCopyInto(out);
  return out;
}

std::unique_ptr<apimachinery::Object> OpenStackNodeList::DeepCopyObject() const {
  return CopyOrAbsent(this);
}

std::unique_ptr<OpenStackImage> DeepCopy(const OpenStackImage* in) { return CopyOrAbsent(in); }
std::unique_ptr<OpenStackNetwork> DeepCopy(const OpenStackNetwork* in) { return CopyOrAbsent(in); }
std::unique_ptr<OpenStackServer> DeepCopy(const OpenStackServer* in) { return CopyOrAbsent(in); }
std::unique_ptr<OpenStackNodeSpec> DeepCopy(const OpenStackNodeSpec* in) {
  return CopyOrAbsent(in);
}
std::unique_ptr<OpenStackNodeStatus> DeepCopy(const OpenStackNodeStatus* in) {
  return CopyOrAbsent(in);
}
std::unique_ptr<OpenStackNode> DeepCopy(const OpenStackNode* in) { return CopyOrAbsent(in); }
std::unique_ptr<OpenStackNodeList> DeepCopy(const OpenStackNodeList* in) {
  return CopyOrAbsent(in);
}

// Returns the same copy as DeepCopy, but typed as the base; a null node gives a null pointer and
// not an empty object.
std::unique_ptr<apimachinery::Object> DeepCopyObject(const OpenStackNode* in) {
  return CopyOrAbsent(in);
}

std::unique_ptr<apimachinery::Object> DeepCopyObject(const OpenStackNodeList* in) {
  return CopyOrAbsent(in);
}

}  // namespace v1

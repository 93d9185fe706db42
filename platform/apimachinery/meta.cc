/*
 * Converts between the joined API version text and its group and version parts, and copies and
 * compares object metadata. TypeMeta stores only the joined text, so its getter splits it and its
 * setter joins it again through the two free functions.
 */
#include "platform/apimachinery/meta.h"

#include "platform/apimachinery/errors.h"

namespace platform::apimachinery {

std::string APIVersionOf(const GroupVersion& gv) {
  if (gv.Group.empty()) return gv.Version;
  return gv.Group + "/" + gv.Version;
}

// "apps/v1" gives group "apps" and version "v1"; "v1" gives an empty group; "a/b/c" is an error.
// Empty parts are not refused, so an empty text gives an empty group and version.
Result<GroupVersion> ParseAPIVersion(const std::string& api_version) {
  const auto slash = api_version.find('/');
  if (slash == std::string::npos) return GroupVersion{"", api_version};
  if (api_version.find('/', slash + 1) != std::string::npos) {
    return std::unexpected(GroupVersionError(api_version));
  }
  return GroupVersion{api_version.substr(0, slash), api_version.substr(slash + 1)};
}

struct GroupVersionKind TypeMeta::GroupVersionKind() const {
  const auto gv = ParseAPIVersion(APIVersion);
  // An API version that does not parse still leaves the kind readable.
  if (!gv) return {"", "", Kind};
  return {gv->Group, gv->Version, Kind};
}

void TypeMeta::SetGroupVersionKind(const struct GroupVersionKind& gvk) {
  APIVersion = APIVersionOf({gvk.Group, gvk.Version});
  Kind = gvk.Kind;
}

void ObjectMeta::DeepCopyInto(ObjectMeta& out) const {
  // A fresh copy, not an assignment into out's collections: the copy must not
  // keep out's old storage or capacity.
  ObjectMeta copy(*this);
  // The copy is complete before out changes, so passing the object itself as out also works.
  out = std::move(copy);
}

ObjectMeta ObjectMeta::DeepCopy() const {
  ObjectMeta out;
  DeepCopyInto(out);
  return out;
}

bool ObjectMeta::operator==(const ObjectMeta& o) const {
  // An absent collection differs from a present, empty one. A new field must be added to this list
  // by hand, or differences in it go unnoticed.
  return Name == o.Name && GenerateName == o.GenerateName && Namespace == o.Namespace &&
         SelfLink == o.SelfLink && UID == o.UID && ResourceVersion == o.ResourceVersion &&
         Generation == o.Generation && CreationTimestamp == o.CreationTimestamp &&
         DeletionTimestamp == o.DeletionTimestamp &&
         DeletionGracePeriodSeconds == o.DeletionGracePeriodSeconds && Labels == o.Labels &&
         Annotations == o.Annotations && OwnerReferences == o.OwnerReferences &&
         Finalizers == o.Finalizers && ManagedFields == o.ManagedFields;
}

}  // namespace platform::apimachinery

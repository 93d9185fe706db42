/*
 * Fills a scheme with the metadata kinds that API groups share. AddToGroupVersion hands over
 * default-built sample objects, some under the caller's group version and some under the fixed
 * unversioned one, then records conversions as plain text.
 */
#include "platform/apimachinery/common_kinds.h"

#include <fmt/format.h>

namespace platform::apimachinery {

GroupVersion UnversionedGroupVersion() { return {"", "v1"}; }

void AddToGroupVersion(Scheme& scheme, const GroupVersion& gv) {
  using namespace metav1;
  const WatchEvent watch_event;
  // The name is passed explicitly, and the same sample serves both the given version and the
  // internal one.
  scheme.AddKnownTypeWithName({gv.Group, gv.Version, "WatchEvent"}, watch_event);
  scheme.AddKnownTypeWithName({gv.Group, kAPIVersionInternal, "WatchEvent"}, watch_event);

  // These samples are locals passed by address, so the pointers are valid only until this function
  // returns.
  const ListOptions list;
  const GetOptions get;
  const DeleteOptions del;
  const CreateOptions create;
  const UpdateOptions update;
  const PatchOptions patch;
  scheme.AddKnownTypes(gv, {&list, &get, &del, &create, &update, &patch});

  const metav1::Status status;
  const APIVersions versions;
  const APIGroupList group_list;
  const APIGroup group;
  const APIResourceList resource_list;
  scheme.AddUnversionedTypes(UnversionedGroupVersion(),
                             {&status, &versions, &group_list, &group, &resource_list});

  // Request options arrive as URL query parameters; the watch event has an
  // internal twin. Recorded by name: no conversion runs in this system.
  const std::string api_version = APIVersionOf(gv);
  for (const char* kind : {"ListOptions", "GetOptions", "DeleteOptions", "CreateOptions",
                           "UpdateOptions", "PatchOptions"}) {
    scheme.AddConversionFunc(fmt::format("url.Values -> {} {}", api_version, kind));
  }
  // Each direction is a separate entry, so the pair takes two calls.
  scheme.AddConversionFunc(
      fmt::format("{} WatchEvent -> {} WatchEvent", api_version, kAPIVersionInternal));
  scheme.AddConversionFunc(
      fmt::format("{} WatchEvent -> {} WatchEvent", kAPIVersionInternal, api_version));
}

}  // namespace platform::apimachinery

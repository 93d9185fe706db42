#include "pkg/apis/osnode/v1/register.h"

#include "pkg/apis/osnode/v1/types.h"
#include "platform/apimachinery/common_kinds.h"

namespace v1 {

namespace {

namespace apimachinery = platform::apimachinery;

// Function-local statics: built on first use, so start-up code in other files
// that runs before this file's never sees them half made.
const apimachinery::GroupVersion& groupVersion() {
  static const apimachinery::GroupVersion gv{"osnode." VELTRA_API_GROUP_DOMAIN, "v1"};
  return gv;
}

platform::Status addKnownTypes(apimachinery::Scheme& scheme) {
  const OpenStackNode node;
  const OpenStackNodeList list;
  scheme.AddKnownTypes(groupVersion(), {&node, &list});
  apimachinery::AddToGroupVersion(scheme, groupVersion());
  return {};
}

const apimachinery::SchemeBuilder& schemeBuilder() {
  static const apimachinery::SchemeBuilder builder{addKnownTypes};
  return builder;
}

}  // namespace

// Bound at program start.
const apimachinery::GroupVersion& SchemeGroupVersion = groupVersion();
const apimachinery::SchemeBuilder& SchemeBuilder = schemeBuilder();

platform::Status AddToScheme(apimachinery::Scheme& scheme) {
  return schemeBuilder().AddToScheme(scheme);
}

}  // namespace v1

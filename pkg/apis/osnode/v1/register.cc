/*
 * Registers the node kinds and the common metadata kinds with a scheme: AddToScheme goes through
 * the SchemeBuilder handle to a builder holding addKnownTypes, which does the work.
 */
#include "pkg/apis/osnode/v1/register.h"

#include "pkg/apis/osnode/v1/types.h"
#include "platform/apimachinery/common_kinds.h"

namespace v1 {

namespace {

namespace apimachinery = platform::apimachinery;

platform::Status addKnownTypes(apimachinery::Scheme& scheme) {
  const apimachinery::GroupVersion gv = SchemeGroupVersion;
  const OpenStackNode node;
  const OpenStackNodeList list;
  scheme.AddKnownTypes(gv, {&node, &list});
  apimachinery::AddToGroupVersion(scheme, gv);
  return {};
}

}  // namespace

constinit const GroupVersionLiteral SchemeGroupVersion{"osnode." VELTRA_API_GROUP_DOMAIN, "v1"};

const apimachinery::SchemeBuilder& SchemeBuilderHandle::operator*() const {
  // Built on the first call, and only once even when several threads arrive together.
  static const apimachinery::SchemeBuilder builder{addKnownTypes};
  return builder;
}

constinit const SchemeBuilderHandle SchemeBuilder;

platform::Status AddToScheme(apimachinery::Scheme& scheme) {
  return SchemeBuilder.AddToScheme(scheme);
}

}  // namespace v1

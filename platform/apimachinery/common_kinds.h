#pragma once

// The common metadata kinds every API group carries. They are registered so a
// scheme recognises them; nothing in this system reads or writes their bodies,
// so they hold their type metadata only.

#include "platform/apimachinery/object.h"
#include "platform/apimachinery/scheme.h"

namespace platform::apimachinery {

// Their own namespace keeps the kind Status apart from platform::Status.
namespace metav1 {

struct WatchEvent : TypedObject<WatchEvent> {};
struct ListOptions : TypedObject<ListOptions> {};
struct GetOptions : TypedObject<GetOptions> {};
struct DeleteOptions : TypedObject<DeleteOptions> {};
struct CreateOptions : TypedObject<CreateOptions> {};
struct UpdateOptions : TypedObject<UpdateOptions> {};
struct PatchOptions : TypedObject<PatchOptions> {};
struct Status : TypedObject<Status> {};
struct APIVersions : TypedObject<APIVersions> {};
struct APIGroupList : TypedObject<APIGroupList> {};
struct APIGroup : TypedObject<APIGroup> {};
struct APIResourceList : TypedObject<APIResourceList> {};

}  // namespace metav1

// The group version of the kinds that are the same in every group.
GroupVersion UnversionedGroupVersion();

// Registers the common metadata kinds for gv: the watch event under gv and
// under gv's internal version, the six request-option kinds under gv, the
// unversioned status and discovery kinds under UnversionedGroupVersion(), and
// the names of the conversions the option kinds would need.
void AddToGroupVersion(Scheme& scheme, const GroupVersion& gv);

}  // namespace platform::apimachinery

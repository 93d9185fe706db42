/*
 * Equality of nodes and lists, base by base, then field by field; the casts select each base's
 * operator==, as comparing *this directly would recurse without end.
 */
#include "pkg/apis/osnode/v1/types.h"

namespace v1 {

bool OpenStackNode::operator==(const OpenStackNode& other) const {
  return static_cast<const apimachinery::TypeMeta&>(*this) == other &&
         static_cast<const apimachinery::ObjectMeta&>(*this) == other && Spec == other.Spec &&
         Status == other.Status;
}

bool OpenStackNodeList::operator==(const OpenStackNodeList& other) const {
  return static_cast<const apimachinery::TypeMeta&>(*this) == other &&
         static_cast<const apimachinery::ListMeta&>(*this) == other && Items == other.Items;
}

}  // namespace v1

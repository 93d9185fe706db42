/*
 * Defines the identity and metadata records that API objects carry, together with abstract
 * accessors for generic code. TypeMeta holds the kind and API version as text and derives the
 * group, version and kind on request, while ObjectMeta and ListMeta store their fields directly
 * and implement the matching accessor interface. Getters for strings and collections return
 * references into the record, and setters take values and move them in where that saves a copy.
 * Optional fields keep "absent" apart from zero, false or empty, a difference the JSON writers
 * partly rely on.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/apimachinery/time.h"

namespace platform::apimachinery {

// Ordering compares the group first and then the version, both as plain text, so "v10" sorts
// before "v2". It does not rank versions by age or stability.
struct GroupVersion {
  std::string Group;
  std::string Version;

  bool operator==(const GroupVersion&) const = default;
  auto operator<=>(const GroupVersion&) const = default;
};

// Compared member by member in declaration order: group, version, then kind. Moving a member would
// change the sort order and the meaning of positional initialisers such as {"", "", Kind}.
struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;

  bool operator==(const GroupVersionKind&) const = default;
  auto operator<=>(const GroupVersionKind&) const = default;
};

// The version a group uses inside a program, never on the wire.
inline constexpr const char* kAPIVersionInternal = "__internal";

// "group/version", or the version alone for the core (empty) group.
std::string APIVersionOf(const GroupVersion& gv);
// The inverse of APIVersionOf. More than one slash is an error.
Result<GroupVersion> ParseAPIVersion(const std::string& api_version);

// Reads and sets the group, version and kind an object carries.
class ObjectKind {
 public:
  virtual ~ObjectKind() = default;
  // The word struct is needed in the return type because the method has the same name as the type
  // and hides it inside the class.
  virtual struct GroupVersionKind GroupVersionKind() const = 0;
  virtual void SetGroupVersionKind(const struct GroupVersionKind& gvk) = 0;
};

// Kind and API version, written inline at the top level of an object.
struct TypeMeta : ObjectKind {
  std::string Kind;
  // Holds the joined form, such as "apps/v1" or just "v1". Code that assigns it directly bypasses
  // APIVersionOf, so a text with two slashes can end up here.
  std::string APIVersion;

  // Parses APIVersion anew on each call and caches nothing, so direct changes to the fields show
  // up at once. With "apps/v1" and "Deployment" it gives group "apps", version "v1" and kind
  // "Deployment".
  struct GroupVersionKind GroupVersionKind() const override;
  void SetGroupVersionKind(const struct GroupVersionKind& gvk) override;
  // Written out because a defaulted comparison would also have to compare the ObjectKind base,
  // which has no equality operator.
  bool operator==(const TypeMeta& other) const {
    return Kind == other.Kind && APIVersion == other.APIVersion;
  }
};

// This is an aggregate that can be filled by position, as in {"v1", "Pod", "p", "pu", true,
// false}. The first four members are all strings, so swapping two of them would still compile and
// silently mix up values.
struct OwnerReference {
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  std::string UID;
  // Three states: absent, false and true. The JSON writer leaves out only the absent one, so false
  // must not be used to mean "not set".
  std::optional<bool> Controller;
  std::optional<bool> BlockOwnerDeletion;

  bool operator==(const OwnerReference&) const = default;
};

// Equality compares FieldsV1 as text, so two entries whose raw JSON differs only in spacing or key
// order count as different.
struct ManagedFieldsEntry {
  std::string Manager;
  std::string Operation;
  std::string APIVersion;
  // The type is qualified because the member has the same name and would otherwise clash with it
  // inside this struct.
  std::optional<apimachinery::Time> Time;
  std::string FieldsType;
  // The field set as raw JSON, kept as received.
  std::optional<std::string> FieldsV1;
  std::string Subresource;

  bool operator==(const ManagedFieldsEntry&) const = default;
};

using StringMap = std::map<std::string, std::string>;

// The standard metadata accessors of an object, so generic code can read and
// change metadata without knowing the object's type.
class ObjectMetaAccessor {
 public:
  virtual ~ObjectMetaAccessor() = default;
  // The reference points into the object. It must not outlive the object, and a later SetName
  // changes the text seen through it.
  virtual const std::string& GetName() const = 0;
  virtual void SetName(std::string v) = 0;
  virtual const std::string& GetGenerateName() const = 0;
  virtual void SetGenerateName(std::string v) = 0;
  virtual const std::string& GetNamespace() const = 0;
  virtual void SetNamespace(std::string v) = 0;
  virtual const std::string& GetSelfLink() const = 0;
  virtual void SetSelfLink(std::string v) = 0;
  virtual const std::string& GetUID() const = 0;
  virtual void SetUID(std::string v) = 0;
  virtual const std::string& GetResourceVersion() const = 0;
  virtual void SetResourceVersion(std::string v) = 0;
  virtual std::int64_t GetGeneration() const = 0;
  virtual void SetGeneration(std::int64_t v) = 0;
  virtual Time GetCreationTimestamp() const = 0;
  virtual void SetCreationTimestamp(Time v) = 0;
  // Absent means that no deletion time is recorded. A present zero time is a different state, and
  // the JSON writer emits it as null.
  virtual std::optional<Time> GetDeletionTimestamp() const = 0;
  virtual void SetDeletionTimestamp(std::optional<Time> v) = 0;
  virtual std::optional<std::int64_t> GetDeletionGracePeriodSeconds() const = 0;
  virtual void SetDeletionGracePeriodSeconds(std::optional<std::int64_t> v) = 0;
  // Returns the optional itself, so callers must check that it holds a map before using it. To
  // change one label, copy the map, edit the copy and pass it to SetLabels.
  virtual const std::optional<StringMap>& GetLabels() const = 0;
  virtual void SetLabels(std::optional<StringMap> v) = 0;
  virtual const std::optional<StringMap>& GetAnnotations() const = 0;
  virtual void SetAnnotations(std::optional<StringMap> v) = 0;
  virtual const std::optional<std::vector<OwnerReference>>& GetOwnerReferences() const = 0;
  virtual void SetOwnerReferences(std::optional<std::vector<OwnerReference>> v) = 0;
  virtual const std::optional<std::vector<std::string>>& GetFinalizers() const = 0;
  virtual void SetFinalizers(std::optional<std::vector<std::string>> v) = 0;
  virtual const std::optional<std::vector<ManagedFieldsEntry>>& GetManagedFields() const = 0;
  virtual void SetManagedFields(std::optional<std::vector<ManagedFieldsEntry>> v) = 0;
};

// Standard object metadata. Every member is a value, so a copy owns all of its
// storage; absent and present-but-empty collections stay distinct.
struct ObjectMeta : ObjectMetaAccessor {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string SelfLink;
  std::string UID;
  std::string ResourceVersion;
  // Zero doubles as "not set": the JSON writer leaves the key out for 0 and writes it for any
  // other number.
  std::int64_t Generation = 0;
  Time CreationTimestamp;
  std::optional<Time> DeletionTimestamp;
  // Optional because zero is a meaningful value: 0 is written to JSON as 0, while an absent period
  // writes no key.
  std::optional<std::int64_t> DeletionGracePeriodSeconds;
  std::optional<StringMap> Labels;
  std::optional<StringMap> Annotations;
  std::optional<std::vector<OwnerReference>> OwnerReferences;
  std::optional<std::vector<std::string>> Finalizers;
  std::optional<std::vector<ManagedFieldsEntry>> ManagedFields;

  // Overwrites every field of out with an independent copy of this one.
  void DeepCopyInto(ObjectMeta& out) const;
  // Returns a separate object built through DeepCopyInto, so changing the result leaves this one
  // untouched.
  ObjectMeta DeepCopy() const;
  bool operator==(const ObjectMeta& other) const;

  // Gives the record itself as its accessor interface, without a copy, so changes made through the
  // result land in these fields. A type that derives from ObjectMeta inherits this method.
  ObjectMetaAccessor& GetObjectMeta() { return *this; }
  const ObjectMetaAccessor& GetObjectMeta() const { return *this; }

  const std::string& GetName() const override { return Name; }
  // Taking the text by value lets a caller move a string in without copying it; a caller that
  // passes a named string keeps its own.
  void SetName(std::string v) override { Name = std::move(v); }
  const std::string& GetGenerateName() const override { return GenerateName; }
  void SetGenerateName(std::string v) override { GenerateName = std::move(v); }
  const std::string& GetNamespace() const override { return Namespace; }
  void SetNamespace(std::string v) override { Namespace = std::move(v); }
  const std::string& GetSelfLink() const override { return SelfLink; }
  void SetSelfLink(std::string v) override { SelfLink = std::move(v); }
  const std::string& GetUID() const override { return UID; }
  void SetUID(std::string v) override { UID = std::move(v); }
  const std::string& GetResourceVersion() const override { return ResourceVersion; }
  void SetResourceVersion(std::string v) override { ResourceVersion = std::move(v); }
  std::int64_t GetGeneration() const override { return Generation; }
  void SetGeneration(std::int64_t v) override { Generation = v; }
  Time GetCreationTimestamp() const override { return CreationTimestamp; }
  void SetCreationTimestamp(Time v) override { CreationTimestamp = v; }
  std::optional<Time> GetDeletionTimestamp() const override { return DeletionTimestamp; }
  void SetDeletionTimestamp(std::optional<Time> v) override { DeletionTimestamp = v; }
  std::optional<std::int64_t> GetDeletionGracePeriodSeconds() const override {
    return DeletionGracePeriodSeconds;
  }
  void SetDeletionGracePeriodSeconds(std::optional<std::int64_t> v) override {
    DeletionGracePeriodSeconds = v;
  }
  const std::optional<StringMap>& GetLabels() const override { return Labels; }
  // Replaces the whole collection and merges nothing. Passing std::nullopt makes it absent, while
  // an empty map makes it present but empty.
  void SetLabels(std::optional<StringMap> v) override { Labels = std::move(v); }
  const std::optional<StringMap>& GetAnnotations() const override { return Annotations; }
  void SetAnnotations(std::optional<StringMap> v) override { Annotations = std::move(v); }
  const std::optional<std::vector<OwnerReference>>& GetOwnerReferences() const override {
    return OwnerReferences;
  }
  void SetOwnerReferences(std::optional<std::vector<OwnerReference>> v) override {
    OwnerReferences = std::move(v);
  }
  const std::optional<std::vector<std::string>>& GetFinalizers() const override {
    return Finalizers;
  }
  void SetFinalizers(std::optional<std::vector<std::string>> v) override {
    Finalizers = std::move(v);
  }
  const std::optional<std::vector<ManagedFieldsEntry>>& GetManagedFields() const override {
    return ManagedFields;
  }
  void SetManagedFields(std::optional<std::vector<ManagedFieldsEntry>> v) override {
    ManagedFields = std::move(v);
  }
};

// The standard accessors of list metadata.
class ListMetaAccessor {
 public:
  virtual ~ListMetaAccessor() = default;
  virtual const std::string& GetResourceVersion() const = 0;
  virtual void SetResourceVersion(std::string v) = 0;
  virtual const std::string& GetSelfLink() const = 0;
  virtual void SetSelfLink(std::string v) = 0;
  virtual const std::string& GetContinue() const = 0;
  virtual void SetContinue(std::string v) = 0;
  // Absent and zero are separate answers, so test for a value before reading the number.
  virtual std::optional<std::int64_t> GetRemainingItemCount() const = 0;
  virtual void SetRemainingItemCount(std::optional<std::int64_t> v) = 0;
};

struct ListMeta : ListMetaAccessor {
  std::string SelfLink;
  std::string ResourceVersion;
  std::string Continue;
  std::optional<std::int64_t> RemainingItemCount;

  // Written by hand for the same reason as in TypeMeta: the accessor base has no equality
  // operator. A new field has to be added here too.
  bool operator==(const ListMeta& other) const {
    return SelfLink == other.SelfLink && ResourceVersion == other.ResourceVersion &&
           Continue == other.Continue && RemainingItemCount == other.RemainingItemCount;
  }

  // The result refers to this very record, so it is valid only as long as the record lives.
  ListMetaAccessor& GetListMeta() { return *this; }
  const ListMetaAccessor& GetListMeta() const { return *this; }

  const std::string& GetResourceVersion() const override { return ResourceVersion; }
  void SetResourceVersion(std::string v) override { ResourceVersion = std::move(v); }
  const std::string& GetSelfLink() const override { return SelfLink; }
  void SetSelfLink(std::string v) override { SelfLink = std::move(v); }
  const std::string& GetContinue() const override { return Continue; }
  void SetContinue(std::string v) override { Continue = std::move(v); }
  std::optional<std::int64_t> GetRemainingItemCount() const override { return RemainingItemCount; }
  void SetRemainingItemCount(std::optional<std::int64_t> v) override { RemainingItemCount = v; }
};

}  // namespace platform::apimachinery

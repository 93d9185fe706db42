#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/apimachinery/meta.h"
#include "platform/apimachinery/object.h"
#include "platform/base/error.h"

namespace platform::apimachinery {

// The name of an object's type without its namespaces ("OpenStackNode"): the
// kind it is registered under unless a name is given.
std::string KindNameOf(const Object& obj);

// Known types keyed by group, version and kind. Registering a different type
// under a kind already taken is a programming error and ends the process, so a
// conflict shows up at start-up rather than as a wrong object later.
class Scheme {
 public:
  void AddKnownTypes(const GroupVersion& gv, std::initializer_list<const Object*> types);
  void AddKnownTypeWithName(const GroupVersionKind& gvk, const Object& type);
  // Kinds that are the same in every group, such as Status.
  void AddUnversionedTypes(const GroupVersion& gv, std::initializer_list<const Object*> types);
  // Conversions are recorded by name only: nothing in this system converts
  // between versions.
  void AddConversionFunc(std::string name);

  bool Recognizes(const GroupVersionKind& gvk) const;
  bool IsUnversioned(const GroupVersionKind& gvk) const;
  // A new empty object of the kind.
  Result<std::unique_ptr<Object>> New(const GroupVersionKind& gvk) const;
  // Every group, version and kind the object's type is registered under.
  std::vector<GroupVersionKind> ObjectKinds(const Object& obj) const;
  std::vector<GroupVersionKind> AllKnownKinds() const;
  const std::vector<std::string>& ConversionFuncs() const { return conversions_; }

 private:
  std::map<GroupVersionKind, std::unique_ptr<Object>> prototypes_;
  std::multimap<std::type_index, GroupVersionKind> kinds_by_type_;
  std::set<GroupVersionKind> unversioned_;
  std::vector<std::string> conversions_;
};

using AddToSchemeFunc = std::function<Status(Scheme&)>;

// An ordered list of registration functions, applied together to a scheme.
class SchemeBuilder {
 public:
  SchemeBuilder() = default;
  SchemeBuilder(std::initializer_list<AddToSchemeFunc> funcs) : funcs_(funcs) {}

  void Register(AddToSchemeFunc func) { funcs_.push_back(std::move(func)); }
  // Calls each function in order; stops at and returns the first error.
  Status AddToScheme(Scheme& scheme) const;
  std::size_t Size() const { return funcs_.size(); }

 private:
  std::vector<AddToSchemeFunc> funcs_;
};

}  // namespace platform::apimachinery

/*
 * Keeps a registry from group, version and kind to a prototype object, and from C++ types back to
 * the kinds they are registered under. Registration stores a deep copy of the object it is given,
 * and New copies that prototype again for each caller. AddKnownTypeWithName is the one place that
 * fills both maps, and the other type registration calls go through it. Unless a name is given,
 * the kind comes from the demangled C++ type name, so renaming a type renames its kind.
 */
#include "platform/apimachinery/scheme.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "platform/apimachinery/errors.h"

namespace platform::apimachinery {

namespace {

std::string Demangle(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter. If it fails,
  // the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

[[noreturn]] void Conflict(const GroupVersionKind& gvk, const Object& existing,
                           const Object& type) {
  const std::string line =
      DoubleRegistrationMessage(fmt::format("{}/{}, Kind={}", gvk.Group, gvk.Version, gvk.Kind),
                                Demangle(typeid(existing)), Demangle(typeid(type)));
  std::fprintf(stderr, "%s\n", line.c_str());
  std::abort();
}

}  // namespace

// Uses the dynamic type, so an object passed as a base reference gives its own name. The text
// after the last "::" is kept: "a::b::Widget" becomes "Widget", and a name without "::" stays
// whole.
std::string KindNameOf(const Object& obj) {
  const std::string name = Demangle(typeid(obj));
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

void Scheme::AddKnownTypeWithName(const GroupVersionKind& gvk, const Object& type) {
  const std::type_index index(typeid(type));
  if (const auto it = prototypes_.find(gvk); it != prototypes_.end()) {
    // Registering the same type again is a no-op: the first prototype stays, and the early return
    // keeps a second equal entry out of kinds_by_type_, which is a multimap and would accept it.
    if (std::type_index(typeid(*it->second)) != index) Conflict(gvk, *it->second, type);
    return;
  }
  // The scheme owns this copy, so the caller's object may be a short-lived local.
  prototypes_.emplace(gvk, type.DeepCopyObject());
  kinds_by_type_.emplace(index, gvk);
}

void Scheme::AddKnownTypes(const GroupVersion& gv, std::initializer_list<const Object*> types) {
  for (const Object* type : types) {
    AddKnownTypeWithName({gv.Group, gv.Version, KindNameOf(*type)}, *type);
  }
}

void Scheme::AddUnversionedTypes(const GroupVersion& gv,
                                 std::initializer_list<const Object*> types) {
  AddKnownTypes(gv, types);
  // The kinds were registered just above under the same names, so an unversioned kind is also a
  // recognized one.
  for (const Object* type : types) unversioned_.insert({gv.Group, gv.Version, KindNameOf(*type)});
}

void Scheme::AddConversionFunc(std::string name) { conversions_.push_back(std::move(name)); }

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return prototypes_.contains(gvk); }

bool Scheme::IsUnversioned(const GroupVersionKind& gvk) const { return unversioned_.contains(gvk); }

Result<std::unique_ptr<Object>> Scheme::New(const GroupVersionKind& gvk) const {
  const auto it = prototypes_.find(gvk);
  if (it == prototypes_.end()) {
    return std::unexpected(NoKindError(gvk.Kind, APIVersionOf({gvk.Group, gvk.Version})));
  }
  return it->second->DeepCopyObject();
}

std::vector<GroupVersionKind> Scheme::ObjectKinds(const Object& obj) const {
  std::vector<GroupVersionKind> out;
  const auto [first, last] = kinds_by_type_.equal_range(std::type_index(typeid(obj)));
  // A type that was never registered gives an empty range, and so an empty list rather than an
  // error.
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

std::vector<GroupVersionKind> Scheme::AllKnownKinds() const {
  std::vector<GroupVersionKind> out;
  out.reserve(prototypes_.size());
  for (const auto& [gvk, prototype] : prototypes_) out.push_back(gvk);
  return out;
}

Status SchemeBuilder::AddToScheme(Scheme& scheme) const {
  // The list as it is now: a function that registers more does not extend this run.
  const std::vector<AddToSchemeFunc> funcs = funcs_;
  for (const AddToSchemeFunc& func : funcs) {
    // Nothing is rolled back: what earlier functions registered stays in the scheme when a later
    // one fails.
    if (auto st = func(scheme); !st) return st;
  }
  return {};
}

}  // namespace platform::apimachinery

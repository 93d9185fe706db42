#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/apimachinery/meta.h"
#include "platform/apimachinery/scheme.h"
#include "platform/base/error.h"

namespace v1 {

// A group and version held as literal texts, so that it is constant from
// program load: start-up code in any file may read it, whatever order the
// linker runs the files' start-up in.
struct GroupVersionLiteral {
  std::string_view Group;
  std::string_view Version;

  operator platform::apimachinery::GroupVersion() const {
    return {std::string(Group), std::string(Version)};
  }
};

// The group ("osnode." and the service's DNS domain) and version "v1".
extern constinit const GroupVersionLiteral SchemeGroupVersion;

// The registration list of this package. The list itself is built on first
// use (it holds std::functions, which cannot be constant); this handle to it
// is constant from program load, so start-up code in any file may use it.
class SchemeBuilderHandle {
 public:
  const platform::apimachinery::SchemeBuilder& operator*() const;
  const platform::apimachinery::SchemeBuilder* operator->() const { return &**this; }
  std::size_t Size() const { return (**this).Size(); }
  platform::Status AddToScheme(platform::apimachinery::Scheme& scheme) const {
    return (**this).AddToScheme(scheme);
  }
};

// Holds exactly one function, addKnownTypes.
extern constinit const SchemeBuilderHandle SchemeBuilder;

// Applies SchemeBuilder to scheme: registers OpenStackNode, OpenStackNodeList
// and the common metadata kinds under SchemeGroupVersion. Safe to call even
// from another file's start-up code.
platform::Status AddToScheme(platform::apimachinery::Scheme& scheme);

}  // namespace v1

#pragma once

#include "platform/apimachinery/meta.h"
#include "platform/apimachinery/scheme.h"
#include "platform/base/error.h"

namespace v1 {

// The group ("osnode." and the service's DNS domain) and version "v1".
extern const platform::apimachinery::GroupVersion& SchemeGroupVersion;

// Holds exactly one function, addKnownTypes, from program start. It lives in
// the same file as AddToScheme, so any program that can apply it also links
// the start-up code that fills it.
extern const platform::apimachinery::SchemeBuilder& SchemeBuilder;

// Applies SchemeBuilder to scheme: registers OpenStackNode, OpenStackNodeList
// and the common metadata kinds under SchemeGroupVersion. Safe to call even
// from another file's start-up code.
platform::Status AddToScheme(platform::apimachinery::Scheme& scheme);

}  // namespace v1

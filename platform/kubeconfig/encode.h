#pragma once

#include <string>
#include <string_view>

#include "platform/kubeconfig/model.h"
#include "platform/kubeconfig/node.h"

namespace platform::kubeconfig {

// The configuration as a tree in the kubeconfig "v1" layout: entries become
// lists of named items sorted by name, kind "Config", apiVersion "v1".
Node ToNode(const Config& config);

// Block-style YAML for a tree. Strings are written plain only when every YAML
// reader takes them back as the same string; otherwise they are double-quoted
// with escapes, so "true", "0123", "1e3", "null", "" and texts with control
// characters stay strings. Booleans and numbers keep their type. Bytes that are
// not UTF-8 become U+FFFD, since a YAML file must be UTF-8.
std::string EmitYAML(const Node& root);

// Appends s as a YAML scalar (plain or double-quoted, as above).
void AppendYAMLString(std::string& out, std::string_view s);

// EmitYAML(ToNode(config)).
std::string Encode(const Config& config);

}  // namespace platform::kubeconfig

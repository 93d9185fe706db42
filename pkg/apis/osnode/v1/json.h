#pragma once

// The JSON form of the node resource: keys in declaration order, empty values
// left out only where a key is marked so, and the unmarked lists
// "securityGroups" and "items" written as null when absent and [] when empty.

#include <string>
#include <string_view>

#include "pkg/apis/osnode/v1/types.h"
#include "platform/base/error.h"
#include "platform/json/writer.h"

namespace v1 {

void WriteJSON(platform::json::Writer& w, const OpenStackNode& node);
void WriteJSON(platform::json::Writer& w, const OpenStackNodeList& list);

std::string Marshal(const OpenStackNode& node);
std::string Marshal(const OpenStackNodeList& list);

// Reads a document into a fresh record. Wrong value types fail with the path
// of the field; unknown keys are ignored; null reads as absent or empty.
platform::Status Unmarshal(std::string_view text, OpenStackNode& out);
platform::Status Unmarshal(std::string_view text, OpenStackNodeList& out);

}  // namespace v1

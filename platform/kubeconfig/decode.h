#pragma once

#include <string_view>

#include "platform/base/error.h"
#include "platform/kubeconfig/model.h"
#include "platform/kubeconfig/node.h"

namespace platform::kubeconfig {

// Parses YAML (or JSON) text into a value tree. Empty text, or text with only
// comments, gives a null node.
Result<Node> ParseYAML(std::string_view text);

// Reads a kubeconfig from its text. Fails, as kubectl does, on a value of the
// wrong type for a known key (a number or boolean where a string belongs, a
// mapping where a list belongs), on bad base64 in a *-data key and on a name
// given twice in one list. Relative paths are left as they are.
Result<Config> Decode(std::string_view text);

}  // namespace platform::kubeconfig

#pragma once

// The reference reading of JSON text for the fuzz targets: nlohmann-json's DOM
// parser, plus the one rule the program adds to it, the nesting bound.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz {

inline constexpr std::size_t kMaxJSONDepth = 10'000;

// How many containers deep the value nests (0 for a scalar), without recursing.
inline std::size_t JSONDepth(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// The document nlohmann-json reads from `text`: the whole text, or only its
// first value. nullopt when that fails.
inline std::optional<nlohmann::json> ParseReference(std::string_view text, bool first_only) {
  try {
    if (!first_only) return nlohmann::json::parse(text);
    std::istringstream in{std::string(text)};
    nlohmann::json value;
    in >> value;
    return value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// What the program must read from the whole text: nullopt when it must fail.
inline std::optional<nlohmann::json> ReadReference(std::string_view text) {
  auto doc = ParseReference(text, false);
  if (doc && JSONDepth(*doc) > kMaxJSONDepth) return std::nullopt;
  return doc;
}

}  // namespace fuzz

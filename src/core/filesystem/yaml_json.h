// YAML documents as JSON values and back, with the YAML 1.2 core schema: a plain scalar is
// null, a boolean, an integer or a float when it reads as one ("~", "true", "0x1f", ".inf"),
// a quoted scalar is always a string. Walks are iterative and bounded in depth and node count,
// so a hostile document (deep nesting, aliases that multiply) cannot exhaust the stack or memory.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumo::core::filesystem {

/// Nesting deeper than this is refused in both directions.
inline constexpr std::size_t kMaxYamlDepth = 128;
/// Nodes visited while converting one document (aliases count each time they are reached).
inline constexpr std::size_t kMaxYamlNodes = 1'000'000;

/// The core-schema value of a plain scalar.
nlohmann::json core_schema_scalar(std::string_view plain);

/// The first document of `text` (UTF-8) as JSON: mappings become objects (keys are the scalars' texts;
/// a key that is not a scalar, or a repeated key, is refused), sequences arrays, scalars as the
/// core schema reads them. An empty document is null.
std::expected<nlohmann::json, std::string> yaml_to_json(std::string_view text);

/// `value` as one YAML document (block style). Strings that would read back as another type
/// are quoted, so `yaml_to_json(json_to_yaml(v)) == v` for every finite value.
std::expected<std::string, std::string> json_to_yaml(const nlohmann::json& value);

}  // namespace vellumo::core::filesystem

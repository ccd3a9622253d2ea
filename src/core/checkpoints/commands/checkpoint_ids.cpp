/*
 * Checks project ids in two steps and derives variation set ids. The character check runs first
 * and the stricter record check second, and a refusal from either reads the same, so a caller
 * cannot tell from the text which rule failed.
 */
#include "src/core/checkpoints/commands/checkpoint_ids.h"


#include <array>

#include <nlohmann/json.hpp>

#include "common/digest/sha256.h"
#include "common/text/hex.h"

namespace vellumo::core::checkpoints {
namespace {

std::string invalid_project_id(std::string_view project_id) {
  // The replacing dump never throws on bytes that are not UTF-8.
  const std::string quoted = nlohmann::json(std::string(project_id)).dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace);
  // `dump` supplies the surrounding quotes and the escapes, so the id a"b ends the message as
  // "a\"b".
  return "Invalid project id: " + quoted;
}

}  // namespace

std::expected<void, std::string> validate_project_id(std::string_view project_id) {
  if (project_id.empty() || project_id.find('/') != std::string_view::npos ||
      project_id.find('\\') != std::string_view::npos || project_id.find("..") != std::string_view::npos)
    return std::unexpected(invalid_project_id(project_id));
  return {};
}

std::expected<records::ProjectId, std::string> require_project_id(std::string_view project_id) {
  if (auto valid = validate_project_id(project_id); !valid) return std::unexpected(std::move(valid.error()));
  auto checked = records::ProjectId::check(project_id);
  if (!checked) return std::unexpected(invalid_project_id(project_id));
  return std::move(*checked);
}

std::string variation_set_id(std::string_view project_id, std::string_view set_label) {
  std::string input;
  input.reserve(project_id.size() + 1 + set_label.size());
  input.append(project_id);
  // The zero byte keeps the boundary between the two parts: without it, project "ab" with label
  // "c" and project "a" with label "bc" would both hash "abc".
  input.push_back('\0');
  input.append(set_label);
  return common::digest::sha256_hex(input, 12);
}

}  // namespace vellumo::core::checkpoints

// The checks and derivations of checkpoint identifiers: project ids from the front end and
// the agent, and variation set ids.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "src/core/checkpoints/records/store_records.h"

namespace vellumo::core::checkpoints {

// Refuses the empty text, a text with a slash or a backslash and one with two dots in a row, with
// "Invalid project id: " and the id in double quotes (JSON escapes).
std::expected<void, std::string> validate_project_id(std::string_view project_id);

// As `validate_project_id`, and the id must be a project id as this application makes them:
// 32 lower-case hexadecimal digits. Every id that reaches the store passes this one, where it
// comes in; what it answers is the form the layers below take.
std::expected<records::ProjectId, std::string> require_project_id(std::string_view project_id);

// The set id of a variation label in a project: the lower-case hexadecimal text of the first
// 12 bytes of SHA-256(project id, one zero byte, label), 24 characters.
std::string variation_set_id(std::string_view project_id, std::string_view set_label);

}  // namespace vellumo::core::checkpoints

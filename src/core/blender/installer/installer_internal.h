// Helpers shared by the installer's own files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumo::core::blender::installer::detail {

// Six random letters and digits, for the names of staging folders and probe files.
std::string random_suffix();
// The SHA-256 digest of `text` as lower-case hex.
std::string sha256_hex(std::string_view text);
// A breadcrumb for the error reports: logged with its category and data (a JSON object's text).
void add_breadcrumb(std::string_view category, std::string_view data);
// The lines of `text` split at line feeds (no empty last line after a final feed).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vellumo::core::blender::installer::detail

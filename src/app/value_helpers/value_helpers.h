// The trim rule of the Blender installer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellumo::app {

// True for Unicode White_Space characters and for ':', '\'' and '"'.
bool is_trim_char(char32_t character);

// Removes characters for which `is_trim_char` holds from both ends of a UTF-8 text.
std::string trim_trim_chars(std::string_view text);

}  // namespace vellumo::app

// Copying a folder tree for a data-folder move. Symbolic links are recreated with the same
// target and never followed, so a link to an ancestor cannot make the copy loop.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace vellumo::core::app {

// Copies the entries of `source` into `destination` (created with its parents when missing),
// leaving out every entry whose file name equals one of `excluded` at any depth. Directories
// are copied recursively, links are recreated, regular files are copied (replacing a file of
// the same name). Anything else fails. An entry removed or renamed since its folder was listed is
// left out. The first failure ends the copy; what was copied stays.
std::expected<void, std::error_code> copy_dir_excluding(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination,
                                                        std::span<const std::string_view> excluded);

}  // namespace vellumo::core::app

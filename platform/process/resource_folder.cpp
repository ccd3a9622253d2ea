/*
 * Works the folder out anew on each call, falling back to the working directory when the link to
 * the executable cannot be read.
 */
#include "platform/process/resource_folder.h"

#include <cstdlib>
#include <system_error>

namespace vellumo::platform::process {

std::filesystem::path resource_folder() {
  if (const char* value = std::getenv(kResourceFolderVariable); value != nullptr && *value != '\0') {
    return std::filesystem::path(value);
  }
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // Gives an empty path, without throwing, if this fails too.
  if (error) return std::filesystem::current_path(error);
  return executable.parent_path();
}

}  // namespace vellumo::platform::process

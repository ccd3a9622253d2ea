// Whether the file system of a test's folder gives a file a second name (a hard link): tests of
// what the product does with second names skip, with the reason, where it does not.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace vellumo::tests {

// Nothing when a file in `folder` takes a second name there; else why not. Leaves nothing behind.
inline std::optional<std::string> refuses_second_names(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / ".second-name-probe";
  const std::filesystem::path second = folder / ".second-name-probe-2";
  std::ofstream(probe) << "probe";
  std::error_code refused;
  std::filesystem::create_hard_link(probe, second, refused);
  std::error_code ignored;
  std::filesystem::remove(second, ignored);
  std::filesystem::remove(probe, ignored);
  if (!refused) return std::nullopt;
  return "this file system gives no file a second name: " + refused.message();
}

}  // namespace vellumo::tests

#include "src/core/app/copy_tree.h"

#include <algorithm>

namespace vellumo::core::app {

namespace fs = std::filesystem;

namespace {

bool is_excluded(const fs::path& name, std::span<const std::string_view> excluded) {
  const std::string text = name.string();
  return std::find(excluded.begin(), excluded.end(), text) != excluded.end();
}

// Removes what stands at `target` unless it is a real directory, so that a link or a file of
// the same name is replaced rather than written through.
std::error_code clear_non_directory(const fs::path& target) {
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
  if (status.type() == fs::file_type::directory) return {};
  fs::remove(target, ec);
  return ec;
}

// The program keeps writing into its data folder while it is copied (a settings file written
// to a temporary name and renamed): an entry that failed because it is no longer there was
// removed or renamed since the listing, and is left out as a removed entry would be. Told by the
// copy's own side: while the folder copied into is still there, a name not found was the
// source's. Looking the source name up again would not tell it, since a writer can have put a
// new file under the same name meanwhile (a temporary name used again).
bool gone_since_listing(const std::error_code& failure, const fs::path& destination_folder) {
  if (failure != std::errc::no_such_file_or_directory) return false;
  std::error_code ec;
  const auto status = fs::symlink_status(destination_folder, ec);
  return !ec && status.type() == fs::file_type::directory;
}

std::expected<void, std::error_code> copy_entries(const fs::path& source, const fs::path& destination,
                                                  std::span<const std::string_view> excluded, bool top_level) {
  std::error_code ec;
  if (!top_level) {
    if (auto cleared = clear_non_directory(destination)) return std::unexpected(cleared);
  }
  const auto destination_status = fs::symlink_status(destination, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  ec.clear();
  if (!fs::exists(destination_status)) {
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(ec);
  }

  fs::directory_iterator it(source, ec);
  if (ec && !top_level && gone_since_listing(ec, destination)) return {};
  if (ec) return std::unexpected(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path name = it->path().filename();
    if (is_excluded(name, excluded)) continue;
    const fs::path target = destination / name;
    const auto status = it->symlink_status(ec);
    if (ec && gone_since_listing(ec, destination)) continue;
    if (ec) return std::unexpected(ec);
    switch (status.type()) {
      case fs::file_type::directory: {
        if (auto copied = copy_entries(it->path(), target, excluded, false); !copied) return copied;
        break;
      }
      case fs::file_type::symlink: {
        const fs::path link_target = fs::read_symlink(it->path(), ec);
        if (ec && gone_since_listing(ec, destination)) continue;
        if (ec) return std::unexpected(ec);
        if (auto cleared = clear_non_directory(target)) return std::unexpected(cleared);
        fs::create_symlink(link_target, target, ec);
        if (ec) return std::unexpected(ec);
        break;
      }
      default: {
        if (auto cleared = clear_non_directory(target)) return std::unexpected(cleared);
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
        if (ec && gone_since_listing(ec, destination)) continue;
        if (ec) return std::unexpected(ec);
        break;
      }
    }
  }
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

std::expected<void, std::error_code> copy_dir_excluding(const fs::path& source, const fs::path& destination,
                                                        std::span<const std::string_view> excluded) {
  return copy_entries(source, destination, excluded, true);
}

}  // namespace vellumo::core::app

#include "common/folder_size/folder_tree_size.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace vellumo::common {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kInlineLength = 4096;

// The length of a non-directory, non-link entry (at most the bytes its blocks hold); 0 for a link; nothing when it cannot be read.
// Sets `is_folder` for a directory (which then adds nothing itself).
std::optional<std::uint64_t> entry_length(const fs::path& path, bool& is_folder) {
  struct stat info {};
  is_folder = false;
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) return 0;
  if (S_ISDIR(info.st_mode)) {
    is_folder = true;
    return 0;
  }
  // A file with holes (space given back inside it) counts the blocks it holds; a small file a
  // file system keeps within its inode holds no block and counts its length.
  const auto length = static_cast<std::uint64_t>(info.st_size);
  const auto held = static_cast<std::uint64_t>(info.st_blocks) * 512;
  if (held == 0 && length <= kInlineLength) return length;
  return std::min(length, held);
}

bool add(std::uint64_t& total, std::uint64_t more) {
  if (more > UINT64_MAX - total) return false;
  total += more;
  return true;
}

}  // namespace

std::optional<std::uint64_t> folder_tree_size(const fs::path& path) {
  bool is_folder = false;
  auto top = entry_length(path, is_folder);
  if (!top) return std::nullopt;
  if (!is_folder) return top;
  std::uint64_t total = 0;
  std::vector<fs::path> pending{path};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
      if (error) return std::nullopt;
      auto length = entry_length(it->path(), is_folder);
      if (!length) return std::nullopt;
      if (is_folder) {
        pending.push_back(it->path());
      } else if (!add(total, *length)) {
        return std::nullopt;
      }
    }
    if (error) return std::nullopt;
  }
  return total;
}

}  // namespace vellumo::common

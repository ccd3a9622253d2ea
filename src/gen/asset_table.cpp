/*
 * Looks up embedded files by exact path and gathers the script hashes for a page, returning views
 * into the record's data without copying any text.
 */
#include "src/gen/asset_table.h"

#include <algorithm>

namespace vellumo::gen {

std::optional<std::string_view> AssetTable::get(std::string_view path) const {
  auto files = record_.files;
  // Needs the files sorted by path; the search can stop on a greater path, hence the equality
  // test.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const AssetEntry& entry, std::string_view key) { return entry.path < key; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->bytes;
}

std::vector<std::string_view> AssetTable::hashes_for(std::string_view page) const {
  std::vector<std::string_view> hashes(record_.script_hashes.begin(), record_.script_hashes.end());
  for (const auto& entry : record_.page_hashes) {
    if (entry.path == page) hashes.insert(hashes.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return hashes;
}

}  // namespace vellumo::gen

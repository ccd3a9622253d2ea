// The embedded front end: every file of frontend/ with its bytes in the program's read-only
// data, the hash expression of every script, and the hashes of each page's inline import map.
// Generated when the program is built; nothing is read from disk at run time.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vellumo::gen {

struct AssetEntry {
  std::string_view path;   // "/index.html"
  std::string_view bytes;  // the file's bytes, in place
};

struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// The three constant parts, as references (never copied).
struct AssetRecord {
  std::span<const AssetEntry> files;             // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-<Base64>'", one per ".js" file
  std::span<const PageHashes> page_hashes;
};

// The record generated from frontend/ (defined by the generated source).
AssetRecord embedded_asset_record();

class AssetTable {
 public:
  explicit AssetTable(AssetRecord record) : record_(record) {}

  void setup() const {}
  // The entry's bytes for an exact, case-sensitive path, without copying.
  std::optional<std::string_view> get(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return record_.files; }
  // The script hashes followed by the page's own hashes (none for a path without any).
  std::vector<std::string_view> hashes_for(std::string_view page) const;
  const AssetRecord& record() const { return record_; }

 private:
  AssetRecord record_;
};

}  // namespace vellumo::gen

// What the user has installed in Blender beside our own extension: every version folder of
// Blender's per-user configuration is read for its extension repositories ("extensions/<repo>/
// <extension>/blender_manifest.toml") and its legacy add-ons ("scripts/addons"), and the findings
// form one sorted inventory. Reading only: nothing is written, no Blender is started, and what
// cannot be read is skipped with a debug record.
//
// Also here: the newest version folder of the configuration root, which the restart uses to find
// Blender's own files.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/blender/types/process_calls.h"

namespace vellumo::core::blender::extensions {

// The most items one folder listing yields; the rest of a larger folder is not read.
inline constexpr std::size_t kMaxListedItems = 4096;
// The largest manifest that is read.
inline constexpr std::uintmax_t kMaxManifestBytes = 1 << 20;

inline constexpr std::string_view kOwnExtensionId = "vellumo";
inline constexpr std::string_view kLegacyRepo = "legacy";

// One extension or legacy add-on. Ordered by the fields in this order (texts byte by byte, an
// absent version before any present one).
struct BlenderExtensionEntry {
  std::string id;
  std::optional<std::string> version;  // always absent for a legacy add-on
  std::string repo;                    // the repository folder, or "legacy"
  std::string blender;                 // the version folder, e.g. "4.2"
  friend auto operator<=>(const BlenderExtensionEntry&, const BlenderExtensionEntry&) = default;
  friend bool operator==(const BlenderExtensionEntry&, const BlenderExtensionEntry&) = default;
};

// {"id", "version" (left out when absent), "repo", "blender"} in this order.
nlohmann::ordered_json to_json(const BlenderExtensionEntry& entry);

struct BlenderExtensionInventory {
  std::vector<BlenderExtensionEntry> entries;  // without duplicates, ascending
  std::uint64_t total = 0;                     // the number of entries as scanned
};

// The inventory under `config_root`; none when there is no root or it is not a folder.
std::optional<BlenderExtensionInventory> scan_blender_extensions(
    const std::optional<std::filesystem::path>& config_root);
// The same under this user's Blender configuration root.
std::optional<BlenderExtensionInventory> scan_blender_extensions();

// "4.2" → (4, 2): the text split at "."; the first two pieces must be unsigned 32-bit decimals
// ("4.2.1" → (4, 2), "04.2" → (4, 2), "4" → none).
std::optional<MajorMinor> parse_major_minor(std::string_view text);

// The id and version of one manifest's text: "id" when it is a text, else the folder name;
// "version" when it is a text. The TOML parser's message when the text is not TOML.
struct ManifestFields {
  std::string id;
  std::optional<std::string> version;
};
std::expected<ManifestFields, std::string> read_manifest_fields(std::string_view text, std::string_view folder_name);

struct VersionFolder {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::filesystem::path path;
};

// The highest version among `start` and the folders (links followed) of `listing` whose UTF-8
// names parse as major.minor; an equal version listed later wins. Unreadable items are skipped.
VersionFolder newest_version_folder(std::filesystem::directory_iterator& listing, VersionFolder start);

// The newest version folder of `root`: the first version folder listed is the starting candidate
// of `newest_version_folder` over the rest of the listing. None when there is no version folder or
// `root` cannot be listed.
std::optional<VersionFolder> find_newest_version_folder(const std::filesystem::path& root);

}  // namespace vellumo::core::blender::extensions

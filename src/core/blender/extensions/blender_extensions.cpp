/*
 * Builds a sorted inventory of the add-ons under a Blender configuration root. For each folder
 * named like 4.2 it walks two layouts, repositories with manifests and legacy script add-ons, and
 * both feed one map keyed by Blender version, repository and id, where duplicates are settled.
 * Trouble with a single entry is logged or skipped and the scan goes on, so only a missing or
 * unusable root gives no inventory. Apart from that, two functions find the newest version folder
 * of a root by comparing numbers, under the same listing limit.
 */
#include "src/core/blender/extensions/blender_extensions.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <tuple>

#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "common/text/utf8.h"
#include "src/core/blender/locator/blender_locator.h"

namespace vellumo::core::blender::extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRepositoriesFolder = "extensions";
constexpr std::string_view kManifestFile = "blender_manifest.toml";
constexpr std::string_view kPackageMarker = "__init__.py";
constexpr std::string_view kAddonSuffix = ".py";
constexpr std::string_view kCacheFolder = "__pycache__";

bool is_not_found(const std::error_code& error) {
  // not_a_directory counts as missing too: it is the answer when a parent in the path is a plain
  // file.
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// A folder: a directory entry that is not a link (links are not followed).
bool is_plain_folder(const fs::file_status& status) { return fs::is_directory(status); }
// A file: neither a folder nor a link.
bool is_plain_file(const fs::file_status& status) {
  // Devices and sockets pass as files as well; exists rules out a status that says nothing was
  // found.
  return !fs::is_directory(status) && !fs::is_symlink(status) && fs::exists(status);
}

bool hidden_or_cache(std::string_view name) { return name.starts_with('.') || name == kCacheFolder; }

struct ListedItem {
  std::string name;
  fs::path path;
  fs::file_status status;  // of the entry itself, links not followed
};

// The items of `folder` (at most kMaxListedItems). A folder that cannot be opened counts as empty,
// logged unless it is missing; an item that cannot be read is logged with `item_message`.
std::vector<ListedItem> list_folder(const fs::path& folder, std::string_view item_message) {
  std::vector<ListedItem> items;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (!is_not_found(error)) spdlog::debug("[blender-extensions] directory unavailable: {}", error.message());
    return items;
  }
  // The limit counts kept items, so one that cannot be read does not use it up. Directory order is
  // unspecified, so a listing cut at the limit holds no particular selection.
  for (; it != fs::directory_iterator() && items.size() < kMaxListedItems;) {
    std::error_code item_error;
    // Describes the entry itself, so a link to a folder has the type of a link and is_plain_folder
    // turns it down.
    const fs::file_status status = it->symlink_status(item_error);
    if (item_error) {
      spdlog::debug("[blender-extensions] {}: {}", item_message, item_error.message());
    } else {
      items.push_back(ListedItem{it->path().filename().string(), it->path(), status});
    }
    it.increment(item_error);
    if (item_error) {
      spdlog::debug("[blender-extensions] {}: {}", item_message, item_error.message());
      // A failed step ends the listing, but the items read before it are still returned.
      break;
    }
  }
  return items;
}

// The kept folders of a listing: plain folders with UTF-8 names.
std::vector<ListedItem> utf8_folders(std::vector<ListedItem> items) {
  std::vector<ListedItem> kept;
  for (ListedItem& item : items) {
    if (!is_plain_folder(item.status)) continue;
    // Folder names end up in JSON output, and nlohmann's dump throws by default on text that is
    // not valid UTF-8.
    if (!common::text::is_valid_utf8(item.name)) {
      spdlog::debug("[blender-extensions] skipping non-UTF-8 entry name");
      continue;
    }
    kept.push_back(std::move(item));
  }
  return kept;
}

// Accepts digits, one dot, digits: "4.2" and "10.0" pass, while "4", ".2" and "4." fail, and
// "4.2.1" fails at its second dot.
bool is_version_folder_name(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == dot) continue;
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

using EntryKey = std::tuple<std::string, std::string, std::string>;  // blender, repo, id

// Keeps one entry per key. When just one of two rivals has a version, that one wins whichever came
// first; otherwise the smaller by operator< stays, and on a tie the stored one.
void insert_entry(std::map<EntryKey, BlenderExtensionEntry>& found, BlenderExtensionEntry entry) {
  // The key copies its three strings, so the entry can still be moved into the map whole.
  EntryKey key{entry.blender, entry.repo, entry.id};
  auto it = found.find(key);
  if (it == found.end()) {
    found.emplace(std::move(key), std::move(entry));
    return;
  }
  BlenderExtensionEntry& stored = it->second;
  if (entry.version.has_value() != stored.version.has_value()) {
    if (entry.version) stored = std::move(entry);
    return;
  }
  if (entry < stored) stored = std::move(entry);
}

// Returns the file's bytes, or nothing with the reason put in failure, which is left untouched on
// success.
std::optional<std::string> read_manifest(const fs::path& path, std::string& failure) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) {
    failure = error.message();
    return std::nullopt;
  }
  // Checked before the buffer is allocated, so the limit also bounds the memory used; a file of
  // exactly kMaxManifestBytes is accepted.
  if (size > kMaxManifestBytes) {
    failure = "file too large";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    failure = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file can shrink between the size check and the read; trimming to gcount avoids trailing
  // zero bytes that would reach the parser. Bytes added after the check are not read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Reads one manifest two levels below the extensions folder, at
// repository/extension/blender_manifest.toml. A missing, oversized or malformed manifest drops
// that extension alone.
void scan_repositories(const fs::path& version_folder, const std::string& blender,
                       std::map<EntryKey, BlenderExtensionEntry>& found) {
  for (const ListedItem& repo :
       utf8_folders(list_folder(version_folder / kRepositoriesFolder, "repository entry unavailable"))) {
    if (hidden_or_cache(repo.name)) continue;
    for (const ListedItem& extension : utf8_folders(list_folder(repo.path, "extension entry unavailable"))) {
      if (hidden_or_cache(extension.name) || extension.name == kOwnExtensionId) continue;
      std::string failure;
      auto text = read_manifest(extension.path / kManifestFile, failure);
      if (!text) {
        spdlog::debug("[blender-extensions] manifest unavailable: {}", failure);
        continue;
      }
      auto fields = read_manifest_fields(*text, extension.name);
      if (!fields) {
        spdlog::debug("[blender-extensions] manifest parse failed: {}", fields.error());
        continue;
      }
      // The id comes from the manifest and can differ from the folder name tested above, so our
      // own extension is left out under either.
      if (fields->id == kOwnExtensionId) continue;
      BlenderExtensionEntry entry;
      entry.id = std::move(fields->id);
      entry.version = std::move(fields->version);
      entry.repo = repo.name;
      entry.blender = blender;
      insert_entry(found, std::move(entry));
    }
  }
}

// Legacy add-ons are either folders holding __init__.py or single .py files. They carry no
// manifest, so their entries have no version and share the repository name kLegacyRepo.
void scan_legacy_addons(const fs::path& version_folder, const std::string& blender,
                        std::map<EntryKey, BlenderExtensionEntry>& found) {
  for (const ListedItem& item : list_folder(version_folder / "scripts" / "addons", "legacy entry unavailable")) {
    if (!common::text::is_valid_utf8(item.name)) {
      spdlog::debug("[blender-extensions] skipping non-UTF-8 entry name");
      continue;
    }
    // The underscore rule also keeps a stray __init__.py from being listed as a module of its own.
    if (item.name.starts_with('.') || item.name.starts_with('_') || item.name == kCacheFolder) continue;
    std::string module;
    if (is_plain_folder(item.status)) {
      std::error_code error;
      // Unlike the listing, this follows links, so a linked __init__.py still marks a package.
      const fs::file_status marker = fs::status(item.path / kPackageMarker, error);
      if (error || !fs::exists(marker)) {
        // A folder without the marker is simply not an add-on and is passed over silently; other
        // errors are logged.
        if (error && !is_not_found(error)) spdlog::debug("[blender-extensions] file unavailable: {}", error.message());
        continue;
      }
      if (fs::is_directory(marker)) continue;
      module = item.name;
    } else if (is_plain_file(item.status) && item.name.ends_with(kAddonSuffix) &&
               item.name.size() > kAddonSuffix.size()) {
      // "rigging.py" becomes "rigging", the same key as a package folder of that name, so
      // insert_entry leaves a single entry for both.
      module = item.name.substr(0, item.name.size() - kAddonSuffix.size());
    } else {
      continue;
    }
    insert_entry(found, BlenderExtensionEntry{std::move(module), std::nullopt, std::string(kLegacyRepo), blender});
  }
}

}  // namespace

std::expected<ManifestFields, std::string> read_manifest_fields(std::string_view text, std::string_view folder_name) {
  toml::table manifest;
  try {
    manifest = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(std::string(error.description()));
  }
  ManifestFields fields;
  // An id that is absent or is not a string, such as a bare number, falls back to the folder name.
  fields.id = manifest["id"].value<std::string>().value_or(std::string(folder_name));
  // Only a string counts: an unquoted 1.2 is a float in TOML and leaves the version empty.
  fields.version = manifest["version"].value<std::string>();
  return fields;
}

nlohmann::ordered_json to_json(const BlenderExtensionEntry& entry) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = entry.id;
  // The key is left out when no version is known, instead of being written as null; the ordered
  // type keeps the fields in the order set here.
  if (entry.version) json["version"] = *entry.version;
  json["repo"] = entry.repo;
  json["blender"] = entry.blender;
  return json;
}

// No result means that the root could not be used, whereas a usable root without add-ons gives an
// inventory with a total of 0.
std::optional<BlenderExtensionInventory> scan_blender_extensions(const std::optional<fs::path>& config_root) {
  if (!config_root || config_root->empty()) return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(*config_root, error)) {
    spdlog::debug("[blender-extensions] config root is unavailable");
    return std::nullopt;
  }
  std::map<EntryKey, BlenderExtensionEntry> found;
  for (const ListedItem& folder : utf8_folders(list_folder(*config_root, "config entry unavailable"))) {
    if (!is_version_folder_name(folder.name)) continue;
    scan_repositories(folder.path, folder.name, found);
    scan_legacy_addons(folder.path, folder.name, found);
  }
  BlenderExtensionInventory inventory;
  // The map's keys own separate strings, so moving the entries out does not disturb its order
  // during the loop.
  for (auto& [key, entry] : found) inventory.entries.push_back(std::move(entry));
  // The map is ordered by its key; the final order is that of the entries' own operator<.
  std::sort(inventory.entries.begin(), inventory.entries.end());
  inventory.total = inventory.entries.size();
  return inventory;
}

std::optional<BlenderExtensionInventory> scan_blender_extensions() {
  const auto environment = locator::LocatorEnvironment::from_process();
  if (environment.xdg_config_home.empty()) return std::nullopt;
  return scan_blender_extensions(locator::blender_config_root(environment));
}

// "4.2" gives 4 and 2, and so does "4.2.1", since whatever follows a second dot is dropped unread.
// "4", "4." and "4.x" give nothing.
std::optional<MajorMinor> parse_major_minor(std::string_view text) {
  const auto read = [](std::string_view piece) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    if (piece.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars stops at the first character that is no digit and reports overflow, so "2b" and
    // 4294967296 are both refused.
    if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return value;
  };
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view minor = text.substr(dot + 1);
  minor = minor.substr(0, minor.find('.'));
  const auto major_value = read(text.substr(0, dot));
  const auto minor_value = read(minor);
  if (!major_value || !minor_value) return std::nullopt;
  return MajorMinor{*major_value, *minor_value};
}

namespace {

// The version folder a listed item names, when it is one (links followed).
std::optional<VersionFolder> as_version_folder(const fs::directory_entry& item) {
  std::error_code error;
  if (!fs::is_directory(item.path(), error)) return std::nullopt;
  const std::string name = item.path().filename().string();
  if (!common::text::is_valid_utf8(name)) return std::nullopt;
  const auto version = parse_major_minor(name);
  if (!version) return std::nullopt;
  return VersionFolder{version->first, version->second, item.path()};
}

}  // namespace

// Goes on from where the listing stands, with start as the best so far, so the caller must already
// have moved past that folder. The iterator is the caller's and is left advanced.
VersionFolder newest_version_folder(fs::directory_iterator& listing, VersionFolder start) {
  VersionFolder best = std::move(start);
  std::size_t listed = 0;
  std::error_code error;
  // This count starts at zero, so items the caller went through before do not use up the limit
  // here.
  for (; listing != fs::directory_iterator() && listed < kMaxListedItems; ++listed) {
    if (auto candidate = as_version_folder(*listing)) {
      // Numbers are compared and not text, so 4.10 beats 4.9. On equal numbers the later item
      // wins: a folder "4.2.1" listed after "4.2" replaces it.
      if (std::tie(candidate->major, candidate->minor) >= std::tie(best.major, best.minor)) best = *candidate;
    }
    listing.increment(error);
    if (error) break;
  }
  return best;
}

// Looks for the first version folder, then hands the same iterator to newest_version_folder, so
// the directory is listed once.
std::optional<VersionFolder> find_newest_version_folder(const fs::path& root) {
  std::error_code error;
  fs::directory_iterator listing(root, error);
  if (error) return std::nullopt;
  for (std::size_t listed = 0; listing != fs::directory_iterator() && listed < kMaxListedItems; ++listed) {
    auto start = as_version_folder(*listing);
    // Must come before the hand-over, or the start folder would be examined twice; start already
    // holds its own path.
    listing.increment(error);
    if (start) {
      // When the listing breaks right after the first version folder, that folder is the answer.
      if (error) return start;
      return newest_version_folder(listing, std::move(*start));
    }
    if (error) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vellumo::core::blender::extensions

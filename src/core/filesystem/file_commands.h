// The front end's file commands: thin synchronous operations with a fixed argument check and
// one error text per failure. The open commands resolve their paths with
// `resolve_path_argument` and work anywhere the user's account may; `rm`, `write_yaml` and
// `read_yaml` are confined to the data folder, `write_blob` to its "dropped" folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/filesystem/path_argument.h"

namespace vellumo::core::filesystem {

using Args = std::vector<std::string>;
template <class T>
using Outcome = std::expected<T, std::string>;

struct FileStat {
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;  // left out before 1970 or when unreadable
};
/// {"isDirectory", "size", "modifiedMs"}; "modifiedMs" is left out when unknown.
nlohmann::ordered_json to_json(const FileStat& stat);

/// The folder below the data folder that `write_blob` writes to.
inline constexpr std::string_view kDroppedFolderName = "dropped";

Outcome<bool> exists_sync(const DataFolderSource& data_folder, const Args& args);
Outcome<std::vector<std::string>> readdir_sync(const DataFolderSource& data_folder, const Args& args);
Outcome<std::string> read_file_sync(const DataFolderSource& data_folder, const Args& args);
Outcome<void> write_file_sync(const DataFolderSource& data_folder, const Args& args);
Outcome<void> mkdir(const DataFolderSource& data_folder, const Args& args);
Outcome<void> mv(const DataFolderSource& data_folder, const Args& args);
Outcome<void> rm(const DataFolderSource& data_folder, const Args& args);
Outcome<FileStat> file_stat(const DataFolderSource& data_folder, const std::string& path);
Outcome<std::string> join_path(const DataFolderSource& data_folder, const Args& args);
Outcome<void> write_blob(const DataFolderSource& data_folder, const Args& args);
Outcome<void> write_yaml(const DataFolderSource& data_folder, const nlohmann::json& data, const std::string& save_path);
Outcome<nlohmann::json> read_yaml(const DataFolderSource& data_folder, const std::string& path);

/// The decoder's texts of `write_blob`: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
/// "Invalid last symbol {}, offset {}." or "Invalid padding" for a text the Base64 codec refuses.
std::string base64_refusal_text(std::string_view text);

}  // namespace vellumo::core::filesystem

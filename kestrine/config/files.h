// Loading and saving the configuration files through the I/O driver. A missing
// file reads as the record's empty value; a save writes "<name>.tmp", flushes
// it, renames it over the file and flushes the folder, so a reader sees either
// the old file or the new one. A failed save leaves the temporary file, which
// the next failing read names as a possible recoverable copy.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <utility>

#include "kestrine/config/global_dirs.h"
#include "kestrine/config/records.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/io/file_lock.h"

namespace kestrine::config {

template <typename T>
using ConfigTask = boost::asio::awaitable<ConfigResult<T>>;

std::filesystem::path temp_path_for(const std::filesystem::path& path);
// ", an interrupted save left <tmp> which may hold a recoverable copy" when a
// regular file is at the temporary path, else the empty text.
std::string recovery_hint(const std::filesystem::path& path);
ConfigError config_path_error(const std::filesystem::path& path, const io::IoError& error);

// The steps after reading the bytes: UTF-8 check and parse.
template <typename T>
ConfigResult<T> parse_config_bytes(std::string_view bytes, const std::filesystem::path& path);

// One configuration file read whole into its record: a missing file gives
// the record's empty value (every optional setting unset) and creates
// nothing; any other read failure is "failed to read config {}: {}{}", then
// the UTF-8 check and the parse of `parse_config_bytes`. Every configuration
// reader goes through it.
template <typename T>
ConfigTask<T> load_config_file(std::filesystem::path path);
template <typename T>
ConfigTask<void> write_config(std::filesystem::path path, T record);

ConfigTask<io::FileLock> lock_config(std::filesystem::path path);

ConfigTask<GlobalConfig> load_global_config();
ConfigTask<std::pair<io::FileLock, GlobalConfig>> load_global_config_for_update();
ConfigTask<void> save_global_config(GlobalConfig config);

// The registry's locked read and its save (the global-record routines).
ConfigTask<std::pair<io::FileLock, SharedStoreRegistry>> load_registry_for_update();
ConfigTask<void> save_registry(SharedStoreRegistry registry);

// Synchronous: a blocking whole-file read, not through the driver.
ConfigResult<RepositoryConfig> load_repository_config(const std::filesystem::path& path);
ConfigTask<void> save_repository_config(std::filesystem::path path, RepositoryConfig config);
ConfigTask<LayerConfig> load_layer_config(std::filesystem::path path);
ConfigTask<void> save_layer_config(std::filesystem::path path, LayerConfig config);

// Keys of default_shared_stores brought to their remote keys; of keys with the
// same remote key the first in byte order wins.
void rekey_default_shared_stores(GlobalConfig& config);

}  // namespace kestrine::config

// Kestrine's five configuration records and their TOML forms. Files are read
// leniently (unknown keys skipped, older key names accepted) and written
// strictly (current names only, in declared order, unset keys left out).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine::config {

struct StoreConfig {
  std::optional<std::uint64_t> max_capacity;
  std::optional<std::uint64_t> eviction_delay;
  std::optional<std::uint64_t> max_size;
  std::optional<std::uint64_t> compaction_delay;
  std::optional<bool> verify_write;
  friend bool operator==(const StoreConfig&, const StoreConfig&) = default;
};

struct FileConfig {
  std::optional<bool> direct_write;
  std::optional<bool> flush_write;
  friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

enum class VfsType { None, Swfs };

struct VfsConfig {
  VfsType vfs_type = VfsType::None;
  friend bool operator==(const VfsConfig&, const VfsConfig&) = default;
};

struct SharedStoreToUseConfig {
  std::optional<bool> use_shared_store;
  std::optional<std::string> shared_store_path;
  friend bool operator==(const SharedStoreToUseConfig&, const SharedStoreToUseConfig&) = default;
};

struct RepositoryConfig {
  std::optional<std::string> remote_url;
  std::optional<std::string> identity;
  std::optional<SharedStoreToUseConfig> shared_store_to_use;
  std::optional<StoreConfig> store;
  std::optional<FileConfig> file;
  std::optional<VfsConfig> vfs;
  friend bool operator==(const RepositoryConfig&, const RepositoryConfig&) = default;
};

inline constexpr const char* kMissingIdentity =
    "No commit identity configured; pass --identity or set identity in .kestrine/config.toml";
inline constexpr const char* kSwfsWithoutSharedStore = "Using SWFS without using a shared store";

struct Layer {
  std::string target_path;
  std::string source_path;
  std::array<std::uint8_t, 16> repository{};
  std::optional<std::string> metadata;
  std::array<std::uint8_t, 32> current{};
  std::array<std::uint8_t, 32> staged{};
  friend bool operator==(const Layer&, const Layer&) = default;
};

struct LayerConfig {
  std::vector<Layer> layers;
  friend bool operator==(const LayerConfig&, const LayerConfig&) = default;
};

struct DefaultSharedStoreConfigValue {
  std::string path_to_store;
  friend bool operator==(const DefaultSharedStoreConfigValue&, const DefaultSharedStoreConfigValue&) = default;
};

struct ServiceConfig {
  std::optional<std::string> executable;
  std::optional<bool> use_automatically;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

struct GlobalConfig {
  // Keyed by remote key, in ascending byte order.
  std::map<std::string, DefaultSharedStoreConfigValue> default_shared_stores;
  std::optional<bool> use_shared_store_automatically;
  ServiceConfig service;
  friend bool operator==(const GlobalConfig&, const GlobalConfig&) = default;
};

struct SharedStoreConfig {
  std::optional<std::string> remote_url;
  std::optional<StoreConfig> store_config;
  friend bool operator==(const SharedStoreConfig&, const SharedStoreConfig&) = default;
};

struct SharedStoreRegistryEntry {
  std::string remote_url;
  std::string path;
  friend bool operator==(const SharedStoreRegistryEntry&, const SharedStoreRegistryEntry&) = default;
};

struct SharedStoreRegistry {
  std::vector<SharedStoreRegistryEntry> entries;
  friend bool operator==(const SharedStoreRegistry&, const SharedStoreRegistry&) = default;
};

template <typename T>
using TomlResult = std::expected<T, std::string>;

// Reading: the text of one file (already found to be UTF-8). The error is the
// reader's description of the fault and where it lies.
TomlResult<RepositoryConfig> read_repository_config(std::string_view text);
TomlResult<LayerConfig> read_layer_config(std::string_view text);
TomlResult<GlobalConfig> read_global_config(std::string_view text);
TomlResult<SharedStoreConfig> read_shared_store_config(std::string_view text);
TomlResult<SharedStoreRegistry> read_shared_store_registry(std::string_view text);

// Writing: the complete text of the file, or the writer's error for an
// integer TOML cannot carry.
TomlResult<std::string> write_repository_config(const RepositoryConfig& record);
TomlResult<std::string> write_layer_config(const LayerConfig& record);
TomlResult<std::string> write_global_config(const GlobalConfig& record);
TomlResult<std::string> write_shared_store_config(const SharedStoreConfig& record);
TomlResult<std::string> write_shared_store_registry(const SharedStoreRegistry& record);

// The remote key of a URL: trailing '/' removed, then everything up to and
// including the first "://".
std::string_view remote_store_key(std::string_view url);
// Sets the default shared store of a remote; refuses a path that is not UTF-8
// with "bad path".
std::expected<void, std::string> set_default_shared_store(GlobalConfig& config, std::string_view remote_url,
                                                          std::string_view store_path);

// The same reading and writing for generic code over a record type.
template <typename T>
struct TomlCodec;
template <>
struct TomlCodec<RepositoryConfig> {
  static TomlResult<RepositoryConfig> read(std::string_view t) { return read_repository_config(t); }
  static TomlResult<std::string> write(const RepositoryConfig& r) { return write_repository_config(r); }
};
template <>
struct TomlCodec<LayerConfig> {
  static TomlResult<LayerConfig> read(std::string_view t) { return read_layer_config(t); }
  static TomlResult<std::string> write(const LayerConfig& r) { return write_layer_config(r); }
};
template <>
struct TomlCodec<GlobalConfig> {
  static TomlResult<GlobalConfig> read(std::string_view t) { return read_global_config(t); }
  static TomlResult<std::string> write(const GlobalConfig& r) { return write_global_config(r); }
};
template <>
struct TomlCodec<SharedStoreConfig> {
  static TomlResult<SharedStoreConfig> read(std::string_view t) { return read_shared_store_config(t); }
  static TomlResult<std::string> write(const SharedStoreConfig& r) { return write_shared_store_config(r); }
};
template <>
struct TomlCodec<SharedStoreRegistry> {
  static TomlResult<SharedStoreRegistry> read(std::string_view t) { return read_shared_store_registry(t); }
  static TomlResult<std::string> write(const SharedStoreRegistry& r) { return write_shared_store_registry(r); }
};

}  // namespace kestrine::config

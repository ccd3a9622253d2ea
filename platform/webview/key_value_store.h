// The key-value store plug-in ("store"): JSON documents of keys and values, one per file, opened
// by path and kept in memory for the rest of the run, with get, set, remove and save. A file
// that exists but cannot be read, or does not hold one JSON object, cannot be opened: it is left
// as it is and every open of it answers the error, so nothing overwrites what the user may still
// want back. The bytes are written by the writer given when the plug-in is built (the
// application passes its atomic replace), so a failed save leaves the previous file intact.
//
// The front end reaches the stores through the plug-in's commands ("plugin:store|..."), each on
// a store id that `load` answers: load {"path","options":{"defaults","autoSave"}} → id;
// get_store {"path"} → id or null; get {"rid","key"} → [value, present]; set {"rid","key",
// "value"}; has, delete {"rid","key"} → true/false; clear, reset (back to the defaults) {"rid"};
// keys, values, entries, length {"rid"}; reload, save {"rid"}. A front-end path is one file
// name in the application's data folder. Loads and saves run on the runtime, never on the
// window's thread; with auto-save on, a change is saved 100 ms later (or after the given
// milliseconds), several changes in that time at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "platform/webview/webview.h"

namespace vellumo::platform::webview {

inline constexpr std::string_view kStorePluginName = "store";
// A store file larger than this is not read (it is not ours to hold in memory), nor written
// (it could not be read back).
inline constexpr std::size_t kStoreFileLimit = 16 * 1024 * 1024;
// The stores the front end may hold open, and the longest key it may use.
inline constexpr std::size_t kFrontEndStoresLimit = 32;
inline constexpr std::size_t kStoreKeyLimit = 1024;
inline constexpr std::chrono::milliseconds kStoreAutoSaveDelay{100};
inline constexpr std::chrono::milliseconds kStoreAutoSaveDelayLimit{60'000};

// Writes a store's complete text to its file; the error's text on failure.
using StoreWriter = std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;

class KeyValueStore {
 public:
  KeyValueStore(std::filesystem::path path, nlohmann::ordered_json values, StoreWriter writer)
      : path_(std::move(path)), values_(std::move(values)), writer_(std::move(writer)) {}

  const std::filesystem::path& path() const { return path_; }
  std::optional<nlohmann::ordered_json> get(std::string_view key) const;
  void set(std::string_view key, nlohmann::ordered_json value);
  // True when the key was there.
  bool remove(std::string_view key);
  bool has(std::string_view key) const;
  std::size_t size() const;
  // A copy of every key and value, in the store's order.
  nlohmann::ordered_json snapshot() const;
  // Replaces every key and value (a JSON object).
  void replace_all(nlohmann::ordered_json values);
  // Writes the store to its file (pretty-printed, two-space indentation).
  std::expected<void, std::string> save() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  nlohmann::ordered_json values_;
  StoreWriter writer_;
};

// Reads a store file's text: an absent file is an empty store; anything but one JSON object
// (bounded depth, no repeated key) is refused with the reader's text.
std::expected<nlohmann::ordered_json, std::string> parse_store_text(std::string_view text);

// The stores opened in this run, by path (the plug-in's managed state).
class KeyValueStores {
 public:
  explicit KeyValueStores(StoreWriter writer) : writer_(std::move(writer)) {}
  // The store of `path`, read from disk on its first open. "failed to read store {path}: {reason}"
  // when the file exists but cannot be read or parsed.
  std::expected<std::shared_ptr<KeyValueStore>, std::string> open(const std::filesystem::path& path);
  // The store of `path` when it was opened in this run.
  std::shared_ptr<KeyValueStore> find(const std::filesystem::path& path);
  // Reads the store's file again and takes its values; the store is unchanged on failure.
  std::expected<void, std::string> reload(KeyValueStore& store);

 private:
  std::mutex mutex_;
  StoreWriter writer_;
  std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> stores_;
};

// The plug-in: registers `KeyValueStores` with `writer` when it is set up.
Plugin key_value_store_plugin(StoreWriter writer);

struct StorePluginOptions {
  StoreWriter writer;
  // The folder the front end's store names are read in (the application's data folder).
  std::function<std::expected<std::filesystem::path, std::string>()> base_folder;
  // Where loads, saves and auto-saves run; without one the plug-in has no commands.
  std::optional<boost::asio::any_io_executor> executor;
  const common::Clock* clock = &common::system_clock();
};
// The same, with the front end's commands.
Plugin key_value_store_plugin(StorePluginOptions options);

// The opened store of `path` through the registered plug-in; an error when the plug-in is not
// registered or the file cannot be opened.
std::expected<std::shared_ptr<KeyValueStore>, std::string> open_store(const Application& app,
                                                                      const std::filesystem::path& path);

}  // namespace vellumo::platform::webview

// Creating a shared store: its two stores, its own shared_store.toml, the
// announcement to the running call, and its entry in the per-user registry.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrine/config/files.h"

namespace kestrine::config {

// The fixed option values the stores of a shared store are created with, in
// the order of the stores' option record.
inline constexpr std::array<std::uint64_t, 8> kSharedStoreOptions = {5, 70, 70, 8, 1, 1000, 1, 1};

// The tuning every new shared store gets.
StoreConfig shared_store_tuning();

// What creating stores needs of the local stores: one immutable and one
// mutable store in a folder. The stores component provides the real one.
class StoreFactory {
 public:
  virtual ~StoreFactory() = default;
  virtual ConfigTask<void> create_immutable_store(std::filesystem::path folder, StoreConfig settings,
                                                  std::array<std::uint64_t, 8> options) = 0;
  virtual ConfigTask<void> create_mutable_store(std::filesystem::path folder, StoreConfig settings,
                                                std::array<std::uint64_t, 8> options) = 0;
};

void set_store_factory(std::shared_ptr<StoreFactory> factory);
std::shared_ptr<StoreFactory> store_factory();

// Where the "sharedStoreCreate" event goes: the running call's event relay.
using SharedStoreCreateSink = std::function<void(std::string_view folder)>;
void set_shared_store_create_sink(SharedStoreCreateSink sink);

// The registry's add rule: the path text normalised; an entry with the same
// normalised path is kept as it is, otherwise the entry is appended.
void registry_add(std::vector<SharedStoreRegistryEntry>& entries, std::string_view remote_url,
                  const std::filesystem::path& path);

ConfigTask<void> create_shared_store(std::optional<std::string> remote_url, std::filesystem::path recorded_path,
                                     std::filesystem::path folder,
                                     std::shared_ptr<StoreFactory> factory = nullptr);

}  // namespace kestrine::config

// A working copy's layers: subtrees of other repositories written into its
// tree, recorded in `layer.toml` of the dot directory (the configuration
// layer's `LayerConfig`). Only the `current` and `staged` state of a layer
// already in the file are changed here; the file is rewritten whole through
// a temporary file and a rename, so a failed save leaves the old one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/config/records.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::layer {

using error_set::LayerError;
template <class T>
using LayerResult = std::expected<T, LayerError>;
using config::Layer;
using config::LayerConfig;

inline constexpr std::string_view LAYER_FILE = "layer.toml";
inline constexpr std::string_view LAYER_LOG_TARGET = "kestrine_revision::layer";

// A missing file is an empty configuration; any other failure carries
// "Failed to load configuration".
boost::asio::awaitable<LayerResult<LayerConfig>> load_layer_file(std::filesystem::path path);
// "Failed to save configuration" on failure.
boost::asio::awaitable<LayerResult<void>> save_layer_file(const LayerConfig& config, std::filesystem::path path);

// The path of `layer.toml`; InvalidArguments without a dot directory.
LayerResult<std::filesystem::path> layer_config_path(const repository::RepositoryContext& context);
boost::asio::awaitable<LayerResult<LayerConfig>> load_layer_config(const repository::RepositoryContext& context);

// LayerNotFound when no layer has this repository and exactly this target path.
boost::asio::awaitable<LayerResult<void>> set_layer_staged(const repository::RepositoryContext& context,
                                                          base::AddressContext repository,
                                                          std::string_view target_path, base::Hash staged);
boost::asio::awaitable<LayerResult<void>> set_layer_current(const repository::RepositoryContext& context,
                                                           base::AddressContext repository,
                                                           std::string_view target_path, base::Hash current,
                                                           std::optional<base::Hash> staged);

// Clears the staged state of the first layer with this target path
// (LayerNotFound when there is none).
boost::asio::awaitable<LayerResult<void>> clear_layer_staged_state(const repository::RepositoryContext& context,
                                                                  std::string_view target_path);

// A layer's repository and its two states: the one at `current` and the one
// at `staged`, which is the current state itself when `staged` is zero or
// equal to `current`. The layer's repository is opened through the handle of
// the repository the layer is configured in. An unreadable state is
// "Failed deserializing state".
struct LayerStates {
  std::shared_ptr<repository::RepositoryContext> context;
  state::RevisionStateHandle current;
  state::RevisionStateHandle staged;
};
boost::asio::awaitable<std::expected<LayerStates, error_set::LibraryErrorKind>> load_layer_states(
    const repository::RepositoryContext& context, const Layer& layer);

// LayerConfig { layers: [Layer { target_path: "...", ... }] } with the
// identifiers and hashes as lower-case hex; `layer_debug` is one entry's part.
std::string layer_config_debug(const LayerConfig& config);
std::string layer_debug(const Layer& layer);

}  // namespace kestrine::revision::layer

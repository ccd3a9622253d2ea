/*
 * Changes and opens the layers of a working copy through the layer file, keeping no configuration
 * in memory between calls. A setter hands a small change function to one shared routine, which
 * loads the file, finds the layer by repository and target path, applies the change and saves the
 * whole configuration. Clearing first finds the repository that belongs to a target path and then
 * uses the same setter. A separate route turns the hashes stored in one layer into opened revision
 * states. Errors from the configuration code are wrapped in this module's error type.
 */
#include "kestrine/revision/layer/layer.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/config/files.h"
#include "kestrine/error-set/wrappers.h"

namespace kestrine::revision::layer {

namespace {

// Escapes only the quote and the backslash, so a"b becomes "a\"b" in quotes; other characters,
// line breaks included, pass unchanged.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Reads, changes one layer and saves the whole file.
template <class Change>
boost::asio::awaitable<LayerResult<void>> update_layer(const repository::RepositoryContext& context,
                                                       base::AddressContext repository,
                                                       std::string_view target_path, Change change) {
  auto path = layer_config_path(context);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto load_layer_file_awaitable = load_layer_file(*path);
  auto loaded = co_await std::move(load_layer_file_awaitable);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  LayerConfig config = std::move(*loaded);
  // Both parts of the key must match: one repository may be layered at several target paths, and
  // the path is compared as exact text without normalising.
  auto found = std::find_if(config.layers.begin(), config.layers.end(), [&](const Layer& layer) {
    return std::equal(layer.repository.begin(), layer.repository.end(), repository.bytes.begin()) &&
           layer.target_path == target_path;
  });
  // Leaves before the save, so an unknown layer does not cause the file to be rewritten.
  if (found == config.layers.end()) co_return std::unexpected(LayerError::make(error_set::LayerNotFound{}));
  change(*found);
  // `config` is passed by reference and must outlive the save; it does, because it lives in this
  // coroutine's frame until the await below is done.
  auto save_layer_file_awaitable = save_layer_file(config, *path);
  auto saved = co_await std::move(save_layer_file_awaitable);
  if (!saved) co_return saved;
  base::kestrine_log(base::LogLevel::Debug, LAYER_LOG_TARGET, "Saved layer config: {}", layer_config_debug(config));
  co_return LayerResult<void>{};
}

}  // namespace

boost::asio::awaitable<LayerResult<LayerConfig>> load_layer_file(std::filesystem::path path) {
  auto load_layer_config_awaitable = config::load_layer_config(std::move(path));
  auto loaded = co_await std::move(load_layer_config_awaitable);
  if (!loaded) co_return std::unexpected(LayerError(std::move(loaded.error())));
  co_return std::move(*loaded);
}

boost::asio::awaitable<LayerResult<void>> save_layer_file(const LayerConfig& config, std::filesystem::path path) {
  auto save_layer_config_awaitable = config::save_layer_config(std::move(path), config);
  auto saved = co_await std::move(save_layer_config_awaitable);
  if (!saved) co_return std::unexpected(LayerError(std::move(saved.error())));
  co_return LayerResult<void>{};
}

// Only joins the path; whether the file exists is not checked here.
LayerResult<std::filesystem::path> layer_config_path(const repository::RepositoryContext& context) {
  auto dot = context.dot_kestrine_folder();
  if (!dot) {
    return std::unexpected(LayerError::make(error_set::InvalidArguments{"repository context has no dot kestrine path"}));
  }
  return *dot / LAYER_FILE;
}

boost::asio::awaitable<LayerResult<LayerConfig>> load_layer_config(const repository::RepositoryContext& context) {
  auto path = layer_config_path(context);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto load_layer_file_awaitable = load_layer_file(*path);
  co_return co_await std::move(load_layer_file_awaitable);
}

boost::asio::awaitable<LayerResult<void>> set_layer_staged(const repository::RepositoryContext& context,
                                                          base::AddressContext repository,
                                                          std::string_view target_path, base::Hash staged) {
  // The capture by reference holds because `staged` is a parameter in this coroutine's frame, and
  // the frame stays alive until the update has been awaited.
  auto set_staged = [&](Layer& layer) { layer.staged = staged.bytes; };
  auto step = update_layer(context, repository, target_path, std::move(set_staged));
  co_return co_await std::move(step);
}

// An absent `staged` leaves the stored staged hash as it is, while a zero hash overwrites it and
// so clears it. Both fields are changed in one load and save, so the file does not show the new
// current hash beside the old staged one.
boost::asio::awaitable<LayerResult<void>> set_layer_current(const repository::RepositoryContext& context,
                                                           base::AddressContext repository,
                                                           std::string_view target_path, base::Hash current,
                                                           std::optional<base::Hash> staged) {
  auto set_current = [&](Layer& layer) {
    layer.current = current.bytes;
    if (staged) layer.staged = staged->bytes;
  };
  auto step = update_layer(context, repository, target_path, std::move(set_current));
  co_return co_await std::move(step);
}

// The caller knows only the target path, so the file is read once here to learn the repository and
// a second time by the setter, which needs both to find its entry.
boost::asio::awaitable<LayerResult<void>> clear_layer_staged_state(const repository::RepositoryContext& context,
                                                                  std::string_view target_path) {
  auto path = layer_config_path(context);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto load_layer_file_awaitable = load_layer_file(*path);
  auto loaded = co_await std::move(load_layer_file_awaitable);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  for (const Layer& layer : loaded->layers) {
    if (layer.target_path != target_path) continue;
    base::AddressContext repository;
    repository.bytes = layer.repository;
    // A value-initialised hash is all zero, which `load_layer_states` reads as nothing staged.
    const base::Hash none{};
    // Returning from inside the loop limits the change to the first match, even if a later layer
    // of another repository has the same target path.
    co_return co_await set_layer_staged(context, repository, target_path, none);
  }
  co_return std::unexpected(LayerError::make(error_set::LayerNotFound{}));
}

// Opens the layer's repository first, because both state addresses are read through that
// repository's context and not through the one passed in. The staged state is read only when it is
// a state of its own.
boost::asio::awaitable<std::expected<LayerStates, error_set::LibraryErrorKind>> load_layer_states(
    const repository::RepositoryContext& context, const Layer& layer) {
  using Result = std::expected<LayerStates, error_set::LibraryErrorKind>;
  constexpr std::string_view UNREADABLE = "Failed deserializing state";
  // The context may have no repository handle to give; without it the layer's repository cannot be
  // opened, so that is reported as an error.
  std::shared_ptr<repository::Repository> owner = context.repository();
  if (!owner) {
    co_return std::unexpected(error_set::LibraryErrorKind(error_set::traced_error_owned(
        fmt::format("No repository to open the layer at {} from", layer.target_path))));
  }
  base::AddressContext id;
  id.bytes = layer.repository;
  auto opened = co_await owner->context(id);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<repository::RepositoryContext> layer_context = std::move(*opened);
  base::Hash current_address;
  current_address.bytes = layer.current;
  base::Hash staged_address;
  staged_address.bytes = layer.staged;
  auto current = co_await state::read_state_data(*layer_context, current_address);
  if (!current) {
    co_return error_set::with_context<error_set::LibraryErrorKind>(Result(std::unexpected(std::move(current.error()))),
                                                                   UNREADABLE);
  }
  // Starts as a copy of the current handle, so that `staged` is usable in the result even when
  // nothing is staged.
  state::RevisionStateHandle staged = *current;
  // With current A, a staged hash of zero or A keeps the copy, and only some other hash B costs a
  // second read. A failure of that read fails the whole call; it does not fall back to the current
  // state.
  if (staged_address != base::Hash{} && staged_address != current_address) {
    auto read = co_await state::read_state_data(*layer_context, staged_address);
    if (!read) {
      co_return error_set::with_context<error_set::LibraryErrorKind>(Result(std::unexpected(std::move(read.error()))),
                                                                     UNREADABLE);
    }
    staged = std::move(*read);
  }
  co_return LayerStates{std::move(layer_context), std::move(*current), std::move(staged)};
}

// Missing metadata prints as None and present metadata as Some("..."), so empty metadata, shown as
// Some(""), can be told from none.
std::string layer_debug(const Layer& layer) {
  return fmt::format("Layer {{ target_path: {}, source_path: {}, repository: {}, metadata: {}, current: {}, staged: {} }}",
                     debug_quoted(layer.target_path), debug_quoted(layer.source_path), base::fmt_hex(layer.repository),
                     layer.metadata ? "Some(" + debug_quoted(*layer.metadata) + ")" : std::string("None"),
                     base::fmt_hex(layer.current), base::fmt_hex(layer.staged));
}

std::string layer_config_debug(const LayerConfig& config) {
  std::string out = "LayerConfig { layers: [";
  for (std::size_t i = 0; i < config.layers.size(); ++i) {
    // The separator goes before each entry but the first, so an empty configuration prints as []
    // and no comma trails.
    if (i) out += ", ";
    out += layer_debug(config.layers[i]);
  }
  out += "] }";
  return out;
}

}  // namespace kestrine::revision::layer

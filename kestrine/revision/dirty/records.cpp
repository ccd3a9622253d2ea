// The records dirty tracking keeps its states in for a working copy: the
// repository's anchors and its layer file.
#include <fmt/format.h>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/layer/layer.h"

namespace kestrine::revision::dirty {

namespace {

using StatePair = std::pair<state::RevisionStateHandle, state::RevisionStateHandle>;

// Supplies dirty tracking with its states, anchor and layers from two kinds of store.
// WorkingCopyRecords reads and writes the repository's own anchors and layer configuration.
// RememberedStagedRecords starts from a fixed revision, keeps the staged address in memory, and
// passes its layer calls to a WorkingCopyRecords it holds. In both, a staged address that was
// stored is what a later read of the states goes by. Failures come back as unexpected values, with
// a step's message added where an anchor or layer call fails.
class WorkingCopyRecords final : public DirtyRecords {
 public:
  explicit WorkingCopyRecords(std::shared_ptr<repository::RepositoryContext> context) : context_(std::move(context)) {}

  boost::asio::awaitable<DirtyResult<StatePair>> read_states() override {
    auto states = co_await anchor::open_anchored_states(*context_);
    if (!states) co_return std::unexpected(std::move(states.error()));
    co_return StatePair{std::move(states->current), std::move(states->staged)};
  }

  boost::asio::awaitable<DirtyResult<void>> store_staged_anchor(const base::Hash& address) override {
    auto stored = co_await anchor::store_staged_anchor(*context_, address);
    co_return error_set::with_context<LibraryErrorKind>(std::move(stored), "Failed to store staged anchor");
  }

  boost::asio::awaitable<DirtyResult<std::vector<DirtyLayer>>> list_layers() override {
    auto load_layer_config_awaitable = layer::load_layer_config(*context_);
    auto config = co_await std::move(load_layer_config_awaitable);
    if (!config) {
      // The error belongs to a layer result, so it is put back into one before the context is
      // added and the kind becomes the library's.
      co_return error_set::with_context<LibraryErrorKind>(
          layer::LayerResult<std::vector<DirtyLayer>>(std::unexpected(std::move(config.error()))),
          "Failed to load layer configuration");
    }
    std::vector<DirtyLayer> layers;
    layers.reserve(config->layers.size());
    // The entries keep the configuration's order. Their ids and addresses are copied as raw bytes
    // into the typed fields that the later layer calls take.
    for (const layer::Layer& entry : config->layers) {
      DirtyLayer item;
      item.target_path = entry.target_path;
      item.source_path = entry.source_path;
      item.repository.bytes = entry.repository;
      item.current.bytes = entry.current;
      item.staged.bytes = entry.staged;
      layers.push_back(std::move(item));
    }
    co_return layers;
  }

  boost::asio::awaitable<DirtyResult<LayerStates>> load_layer_states(const DirtyLayer& layer) override {
    // A layer's states lie in a repository of its own, so its context is opened through the
    // Repository object behind the working copy's context. That pointer can be null, and the call
    // then fails with an error naming the layer's target path.
    std::shared_ptr<repository::Repository> owner = context_->repository();
    if (!owner) {
      co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(
          fmt::format("No repository to open the layer at {} from", layer.target_path))));
    }
    auto layer_context = co_await owner->context(layer.repository);
    if (!layer_context) co_return std::unexpected(std::move(layer_context.error()));
    auto current = co_await state::read_state_data(**layer_context, layer.current);
    if (!current) co_return std::unexpected(std::move(current.error()));
    // The staged state is always its own handle: marks go into it while the
    // current state is read as the base.
    const base::Hash staged_address = layer.staged == base::Hash{} ? layer.current : layer.staged;
    // A layer with nothing staged has a default hash there, so the current address is read a
    // second time. With current A and no staged address, both handles show A but are separate
    // reads.
    auto staged = co_await state::read_state_data(**layer_context, staged_address);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    // The layer's context goes back with the states, so the caller can work on them in the
    // repository they were read from.
    co_return LayerStates{std::move(*layer_context), std::move(*current), std::move(*staged)};
  }

  boost::asio::awaitable<DirtyResult<void>> store_layer_staged_state(const DirtyLayer& layer,
                                                                    const base::Hash& address) override {
    // The record is written through the working copy's context, not the layer's, because the layer
    // configuration belongs to the working copy. Repository and target path together pick the
    // entry.
    auto stored = co_await layer::set_layer_staged(*context_, layer.repository, layer.target_path, address);
    co_return error_set::with_context<LibraryErrorKind>(std::move(stored), "Failed to store layer staged state");
  }

 private:
  std::shared_ptr<repository::RepositoryContext> context_;
};

}  // namespace

// The class is local to these sources, so other code gets one through this function and sees just
// the DirtyRecords interface.
std::unique_ptr<DirtyRecords> working_copy_records(std::shared_ptr<repository::RepositoryContext> context) {
  return std::make_unique<WorkingCopyRecords>(std::move(context));
}

// Members are initialised in the order the class declares them, whatever the order written here.
// `context_` has to be declared before `layers_`, or it would copy a pointer that was already
// moved from.
RememberedStagedRecords::RememberedStagedRecords(std::shared_ptr<repository::RepositoryContext> context,
                                                 base::Hash revision)
    : context_(context), revision_(revision), layers_(working_copy_records(std::move(context))) {}

// Current is the fixed revision, whatever the working copy's anchor says. The staged handle stays
// empty until an address has been remembered, so a caller must check it before use.
boost::asio::awaitable<DirtyResult<std::pair<state::RevisionStateHandle, state::RevisionStateHandle>>>
RememberedStagedRecords::read_states() {
  auto current = co_await state::read_state_data(*context_, revision_);
  if (!current) co_return std::unexpected(std::move(current.error()));
  state::RevisionStateHandle staged;
  if (staged_ != base::Hash{}) {
    auto read = co_await state::read_state_data(*context_, staged_);
    if (!read) co_return std::unexpected(std::move(read.error()));
    staged = std::move(*read);
  }
  co_return std::pair<state::RevisionStateHandle, state::RevisionStateHandle>{std::move(*current), std::move(staged)};
}

// Nothing is written: the address replaces the remembered one, and the working copy's staged
// anchor stays as it was. The next read_states opens the state at this address.
boost::asio::awaitable<DirtyResult<void>> RememberedStagedRecords::store_staged_anchor(const base::Hash& address) {
  staged_ = address;
  co_return DirtyResult<void>{};
}

boost::asio::awaitable<DirtyResult<std::vector<DirtyLayer>>> RememberedStagedRecords::list_layers() {
  co_return co_await layers_->list_layers();
}

boost::asio::awaitable<DirtyResult<LayerStates>> RememberedStagedRecords::load_layer_states(const DirtyLayer& layer) {
  co_return co_await layers_->load_layer_states(layer);
}

// Unlike the anchor above, a layer's staged state is not just remembered: this call changes the
// working copy's layer configuration.
boost::asio::awaitable<DirtyResult<void>> RememberedStagedRecords::store_layer_staged_state(
    const DirtyLayer& layer, const base::Hash& address) {
  co_return co_await layers_->store_layer_staged_state(layer, address);
}

}  // namespace kestrine::revision::dirty

// Obliterate: a payload removed from the repository's stores whatever
// revisions still refer to it, by its address or by the working-copy file
// that holds it (which is then deleted, its deletion staged).
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/remote_service.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/file_ops/file_ops_detail.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/transport/grpc/admin_client.h"
#include "kestrine/transport/storage_query.h"

namespace kestrine::revision::file_ops {

using base::LogLevel;
using detail::emit;

namespace {

template <class T, class E>
std::expected<T, ObliterateError> step(std::expected<T, E>&& result, std::string_view message,
                                       std::source_location site = std::source_location::current()) {
  return detail::context_of<ObliterateError>(std::move(result), message, site);
}

// Whether the repository's remote holds `address`, asked over a storage
// session of its service connection in the name of the running call.
boost::asio::awaitable<std::expected<bool, error_set::TransportError>> remote_holds_address(
    const repository::RepositoryContext& context, base::Address address) {
  auto connecting = remote::service_connection(context);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  std::string name;
  if (auto call = api::ExecutionContext::try_current()) name = std::string(call->globals().correlation_id.view());
  transport::RepositoryId id{};
  const base::AddressContext partition = context.partition();
  std::copy(partition.bytes.begin(), partition.bytes.end(), id.begin());
  std::vector<base::Address> asked{address};
  auto querying = transport::remote_holds(std::move(*connection), std::move(name), id, std::move(asked));
  auto held = co_await std::move(querying);
  if (!held) co_return std::unexpected(std::move(held.error()));
  co_return !held->empty() && held->front();
}

}  // namespace

boost::asio::awaitable<std::expected<void, ObliterateError>> obliterate_address(ContextHandle context,
                                                                               base::Address address) {
  using Result = std::expected<void, ObliterateError>;
  auto counters = std::make_shared<storage::ObliterateCounters>();
  const std::string message = "Failed to obliterate an address: " + base::fmt_address(address);
  std::shared_ptr<storage::ImmutableStore> store = context->immutable_store();
  if (!store) {
    std::expected<void, LibraryErrorKind> missing = std::unexpected(
        LibraryErrorKind(error_set::traced_error_owned("the repository has no local store", std::source_location::current())));
    co_return std::unexpected(step(std::move(missing), message).error());
  }
  auto removed = co_await store->obliterate(context->partition(), address, counters);
  // A copy that read the content from the remote without keeping it holds no
  // entry of its own: the remote's copy is still obliterated. Only the
  // address itself missing counts here; a missing child of a held fragment
  // list is a failure as any other.
  bool held_locally = true;
  if (!removed) {
    const auto* missing = removed.error().get_if<error_set::AddressNotFound>();
    if (missing == nullptr || !(missing->inner.address == address)) {
      co_return std::unexpected(step(std::move(removed), message).error());
    }
    held_locally = false;
  }
  if (held_locally) {
    // What was reported obliterated stays obliterated after a crash.
    auto flushed = co_await repository::flush_stores(*context);
    if (!flushed) co_return std::unexpected(step(std::move(flushed), message).error());
  }
  // The remote half: a remote that cannot be reached (none configured,
  // offline, not connected) leaves only the local store obliterated.
  const std::string remote_message = "Failed to obliterate a remote address: " + base::fmt_address(address);
  auto admin = co_await remote::admin_client(*context);
  if (!held_locally) {
    // Held nowhere we can see: the local store's answer stands.
    if (!admin) co_return std::unexpected(step(std::move(removed), message).error());
    auto asking = remote_holds_address(*context, address);
    auto held = co_await std::move(asking);
    if (!held) co_return std::unexpected(step(std::move(held), remote_message).error());
    if (!*held) co_return std::unexpected(step(std::move(removed), message).error());
  }
  if (admin) {
    auto asking = transport::obliterate(**admin, address);
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(step(std::move(asked), remote_message).error());
  }
  api::KestrineFileObliterateEventData data{};
  data.address = address;
  data.numFragments = counters->fragments_obliterated.load();
  data.numPayloads = counters->payloads_removed.load();
  emit(data);
  co_return Result{};
}

boost::asio::awaitable<std::expected<void, ObliterateError>> obliterate_path(ContextHandle context,
                                                                            std::string user_path) {
  using Result = std::expected<void, ObliterateError>;
  auto tree = context->working_tree_path();
  if (!tree) co_return std::unexpected(step(std::move(tree), "resolving user path").error());
  auto path = paths::parse_path(tree->string(), user_path);
  if (!path) co_return std::unexpected(step(std::move(path), "resolving user path").error());
  const std::string path_text(path->text());

  auto current = co_await anchor::load_current_anchor(*context);
  if (!current) co_return std::unexpected(step(std::move(current), "Failed to deserialize current revision anchor").error());
  // Only an absent staged anchor reads the current state: one that cannot
  // be read fails here, or the deletion staged below would be stored over
  // the current state and drop the staged work.
  auto staged_anchor = co_await anchor::load_staged_anchor(*context);
  if (!staged_anchor) {
    co_return std::unexpected(step(std::move(staged_anchor), "Failed to deserialize staged revision anchor").error());
  }
  const bool has_staged = *staged_anchor && !base::is_zero_hash(**staged_anchor);
  const base::Hash state_address = has_staged ? **staged_anchor : current->hash;
  auto state = co_await state::read_state_data(*context, state_address);
  if (!state) co_return std::unexpected(step(std::move(state), "Failed to deserialize state").error());

  auto resolved = co_await state::resolve_path(*state, context, 0, *path);
  if (!resolved || !node::is_real_node(resolved->node) || resolved->repository != context->id()) {
    co_return std::unexpected(ObliterateError::make(error_set::FileNotFound{path_text}));
  }
  auto record = co_await state::get_node(**state, resolved->node);
  if (!record) co_return std::unexpected(ObliterateError::make(error_set::FileNotFound{path_text}));
  if ((record->flags & node::flags::File) == 0) {
    co_return std::unexpected(ObliterateError::make(error_set::InvalidPath{path_text}));
  }

  auto obliterated = co_await obliterate_address(context, record->address);
  if (!obliterated) co_return obliterated;

  // The working file: already gone counts as deleted; the provider retries
  // once with write permission added. A link on the way is refused.
  fs::ProviderHandle provider = fs::FilesystemProvider::make_os(*tree);
  auto removed = co_await provider->remove_path(*path);
  if (!removed) co_return std::unexpected(step(std::move(removed), "Failed to unlink filesystem entry").error());

  state::RevisionStateHandle staged = *state;
  if (!has_staged) {
    staged->set_parent(current->hash, 0);
    staged->set_other_parent(base::Hash{});
    staged->set_metadata_address(base::Hash{});
  }
  auto counters = std::make_shared<stage::StageCounters>();
  auto changed = std::make_shared<stage::ChangedRepositories>();
  auto marked = co_await stage::mark_node_deleted(context, staged, *path, resolved->node, 0, counters, changed);
  if (!marked) co_return std::unexpected(step(std::move(marked), "Failed to stage deleted path").error());
  auto written = co_await state::serialize_state(staged);
  if (!written) co_return std::unexpected(step(std::move(written), "Failed to serialize staged obliterate state").error());
  auto stored = co_await anchor::store_staged_anchor(*context, *written);
  if (!stored) co_return std::unexpected(step(std::move(stored), "Failed to serialize revision anchor").error());
  auto flushed = co_await repository::flush_stores(*context);
  if (!flushed) co_return std::unexpected(step(std::move(flushed), "Failed to serialize revision anchor").error());
  base::kestrine_log(LogLevel::Info, OBLITERATE_LOG_TARGET, "Obliterated {} and staged its deletion", path_text);
  co_return Result{};
}

boost::asio::awaitable<std::expected<void, ObliterateError>> file_obliterate(ContextHandle context,
                                                                            std::string address, std::string path) {
  if (!address.empty()) {
    auto parsed = base::parse_address(address);
    if (!parsed) co_return std::unexpected(ObliterateError::make(error_set::InvalidAddress{address}));
    co_return co_await obliterate_address(std::move(context), *parsed);
  }
  co_return co_await obliterate_path(std::move(context), std::move(path));
}

}  // namespace kestrine::revision::file_ops

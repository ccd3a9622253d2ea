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
#include "kestrine/storage/fragment_checks.h"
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

// Whether the repository's remote holds each of `addresses`, asked over a
// storage session of its service connection in the name of the running call.
boost::asio::awaitable<std::expected<std::vector<bool>, error_set::TransportError>> remote_holds_addresses(
    const repository::RepositoryContext& context, std::vector<base::Address> addresses) {
  auto connecting = remote::service_connection(context);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  std::string name;
  if (auto call = api::ExecutionContext::try_current()) name = std::string(call->globals().correlation_id.view());
  transport::RepositoryId id{};
  const base::AddressContext partition = context.partition();
  std::copy(partition.bytes.begin(), partition.bytes.end(), id.begin());
  const std::size_t asked = addresses.size();
  auto querying = transport::remote_holds(std::move(*connection), std::move(name), id, std::move(addresses));
  auto held = co_await std::move(querying);
  if (!held) co_return std::unexpected(std::move(held.error()));
  held->resize(asked, false);
  co_return std::move(*held);
}

// The local store's answer for a child it does not hold, as its own
// obliteration gives it.
template <class T>
std::expected<T, storage::StoreError> child_not_found(const storage::AbsentChild& child) {
  return std::unexpected(storage::with_context(storage::store_error_address_not_found(child.address),
                                               "Failed to obliterate immutable " + base::fmt_address(child.parent) + "."));
}

}  // namespace

boost::asio::awaitable<std::expected<void, ObliterateError>> obliterate_address(ContextHandle context,
                                                                               base::Address address) {
  using Result = std::expected<void, ObliterateError>;
  auto counters = std::make_shared<storage::ObliterateCounters>();
  const std::string message = "Failed to obliterate an address: " + base::fmt_address(address);
  const std::string remote_message = "Failed to obliterate a remote address: " + base::fmt_address(address);
  std::shared_ptr<storage::ImmutableStore> store = context->immutable_store();
  if (!store) {
    std::expected<void, LibraryErrorKind> missing = std::unexpected(
        LibraryErrorKind(error_set::traced_error_owned("the repository has no local store", std::source_location::current())));
    co_return std::unexpected(step(std::move(missing), message).error());
  }
  // A copy that read the content from the remote without keeping it holds no
  // entry of its own, or holds a fragment list without (some of) its
  // children: what it lacks is obliterated on the remote, when the remote
  // says it holds it, and passed over locally. Nothing is changed before
  // every part is known to be held somewhere.
  auto reading = store->absent_children(context->partition(), address);
  auto absent = co_await std::move(reading);
  const auto missing_itself = [&address](const storage::StoreError& error) {
    const auto* missing = error.get_if<error_set::AddressNotFound>();
    return missing != nullptr && missing->inner.address == address;
  };
  if (!absent && !missing_itself(absent.error())) co_return std::unexpected(step(std::move(absent), message).error());
  bool held_locally = absent.has_value();
  std::vector<storage::AbsentChild> elsewhere;
  if (absent) elsewhere = std::move(*absent);

  // The remote half: a remote that cannot be reached (none configured,
  // offline, not connected) leaves only the local store obliterated.
  auto admin = co_await remote::admin_client(*context);
  std::vector<base::Address> asked;
  if (!held_locally) {
    asked.push_back(address);
  } else {
    asked.reserve(elsewhere.size());
    for (const storage::AbsentChild& child : elsewhere) asked.push_back(child.address);
  }
  if (!asked.empty()) {
    // Held nowhere we can see: the local store's answer stands.
    if (!admin) {
      if (!held_locally) co_return std::unexpected(step(std::move(absent), message).error());
      co_return std::unexpected(step(child_not_found<void>(elsewhere.front()), message).error());
    }
    auto asking = remote_holds_addresses(*context, asked);
    auto held = co_await std::move(asking);
    if (!held) co_return std::unexpected(step(std::move(held), remote_message).error());
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if ((*held)[i]) continue;
      if (!held_locally) co_return std::unexpected(step(std::move(absent), message).error());
      co_return std::unexpected(step(child_not_found<void>(elsewhere[i]), message).error());
    }
  }

  if (held_locally) {
    std::vector<base::Address> passed_over;
    if (!elsewhere.empty()) passed_over = asked;
    auto removing = store->obliterate_except(context->partition(), address, counters, std::move(passed_over));
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(step(std::move(removed), message).error());
    // What was reported obliterated stays obliterated after a crash.
    auto flushed = co_await repository::flush_stores(*context);
    if (!flushed) co_return std::unexpected(step(std::move(flushed), message).error());
  }
  if (admin) {
    // The children held only there first, each by its own address, then the
    // address asked.
    for (const storage::AbsentChild& child : elsewhere) {
      auto sending = transport::obliterate(**admin, child.address);
      auto sent = co_await std::move(sending);
      if (!sent) {
        const std::string child_message = "Failed to obliterate a remote address: " + base::fmt_address(child.address);
        co_return std::unexpected(step(std::move(sent), child_message).error());
      }
    }
    auto sending = transport::obliterate(**admin, address);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(step(std::move(sent), remote_message).error());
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

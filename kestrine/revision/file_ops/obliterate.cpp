// Obliterate: a payload removed from the repository's stores whatever
// revisions still refer to it, by its address (or several in one pass) or by
// the working-copy file that holds it (which is then deleted, its deletion
// staged); whatever the caller's kept addresses reach stays.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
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
  std::vector<base::Address> addresses{address};
  std::vector<base::Address> keep;
  auto removing = obliterate_addresses(std::move(context), std::move(addresses), std::move(keep), false);
  co_return co_await std::move(removing);
}

boost::asio::awaitable<std::expected<void, ObliterateError>> obliterate_addresses(ContextHandle context,
                                                                                 std::vector<base::Address> addresses,
                                                                                 std::vector<base::Address> keep,
                                                                                 bool absent_passed_over) {
  using Result = std::expected<void, ObliterateError>;
  if (addresses.empty()) co_return Result{};
  if (addresses.size() > OBLITERATE_ADDRESS_LIMIT || keep.size() > OBLITERATE_KEEP_LIMIT) {
    co_return std::unexpected(ObliterateError::make(error_set::InvalidArguments{
        "obliterate takes at most " + std::to_string(OBLITERATE_ADDRESS_LIMIT) + " addresses and " +
        std::to_string(OBLITERATE_KEEP_LIMIT) + " to keep"}));
  }
  // What is kept is never asked for: not here, not on the remote.
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  const auto kept = [&keep](const base::Address& at) { return std::binary_search(keep.begin(), keep.end(), at); };
  {
    std::vector<base::Address> asked;
    asked.reserve(addresses.size());
    for (const base::Address& at : addresses) {
      if (!kept(at) && std::find(asked.begin(), asked.end(), at) == asked.end()) asked.push_back(at);
    }
    addresses = std::move(asked);
  }
  if (addresses.empty()) co_return Result{};
  const base::Address first = addresses.front();
  auto counters = std::make_shared<storage::ObliterateCounters>();
  const auto message_for = [](const base::Address& at) { return "Failed to obliterate an address: " + base::fmt_address(at); };
  const auto remote_message_for = [](const base::Address& at) {
    return "Failed to obliterate a remote address: " + base::fmt_address(at);
  };
  std::shared_ptr<storage::ImmutableStore> store = context->immutable_store();
  if (!store) {
    std::expected<void, LibraryErrorKind> missing = std::unexpected(
        LibraryErrorKind(error_set::traced_error_owned("the repository has no local store", std::source_location::current())));
    co_return std::unexpected(step(std::move(missing), message_for(first)).error());
  }
  // A copy that read the content from the remote without keeping it holds no
  // entry of its own, or holds a fragment list without (some of) its
  // children: what it lacks is obliterated on the remote, when the remote
  // says it holds it, and passed over locally. Nothing is changed before
  // every part is known to be held somewhere.
  struct Asked {
    base::Address address;
    bool held_locally = false;
    std::vector<storage::AbsentChild> elsewhere;  // its children held only elsewhere
    std::optional<storage::StoreError> absent;    // the local store's answer when it holds none of it
  };
  std::vector<Asked> every;
  every.reserve(addresses.size());
  for (const base::Address& address : addresses) {
    auto reading = store->absent_children(context->partition(), address);
    auto absent = co_await std::move(reading);
    const auto missing_itself = [&address](const storage::StoreError& error) {
      const auto* missing = error.get_if<error_set::AddressNotFound>();
      return missing != nullptr && missing->inner.address == address;
    };
    if (!absent && !missing_itself(absent.error())) {
      co_return std::unexpected(step(std::move(absent), message_for(address)).error());
    }
    Asked one;
    one.address = address;
    one.held_locally = absent.has_value();
    if (absent) {
      // A child the caller keeps is not asked of the remote either.
      for (storage::AbsentChild& child : *absent) {
        if (!kept(child.address)) one.elsewhere.push_back(std::move(child));
      }
    } else {
      one.absent = std::move(absent.error());
    }
    every.push_back(std::move(one));
  }

  // The remote half: a remote that cannot be reached (none configured,
  // offline, not connected) leaves only the local store obliterated.
  auto admin = co_await remote::admin_client(*context);
  std::vector<base::Address> remote_asked;
  std::vector<std::pair<std::size_t, std::size_t>> asked_of;  // (address, child or npos) per remote question
  constexpr std::size_t itself = static_cast<std::size_t>(-1);
  for (std::size_t a = 0; a < every.size(); ++a) {
    if (!every[a].held_locally) {
      remote_asked.push_back(every[a].address);
      asked_of.emplace_back(a, itself);
    } else {
      for (std::size_t c = 0; c < every[a].elsewhere.size(); ++c) {
        remote_asked.push_back(every[a].elsewhere[c].address);
        asked_of.emplace_back(a, c);
      }
    }
  }
  // Addresses held nowhere we can see: passed over when the caller asked for
  // that (an address obliterated before, asked again), else the local
  // store's answer stands.
  // The same for a child of a list: a piece that is gone (a verification's heal removed it) is
  // passed over, and the rest of the list is obliterated as it stands.
  std::vector<bool> held_nowhere(every.size(), false);
  std::set<std::pair<std::size_t, std::size_t>> children_nowhere;
  const auto not_held = [&](std::size_t question) -> std::optional<ObliterateError> {
    const auto [a, c] = asked_of[question];
    Asked& one = every[a];
    if (c == itself && absent_passed_over) {
      held_nowhere[a] = true;
      return std::nullopt;
    }
    if (absent_passed_over) {
      children_nowhere.emplace(a, c);
      return std::nullopt;
    }
    if (c == itself) {
      std::expected<void, storage::StoreError> local = std::unexpected(std::move(*one.absent));
      return step(std::move(local), message_for(one.address)).error();
    }
    return step(child_not_found<void>(one.elsewhere[c]), message_for(one.address)).error();
  };
  if (!remote_asked.empty()) {
    if (!admin) {
      for (std::size_t q = 0; q < remote_asked.size(); ++q) {
        if (auto error = not_held(q)) co_return std::unexpected(std::move(*error));
      }
    } else {
      auto asking = remote_holds_addresses(*context, remote_asked);
      auto held = co_await std::move(asking);
      if (!held) co_return std::unexpected(step(std::move(held), remote_message_for(first)).error());
      for (std::size_t q = 0; q < remote_asked.size(); ++q) {
        if ((*held)[q]) continue;
        if (auto error = not_held(q)) co_return std::unexpected(std::move(*error));
      }
    }
  }

  std::vector<base::Address> local;
  std::vector<base::Address> passed_over;
  for (const Asked& one : every) {
    if (!one.held_locally) continue;
    local.push_back(one.address);
    for (const storage::AbsentChild& child : one.elsewhere) passed_over.push_back(child.address);
  }
  if (!local.empty()) {
    auto removing = store->obliterate_keeping(context->partition(), local, counters, std::move(passed_over), keep);
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(step(std::move(removed), message_for(first)).error());
    // What was reported obliterated stays obliterated after a crash.
    auto flushed = co_await repository::flush_stores(*context);
    if (!flushed) co_return std::unexpected(step(std::move(flushed), message_for(first)).error());
  }
  if (admin) {
    // The children held only there first, each by its own address, then the
    // addresses asked.
    for (std::size_t a = 0; a < every.size(); ++a) {
      if (held_nowhere[a]) continue;
      for (std::size_t c = 0; c < every[a].elsewhere.size(); ++c) {
        if (children_nowhere.contains({a, c})) continue;
        const storage::AbsentChild& child = every[a].elsewhere[c];
        auto sending = transport::obliterate(**admin, child.address);
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(step(std::move(sent), remote_message_for(child.address)).error());
      }
      auto sending = transport::obliterate(**admin, every[a].address);
      auto sent = co_await std::move(sending);
      if (!sent) co_return std::unexpected(step(std::move(sent), remote_message_for(every[a].address)).error());
    }
  }
  // One event for the pass, named after the first address asked, with the
  // counts of the whole pass.
  api::KestrineFileObliterateEventData data{};
  data.address = first;
  data.numFragments = counters->fragments_obliterated.load();
  data.numPayloads = counters->payloads_removed.load();
  emit(data);
  co_return Result{};
}

boost::asio::awaitable<std::expected<void, ObliterateError>> obliterate_path(ContextHandle context,
                                                                            std::string user_path,
                                                                            std::vector<base::Address> keep) {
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

  auto resolve_path_awaitable = state::resolve_path(*state, context, 0, *path);
  auto resolved = co_await std::move(resolve_path_awaitable);
  if (!resolved || !node::is_real_node(resolved->node) || resolved->repository != context->id()) {
    co_return std::unexpected(ObliterateError::make(error_set::FileNotFound{path_text}));
  }
  auto record = co_await state::get_node(**state, resolved->node);
  if (!record) co_return std::unexpected(ObliterateError::make(error_set::FileNotFound{path_text}));
  if ((record->flags & node::flags::File) == 0) {
    co_return std::unexpected(ObliterateError::make(error_set::InvalidPath{path_text}));
  }

  std::vector<base::Address> asked{record->address};
  auto obliterating = obliterate_addresses(context, std::move(asked), std::move(keep), false);
  auto obliterated = co_await std::move(obliterating);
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
  auto mark_node_deleted_awaitable = stage::mark_node_deleted(context, staged, *path, resolved->node, 0, counters,
                                                              changed);
  auto marked = co_await std::move(mark_node_deleted_awaitable);
  if (!marked) co_return std::unexpected(step(std::move(marked), "Failed to stage deleted path").error());
  auto serialize_state_awaitable = state::serialize_state(staged);
  auto written = co_await std::move(serialize_state_awaitable);
  if (!written) co_return std::unexpected(step(std::move(written), "Failed to serialize staged obliterate state").error());
  auto stored = co_await anchor::store_staged_anchor(*context, *written);
  if (!stored) co_return std::unexpected(step(std::move(stored), "Failed to serialize revision anchor").error());
  auto flushed = co_await repository::flush_stores(*context);
  if (!flushed) co_return std::unexpected(step(std::move(flushed), "Failed to serialize revision anchor").error());
  base::kestrine_log(LogLevel::Info, OBLITERATE_LOG_TARGET, "Obliterated {} and staged its deletion", path_text);
  co_return Result{};
}

boost::asio::awaitable<std::expected<void, ObliterateError>> file_obliterate(ContextHandle context,
                                                                            std::string address, std::string path,
                                                                            std::vector<std::string> addresses,
                                                                            std::vector<std::string> keep) {
  if (addresses.size() > OBLITERATE_ADDRESS_LIMIT || keep.size() > OBLITERATE_KEEP_LIMIT) {
    co_return std::unexpected(ObliterateError::make(error_set::InvalidArguments{
        "obliterate takes at most " + std::to_string(OBLITERATE_ADDRESS_LIMIT) + " addresses and " +
        std::to_string(OBLITERATE_KEEP_LIMIT) + " to keep"}));
  }
  std::vector<base::Address> kept;
  kept.reserve(keep.size());
  for (const std::string& text : keep) {
    auto parsed = base::parse_address(text);
    if (!parsed) co_return std::unexpected(ObliterateError::make(error_set::InvalidAddress{text}));
    kept.push_back(*parsed);
  }
  if (!addresses.empty()) {
    if (!address.empty()) addresses.insert(addresses.begin(), address);
    std::vector<base::Address> asked;
    asked.reserve(addresses.size());
    for (const std::string& text : addresses) {
      auto parsed = base::parse_address(text);
      if (!parsed) co_return std::unexpected(ObliterateError::make(error_set::InvalidAddress{text}));
      asked.push_back(*parsed);
    }
    auto removing = obliterate_addresses(std::move(context), std::move(asked), std::move(kept), true);
    co_return co_await std::move(removing);
  }
  if (!address.empty()) {
    auto parsed = base::parse_address(address);
    if (!parsed) co_return std::unexpected(ObliterateError::make(error_set::InvalidAddress{address}));
    std::vector<base::Address> asked{*parsed};
    auto removing = obliterate_addresses(std::move(context), std::move(asked), std::move(kept), false);
    co_return co_await std::move(removing);
  }
  auto removing = obliterate_path(std::move(context), std::move(path), std::move(kept));
  co_return co_await std::move(removing);
}

}  // namespace kestrine::revision::file_ops

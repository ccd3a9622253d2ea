// The revision report and the history walk: the bodies the command entries call.
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/revision_ops/ops_detail.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::revision_ops {

using base::LogLevel;
using detail::in_context;
using detail::internal;
using detail::send_event;

namespace {

constexpr std::size_t DELTA_ENTRY_SIZE = 12;
constexpr std::uint16_t ACTION_ADD = 1;
constexpr std::uint16_t ACTION_DELETE = 2;
constexpr std::uint16_t ACTION_MOVE = 3;
constexpr std::uint16_t ACTION_COPY = 4;
constexpr std::uint16_t CHANGE_MODIFY = 0x1;
constexpr std::uint16_t CHANGE_MERGE = 0x2;

struct DeltaEntry {
  std::uint32_t node = 0;
  std::uint16_t action = 0;
  std::uint16_t bits = 0;
};

template <class T, class E>
OpsResult<T> failed(E&& error, std::string_view message,
                    std::source_location site = std::source_location::current()) {
  return in_context<T>(std::expected<T, std::remove_cvref_t<E>>(std::unexpect, std::forward<E>(error)), message,
                       site);
}

// The header of the state stored at `address`: what the history walk needs
// of each revision, read without opening the whole state.
boost::asio::awaitable<OpsResult<state::StateHeader>> read_state_header(const state::StateStorage& storage,
                                                                        base::Hash address) {
  const base::Address at{address, base::AddressContext{}};
  auto reading = immutable::read_immutable_block(storage.handle, at, storage.read_options, sizeof(state::StateHeader));
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return failed<state::StateHeader>(std::move(bytes.error()), "deserializing state");
  auto header = state::decode_state_header(*bytes);
  if (!header) co_return failed<state::StateHeader>(std::move(header.error()), "deserializing state");
  co_return *header;
}

// The same header when the store gives it on the calling thread; none
// otherwise (and for anything `read_state_header` would fail on).
std::optional<state::StateHeader> read_state_header_now(const state::StateStorage& storage, base::Hash address) {
  const base::Address at{address, base::AddressContext{}};
  auto bytes = immutable::read_immutable_block_now(storage.handle, at, storage.read_options, sizeof(state::StateHeader));
  if (!bytes) return std::nullopt;
  auto header = state::decode_state_header(*bytes);
  if (!header) return std::nullopt;
  return *header;
}

void emit_metadata(const std::vector<std::uint8_t>& blob) {
  if (!blob.empty()) metadata::emit_metadata_events(blob);
}

// The revision the working copy stands on, and its branch.
boost::asio::awaitable<OpsResult<base::Address>> current_anchor(const Repo& repo) {
  auto anchor = co_await anchor::load_current_anchor(*repo.context);
  if (!anchor) co_return failed<base::Address>(std::move(anchor.error()), "deserializing current anchor");
  co_return *anchor;
}

}  // namespace

boost::asio::awaitable<OpsResult<void>> revision_info(const Repo& repo, InfoOptions options) {
  base::Hash revision;
  if (options.revision) {
    const ResolveMode mode = resolve_mode_of(detail::call_globals());
    std::string specifier = *options.revision;
    auto resolve_revision_signature_awaitable = resolve_revision_signature(repo, std::move(specifier), mode);
    auto resolved = co_await std::move(resolve_revision_signature_awaitable);
    if (!resolved) co_return failed<void>(std::move(resolved.error()), "invalid revision");
    revision = *resolved;
  } else {
    auto anchor = co_await current_anchor(repo);
    if (!anchor) co_return std::unexpected(std::move(anchor.error()));
    revision = anchor->hash;
  }
  auto read = co_await state::read_state_data(*repo.context, revision);
  // The working copy's own revision whose state is lost is still where it stands: told with the
  // number and parent the branch's head history gives it, and the failure as its metadata.
  std::optional<std::string> lost;
  if (!read && !options.revision) {
    const bool standing = co_await anchor::stand_in_unreadable_current(*repo.context);
    if (standing) {
      lost = read.error().display();
      read = co_await state::read_state_data(*repo.context, revision);
    }
  }
  if (!read) co_return failed<void>(std::move(read.error()), "deserializing state");
  state::RevisionStateHandle state = std::move(*read);
  const state::StateHeader header = state->header();
  {
    api::KestrineRevisionInfoEventData data{};
    data.repository = repo.context->id();
    data.revision = state->state_address();
    data.revisionNumber = header.revision;
    data.parent = {header.parent, header.other_parent};
    send_event(data);
  }
  if (lost) {
    metadata::MetadataBlob damage;
    (void)metadata::metadata_set_bytes(damage, DAMAGED_ENTRY_KEY, *lost);
    emit_metadata(damage);
    co_return OpsResult<void>{};
  }
  const base::Hash metadata_address = header.metadata;
  const std::vector<std::uint8_t> blob = co_await read_report_metadata(repo, metadata_address);
  emit_metadata(blob);
  if (!options.delta && !options.metadata) co_return OpsResult<void>{};

  auto block = co_await state::read_delta_block(*state);
  if (!block) co_return failed<void>(std::move(block.error()), "deserializing delta block");
  // The parent state is read at most once, and only for a Delete or a Move.
  state::RevisionStateHandle parent;
  for (std::size_t at = 0; at + DELTA_ENTRY_SIZE <= block->size(); at += DELTA_ENTRY_SIZE) {
    DeltaEntry entry;
    std::memcpy(&entry.node, block->data() + at, 4);
    std::memcpy(&entry.action, block->data() + at + 8, 2);
    std::memcpy(&entry.bits, block->data() + at + 10, 2);
    const bool deleted = entry.action == ACTION_DELETE;
    const bool moved = entry.action == ACTION_MOVE;
    if ((deleted || moved) && !parent && !base::is_zero_hash(header.parent)) {
      const base::Hash parent_address = header.parent;
      auto parent_read = co_await state::read_state_data(*repo.context, parent_address);
      if (parent_read) {
        parent = std::move(*parent_read);
      } else if (deleted) {
        co_return failed<void>(std::move(parent_read.error()), "deserializing state");
      } else {
        base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Failed to deserialize parent state for move source: {}",
                           parent_read.error().display());
      }
    }
    if (deleted && !parent) co_return std::unexpected(internal("deserializing state"));
    state::RevisionState& holder = deleted ? *parent : *state;
    const std::uint32_t node_id = entry.node;
    auto path = co_await state::build_node_path(holder, node_id, 0);
    if (!path) co_return failed<void>(std::move(path.error()), "accessing node path");
    auto node = co_await state::get_node(holder, node_id);
    if (!node) co_return failed<void>(std::move(node.error()), "accessing node block");
    std::string from_path;
    if (moved && parent) {
      auto source = co_await state::build_node_path(*parent, node_id, 0);
      if (source && *source) {
        from_path = std::string((*source)->text());
      } else {
        base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Node {} has no path in the parent revision: {}",
                           node_id, source ? std::string("not below the root") : source.error().display());
      }
    }
    api::KestrineRevisionInfoDeltaEventData data{};
    data.path = base::KestrineString::make(*path ? (*path)->text() : std::string_view());
    data.size = deleted ? 0 : node->size;
    const bool reported = entry.action >= ACTION_ADD && entry.action <= ACTION_COPY;
    data.action = static_cast<api::KestrineFileAction>(reported ? entry.action : 0);
    data.flagModify = (entry.bits & CHANGE_MODIFY) != 0;
    data.flagMerged = (entry.bits & CHANGE_MERGE) != 0;
    data.flagFile = (node->flags & node::flags::File) != 0;
    data.fromPath = base::KestrineString::make(from_path);
    send_event(data);
    if (!options.metadata) continue;
    // The changed file's own metadata, from the state that holds the node;
    // an unreadable record only leaves the entry without metadata events.
    auto record = co_await state::file_metadata(holder, node_id);
    if (!record) co_return failed<void>(std::move(record.error()), "deserializing metadata block");
    base::Hash file_metadata;
    std::memcpy(file_metadata.bytes.data(), record->data(), file_metadata.bytes.size());
    if (base::is_zero_hash(file_metadata)) continue;
    auto file_blob = co_await state::read_metadata(holder.storage(), file_metadata);
    if (file_blob) emit_metadata(*file_blob);
  }
  co_return OpsResult<void>{};
}

namespace {

// Whether a state that cannot be read ends the walk (it is not held here,
// and the repository's remote can still deliver it) rather than failing it.
// Without a remote the state is nowhere else: it was lost, and the walk says so.
bool history_ends_at(const Repo& repo, const error_set::LibraryErrorKind& error) {
  if (!repo.remote) return false;
  return error.holds<error_set::AddressNotFound>() || error.holds<error_set::PayloadNotFound>();
}

// A revision whose state is lost (in a repository with no remote), on the way back: its number
// and the revision before it, as the branch's head history tells them (`pass_lost_revision`).
using LostState = history::LostRevision;
boost::asio::awaitable<std::optional<LostState>> pass_lost_state(const Repo& repo,
                                                                 std::optional<base::AddressContext> branch,
                                                                 base::Hash address,
                                                                 std::optional<std::uint64_t> child_number) {
  // A state a remote may still hold is not lost: only a repository without one lists it damaged.
  if (!branch || repo.remote) co_return std::nullopt;
  auto passing = history::pass_lost_revision(*repo.context, *branch, address, child_number);
  co_return co_await std::move(passing);
}

// The walk back from `current` over first parents: an entry and its
// metadata per revision, the history record before the first; in a
// repository with a remote, a revision after the first that is not held here
// ends it. Any other state that cannot be read fails the walk ("deserializing
// state") after the entries listed before it.
boost::asio::awaitable<OpsResult<void>> walk_history(Repo repo, HistoryOptions options, base::Hash current,
                                                    std::optional<base::AddressContext> named_branch,
                                                    std::optional<base::AddressContext> start_branch,
                                                    std::uint64_t remaining) {
  bool reported_any = false;
  // The number of the entry reported last: its first parent is numbered one below.
  std::optional<std::uint64_t> child_number;
  std::optional<base::AddressContext> first_branch;
  const state::StateStorage storage = state::state_storage(*repo.context);
  constexpr std::uint64_t ENTRIES_PER_YIELD = 256;
  std::uint64_t entries_since_yield = 0;
  // The call's relay, looked up once for the whole walk; where nothing is
  // forwarded the entries are sent (and released) one by one, and no
  // metadata event is built.
  const auto call = api::ExecutionContext::try_current();
  const std::shared_ptr<api::EventRelay> relay = call ? call->relay() : nullptr;
  const bool forwarding = relay && relay->has_callback();
  std::vector<api::KestrineEvent> events;
  while (remaining != 0 && !base::is_zero_hash(current)) {
    const base::Hash address = current;
    // What the store holds ready is read here and now; anything else (a
    // group still loading, a byte not cached, a failure) the awaited read
    // answers and reports.
    std::optional<state::StateHeader> ready = read_state_header_now(storage, address);
    if (!ready) {
      auto reading = read_state_header(storage, address);
      auto read = co_await std::move(reading);
      if (!read) {
        // An older revision not held here (a sync brings the newest states
        // and what they name, and the remote is not asked offline): the
        // entries read so far are the answer.
        if (reported_any && history_ends_at(repo, read.error())) {
          base::kestrine_log(LogLevel::Info, HISTORY_LOG_TARGET, "History ends at revision {}: {}",
                             base::fmt_hash(address), read.error().display());
          break;
        }
        // A state lost here (no remote holds it): the branch's head history may still tell the
        // revision before it. The lost one is then listed, marked damaged, and the walk goes on.
        std::optional<base::AddressContext> through = named_branch ? named_branch : first_branch;
        if (!through) through = start_branch;
        auto passing = pass_lost_state(repo, through, address, child_number);
        auto passed = co_await std::move(passing);
        if (!passed) co_return std::unexpected(std::move(read.error()));
        base::kestrine_log(LogLevel::Warn, HISTORY_LOG_TARGET,
                           "The state of revision {} cannot be read ({}); listed as revision {} damaged, the walk goes "
                           "on from {}",
                           base::fmt_hash(address), read.error().display(), passed->number,
                           base::fmt_hash(passed->before));
        if (!reported_any) {
          api::KestrineRevisionHistoryEventData data{};
          data.repository = repo.context->id();
          data.branch = *through;
          send_event(data);
          reported_any = true;
        }
        api::KestrineRevisionHistoryEntryEventData entry{};
        entry.revision = address;
        entry.revisionNumber = passed->number;
        entry.parent = {passed->before, base::Hash{}};
        if (forwarding) {
          // The entry, then the failure that makes it damaged, as its one metadata value.
          metadata::MetadataBlob damage;
          (void)metadata::metadata_set_bytes(damage, DAMAGED_ENTRY_KEY, read.error().display());
          events.clear();
          events.push_back(api::make_event(entry));
          metadata::append_metadata_events(damage, events);
          relay->send_all(events);
        } else {
          send_event(entry);
        }
        --remaining;
        child_number = passed->number;
        current = passed->before;
        continue;
      }
      ready = *read;
    }
    const state::StateHeader header = *ready;
    const base::Hash metadata_address = header.metadata;
    std::optional<std::vector<std::uint8_t>> loaded;
    if (!base::is_zero_hash(metadata_address)) loaded = branch::load_metadata_now(*repo.context, metadata_address);
    if (!loaded) loaded = co_await read_report_metadata(repo, metadata_address);
    const std::vector<std::uint8_t> blob = std::move(*loaded);
    if (options.date != 0 && !blob.empty()) {
      auto stamp = metadata::metadata_timestamp(blob);
      if (stamp && *stamp < options.date) break;
    }
    bool stop_after = false;
    if (options.only_branch && !blob.empty()) {
      auto branch = metadata::metadata_branch(blob);
      if (branch) {
        if (!first_branch) {
          first_branch = *branch;
        } else if (*first_branch != *branch) {
          stop_after = true;
        }
      }
    }
    if (!reported_any) {
      api::KestrineRevisionHistoryEventData data{};
      data.repository = repo.context->id();
      if (named_branch) {
        data.branch = *named_branch;
      } else if (!blob.empty()) {
        auto branch = metadata::metadata_branch(blob);
        if (!branch) co_return failed<void>(std::move(branch.error()), "getting branch from metadata");
        data.branch = *branch;
      } else if (start_branch) {
        // No metadata to tell it (none stored, or lost): the branch the walk started from.
        data.branch = *start_branch;
      }
      send_event(data);
      reported_any = true;
    }
    api::KestrineRevisionHistoryEntryEventData entry{};
    entry.revision = address;
    entry.revisionNumber = header.revision;
    entry.parent = {header.parent, header.other_parent};
    if (forwarding) {
      // The entry and its metadata go to the relay together, in that order.
      events.clear();
      events.push_back(api::make_event(entry));
      if (!blob.empty()) metadata::append_metadata_events(blob, events);
      relay->send_all(events);
    } else {
      send_event(entry);
    }
    if (stop_after) break;
    --remaining;
    child_number = header.revision;
    current = header.parent;
    // Reads answered at once never suspend the walk: it steps aside now and
    // then, so the events queued so far reach the caller during a long walk
    // instead of all at its end.
    if (++entries_since_yield == ENTRIES_PER_YIELD) {
      entries_since_yield = 0;
      auto executor = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
  }
  co_return OpsResult<void>{};
}

}  // namespace

namespace {

// Where the walk starts (the named revision, the branch head, or the current
// anchor), then the walk itself.
boost::asio::awaitable<OpsResult<void>> resolve_and_walk(Repo repo, HistoryOptions options, std::uint64_t remaining) {
  const api::KestrineGlobalArgs globals = detail::call_globals();
  base::Hash current;
  std::optional<base::AddressContext> named_branch;
  // The branch whose head history leads past a lost state.
  std::optional<base::AddressContext> start_branch;
  if (options.revision) {
    std::string specifier = *options.revision;
    const ResolveMode mode = resolve_mode_of(globals);
    auto resolve_revision_and_branch_awaitable = resolve_revision_and_branch(repo, std::move(specifier), mode);
    auto resolved = co_await std::move(resolve_revision_and_branch_awaitable);
    if (!resolved) co_return failed<void>(std::move(resolved.error()), "resolving revision for history");
    current = resolved->signature;
    start_branch = resolved->branch;
  } else if (options.branch) {
    base::AddressContext id;
    const std::string& text = *options.branch;
    std::optional<base::AddressContext> parsed;
    if (text.size() == 32) {
      if (auto hex_id = base::context_from_hex(text)) parsed = *hex_id;
    }
    if (parsed) {
      id = *parsed;
    } else {
      const std::string_view name = text;
      auto found = co_await branch::resolve_branch_name(*repo.context, name);
      if (!found) co_return failed<void>(std::move(found.error()), "loading branch name");
      id = *found;
    }
    named_branch = id;
    // With `local` the walk starts at the local head, whatever else is set.
    if (globals.local || !globals.remote) {
      auto head = co_await branch::load_branch_head(*repo.context, id);
      if (head) current = *head;
    }
    if (!globals.local && (globals.remote || base::is_zero_hash(current))) {
      current = co_await remote_branch_head_or_zero(repo, id);
    }
  } else {
    auto anchor = co_await current_anchor(repo);
    if (!anchor) co_return std::unexpected(std::move(anchor.error()));
    current = anchor->hash;
    start_branch = anchor->context;
  }
  auto walking = walk_history(std::move(repo), std::move(options), current, named_branch, start_branch, remaining);
  co_return co_await std::move(walking);
}

}  // namespace

boost::asio::awaitable<OpsResult<void>> revision_history(const Repo& repo, HistoryOptions options) {
  if (options.revision && options.branch) {
    base::kestrine_log(LogLevel::Info, HISTORY_LOG_TARGET, "Revision and branch are mutually exclusive options.");
    co_return std::unexpected(internal(HISTORY_OPTIONS_EXCLUSIVE));
  }
  const std::uint64_t remaining = options.length == 0 ? DEFAULT_HISTORY_LENGTH : options.length;
  // The store starts getting ready while the start of the walk is still
  // being looked up: that look-up's reads are few, and the walk's first read
  // then finds the warm-up already under way.
  auto walking = resolve_and_walk(repo, std::move(options), remaining);
  co_return co_await history::walk_while_store_warms(*repo.context, remaining, std::move(walking));
}

}  // namespace kestrine::revision::revision_ops

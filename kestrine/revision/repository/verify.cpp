#include "kestrine/revision/repository/verify.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/async/channel.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/anchor/move_journal.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/fragment_list_rules.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::revision::repository {

namespace {

namespace async = vellumo::common::async;
namespace stdfs = std::filesystem;
using base::LogLevel;
using node::Node;
using node::NO_NODE;
using state::RevisionState;
using state::RevisionStateHandle;

template <class T>
using VerifyResult = RepositoryResult<T>;

constexpr std::string_view VERIFICATION_FAILED = "Repository verification failed: ";
constexpr std::string_view HIERARCHY_CONTEXT = "Invalid node hierarchy in revision state";
constexpr std::string_view DESERIALIZE_CONTEXT = "Failed to deserialize repository state";
constexpr std::string_view INVALID_REPOSITORY_PATH = "Invalid repository path";
// The dot directory older versions made; the open prefers it when it is there.
constexpr std::string_view LEGACY_DOT_DIRECTORY = ".quorvil";
constexpr std::string_view NAME_CASE_CLASH = "Name case clash";
constexpr std::string_view CASE_VARIATIONS_CONTEXT = "Nodes have same name with only case variations";
// How far down its history a head older than the history's newest record is looked for.
constexpr std::size_t HEAD_BEHIND_HISTORY_REACH = 1024;

bool ends_chain(std::uint32_t id) { return id == 0 || id == NO_NODE; }
bool is_directory(const Node& record) { return (record.flags & (node::flags::File | node::flags::Link)) == 0; }
bool is_deleted(const Node& record) { return node::has_all(record.flags, node::flags::StagedDelete); }
bool is_discarded(const Node& record) { return (record.flags & node::flags::Discarded) != 0; }

// The error of a failed step with the step's context added, its kind kept.
template <class T, class Source>
std::unexpected<LibraryErrorKind> failure(std::expected<T, Source>&& result, std::string_view message,
                                          std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
      std::move(result.error()), error_set::Location::with_context(site, message)));
}

LibraryErrorKind new_error(std::string message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}

// The running call's event relay gets the event; outside a call it is dropped.
template <class Record>
void emit_event(const Record& record) {
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) call->relay()->send(api::make_event(record));
}

// ---------------------------------------------------------------------------
// Node-tree check.

// The child chain of one directory, waiting to be checked.
struct PendingChain {
  std::uint32_t first = NO_NODE;
  std::uint32_t parent = 0;
};

struct NodeCheck {
  std::uint32_t sibling = NO_NODE;
  // The chain of the node's children, when it is a directory that has some.
  std::optional<PendingChain> children;
};

// The node's path text when it can be built (a path that cannot be built, and
// its error, are dropped).
boost::asio::awaitable<std::optional<std::string>> printable_path(RevisionState& state, std::uint32_t id) {
  auto built = co_await state::build_node_path(state, id, 0);
  if (!built || !*built) co_return std::nullopt;
  co_return std::string((*built)->text());
}

// One node's check. `parent` and `loop` come together: a node met in a
// directory's chain must name that directory as its parent and the chain
// must not loop. With every child tied to its one parent that way, a walk
// down from the start node can meet each node once only (the start node was
// looked up along the same checked links, and the root ends every chain), so
// the only loops stored links can form are those of a sibling chain.
// `cursor` keeps the block (with its names) of the node checked before.
boost::asio::awaitable<VerifyResult<NodeCheck>> verify_node(RevisionState& state, node::BlockCursor& cursor,
                                                            std::uint32_t id, std::optional<std::uint32_t> parent,
                                                            node::LoopCheck* loop, bool staging_allowed) {
  const std::uint32_t block = node::node_block_index(id);
  const std::uint32_t slot = node::node_slot_index(id);
  if (!cursor.item || cursor.block_index != block) {
    auto item = co_await state.load_block_names(block);
    if (!item) co_return failure(std::move(item), DESERIALIZE_CONTEXT);
    cursor = node::BlockCursor{std::move(*item), block};
  }
  const node::NodeBlockEntry& entry = *cursor.item->entry;
  const Node record = node::read_node(entry, slot);

  if (parent) {
    auto linked = node::check_child_link(record, id, *parent, *loop);
    if (!linked) co_return failure(std::move(linked), HIERARCHY_CONTEXT);
  }

  if (!staging_allowed) {
    const std::string flags = fmt::format("{:x}", record.flags);
    if (is_deleted(record)) {
      auto path = co_await printable_path(state, id);
      if (path) {
        co_return std::unexpected(new_error(fmt::format("{}Block {} node {} has deleted flag: {} 0x{})",
                                                        VERIFICATION_FAILED, block, slot, *path, flags)));
      }
    }
    if (is_discarded(record)) {
      auto path = co_await printable_path(state, id);
      if (path) {
        co_return std::unexpected(new_error(fmt::format("{}Block {} node {} is discarded: {} 0x{})",
                                                        VERIFICATION_FAILED, block, slot, *path, flags)));
      }
      // A free slot no path leads to: the chain ends here.
      co_return NodeCheck{NO_NODE, std::nullopt};
    }
    if ((record.flags & node::flags::Staged) != 0) {
      auto path = co_await printable_path(state, id);
      if (path) {
        co_return std::unexpected(new_error(fmt::format("{}Block {} node {} has staged flag: {} 0x{})",
                                                        VERIFICATION_FAILED, block, slot, *path, flags)));
      }
    }
  }

  if (id != 0) {
    auto name = node::node_name_locked(entry, slot);
    if (!name) co_return failure(std::move(name), "Failed to get node name");
    const std::uint64_t computed = fsutil::folded_name_hash(*name);
    if (computed != record.name_hash) {
      co_return std::unexpected(
          new_error(fmt::format("{}Block {} node {} has invalid name hash for name: {} hash is {:x} found {:x}",
                                VERIFICATION_FAILED, block, slot, *name, computed, record.name_hash)));
    }
  }

  NodeCheck check{record.sibling, std::nullopt};
  if (is_directory(record) && !ends_chain(record.child)) check.children = PendingChain{record.child, id};
  co_return check;
}

// What one chain task found: its first error, and the chains it leaves to
// the caller (never checked below this frame).
struct ChainOutcome {
  VerifyResult<void> result;
  std::vector<PendingChain> below;
};

// How many nodes one chain task checks before it hands what it has left back
// to the caller, which may then stop after another task's error.
constexpr std::size_t NODES_PER_CHAIN_TASK = 16384;

// Checks the chain and goes on with the chains found below it, on a stack of
// its own, while they come one at a time (a deep, narrow tree stays in one
// task); once a chain holds more than one directory, or the node budget is
// spent, the chains not yet checked go back to the caller to be shared out.
boost::asio::awaitable<ChainOutcome> verify_node_chain(RevisionStateHandle state, PendingChain first,
                                                       bool staging_allowed) {
  ChainOutcome outcome;
  std::vector<PendingChain>& stack = outcome.below;
  stack.push_back(first);
  std::size_t checked_nodes = 0;
  node::BlockCursor cursor;
  while (!stack.empty()) {
    const PendingChain chain = stack.back();
    stack.pop_back();
    const std::optional<std::uint32_t> parent = chain.parent;
    node::LoopCheck loop = node::LoopCheck::for_directory(chain.parent);
    for (std::uint32_t id = chain.first; !ends_chain(id); ++checked_nodes) {
      auto checked = co_await verify_node(*state, cursor, id, parent, &loop, staging_allowed);
      if (!checked) {
        outcome.result = std::unexpected(std::move(checked.error()));
        co_return outcome;
      }
      if (checked->children) stack.push_back(*checked->children);
      id = checked->sibling;
    }
    if (stack.size() > 1 || checked_nodes >= NODES_PER_CHAIN_TASK) break;
  }
  co_return outcome;
}

// The chain checks of one verification in flight, each on the current
// runtime with the caller's execution context; their outcomes come back one
// by one as they end.
class ChainTasks {
 public:
  struct Finished {
    std::optional<ChainOutcome> outcome;  // none: the task ended abnormally
    std::string failure;
  };

  void spawn(boost::asio::awaitable<ChainOutcome> task) {
    ++running_;
    spawn_in_current_context(run(finished_, std::move(task)));
  }
  std::size_t running() const { return running_; }
  boost::asio::awaitable<Finished> take() {
    auto next = co_await finished_->receive();
    --running_;
    if (!next) co_return Finished{std::nullopt, "the task set was closed"};
    co_return std::move(*next);
  }

 private:
  using FinishedChannel = async::Channel<Finished>;

  // Reports the end of the task, also when its frame is destroyed before it
  // ran to its end (a runtime that stopped).
  class Report {
   public:
    explicit Report(std::shared_ptr<FinishedChannel> channel) : channel_(std::move(channel)) {}
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
    ~Report() {
      if (channel_) (void)channel_->try_send(Finished{std::nullopt, "the task was dropped"});
    }
    void send(Finished finished) {
      (void)channel_->try_send(std::move(finished));
      channel_.reset();
    }

   private:
    std::shared_ptr<FinishedChannel> channel_;
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<FinishedChannel> channel,
                                          boost::asio::awaitable<ChainOutcome> task) {
    Report report(std::move(channel));
    Finished finished;
    try {
      ChainOutcome outcome = co_await std::move(task);
      finished.outcome.emplace(std::move(outcome));
    } catch (const std::exception& error) {
      finished.failure = error.what();
    } catch (...) {
      finished.failure = "the task ended abnormally";
    }
    report.send(std::move(finished));
  }

  // Room for every task that can be in flight: a sender never waits.
  std::shared_ptr<FinishedChannel> finished_ = std::make_shared<FinishedChannel>(MAX_VERIFY_TASKS + 1);
  std::size_t running_ = 0;
};

// Checks the start node and every node reachable from it through child and
// sibling links (the start node's own siblings are not walked). The chains
// wait on an explicit stack; at most MAX_VERIFY_TASKS are checked at once.
// After the first error no further chain is started; the ones in flight run
// to their end and their errors are dropped.
boost::asio::awaitable<VerifyResult<void>> verify_tree(RevisionStateHandle state, std::uint32_t start,
                                                       bool staging_allowed) {
  const std::optional<std::uint32_t> no_parent;
  node::BlockCursor cursor;
  auto first = co_await verify_node(*state, cursor, start, no_parent, nullptr, staging_allowed);
  if (!first) co_return std::unexpected(std::move(first.error()));
  std::vector<PendingChain> pending;
  if (first->children) pending.push_back(*first->children);
  std::optional<LibraryErrorKind> first_error;
  ChainTasks tasks;
  for (;;) {
    while (!first_error && !pending.empty() && tasks.running() < MAX_VERIFY_TASKS) {
      const PendingChain chain = pending.back();
      pending.pop_back();
      tasks.spawn(verify_node_chain(state, chain, staging_allowed));
    }
    if (tasks.running() == 0) break;
    ChainTasks::Finished finished = co_await tasks.take();
    if (!finished.outcome) {
      if (!first_error) first_error = new_error(fmt::format("{}Task failure: {}", VERIFICATION_FAILED, finished.failure));
      continue;
    }
    if (!finished.outcome->result) {
      if (!first_error) first_error = std::move(finished.outcome->result.error());
      continue;
    }
    pending.insert(pending.end(), finished.outcome->below.begin(), finished.outcome->below.end());
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return VerifyResult<void>{};
}

// ---------------------------------------------------------------------------
// Unifying sibling names that are equal when letter case is ignored.

struct ChildEntry {
  std::uint64_t name_hash = 0;
  std::uint32_t id = 0;
};

// A node's record read afresh with its name.
struct NamedRecord {
  Node record;
  std::string name;
};

boost::asio::awaitable<VerifyResult<NamedRecord>> read_named(RevisionState& state, std::uint32_t id) {
  auto item = co_await state.load_block_names(node::node_block_index(id));
  if (!item) co_return std::unexpected(std::move(item.error()));
  NamedRecord named;
  named.record = node::read_node(*(*item)->entry, node::node_slot_index(id));
  if (is_discarded(named.record) || is_deleted(named.record)) co_return named;
  auto name = node::node_name_locked(*(*item)->entry, node::node_slot_index(id));
  if (!name) co_return std::unexpected(std::move(name.error()));
  named.name = std::move(*name);
  co_return named;
}

std::string joined(const std::string& directory, const std::string& name) {
  return paths::join_texts_with_slash(directory, name);
}

// Stages the delete of the dropped node of a pair and everything below it.
boost::asio::awaitable<VerifyResult<void>> drop_node(const std::shared_ptr<RepositoryContext>& context,
                                                     const RevisionStateHandle& state, const std::string& directory,
                                                     const std::string& name, std::uint32_t id) {
  auto parsed = paths::repo_path_from_relative(joined(directory, name));
  paths::RepoPath path = parsed ? std::move(*parsed) : paths::empty_path();
  auto counters = std::make_shared<stage::StageCounters>();
  const stage::ChangedHandle no_change_map;
  auto op = stage::mark_node_deleted(context, state, std::move(path), id, 0, std::move(counters), no_change_map);
  auto staged = co_await std::move(op);
  if (!staged) co_return failure(std::move(staged), "Verify delete");
  co_return VerifyResult<void>{};
}

// One group of live children with one folded name hash, in chain order. Of
// byte-identical names the node with the smallest id stays; names that differ
// only in letter case fail the repair.
boost::asio::awaitable<VerifyResult<void>> unify_group(const std::shared_ptr<RepositoryContext>& context,
                                                       const RevisionStateHandle& state, const std::string& directory,
                                                       const std::vector<std::uint32_t>& group) {
  for (std::size_t i = 0; i + 1 < group.size(); ++i) {
    auto a = co_await read_named(*state, group[i]);
    if (!a) co_return std::unexpected(std::move(a.error()));
    if (is_discarded(a->record) || is_deleted(a->record)) continue;
    for (std::size_t j = i + 1; j < group.size(); ++j) {
      auto b = co_await read_named(*state, group[j]);
      if (!b) co_return std::unexpected(std::move(b.error()));
      if (is_discarded(b->record) || is_deleted(b->record) || b->record.name_hash != a->record.name_hash) continue;
      if (a->name != b->name) {
        base::kestrine_log(LogLevel::Warn, CASE_REPAIR_LOG_TARGET,
                           "Nodes differ only by case, left for a person to choose:\n1) {} (node {})\n2) {} (node {})",
                           joined(directory, a->name), group[i], joined(directory, b->name), group[j]);
        co_return std::unexpected(new_error(std::string(NAME_CASE_CLASH)));
      }
      const bool keep_first = group[i] < group[j];
      base::kestrine_log(LogLevel::Warn, CASE_REPAIR_LOG_TARGET,
                         "Multiple nodes have identical name, unifying by selecting option {}:\n1) {} (node {})\n2) "
                         "{} (node {})",
                         keep_first ? 1 : 2, joined(directory, a->name), group[i], joined(directory, b->name),
                         group[j]);
      const std::uint32_t dropped = keep_first ? group[j] : group[i];
      auto staged = co_await drop_node(context, state, directory, a->name, dropped);
      if (!staged) co_return std::unexpected(std::move(staged.error()));
      // A dropped first node is no longer the reference of the comparison.
      if (!keep_first) break;
    }
  }
  co_return VerifyResult<void>{};
}

// Unifies the live children of one directory and gives the ids of the child
// directories that are still live afterwards, in chain order.
boost::asio::awaitable<VerifyResult<std::vector<std::uint32_t>>> unify_directory(
    const std::shared_ptr<RepositoryContext>& context, const RevisionStateHandle& state, std::uint32_t directory,
    const std::string& path) {
  std::vector<std::uint32_t> subdirectories;
  auto record = co_await state::get_node(*state, directory);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // A link's children live in the linked repository's state, which this
  // repair does not store: a link is left alone.
  if (!is_directory(*record)) co_return subdirectories;

  std::vector<ChildEntry> entries;
  auto open_awaitable = state::ChildCursor::open(state, directory);
  auto cursor = co_await std::move(open_awaitable);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  for (;;) {
    auto child = co_await cursor->next();
    if (!child) co_return std::unexpected(std::move(child.error()));
    if (!*child) break;
    if (is_deleted((*child)->record)) continue;
    entries.push_back(ChildEntry{(*child)->record.name_hash, (*child)->id});
  }

  // Only children with equal hashes can clash: sorting by hash (chain order
  // kept within a hash) finds them without comparing every pair.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return entries[x].name_hash < entries[y].name_hash; });
  std::vector<std::uint32_t> group;
  for (std::size_t begin = 0; begin < order.size();) {
    std::size_t end = begin + 1;
    while (end < order.size() && entries[order[end]].name_hash == entries[order[begin]].name_hash) ++end;
    if (end - begin > 1) {
      group.clear();
      for (std::size_t k = begin; k < end; ++k) group.push_back(entries[order[k]].id);
      auto unified = co_await unify_group(context, state, path, group);
      if (!unified) co_return std::unexpected(std::move(unified.error()));
    }
    begin = end;
  }

  node::BlockCursor block;
  for (const ChildEntry& entry : entries) {
    auto child = co_await state::read_node_cached(block, *state, entry.id);
    if (!child) co_return std::unexpected(std::move(child.error()));
    if (is_directory(*child) && !is_deleted(*child)) subdirectories.push_back(entry.id);
  }
  co_return subdirectories;
}

// The repair from `start` down, depth first in chain order, on an explicit
// stack that holds each level's remaining child directories; the current
// path is one buffer that grows and shrinks with the walk.
boost::asio::awaitable<VerifyResult<void>> unify_duplicate_names(std::shared_ptr<RepositoryContext> context,
                                                                 RevisionStateHandle state, std::uint32_t start) {
  std::string path;
  if (start != 0) {
    auto built = co_await state::node_path_text(*state, start, 0);
    if (!built) co_return std::unexpected(std::move(built.error()));
    path = std::move(*built);
  }
  struct Level {
    std::vector<std::uint32_t> subdirectories;
    std::size_t next = 0;
    std::size_t path_size = 0;  // the path's length before this level's name
  };
  std::vector<Level> stack;
  auto top = co_await unify_directory(context, state, start, path);
  if (!top) co_return std::unexpected(std::move(top.error()));
  stack.push_back(Level{std::move(*top), 0, path.size()});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.subdirectories.size()) {
      path.resize(level.path_size);
      stack.pop_back();
      continue;
    }
    const std::uint32_t directory = level.subdirectories[level.next++];
    auto name = co_await state::node_name_by_id(*state, directory);
    if (!name) co_return std::unexpected(std::move(name.error()));
    const std::size_t before = path.size();
    if (!path.empty()) path.push_back('/');
    path.append(*name);
    auto below = co_await unify_directory(context, state, directory, path);
    if (!below) co_return std::unexpected(std::move(below.error()));
    stack.push_back(Level{std::move(*below), 0, before});
  }
  co_return VerifyResult<void>{};
}

// ---------------------------------------------------------------------------
// Finding and opening the repository of a path.

bool is_real_directory(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() == stdfs::file_type::directory;
}

struct FoundRepository {
  stdfs::path root;
  paths::RepoPath inside = paths::empty_path();
};

// The nearest folder at or above `path` whose dot directory is a real
// directory, and the path below it.
VerifyResult<FoundRepository> find_repository(const stdfs::path& path) {
  auto normalized = paths::absolute_normalized_text(path.string());
  if (!normalized) {
    return std::unexpected(new_error(fmt::format("{}: {}", INVALID_REPOSITORY_PATH, normalized.error().display())));
  }
  const stdfs::path absolute = stdfs::path(*normalized).lexically_normal();
  for (stdfs::path at = absolute;; at = at.parent_path()) {
    if (is_real_directory(at / local_repository::DOT_DIRECTORY) || is_real_directory(at / LEGACY_DOT_DIRECTORY)) {
      const stdfs::path relative = absolute.lexically_relative(at);
      std::string inside = relative.string();
      if (inside == ".") inside.clear();
      auto parsed = paths::repo_path_from_relative(inside);
      if (!parsed) return std::unexpected(new_error(std::string(INVALID_REPOSITORY_PATH)));
      return FoundRepository{at, std::move(*parsed)};
    }
    if (at == at.parent_path()) break;
  }
  return std::unexpected(LibraryErrorKind::make(error_set::RepositoryNotFound{absolute.string()}));
}

// The repository through the one open every command uses: the process's
// shared exclusive lock, the identity files (never through a link), the
// configuration and the stores. Verification reads, so it opens with `Read`
// (no maintenance, nothing saved); with a write token the context may store
// a repair, and a commit a crash cut short is settled before the anchors are
// read.
boost::asio::awaitable<VerifyResult<std::shared_ptr<RepositoryContext>>> open_for_verify(const stdfs::path& root,
                                                                                        WriteTokenHold write_token) {
  const bool writer = write_token != nullptr;
  std::string root_text = root.string();
  auto opening = open_repository(std::move(write_token), std::move(root_text), RepositoryAccess::Read);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<RepositoryContext> context = std::move(*opened);
  if (writer) {
    auto recovering = commit::recover_interrupted_commit(*context);
    auto recovered = co_await std::move(recovering);
    if (!recovered) co_return failure(std::move(recovered), "recovering an interrupted commit");
    auto finishing = anchor::recover_interrupted_move(*context);
    auto finished = co_await std::move(finishing);
    if (!finished) co_return failure(std::move(finished), "recovering an interrupted sync");
  }
  co_return context;
}

// ---------------------------------------------------------------------------
// The stored content the state's files need.

// At most this many nodes and fragments are looked at by one content check.
constexpr std::uint64_t MAX_CONTENT_CHECKS = 50'000'000;
// A fragment list deeper than this below a file is damage.
constexpr std::size_t MAX_LIST_DEPTH = 16;

struct HashKey {
  std::size_t operator()(const base::Hash& hash) const {
    std::size_t out = 0;
    std::memcpy(&out, hash.bytes.data(), sizeof(out));
    return out;
  }
};

struct ContentCheck {
  std::shared_ptr<storage::ImmutableStore> store;
  base::AddressContext partition;
  std::unordered_set<base::Hash, HashKey> seen;  // fragments found whole already (shared chunks)
  std::uint64_t checks = 0;
};

// Why the fragment tree of `top` cannot be read from the local store (none:
// every fragment of it is there): an entry missing from the index, or a
// list that cannot be read. Payload bytes are the store's own verification's.
boost::asio::awaitable<std::optional<std::string>> missing_content(ContentCheck& check, base::Address top) {
  struct Frame {
    base::Address address;
    std::size_t depth = 0;
  };
  std::vector<Frame> stack{Frame{top, 0}};
  const std::uint32_t full = check.store->full_match_level();
  storage::ReadOptions read_options;
  read_options.decompress = true;
  read_options.verify = true;
  read_options.remote = false;
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    if (base::is_zero_hash(frame.address.hash) || check.seen.contains(frame.address.hash)) continue;
    if (++check.checks > MAX_CONTENT_CHECKS) co_return std::nullopt;  // past the budget: not looked at
    auto asking = check.store->metadata(check.partition, frame.address);
    auto found = co_await std::move(asking);
    if (!found || found->match_level < full) {
      co_return fmt::format("{} is not in the store{}", base::fmt_address(frame.address),
                            found ? "" : fmt::format(" ({})", found.error().display()));
    }
    if ((found->fragment.flags & 1) != 0) {
      if (frame.depth >= MAX_LIST_DEPTH) co_return fmt::format("{} lies too deep", base::fmt_address(frame.address));
      auto reading = storage::read_fragment(read_options, check.store, check.partition, frame.address, nullptr);
      auto list = co_await std::move(reading);
      if (!list) {
        co_return fmt::format("the list {} cannot be read ({})", base::fmt_address(frame.address),
                              list.error().display());
      }
      const storage::FragmentListView view(list->payload.span());
      for (std::size_t i = view.count(); i-- > 0;) {
        stack.push_back(Frame{base::Address{view.entry(i).hash, frame.address.context}, frame.depth + 1});
      }
    }
    check.seen.insert(frame.address.hash);
  }
  co_return std::nullopt;
}

// Every file of `state` whose content is committed (a staged or dirty node
// still names the content it replaces) has its whole fragment tree in the
// local store. A repository with a remote fetches what is not here, so there
// nothing is missing.
boost::asio::awaitable<VerifyResult<void>> verify_stored_contents(const RepositoryContext& context,
                                                                  RevisionState& state) {
  const immutable::StoreHandle handle = context.revision_store();
  if (!handle.store || handle.remote) co_return VerifyResult<void>{};
  ContentCheck check{handle.store, handle.partition, {}, 0};
  std::vector<std::uint32_t> folders{0};
  while (!folders.empty()) {
    const std::uint32_t folder = folders.back();
    folders.pop_back();
    auto listing = state::list_child_ids(state, folder);
    auto children = co_await std::move(listing);
    if (!children) co_return failure(std::move(children), DESERIALIZE_CONTEXT);
    for (std::uint32_t id : *children) {
      if (++check.checks > MAX_CONTENT_CHECKS) co_return VerifyResult<void>{};
      auto reading = state::get_node(state, id);
      auto child = co_await std::move(reading);
      if (!child) co_return failure(std::move(child), DESERIALIZE_CONTEXT);
      if ((child->flags & node::flags::Link) != 0) continue;
      if ((child->flags & node::flags::File) == 0) {
        folders.push_back(id);
        continue;
      }
      if ((child->flags & (node::flags::Staged | node::flags::Dirty)) != 0) continue;
      auto missing = co_await missing_content(check, child->address);
      if (!missing) continue;
      auto path = co_await printable_path(state, id);
      co_return std::unexpected(new_error(fmt::format("{}Stored content of {} is missing: {}", VERIFICATION_FAILED,
                                                      path.value_or(fmt::format("node {}", id)), *missing)));
    }
  }
  co_return VerifyResult<void>{};
}

// The keyed store reads back whole, and the working copy's current anchor and
// its branch's head, both kept there, tell one history: a record the store
// lost (a deleted bucket file reads as an empty bucket) leaves the one behind
// the other. A head that is gone while the working copy stands on a revision of
// its branch, or while the head's own history names one, was lost; so was
// the anchor of a working copy on the empty state while the head has a
// revision, where no remote (and so no other working copy) can have moved it.
boost::asio::awaitable<VerifyResult<void>> verify_anchor_and_head(const RepositoryContext& context) {
  // Every bucket file of the keyed store reads back (a listing loads them all): one cut short is
  // damage whether or not a record this check reads lives in it.
  if (auto keyed = context.mutable_store()) {
    auto listing = keyed->list(base::AddressContext{}, keys::branch_key_type(branch::BRANCH_HEAD));
    storage::MutableEntryStream heads = co_await std::move(listing);
    auto collecting = heads.collect();
    auto read = co_await std::move(collecting);
    if (!read) co_return failure(std::move(read), "Repository verification failed: the keyed store cannot be read");
  }
  auto loading = anchor::load_current_anchor(context);
  auto current = co_await std::move(loading);
  if (!current) {
    // A current-anchor record the load names lost is the loss this check names.
    if (const auto* damaged = current.error().get_if<error_set::RepositoryDamaged>();
        damaged && damaged->inner.record && damaged->inner.loss == error_set::DAMAGED_CURRENT_ANCHOR) {
      co_return failure(std::move(current), fmt::format("{}the current anchor is lost", VERIFICATION_FAILED));
    }
    co_return failure(std::move(current), "Repository verification failed: the current anchor cannot be read");
  }
  const base::AddressContext branch_id = current->context;
  auto loading_head = branch::load_branch_head(context, branch_id);
  auto head = co_await std::move(loading_head);
  if (!head) {
    co_return failure(std::move(head),
                      fmt::format("{}the branch {} of the current anchor is lost", VERIFICATION_FAILED,
                                  base::fmt_context(branch_id)));
  }
  if (base::is_zero_hash(*head)) {
    // The head's own history names where it stood; else the working copy's
    // revision does, when it was committed on this branch (a branch made and
    // not yet committed to has no head while the working copy stands on the
    // revision it was made from).
    base::Hash named;
    auto reading = branch::read_head_history(context, branch_id, 1);
    auto history = co_await std::move(reading);
    if (history && !history->empty()) named = history->front().head;
    if (base::is_zero_hash(named) && !base::is_zero_hash(current->hash)) {
      auto reading_state = state::read_state_data(context, current->hash);
      auto revision = co_await std::move(reading_state);
      if (!revision) co_return failure(std::move(revision), DESERIALIZE_CONTEXT);
      const base::Hash metadata_address = (*revision)->header().metadata;
      if (!base::is_zero_hash(metadata_address)) {
        auto loading_metadata = branch::load_metadata(context, metadata_address);
        auto blob = co_await std::move(loading_metadata);
        if (blob) {
          auto recorded = metadata::metadata_branch(*blob);
          if (recorded && *recorded == branch_id) named = current->hash;
        }
      }
    }
    if (!base::is_zero_hash(named)) {
      co_return std::unexpected(new_error(fmt::format("{}the head of branch {} is lost: it names no revision, while {} "
                                                      "was on it",
                                                      VERIFICATION_FAILED, base::fmt_context(branch_id),
                                                      base::fmt_hash(named))));
    }
    co_return VerifyResult<void>{};
  }
  // The head's history, kept in a record of its own, names every head the branch moved to, newest
  // first: a head it names only below a newer one is older than the head the branch last moved to
  // (its record put back older than the history's record), and the revisions above it are hidden
  // from every listing. A history that cannot be read tells nothing here.
  {
    auto reading = branch::read_head_history(context, branch_id, HEAD_BEHIND_HISTORY_REACH);
    auto history = co_await std::move(reading);
    if (history && !history->empty() && history->front().head != *head) {
      const bool below = std::any_of(history->begin() + 1, history->end(),
                                     [&](const branch::HeadHistoryRecord& record) { return record.head == *head; });
      if (below) {
        co_return std::unexpected(new_error(fmt::format(
            "{}the head of branch {} is {}, older than {}, the head its history last recorded: the keyed store's "
            "record of the head is older than the history's, and the revisions after it are hidden",
            VERIFICATION_FAILED, base::fmt_context(branch_id), base::fmt_hash(*head),
            base::fmt_hash(history->front().head))));
      }
    }
  }
  if (base::is_zero_hash(current->hash) && !branch::remote_configured(context)) {
    co_return std::unexpected(new_error(fmt::format("{}the current anchor is lost: the working copy stands on no "
                                                    "revision, while the head of branch {} is {}",
                                                    VERIFICATION_FAILED, base::fmt_context(branch_id),
                                                    base::fmt_hash(*head))));
  }
  co_return VerifyResult<void>{};
}

// What follows the store's own check: the anchor and head, the tree, the stored contents, the
// names. `may_write`: a healed state may be written (not while the store's index is not whole).
boost::asio::awaitable<RepositoryResult<StateVerification>> verify_after_store(
    std::shared_ptr<RepositoryContext> context, std::optional<paths::RepoPath> path, StateVerification verification,
    bool may_write) {
  base::kestrine_log(LogLevel::Debug, VERIFY_LOG_TARGET, "Verifying the current anchor and its branch head");
  auto records = co_await verify_anchor_and_head(*context);
  if (!records) co_return std::unexpected(std::move(records.error()));

  base::kestrine_log(LogLevel::Debug, VERIFY_LOG_TARGET, "Verifying anchored states");
  auto anchored = co_await anchor::open_anchored_states(*context);
  if (!anchored) co_return failure(std::move(anchored), DESERIALIZE_CONTEXT);
  const bool staged_exists = anchored->staged != nullptr;
  RevisionStateHandle verified = staged_exists ? anchored->staged : anchored->current;

  std::uint32_t start = 0;
  if (path && !path->empty()) {
    auto found = co_await state::lookup_node(*verified, 0, *path);
    if (!found) {
      if (found.error().holds<error_set::NodeNotFound>()) {
        co_return std::unexpected(new_error(std::string(INVALID_REPOSITORY_PATH)));
      }
      co_return failure(std::move(found), INVALID_REPOSITORY_PATH);
    }
    start = *found;
  }

  auto verify_tree_awaitable = verify_tree(verified, start, staged_exists);
  auto tree = co_await std::move(verify_tree_awaitable);
  if (!tree) co_return std::unexpected(std::move(tree.error()));

  base::kestrine_log(LogLevel::Debug, VERIFY_LOG_TARGET, "Verifying the stored content of the anchored states");
  auto contents = co_await verify_stored_contents(*context, *verified);
  if (!contents) co_return std::unexpected(std::move(contents.error()));
  if (staged_exists) {
    auto current_contents = co_await verify_stored_contents(*context, *anchored->current);
    if (!current_contents) co_return std::unexpected(std::move(current_contents.error()));
  }

  auto unify_duplicate_names_awaitable = unify_duplicate_names(context, verified, start);
  auto unified = co_await std::move(unify_duplicate_names_awaitable);
  if (!unified) co_return failure(std::move(unified), CASE_VARIATIONS_CONTEXT);

  if (may_write && verified->is_modified() && context->has_write_access()) {
    base::kestrine_log(LogLevel::Info, VERIFY_LOG_TARGET, "Serializing healed state as new staged state");
    verified->set_parent(anchored->current->state_address(), 0);
    if (!staged_exists) {
      verified->set_other_parent(base::Hash{});
      verified->set_metadata_address(base::Hash{});
    }
    auto serialize_state_awaitable = state::serialize_state(verified);
    auto written = co_await std::move(serialize_state_awaitable);
    if (!written) co_return failure(std::move(written), "Failed to serialize new healed staged state");
    auto anchor_stored = co_await anchor::store_staged_anchor(*context, *written);
    if (!anchor_stored) co_return failure(std::move(anchor_stored), "Failed to serialize repository anchor");
    verification.healed_staged_state = *written;
  }
  co_return verification;
}

}  // namespace

boost::asio::awaitable<RepositoryResult<StateVerification>> verify_state(
    std::shared_ptr<RepositoryContext> context, std::optional<paths::RepoPath> path, bool heal,
    StoreCheck store_check) {
  const api::KestrineRepositoryVerifyStateBeginEventData begin{};
  emit_event(begin);
  StateVerification verification;

  std::shared_ptr<storage::ImmutableStore> store = context->immutable_store();
  if (!store) co_return std::unexpected(new_error("Repository verification failed: Store failure: no immutable store"));
  // The index check's finding on a check that reads no payload.
  std::optional<LibraryErrorKind> index_failure;
  if (store_check == StoreCheck::every_payload) {
    base::kestrine_log(LogLevel::Debug, VERIFY_LOG_TARGET, "Verifying local immutable store");
    std::vector<storage::VerifyFinding> found;
    auto verify_awaitable = store->verify_finding(heal, &found);
    auto checked = co_await std::move(verify_awaitable);
    if (!checked) {
      // The failure's text names only the first findings: each one the check found is sent on
      // its own (one per entry of the store at most, and no more than `kMostFindingsHandedOn`), so the
      // caller learns them all up to that bound.
      auto call = api::ExecutionContext::try_current();
      std::size_t sent = 0;
      for (const storage::VerifyFinding& finding : found) {
        if (!call || !call->relay() || sent++ == storage::kMostFindingsHandedOn) break;
        api::KestrineRepositoryVerifyStateDamagedEventData damaged{};
        damaged.addressHash = finding.address.hash;
        damaged.addressContext = finding.address.context;
        damaged.problem = base::KestrineString::make(finding.problem);
        call->relay()->send(api::make_event(damaged));
      }
      co_return failure(std::move(checked), "Repository verification failed: Store failure");
    }
    verification.entries_checked = checked->entries_checked;
    verification.entries_healed = checked->entries_healed;
  } else {
    // The payloads are left out, not the index: a commit on top of the head
    // puts its new pieces wherever their addresses fall, and a group whose
    // level or bucket cannot be read refuses every put there. It is named
    // here, before a commit meets it.
    // What it finds is kept, and the checks below run all the same: a bucket file put back older
    // than the store's own may lack the entry of a file of the head (the stored-content check
    // names that file), and an answer that named the index alone would hide what else is lost.
    base::kestrine_log(LogLevel::Debug, VERIFY_LOG_TARGET, "Reading the local immutable store's index");
    auto indexing = store->check_index();
    auto indexed = co_await std::move(indexing);
    if (!indexed) index_failure = failure(std::move(indexed), "Repository verification failed: Store failure").error();
  }

  auto checking = verify_after_store(context, std::move(path), verification, !index_failure);
  auto checked = co_await std::move(checking);
  if (index_failure) {
    if (checked) co_return std::unexpected(std::move(*index_failure));
    // Both told: the index finding as an error of the call, the later failure as its answer.
    api::KestrineErrorEventData told;
    told.errorInner = base::KestrineString::make(fmt::format("{}Store failure: {}", VERIFICATION_FAILED,
                                                             index_failure->display()));
    emit_event(told);
    co_return std::unexpected(std::move(checked.error()));
  }
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  api::KestrineRepositoryVerifyStateEndEventData end{};
  end.healedStagedState = checked->healed_staged_state;
  emit_event(end);
  co_return std::move(*checked);
}


boost::asio::awaitable<RepositoryResult<StateVerification>> verify_repository_at_path(
    VerifyRepositoryRequest request) {
  auto found = find_repository(request.path);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (request.write_token && request.write_token->token != acquire_write_token(found->root)) {
    co_return std::unexpected(LibraryErrorKind::make(
        error_set::InvalidArguments{"the write token is not the one of " + found->root.string()}));
  }
  auto open_for_verify_awaitable = open_for_verify(found->root, std::move(request.write_token));
  auto opened = co_await std::move(open_for_verify_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<RepositoryContext> context = std::move(*opened);
  std::optional<paths::RepoPath> start;
  if (!found->inside.empty()) start = found->inside;
  auto verify_state_awaitable = verify_state(context, std::move(start), request.heal);
  auto verified = co_await std::move(verify_state_awaitable);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  if (context->has_write_access()) {
    // What the verification stored (a repair, a healed store) is durable
    // before it is reported.
    auto flushed = co_await flush_stores(*context);
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  }
  co_return std::move(*verified);
}

}  // namespace kestrine::revision::repository

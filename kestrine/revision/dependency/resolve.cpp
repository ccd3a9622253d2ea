// Reading a node's dependencies from its metadata and growing root files into
// the set of nodes they depend on.
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/async/channel.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/dependency/resolve.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/scan/working_scan.h"

namespace kestrine::revision::dependency {
namespace {

using base::LogLevel;
using error_set::LibraryErrorKind;
using stream::NodeChange;
using stream::NodeChangeAction;
using Traversal = DependencyResult<std::vector<ReachedNode>>;

// The error with one more trace entry carrying `context`.
template <class T, class E>
std::unexpected<LibraryErrorKind> with(E&& error, std::string_view context,
                                       std::source_location site = std::source_location::current()) {
  using Source = std::remove_cvref_t<E>;
  // The bare error is wrapped in an expected without a value, the form with_context takes, and
  // unwrapped again afterwards. The site defaults to the caller's line, so the trace names the
  // step that failed and not this helper.
  return std::unexpected(error_set::with_context<LibraryErrorKind, void>(
                             std::expected<void, Source>(std::unexpect, std::forward<E>(error)), context, site)
                             .error());
}

std::unexpected<LibraryErrorKind> internal(std::string_view message,
                                           std::source_location site = std::source_location::current()) {
  return std::unexpected(LibraryErrorKind(error_set::traced_error(message, site)));
}

// Takes over the data: it goes to the relay of the current call, or is released here when there is
// no call or no relay. Callers must not use its strings afterwards.
void send_event(auto data) {
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) {
    call->relay()->send(api::make_event(data));
  } else {
    api::kestrine_release(data);
  }
}

// Reports one dependency edge, with the depending node as source. The strings made here are handed
// to send_event, which sees to their release when nobody listens.
void emit_item(std::string_view source, std::string_view target, const std::vector<std::string>& tags) {
  api::KestrineDependencyResolveItemEventData data{};
  data.source = base::KestrineString::make(source);
  data.target = base::KestrineString::make(target);
  std::vector<base::KestrineString> texts;
  texts.reserve(tags.size());
  for (const auto& tag : tags) texts.push_back(base::KestrineString::make(tag));
  data.tags = base::KestrineArray<base::KestrineString>::from_vec(std::move(texts));
  send_event(data);
}

// The node's path text, none when it cannot be built.
boost::asio::awaitable<std::optional<std::string>> path_of(state::RevisionState& state, std::uint32_t node) {
  // A failed build and an empty answer both end as none. Paths serve only the events here, so a
  // caller skips the event and carries on resolving.
  auto path = co_await state::build_node_path(state, node, 0);
  if (!path || !*path) co_return std::nullopt;
  co_return std::string((*path)->text());
}

// Work spawned on the bare runtime executor would not carry the caller's task context, so the
// context is attached when there is one.
boost::asio::any_io_executor spawn_executor() {
  boost::asio::any_io_executor executor = base::current_runtime_handle().executor();
  if (auto context = base::current_task_context()) return base::with_task_context(executor, std::move(*context));
  return executor;
}

// A finished traversal: its result, or none when the task ended abnormally.
using Finished = std::optional<Traversal>;

// Runs one traversal and sends exactly one message for it, whatever happens, because
// resolve_dependency_set counts the messages to know when it is done. The parameters are taken by
// value, as the task is detached and must own what it uses.
boost::asio::awaitable<void> traversal_task(state::RevisionStateHandle state, std::uint32_t node, std::uint32_t depth,
                                            std::vector<std::string> filter,
                                            vellumo::common::async::Channel<Finished> done) {
  Finished finished;
  try {
    auto op = traverse_node_dependencies(std::move(state), node, depth, std::move(filter),
                                         std::string(DEPENDENCY_KEY), true);
    finished = co_await std::move(op);
  } catch (...) {
    // A handler can't contain co_await, so the exception is only turned into an empty result here
    // and the send follows outside the try block.
    finished.reset();
  }
  auto send_op = done.send(std::move(finished));
  co_await std::move(send_op);
}

// Turns a change into the one that undoes it. Sides are swapped for every action, but only Add and
// Delete change their name; other actions keep theirs.
NodeChange inverted(NodeChange change) {
  std::swap(change.from, change.to);
  if (change.action == NodeChangeAction::Add) {
    change.action = NodeChangeAction::Delete;
  } else if (change.action == NodeChangeAction::Delete) {
    change.action = NodeChangeAction::Add;
  }
  return change;
}

}  // namespace

// A node without metadata, or whose metadata lacks the key, has no dependencies: both give an
// empty list, not an error. The key is a view, so the caller must keep its text alive until the
// call finishes.
boost::asio::awaitable<DependencyResult<std::vector<DependencyEntry>>> read_node_dependencies(
    state::RevisionStateHandle state, std::uint32_t node, std::string_view key) {
  using Entries = std::vector<DependencyEntry>;
  auto record = co_await state::file_metadata(*state, node);
  if (!record) co_return with<Entries>(std::move(record.error()), "loading metadata block");
  base::Hash hash;
  // The metadata hash is the leading part of the file's metadata record; zero means the node has
  // none.
  std::memcpy(hash.bytes.data(), record->data(), hash.bytes.size());
  if (base::is_zero_hash(hash)) co_return Entries{};

  auto blob = co_await state::read_metadata(state->storage(), hash);
  if (!blob) co_return with<Entries>(std::move(blob.error()), "deserializing metadata");
  auto found = metadata::metadata_find_typed(*blob, key);
  if (!found) {
    if (found.error().holds<error_set::FileNotFound>()) co_return Entries{};
    co_return with<Entries>(std::move(found.error()), "reading dependency metadata key");
  }
  // The blob stands either directly in the metadata or, as an address, in the immutable store. The
  // second form is loaded with a size limit, and both go through the same parser.
  switch (found->type) {
    case metadata::MetadataValueType::Binary:
      co_return read_dependency_blob(found->value);
    case metadata::MetadataValueType::Address: {
      auto address = metadata::metadata_as_address(found->value);
      if (!address) co_return with<Entries>(std::move(address.error()), "parsing dependency address");
      auto payload = co_await immutable::read_immutable_defragmented(state->storage().handle, *address,
                                                                     state->storage().read_options,
                                                                     MAX_DEPENDENCY_BLOB_SIZE);
      if (!payload) {
        co_return with<Entries>(std::move(payload.error()), "reading dependency blob from immutable store");
      }
      co_return read_dependency_blob(*payload);
    }
    default:
      co_return internal("unexpected metadata type for dependency key");
  }
}

// Follows one level of edges only; going deeper is up to resolve_dependency_set, which also drops
// repeated nodes. An entry the filter rejects isn't returned, so nothing behind that edge is
// reached through it.
boost::asio::awaitable<Traversal> traverse_node_dependencies(state::RevisionStateHandle state, std::uint32_t node,
                                                             std::uint32_t depth,
                                                             std::vector<std::string> tag_filter, std::string key,
                                                             bool emit) {
  auto read_node_dependencies_awaitable = read_node_dependencies(state, node, key);
  auto entries = co_await std::move(read_node_dependencies_awaitable);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::optional<std::string> own_path;
  if (emit) own_path = co_await path_of(*state, node);
  std::vector<ReachedNode> reached;
  for (const DependencyEntry& entry : *entries) {
    if (!entry.matches(tag_filter)) continue;
    // Without the node's own path no event is sent, yet the entries are still returned below.
    if (own_path) {
      auto target = co_await path_of(*state, entry.node);
      if (target) emit_item(*own_path, *target, entry.tags);
    }
    reached.push_back({entry.node, depth + 1});
  }
  co_return reached;
}

// Returns the root files together with what they depend on. The request is held by reference
// across suspensions, so the caller must keep it alive. The begin event is sent first and the end
// event only on success, so a listener can see a begin without an end.
boost::asio::awaitable<DependencyResult<std::unordered_set<std::uint32_t>>> resolve_dependency_set(
    state::RevisionStateHandle target, const DependencyRequest& request) {
  using Set = std::unordered_set<std::uint32_t>;
  {
    api::KestrineDependencyResolveBeginEventData begin{};
    begin.rootCount = request.root_files.size();
    send_event(begin);
  }
  Set resolved;
  std::vector<std::uint32_t> roots;
  roots.reserve(request.root_files.size());
  for (const std::string& root : request.root_files) {
    // Roots are looked up in full before any dependency is read, so one missing root fails the
    // call before any item event is sent.
    const paths::RepoPath path = paths::path_from_str(root);
    auto found = co_await state::lookup_node(*target, 0, path);
    if (!found) {
      // A path that names nothing in the state is a missing root, like a
      // look-up that answers no node.
      if (found.error().holds<error_set::NodeNotFound>()) {
        co_return with<Set>(LibraryErrorKind::make(error_set::NodeNotFound{}), root);
      }
      co_return with<Set>(std::move(found.error()), "root path not found in state");
    }
    // Node 0 is where the look-up starts, so an answer of 0 names no file below it and counts as
    // missing.
    if (*found == 0 || *found == node::NO_NODE) {
      co_return with<Set>(LibraryErrorKind::make(error_set::NodeNotFound{}), root);
    }
    roots.push_back(*found);
    resolved.insert(*found);
  }

  // Direct dependencies only, read one root after another. An item event is sent only for a node
  // that is new to the set: when A and B both depend on C, just A -> C is told. The recursive
  // branch sends one for every matching edge it reads, here also B -> C.
  if (!request.recursive) {
    for (std::uint32_t root : roots) {
      auto read_node_dependencies_awaitable = read_node_dependencies(target, root, DEPENDENCY_KEY);
      auto entries = co_await std::move(read_node_dependencies_awaitable);
      if (!entries) co_return std::unexpected(std::move(entries.error()));
      std::optional<std::string> root_path;
      // The root's path is built at the first new dependency and tried once per root, even if that
      // failed. A root that adds nothing costs no path look-up.
      bool root_path_tried = false;
      for (const DependencyEntry& entry : *entries) {
        if (!entry.matches(request.tags)) continue;
        if (!resolved.insert(entry.node).second) continue;
        if (!root_path_tried) {
          root_path = co_await path_of(*target, root);
          root_path_tried = true;
        }
        auto entry_path = co_await path_of(*target, entry.node);
        if (root_path && entry_path) emit_item(*root_path, *entry_path, entry.tags);
      }
    }
  } else {
    vellumo::common::async::Channel<Finished> done(64);
    const auto executor = spawn_executor();
    // Counts traversals whose message is still to come. It and the resolved set are touched by
    // this coroutine alone, never by the spawned tasks, so neither needs a lock.
    std::size_t running = 0;
    auto spawn = [&](std::uint32_t node, std::uint32_t depth) {
      boost::asio::co_spawn(executor, traversal_task(target, node, depth, request.tags, done), boost::asio::detached);
      ++running;
    };
    for (std::uint32_t root : roots) spawn(root, 0);
    // The first failure is kept and later ones are dropped. The loop still receives the remaining
    // messages, so the call doesn't return while a traversal has a result to send, but starts no
    // new ones.
    std::optional<LibraryErrorKind> failure;
    while (running > 0) {
      auto receive_op = done.receive();
      auto finished = co_await std::move(receive_op);
      --running;
      // Three layers are opened in turn: whether the channel delivered a message, whether the task
      // ended normally, and whether the traversal succeeded.
      if (!finished) {
        if (!failure) failure = internal("dependency traversal task join").error();
        continue;
      }
      if (!*finished) {
        if (!failure) {
          failure = with<void>(LibraryErrorKind(error_set::traced_error("Internal task failure")),
                               "dependency traversal task join")
                        .error();
        }
        continue;
      }
      if (!**finished) {
        if (!failure) failure = std::move((**finished).error());
        continue;
      }
      if (failure) continue;
      for (const ReachedNode& reached : ***finished) {
        // Only a node new to the set is expanded, which also ends cycles: with A -> B -> A, the
        // second A is already there and spawns nothing.
        if (!resolved.insert(reached.node).second) continue;
        // A limit of 0 means none. With a limit of 2, a root at depth 0 reaches A at depth 1,
        // which is expanded as 1 < 2, and A reaches B at depth 2, which joins the set but isn't
        // expanded.
        if (request.depth_limit == 0 || reached.depth < request.depth_limit) spawn(reached.node, reached.depth);
      }
    }
    if (failure) co_return std::unexpected(std::move(*failure));
  }

  api::KestrineDependencyResolveEndEventData end{};
  end.resolvedCount = resolved.size();
  send_event(end);
  co_return resolved;
}

std::uint32_t change_node(const NodeChange& change) {
  return change.action == NodeChangeAction::Delete ? change.from.mapping.node : change.to.mapping.node;
}

void keep_resolved_changes(std::vector<NodeChange>& changes, const std::unordered_set<std::uint32_t>& resolved) {
  // Taken before the erase, as the log line tells both counts.
  const std::size_t before = changes.size();
  std::erase_if(changes, [&](const NodeChange& change) { return !resolved.contains(change_node(change)); });
  base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "Dependency filter: {} of {} changes in inclusion set",
                     changes.size(), before);
}

// Turns the changes from X to Y into those from Y to X, in place and in opposite order: Add a,
// Delete b, Add c becomes Delete c, Add b, Delete a.
void reverse_and_invert_changes(std::vector<NodeChange>& changes) {
  const std::size_t n = changes.size();
  // Each step handles a pair from both ends, so the loop stops at the half; going on would swap
  // and invert the pairs back.
  for (std::size_t i = 0; i < n / 2; ++i) {
    NodeChange front = inverted(std::move(changes[i]));
    changes[i] = inverted(std::move(changes[n - 1 - i]));
    changes[n - 1 - i] = std::move(front);
  }
  // With an odd count the middle element has no partner and is inverted where it stands.
  if (n % 2 == 1) changes[n / 2] = inverted(std::move(changes[n / 2]));
}

// Computes the changes between two stored states without looking at the working files. Moves are
// paired before the list is narrowed, so pairing sees the unfiltered diff.
boost::asio::awaitable<DependencyResult<std::vector<NodeChange>>> target_changes(
    std::shared_ptr<repository::RepositoryContext> context, state::RevisionStateHandle current,
    state::RevisionStateHandle target, const DependencyRequest& request, std::uint8_t rule_options) {
  using Changes = std::vector<NodeChange>;
  base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "Calculating deltas {} -> {}", current->header().revision,
                     target->header().revision);
  auto stream = diff::diff_paths_stream({context, current}, {context, target}, std::nullopt, rule_options);
  auto collect_op = stream.collect();
  auto changes = co_await std::move(collect_op);
  if (!changes) co_return with<Changes>(std::move(changes.error()), "Failed to calculate delta changes between states");
  diff::pair_moves(*changes);
  // Descending by path. The sort is stable, so changes that compare equal keep the order they had
  // after pairing.
  std::stable_sort(changes->begin(), changes->end(), [](const NodeChange& a, const NodeChange& b) {
    return diff::compare_change_path(a, b) == std::strong_ordering::greater;
  });
  auto narrow_op = narrow_to_dependency_set(target, request, *changes);
  auto narrowed = co_await std::move(narrow_op);
  if (!narrowed) co_return std::unexpected(std::move(narrowed.error()));
  co_return std::move(*changes);
}

boost::asio::awaitable<DependencyResult<void>> narrow_to_dependency_set(state::RevisionStateHandle target,
                                                                       const DependencyRequest& request,
                                                                       std::vector<NodeChange>& changes) {
  // No root files means no narrowing: every change stays, and no resolve event is sent.
  if (request.root_files.empty()) co_return DependencyResult<void>{};
  auto resolve_op = resolve_dependency_set(target, request);
  auto resolved = co_await std::move(resolve_op);
  if (!resolved) co_return with<void>(std::move(resolved.error()), "Failed to resolve dependency set");
  keep_resolved_changes(changes, *resolved);
  co_return DependencyResult<void>{};
}

// Brings the working files to the target: gathers the changes, lets the verify drop or refuse
// some, then realizes what is left. From the first diff on, each way out waits for the read-ahead
// before returning, and a new early return must do so too.
boost::asio::awaitable<DependencyResult<void>> realize_target(RealizeTargetRequest request) {
  using Changes = std::vector<NodeChange>;
  Changes changes;
  // What the verify and the writes of many files read from the stores loads while the states are compared.
  realize::RestoreReadAhead ahead;
  const bool started_ahead = request.read_ahead != nullptr;
  if (started_ahead) {
    // A read-ahead the caller already started is taken over, so that this call is the one that
    // waits for it.
    ahead = std::move(*request.read_ahead);
    request.read_ahead.reset();
  }
  if (request.from_file_system) {
    constexpr std::string_view FS_DIFF_CONTEXT = "Failed to calculate delta changes between file system and target state";
    base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "Calculating deltas from filesystem -> {}",
                       request.target->header().revision);
    // Read only: the working directory compared with the target marks nothing.
    auto settings_op = scan::os_scan_settings(request.context, request.target, request.target, scan::MarkingParameters{});
    auto settings = co_await std::move(settings_op);
    if (!settings) {
      auto waiting = ahead.wait();
      co_await std::move(waiting);
      co_return with<void>(std::move(settings.error()), FS_DIFF_CONTEXT);
    }
    scan::WorkingPathRequest root;
    root.verdict = request.context->filter_matches(paths::empty_path());
    auto stream = scan::working_diff_stream(*settings, std::move(root), nullptr);
    auto collect_op = stream.collect();
    auto collected = co_await std::move(collect_op);
    if (!collected) {
      auto waiting = ahead.wait();
      co_await std::move(waiting);
      co_return with<void>(std::move(collected.error()), FS_DIFF_CONTEXT);
    }
    changes = std::move(*collected);
    // The scan tells how the working files differ from the target, while realizing needs the way
    // back: a file found only on disk arrives as Add and must become Delete. This comes before the
    // narrowing, so that for a changed file the to side holds the target's node, the kind of
    // number the dependency set contains.
    reverse_and_invert_changes(changes);
    auto narrow_op = narrow_to_dependency_set(request.target, request.dependencies, changes);
    auto narrowed = co_await std::move(narrow_op);
    if (!narrowed) {
      auto waiting = ahead.wait();
      co_await std::move(waiting);
      co_return std::unexpected(std::move(narrowed.error()));
    }
  }
  auto call = api::ExecutionContext::try_current();
  // Outside an API call both flags count as off.
  const bool force = call && call->globals().force != 0;
  const bool dry_run = call && call->globals().dry_run != 0;
  if (!request.from_file_system) {
    if (!started_ahead) {
      auto starting = realize::start_restore_read_ahead(request.context, request.source, !force, !dry_run);
      ahead = co_await std::move(starting);
    }
    auto changes_op = target_changes(request.context, request.source, request.target, request.dependencies,
                                     request.rule_options);
    auto computed = co_await std::move(changes_op);
    if (!computed) {
      auto waiting = ahead.wait();
      co_await std::move(waiting);
      co_return std::unexpected(std::move(computed.error()));
    }
    changes = std::move(*computed);
    // The count is that of the narrowed list, known only now that the comparison is done.
    ahead.keep_recorded_times_for(changes.size());
  }

  // Force skips the verify, except when only source files may be replaced, where it runs
  // regardless. Changes taken from the file system were already computed against the disk, so they
  // aren't verified again.
  if ((!force || request.replace_only_source_files) && !changes.empty() && !request.from_file_system) {
    base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "Verifying {} changes with local file system",
                       changes.size());
    realize::VerifyRequest verify;
    // The list is moved away here and comes back as the verified one, so changes must not be read
    // in between.
    verify.changes = std::make_shared<const Changes>(std::move(changes));
    verify.context = request.context;
    verify.provider = request.provider;
    verify.current = request.source;
    verify.recorded_times = ahead.recorded_times;
    if (request.replace_only_source_files) {
      verify.options.forward_changes = true;
      verify.options.compare_content = true;
    }
    auto verify_op = realize::verify_changes(std::move(verify));
    auto kept = co_await std::move(verify_op);
    if (!kept) {
      auto waiting = ahead.wait();
      co_await std::move(waiting);
      co_return std::unexpected(std::move(kept.error()));
    }
    changes = std::move(*kept);
  }

  realize::RealizeSettings settings;
  settings.context = request.context;
  settings.provider = request.provider;
  settings.progress = request.progress;
  // A dry run still goes through the realize step, told to leave the working files alone.
  settings.skip_working_files = dry_run;
  settings.store_warmed = ahead.store_warmed;
  auto realize_op = realize::realize_changes(std::move(settings), std::make_shared<const Changes>(std::move(changes)));
  auto realized = co_await std::move(realize_op);
  {
    // Waited for before the result is looked at, so success and failure both leave no read-ahead
    // running.
    auto waiting = ahead.wait();
    co_await std::move(waiting);
  }
  if (!realized) co_return std::unexpected(std::move(realized.error()));
  co_return DependencyResult<void>{};
}

}  // namespace kestrine::revision::dependency

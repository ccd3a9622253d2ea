// The probe's working-copy operations over a repository whose stores live in
// the working tree's dot directory. Every operation opens the repository
// anew, as a separate program run would, runs inside one library call and
// writes the stores to stable storage before it reports success.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/probe/probe_detail.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/anchor/move_journal.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/merge/merge.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/repository/verify.h"
#include "kestrine/revision/revision_ops/revision_ops.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/store_cache.h"

namespace kestrine::probe::detail {
namespace {

namespace stdfs = std::filesystem;
using namespace kestrine::revision;
using Json = nlohmann::ordered_json;
using ContextHandle = std::shared_ptr<local_repository::LocalRepositoryContext>;

// With KESTRINE_PROBE_PHASES set, a restore or sync writes to the standard
// error how long each of its steps took, one "<step> <milliseconds>" line each
// ("start" is the time from the program's start; "times" and "flush" follow
// the answer), for the benchmarks to read.
struct PhaseClock {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool on = std::getenv("KESTRINE_PROBE_PHASES") != nullptr;
  void mark(const char* step) {
    const auto now = std::chrono::steady_clock::now();
    if (on) std::fprintf(stderr, "%s %.2f\n", step, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
};
PhaseClock g_phases;

constexpr std::string_view DEFAULT_BRANCH = "main";
constexpr std::string_view PROBE_IDENTITY = "kestrine-probe@localhost";

std::string hex(const base::Hash& hash) { return base::fmt_hash(hash); }

base::Hash parse_revision(std::string_view text) {
  auto hash = base::hash_from_hex(text);
  if (!hash || *hash == base::Hash{}) fail("not a revision: " + std::string(text), "InvalidArguments");
  return *hash;
}

// The events of one library call the probe reports.
struct CallEvents {
  std::mutex mutex;
  std::vector<std::string> conflict_files;
  std::optional<realize::SyncProgressSnapshot> progress;  // the last sync progress
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<CallEvents*>(user_data);
    if (auto* file = api::event_payload<api::KestrineBranchMergeConflictFileEventData>(*event)) {
      std::lock_guard lock(self->mutex);
      if (self->conflict_files.size() < MAX_REPORTED_WARNINGS) self->conflict_files.emplace_back(file->path.view());
    }
    if (auto* step = api::event_payload<api::KestrineRevisionSyncProgressEventData>(*event)) {
      std::lock_guard lock(self->mutex);
      realize::SyncProgressSnapshot seen;
      seen.file_update = step->fileUpdate;
      seen.file_update_total = step->fileUpdateTotal;
      seen.file_delete = step->fileDelete;
      seen.file_delete_total = step->fileDeleteTotal;
      seen.bytes_update = step->bytesUpdate;
      seen.bytes_update_total = step->bytesUpdateTotal;
      self->progress = seen;
    }
  }
};

// Runs `body` inside one library call whose events go to `events`, delivered on a context of
// this thread's that is never destroyed (see `KeptContexts`).
template <class Body>
void in_call(CallEvents& events, Body body, api::KestrineGlobalArgs globals = {}) {
  thread_local KeptContexts contexts;
  boost::asio::io_context& io = contexts.at(0);
  io.restart();
  {
    auto relay = api::EventRelay::create(&CallEvents::callback, &events, io.get_executor());
    auto call = api::make_call_context(globals, relay, "", false);
    base::TaskContextScope scope(call);
    struct CloseRelay {
      std::shared_ptr<api::EventRelay>& relay;
      ~CloseRelay() { relay->close(); }
    } close{relay};
    body();
  }
  io.run();
}

// A finished repository in the folder (one another create finished first
// included: the check is made under the creation lock) answers AlreadyExists;
// what a stopped create left is laid out again.
ContextHandle create_repository(const stdfs::path& tree) {
  auto creation = must(wait(local_repository::lock_repository_creation(tree)), "locking the folder for a create");
  if (local_repository::repository_is_sealed(tree / local_repository::DOT_DIRECTORY)) {
    fail("a repository exists in " + tree.string(), "AlreadyExists");
  }
  local_repository::CreateLocalRepository request;
  request.path = tree;
  request.id = base::new_time_ordered_id();
  request.default_branch = keys::name_hash_id(DEFAULT_BRANCH);
  request.default_branch_name = std::string(DEFAULT_BRANCH);
  request.config.identity = std::string(PROBE_IDENTITY);
  request.write_token =
      must(wait(repository::lock_write_token(repository::acquire_write_token(tree))), "taking the write token");
  request.in_memory = false;
  request.creation = creation;
  return must(wait(local_repository::create_local_repository(std::move(request))), "creating the repository");
}

// The repository `create_repository` laid out, opened the way every command
// of the library opens it: the process's share of the repository's lock
// (another process holding it is waited for), the identity files, the
// configuration, the stores and the instance, with the write token. A
// commit a crash interrupted is rolled forward (or dropped) by the open
// before any command reads the anchors: a command that built on a half-moved
// anchor would stage over the old revision and strand the new one.
ContextHandle open_repository(const stdfs::path& tree) {
  // The probe's own answer for a folder that is no repository; a damaged
  // identity file is the library's to tell (damaged while the stores hold
  // revisions, not found otherwise).
  const stdfs::path dot = tree / local_repository::DOT_DIRECTORY;
  std::error_code ec;
  if (!stdfs::is_directory(dot, ec)) fail("no repository in " + tree.string(), "NotARepository");
  auto token = must(wait(repository::lock_write_token(repository::acquire_write_token(tree))), "taking the write token");
  auto opened = must(wait(repository::open_repository(std::move(token), tree.string(), repository::RepositoryAccess::Write)),
                     "opening the repository");
  auto context = std::dynamic_pointer_cast<local_repository::LocalRepositoryContext>(opened);
  if (!context) fail("the opened repository is not a local one", "Internal");
  return context;
}

state::RevisionStateHandle read_state(const ContextHandle& context, const base::Hash& address) {
  return must(wait(state::read_state_data(*context, address)), "reading state " + hex(address));
}

stream::NodeChangeState side(const ContextHandle& context, const state::RevisionStateHandle& state) {
  stream::NodeChangeState s;
  s.mapping.repository = context;
  s.mapping.state = state;
  s.mapping.node = 0;
  return s;
}

void flush(const ContextHandle& context) { must(wait(repository::flush_stores(*context)), "flushing the stores"); }

// Stages the whole tree into `staged` in the file stage's two passes: the
// folders first, then their children.
void stage_tree(const ContextHandle& context, const state::RevisionStateHandle& staged) {
  fs::ProviderHandle provider = fs::FilesystemProvider::make_os(context->working_tree_folder().value());
  for (bool no_children : {true, false}) {
    stage::StagePathRequest r;
    r.context = context;
    r.state = staged;
    r.provider = provider;
    r.path = paths::path_from_str("");
    r.counters = std::make_shared<stage::StageCounters>();
    r.changed = std::make_shared<stage::ChangedRepositories>();
    r.nested = std::make_shared<stage::NestedRepositories>();
    r.options.no_children = no_children;
    must(wait(stage::stage_path(std::move(r))), "staging the tree");
  }
}

// A new staged state over the current revision: a copy of it whose parent is
// the current revision itself. The copy would otherwise keep the current
// revision's own parents, and after a merge revision the next commit would
// find a staged state whose parent is not the current revision.
state::RevisionStateHandle staged_over_read(state::RevisionStateHandle staged, const base::Hash& current) {
  staged->set_parent(current, 0);
  staged->set_other_parent(base::Hash{});
  staged->set_metadata_address(base::Hash{});
  return staged;
}

state::RevisionStateHandle staged_over(const ContextHandle& context, const base::Hash& current) {
  return staged_over_read(read_state(context, current), current);
}

// Makes `staged` the staged state over the current revision (a merge's second
// parent is kept) and anchors it.
void anchor_staged_over(const ContextHandle& context, const state::RevisionStateHandle& staged,
                        const base::Hash& current) {
  if (staged->header().parent != current && staged->header().other_parent == base::Hash{}) {
    staged->set_parent(current, 0);
    staged->set_metadata_address(base::Hash{});
  }
  const base::Hash address = must(wait(state::serialize_state(staged)), "writing the staged state");
  must(wait(anchor::store_staged_anchor(*context, address)), "storing the staged anchor");
}

void anchor_staged(const ContextHandle& context, const state::RevisionStateHandle& staged) {
  const base::Hash current = must(wait(anchor::load_current_anchor(*context)), "loading the current anchor").hash;
  anchor_staged_over(context, staged, current);
}

base::Hash commit_staged(const ContextHandle& context, const std::string& message) {
  commit::CommitRequest request;
  request.message = message;
  return must(wait(commit::commit(context, request)), "committing");
}

// A revision's metadata and the message it holds. Metadata the store cannot read is named
// damaged beside the revision, whose number and parent its state still tells: a message the
// reader is not shown because of damage is never left out in silence.
void put_message(Json& out, const base::Hash& metadata, const state::StateResult<std::vector<std::uint8_t>>& blob) {
  out["metadata"] = hex(metadata);
  if (!blob) {
    out["metadata_damaged"] = blob.error().display();
    return;
  }
  auto message = metadata::metadata_get_string(*blob, "message");
  if (message) out["message"] = *message;
}

Json revision_fields(const ContextHandle& context, const base::Hash& revision) {
  const state::StateHeader header = read_state(context, revision)->header();
  Json out = Json::object();
  out["revision"] = hex(revision);
  out["number"] = header.revision;
  out["parent"] = hex(header.parent);
  if (header.other_parent != base::Hash{}) out["other_parent"] = hex(header.other_parent);
  if (header.metadata != base::Hash{}) put_message(out, header.metadata, wait(state::read_metadata(*context, header.metadata)));
  return out;
}

// The branch a name names: a mapped name or the id's 32 hex digits.
base::AddressContext branch_id(const ContextHandle& context, const std::string& name) {
  return must(wait(branch::resolve_branch_id(*context, name)), "resolving branch " + name);
}

// Writes the queued times of the files a sync wrote, so that the next
// command finds them unchanged by their times instead of reading them. Only
// after the anchor is stored: a time recorded for a file the anchor does not
// yet describe would let a later command take new bytes for old ones.
void record_file_times(const ContextHandle& context) { (void)wait(file_times::flush_file_times(*context, false)); }

// A working copy off its branch's head (a restore onto an older revision
// leaves it there) is brought back onto the head with its files as they
// stand, before a commit or a merge, which the library makes on the head
// only: the differences from the head to the revision the files hold are
// staged over the head (nothing is written into the working tree), then the
// current anchor and the staged anchor move in one journaled step. Staged
// nodes are compared by content, never by a time recorded against the
// revision left behind. Changes staged off the head were made over the
// revision left behind: a caller that stages the whole tree next
// (`restages_tree`) has them staged again from the working files, any other
// is refused. A merge (not `restages_tree`) is refused as well, before
// anything moves, where the revision the files hold differs from the head:
// its differences would be staged over the head, and the library's merge
// refuses staged work.
void rest_on_head(const ContextHandle& context, bool restages_tree) {
  const base::Address current = must(wait(anchor::load_current_anchor(*context)), "loading the current anchor");
  const base::Hash head = must(wait(branch::load_branch_head(*context, current.context)), "loading the branch head");
  if (head == base::Hash{} || head == current.hash) return;
  const auto staged_before = must(wait(anchor::load_staged_anchor(*context)), "loading the staged anchor");
  if (!restages_tree && staged_before && *staged_before != base::Hash{} && *staged_before != current.hash) {
    fail("the working copy has staged changes off its branch's head " + hex(head), "StagedChanges");
  }
  const state::RevisionStateHandle held = read_state(context, current.hash);
  const state::RevisionStateHandle on_head = read_state(context, head);
  auto compared = wait(diff::diff_sides_sorted(side(context, on_head), side(context, held), paths::path_from_str(""),
                                               nullptr, 0));
  auto changes =
      std::make_shared<const std::vector<stream::NodeChange>>(must(std::move(compared), "comparing the states"));
  realize::RealizeSettings settings;
  settings.context = context;
  settings.provider = fs::FilesystemProvider::make_os(context->working_tree_folder().value());
  settings.staged = staged_over(context, head);
  settings.skip_working_files = true;
  must(wait(realize::realize_changes(settings, changes)), "staging the working files over the head");
  if (!restages_tree && must(wait(state::has_staged_child(*settings.staged, 0)), "checking the staged nodes")) {
    fail("the working copy stands on " + hex(current.hash) + ", whose files differ from its branch's head " + hex(head) +
             ", and a merge is made on the head: commit the files first, or restore the head",
         "InvalidArguments");
  }
  const base::Hash staged = must(wait(state::serialize_state(settings.staged)), "writing the staged state");
  anchor::MoveJournal journal;
  journal.branch_before = current.context;
  journal.branch_after = current.context;
  journal.current_before = current.hash;
  journal.current_after = head;
  journal.staged_before = staged_before.value_or(base::Hash{});
  journal.staged_after = staged;
  must(wait(anchor::make_move_current(*context, journal)), "moving the working copy onto the head");
}

// ---------------------------------------------------------------------------
// Walking a state's tree without recursion.

struct TreeEntry {
  std::string path;
  node::Node node;
};

std::vector<TreeEntry> list_tree(state::RevisionState& state) {
  std::vector<TreeEntry> out;
  std::vector<std::pair<std::uint32_t, std::string>> folders{{0u, std::string()}};
  std::uint64_t visited = 0;
  while (!folders.empty()) {
    auto [folder, prefix] = std::move(folders.back());
    folders.pop_back();
    const std::vector<std::uint32_t> children =
        must(wait(state::list_child_ids(state, folder)), "listing folder " + prefix);
    for (std::uint32_t id : children) {
      if (++visited > MAX_WALKED_NODES) fail("the state holds more nodes than a walk visits", "Corrupt");
      const node::Node child = must(wait(state::get_node(state, id)), "reading a node of " + prefix);
      const std::string name = must(wait(state::node_name_by_id(state, id)), "reading a name in " + prefix);
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (child.flags & node::flags::File) {
        out.push_back(TreeEntry{std::move(path), child});
      } else if (!(child.flags & node::flags::Link)) {
        out.push_back(TreeEntry{path, child});
        folders.emplace_back(id, std::move(path));
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  return out;
}

// Reads back every file's stored content (its fragments checked against
// their hashes on the way); the number of bytes read. A node staged for the
// next commit is left out: it carries the size the stage saw and still the
// address of the content it replaces, as its new content is in the working
// file until the commit stores it (a staged state anchored by a commit that
// was killed before it made its revision current holds such nodes).
std::uint64_t read_every_file(const ContextHandle& context, const std::vector<TreeEntry>& entries) {
  std::uint64_t bytes = 0;
  const immutable::StoreHandle store = context->revision_store();
  const immutable::ReadOptions options = context->make_read_options();
  for (const TreeEntry& entry : entries) {
    if (!(entry.node.flags & node::flags::File) || entry.node.address.hash == base::Hash{}) continue;
    if (entry.node.flags & (node::flags::Staged | node::flags::Dirty)) continue;
    auto content = must(wait(immutable::read_immutable_defragmented(store, entry.node.address, options, entry.node.size)),
                        "reading " + entry.path);
    if (content.size() != entry.node.size) {
      fail(entry.path + " is stored with " + std::to_string(content.size()) + " bytes, its node says " +
               std::to_string(entry.node.size),
           "Corrupt");
    }
    bytes += content.size();
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// The operations.

Json init(const stdfs::path& tree, ProbeOutcome& outcome) {
  std::error_code ec;
  stdfs::create_directories(tree, ec);
  if (ec) fail("cannot make " + tree.string() + ": " + ec.message(), "Io");
  ContextHandle context = create_repository(tree);
  outcome.after_answer = [context] { flush(context); };
  const base::Address current = must(wait(anchor::load_current_anchor(*context)), "loading the current anchor");
  Json out = Json::object();
  out["revision"] = hex(current.hash);
  out["branch"] = base::fmt_context(current.context);
  return out;
}

// The library's call globals of a local working-copy operation.
api::KestrineGlobalArgs local_globals() {
  api::KestrineGlobalArgs globals{};
  globals.offline = 1;
  globals.local = 1;
  return globals;
}

// A restore that stopped part-way left some of its target's files in the
// working tree while the working copy stayed where it was: they are taken
// back (a file the user changed since is kept) before anything is staged, so
// that a stage or a commit records the user's work and not what the library
// wrote. A take-back that fails stops the operation: the files it could not
// tell apart are left for a restore to finish.
void take_back_stopped_restore(const ContextHandle& context) {
  CallEvents events;
  in_call(
      events,
      [&] {
        revision_ops::Repo repo;
        repo.context = context;
        must(wait(revision_ops::take_back_stopped_sync(repo)),
             "taking back the files of a restore that stopped part-way");
      },
      local_globals());
}

Json commit(const stdfs::path& tree, const std::string& message, ProbeOutcome& outcome) {
  ContextHandle context = open_repository(tree);
  take_back_stopped_restore(context);
  rest_on_head(context, true);
  auto anchored = must(wait(anchor::open_anchored_states(*context)), "opening the anchored states");
  state::RevisionStateHandle staged =
      anchored.staged ? anchored.staged : staged_over(context, anchored.current->state_address());
  stage_tree(context, staged);
  anchor_staged(context, staged);
  const base::Hash revision = commit_staged(context, message);
  // The commit made its revision durable itself; the rest (file times) follows the answer.
  outcome.after_answer = [context] { flush(context); };
  return revision_fields(context, revision);
}

// The log's walk back over first parents. Per revision it reads the state's
// header (not the whole state, and once) and the message of its metadata, all
// in one run on the library's runtime; a walk long enough to touch most of the
// store gets the store readied beside it, as the library's history walk does.
// A revision whose state cannot be read is listed as the library's history walk lists it: named
// damaged, with the number and parent the branch's head history gives it, and the walk goes on
// from there. Any other failure ends the operation as `must` does (its exception leaves the run).
boost::asio::awaitable<history::HistoryResult<void>> walk_log(ContextHandle context, base::AddressContext branch,
                                                              base::Hash start, std::uint64_t limit,
                                                              std::shared_ptr<Json> revisions) {
  const state::StateStorage storage = state::state_storage(*context);
  base::Hash at = start;
  std::optional<std::uint64_t> child_number;
  while (at != base::Hash{} && revisions->size() < limit) {
    const base::Address address{at, base::AddressContext{}};
    auto reading = immutable::read_immutable_block(storage.handle, address, storage.read_options,
                                                   sizeof(state::StateHeader));
    auto bytes = co_await std::move(reading);
    const std::string doing = "reading state " + hex(at);
    std::optional<std::string> unreadable;
    if (!bytes) {
      unreadable = bytes.error().display();
    } else if (auto decoded = state::decode_state_header(*bytes); !decoded) {
      unreadable = decoded.error().display();
    }
    if (unreadable) {
      auto passing = history::pass_lost_revision(*context, branch, at, child_number);
      const std::optional<history::LostRevision> passed = co_await std::move(passing);
      if (!passed) {
        if (!bytes) (void)must(std::move(bytes), doing);
        (void)must(state::decode_state_header(*bytes), doing);
      }
      Json out = Json::object();
      out["revision"] = hex(at);
      out["number"] = passed->number;
      out["parent"] = hex(passed->before);
      out["damaged"] = *unreadable;
      revisions->push_back(std::move(out));
      child_number = passed->number;
      at = passed->before;
      continue;
    }
    const state::StateHeader header = must(state::decode_state_header(*bytes), doing);
    Json out = Json::object();
    out["revision"] = hex(at);
    out["number"] = header.revision;
    out["parent"] = hex(header.parent);
    if (header.other_parent != base::Hash{}) out["other_parent"] = hex(header.other_parent);
    if (header.metadata != base::Hash{}) {
      auto reading_metadata = state::read_metadata(*context, header.metadata);
      auto blob = co_await std::move(reading_metadata);
      put_message(out, header.metadata, blob);
    }
    revisions->push_back(std::move(out));
    child_number = header.revision;
    at = header.parent;
  }
  co_return history::HistoryResult<void>{};
}

Json log(const stdfs::path& tree, std::uint64_t limit) {
  ContextHandle context = open_repository(tree);
  const base::Address current = must(wait(anchor::load_current_anchor(*context)), "loading the current anchor");
  const auto staged = must(wait(anchor::load_staged_anchor(*context)), "loading the staged anchor");
  Json out = Json::object();
  out["head"] = hex(current.hash);
  out["branch"] = base::fmt_context(current.context);
  auto branch_head = wait(branch::load_branch_head(*context, current.context));
  if (branch_head) out["branch_head"] = hex(*branch_head);
  out["staged"] = staged && *staged != base::Hash{} ? Json(hex(*staged)) : Json(nullptr);
  auto revisions = std::make_shared<Json>(Json::array());
  const std::uint64_t length = current.hash == base::Hash{} ? 0 : limit;
  auto walking = walk_log(context, current.context, current.hash, limit, revisions);
  must(wait(history::walk_while_store_warms(*context, length, std::move(walking))), "walking the log");
  out["revisions"] = std::move(*revisions);
  return out;
}

Json files(const stdfs::path& tree, const std::optional<std::string>& revision) {
  ContextHandle context = open_repository(tree);
  const base::Hash at = revision ? parse_revision(*revision)
                                 : must(wait(anchor::load_current_anchor(*context)), "loading the current anchor").hash;
  auto state = read_state(context, at);
  Json list = Json::array();
  for (const TreeEntry& entry : list_tree(*state)) {
    Json item = Json::object();
    item["path"] = entry.path;
    if (entry.node.flags & node::flags::File) {
      item["size"] = entry.node.size;
      item["mode"] = entry.node.mode;
      item["hash"] = hex(entry.node.address.hash);
    } else {
      item["folder"] = true;
    }
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["revision"] = hex(at);
  out["files"] = std::move(list);
  return out;
}

// The library's own sync of the working copy onto `specifier`, as the program
// runs it (local only, as the program's calls are): the files, then the
// anchors (and the branch when the specifier names another one) in one
// durable step before it answers. The probe itself writes nothing of it.
// With `force` the sync replaces the working files it changes, with `reset`
// it finds the changes on disk; either takes a merge in progress back first.
struct SyncCounts {
  realize::SyncProgressSnapshot done;
  revision_ops::SyncReport report;
};
struct SyncMode {
  bool force = false;
  bool reset = false;
};
SyncCounts library_sync(const ContextHandle& context, const std::string& specifier, SyncMode mode = {}) {
  api::KestrineGlobalArgs globals = local_globals();
  globals.force = mode.force ? 1 : 0;
  CallEvents events;
  auto report = std::make_shared<revision_ops::SyncReport>();
  in_call(
      events,
      [&] {
        revision_ops::Repo repo;
        repo.context = context;
        revision_ops::SyncOptions options;
        options.revision = specifier;
        options.reset = mode.reset;
        options.report = report;
        must(wait(revision_ops::sync_revision(repo, std::move(options))), "syncing to " + specifier);
      },
      globals);
  SyncCounts counts;
  if (events.progress) counts.done = *events.progress;
  counts.report = *report;
  return counts;
}

// The times of the files the sync wrote are recorded once it has answered, as
// the program's call writes its stores out after the answer: a run killed
// right after its answer keeps only what the sync made durable itself.
void record_times_after_answer(const ContextHandle& context, ProbeOutcome& outcome) {
  outcome.after_answer = [context] {
    record_file_times(context);
    g_phases.mark("times");
    flush(context);
    g_phases.mark("flush");
  };
}

// What a sync did, and where it left the working copy: its revision and
// branch, and the head of that branch.
Json sync_fields(const ContextHandle& context, const SyncCounts& counts) {
  const realize::SyncProgressSnapshot& done = counts.done;
  Json out = Json::object();
  out["changes"] = done.file_update_total + done.file_delete_total;
  out["written"] = done.file_update;
  out["deleted"] = done.file_delete;
  out["bytes"] = done.bytes_update;
  const base::Address current = must(wait(anchor::load_current_anchor(*context)), "loading the current anchor");
  out["revision"] = hex(current.hash);
  out["branch"] = base::fmt_context(current.context);
  out["head"] = hex(must(wait(branch::load_branch_head(*context, current.context)), "loading the branch head"));
  if (counts.report.merge_taken_back) {
    Json taken = Json::object();
    taken["other_parent"] = hex(counts.report.merge_other_parent);
    taken["restored"] = counts.report.merge_paths_restored;
    out["merge_taken_back"] = std::move(taken);
  }
  return out;
}

// A restore and a sync are the library's sync onto the revision: the working
// copy then stands on it, below its branch's head when it is an older one,
// and the next commit records its files on top of the head (see
// `rest_on_head`).
Json sync_to(const stdfs::path& tree, const std::string& revision, SyncMode mode, ProbeOutcome& outcome) {
  g_phases.mark("start");
  ContextHandle context = open_repository(tree);
  g_phases.mark("open");
  const base::Hash target = parse_revision(revision);
  const SyncCounts done = library_sync(context, hex(target), mode);
  g_phases.mark("sync");
  record_times_after_answer(context, outcome);
  return sync_fields(context, done);
}

Json create_branch(const stdfs::path& tree, const std::string& name, const std::optional<std::string>& from) {
  ContextHandle context = open_repository(tree);
  if (!keys::valid_branch_name(name)) fail("Invalid name: " + name, "InvalidArguments");
  const base::Address current = must(wait(anchor::load_current_anchor(*context)), "loading the current anchor");
  branch::CreateBranch create;
  create.name = name;
  create.id = keys::name_hash_id(name);
  create.stack = {branch::BranchPoint{current.context, from ? parse_revision(*from) : current.hash}};
  const base::AddressContext id = must(wait(branch::create_branch(*context, std::move(create))), "creating the branch");
  flush(context);
  Json out = Json::object();
  out["branch"] = base::fmt_context(id);
  out["name"] = name;
  out["head"] = hex(must(wait(branch::load_branch_head(*context, id)), "loading the branch head"));
  return out;
}

// The library's sync onto the branch's latest revision: the files, the
// anchor and the working copy's branch in one durable step. A branch that
// does not exist, or has no revision, is the probe's own answer.
Json switch_branch(const stdfs::path& tree, const std::string& name, SyncMode mode, ProbeOutcome& outcome) {
  ContextHandle context = open_repository(tree);
  const base::AddressContext id = branch_id(context, name);
  const base::Hash head = must(wait(branch::load_branch_head(*context, id)), "loading the branch head");
  if (head == base::Hash{}) fail("branch " + name + " has no revision", "BranchNotFound");
  const SyncCounts done = library_sync(context, name + "@latest", mode);
  record_times_after_answer(context, outcome);
  return sync_fields(context, done);
}

Json merge_branch(const stdfs::path& tree, const std::string& name, const std::string& message,
                  ProbeOutcome& outcome) {
  ContextHandle context = open_repository(tree);
  const base::AddressContext source = branch_id(context, name);
  // As the library's merge promises: refused over a merge in progress and
  // over staged work before anything is written, the anchors included (the
  // move onto the head below writes them).
  must(wait(merge::check_no_merge_in_progress(*context)), "merging " + name);
  {
    const auto staged = must(wait(anchor::load_staged_anchor(*context)), "loading the staged anchor");
    if (staged && *staged != base::Hash{}) {
      must(wait(merge::check_nothing_staged(read_state(context, *staged))), "merging " + name);
    }
  }
  take_back_stopped_restore(context);
  rest_on_head(context, false);
  const base::Address current = must(wait(anchor::load_current_anchor(*context)), "loading the current anchor");
  merge::MergeStartRequest request;
  request.current_revision = current.hash;
  request.source_branch = source;
  request.target_branch = current.context;
  request.context = context;
  request.stop_when_nothing_to_merge = true;
  CallEvents events;
  std::optional<merge::MergeStartOutcome> merged;
  in_call(events, [&] { merged = must(wait(merge::merge_start(std::move(request))), "merging " + name); });
  Json out = Json::object();
  out["branch"] = base::fmt_context(source);
  if (merged->nothing_to_merge) {
    // Merged already: the answer says so, with the revision that stays.
    out["nothing_to_merge"] = true;
    out["revision"] = hex(current.hash);
    return out;
  }
  if (merged->has_conflicts) {
    flush(context);
    Json conflicts = Json::array();
    for (const std::string& path : events.conflict_files) conflicts.push_back(path);
    out["conflicts"] = std::move(conflicts);
    outcome.ok = false;
    outcome.error = "the merge left conflicts";
    outcome.code = "Conflict";
    return out;
  }
  std::optional<base::Hash> revision;
  CallEvents commit_events;
  in_call(commit_events, [&] {
    revision = must(wait(merge::auto_commit_merge(merge::library_commit_step(context),
                                                  message.empty() ? "Merge " + name : message)),
                    "committing the merge");
  });
  flush(context);
  Json fields = revision_fields(context, *revision);
  for (const auto& [key, value] : fields.items()) out[key] = value;
  return out;
}

// A path of the working tree as the library's file calls take it: absolute.
std::string tree_path(const stdfs::path& tree, const std::string& path) {
  const stdfs::path given(path);
  stdfs::path full = (given.is_absolute() ? given : tree / given).lexically_normal();
  if (full.filename().empty() && full.has_parent_path()) full = full.parent_path();  // "<folder>/" is the folder
  return full.string();
}

// The decision of a merge's conflict at `path`: the path staged as the tree
// holds it (a file, a folder with its content, or nothing) with the marks of
// a decided conflict, through the library's path stage in its two passes,
// and the staged state anchored and made durable before the answer.
Json stage_decision(const ContextHandle& context, const stdfs::path& tree, const std::string& path) {
  const stdfs::path full(tree_path(tree, path));
  const std::string relative = full.lexically_relative(tree).generic_string();
  if (relative.empty() || relative == "." || relative.rfind("..", 0) == 0) {
    fail("not a path of the working tree: " + path, "InvalidArguments");
  }
  auto anchored = must(wait(anchor::open_anchored_states(*context)), "opening the anchored states");
  state::RevisionStateHandle staged =
      anchored.staged ? anchored.staged : staged_over(context, anchored.current->state_address());
  fs::ProviderHandle provider = fs::FilesystemProvider::make_os(context->working_tree_folder().value());
  for (bool no_children : {true, false}) {
    stage::StagePathRequest r;
    r.context = context;
    r.state = staged;
    r.provider = provider;
    r.path = paths::path_from_str(relative);
    r.counters = std::make_shared<stage::StageCounters>();
    r.changed = std::make_shared<stage::ChangedRepositories>();
    r.nested = std::make_shared<stage::NestedRepositories>();
    r.options.no_children = no_children;
    r.options.node_flags = node::flags::StagedMergeResolved;
    must(wait(stage::stage_path(std::move(r))), "staging the decision of " + path);
  }
  anchor_staged(context, staged);
  flush(context);
  Json out = Json::object();
  out["staged"] = hex(must(wait(anchor::load_staged_anchor(*context)), "loading the staged anchor").value_or(base::Hash{}));
  return out;
}

// The library's file stage of one path: the staged state and its anchor as
// the program's call leaves them when it answers; the rest of its stores'
// write-out follows the answer. `resolved` stages it as the decision of the
// merge's conflict there.
Json stage_one(const stdfs::path& tree, const std::string& path, bool resolved, ProbeOutcome& outcome) {
  ContextHandle context = open_repository(tree);
  if (resolved) return stage_decision(context, tree, path);
  take_back_stopped_restore(context);
  CallEvents events;
  std::optional<base::Hash> staged;
  in_call(
      events,
      [&] {
        file_ops::StageRequest request;
        request.paths = {tree_path(tree, path)};
        request.options = file_ops::stage_options_from_request(0, 0);
        staged = must(wait(file_ops::stage_paths(context, std::move(request))), "staging " + path);
      },
      local_globals());
  outcome.after_answer = [context] { flush(context); };
  Json out = Json::object();
  out["staged"] = hex(*staged);
  return out;
}

Json verify(const stdfs::path& tree) {
  ContextHandle context = open_repository(tree);
  Json out = Json::object();
  // The library's own verification first: the immutable store's check, the
  // anchored state's node tree and its names; a repair it stores becomes the
  // staged state checked below.
  std::optional<repository::StateVerification> verified;
  CallEvents verify_events;
  in_call(verify_events, [&] {
    verified = must(wait(repository::verify_state(context, std::nullopt, false)), "verifying the repository");
  });
  if (verified->healed_staged_state != base::Hash{}) flush(context);
  out["entries_checked"] = verified->entries_checked;
  const base::Address current = must(wait(anchor::load_current_anchor(*context)), "loading the current anchor");
  out["head"] = hex(current.hash);
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  auto check_state = [&](const base::Hash& address) {
    auto state = read_state(context, address);
    const std::vector<TreeEntry> entries = list_tree(*state);
    bytes += read_every_file(context, entries);
    files += static_cast<std::uint64_t>(
        std::count_if(entries.begin(), entries.end(), [](const TreeEntry& e) { return e.node.flags & node::flags::File; }));
  };
  if (current.hash != base::Hash{}) check_state(current.hash);
  const auto staged = must(wait(anchor::load_staged_anchor(*context)), "loading the staged anchor");
  if (staged && *staged != base::Hash{}) {
    check_state(*staged);
    out["staged"] = hex(*staged);
  }
  auto branch_head = must(wait(branch::load_branch_head(*context, current.context)), "loading the branch head");
  if (branch_head != base::Hash{} && branch_head != current.hash) check_state(branch_head);
  // Every first parent's header reads back.
  std::uint64_t revisions = 0;
  for (base::Hash at = current.hash; at != base::Hash{} && revisions < MAX_LOG_LIMIT; ++revisions) {
    at = read_state(context, at)->header().parent;
  }
  out["revisions"] = revisions;
  out["files"] = files;
  out["bytes"] = bytes;
  out["healed_staged_state"] = hex(verified->healed_staged_state);
  return out;
}

}  // namespace

ProbeOutcome run_repository_command(const ProbeCommand& command) {
  ProbeOutcome outcome;
  const stdfs::path tree = stdfs::absolute(command.folder);
  switch (command.verb) {
    case Verb::Init:
      outcome.fields = init(tree, outcome);
      break;
    case Verb::Commit:
      outcome.fields = commit(tree, command.message, outcome);
      break;
    case Verb::Log:
      outcome.fields = log(tree, command.limit);
      break;
    case Verb::Files:
      outcome.fields = files(tree, command.revision);
      break;
    case Verb::Restore:
    case Verb::Sync:
      outcome.fields = sync_to(tree, command.revision.value_or(""), SyncMode{command.force, command.reset}, outcome);
      break;
    case Verb::Branch:
      outcome.fields = create_branch(tree, command.name, command.revision);
      break;
    case Verb::Switch:
      outcome.fields = switch_branch(tree, command.name, SyncMode{command.force, command.reset}, outcome);
      break;
    case Verb::Merge:
      outcome.fields = merge_branch(tree, command.name, command.message, outcome);
      break;
    case Verb::Stage:
      outcome.fields = stage_one(tree, command.path, command.resolved, outcome);
      break;
    case Verb::Verify:
      outcome.fields = verify(tree);
      break;
    default:
      fail("not a working-copy operation", "Internal");
  }
  return outcome;
}

}  // namespace kestrine::probe::detail

// Branch points, a branch's latest revision, the branch-relative look-ups and
// the resolution of specifiers.
#include <algorithm>
#include <optional>
#include <utility>

#include "common/async/one_shot.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/revision_ops/ops_detail.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::revision_ops {

using base::LogLevel;
using detail::in_context;
using detail::internal;
using detail::passed;

namespace detail {

// Turns a revision specifier into a signature and, on request, the branch it belongs to, using the
// local store and the remote together. resolve_revision_specifier drives this: it parses the text,
// settles the branch, asks for the latest, numbered or named revision, and then steps back along
// parents. When local and remote heads differ, find_branch_point tells which one leads. An
// unreachable remote counts as no answer in these look-ups, and a zero hash means "nothing found"
// until resolve_revision_specifier turns it into an error.
api::KestrineGlobalArgs call_globals() {
  auto call = api::ExecutionContext::try_current();
  if (!call) return api::KestrineGlobalArgs{};
  return call->globals();
}

// Announces a look-up, not its outcome: the latest and number look-ups send it with a zero
// revision before they have an answer. Number is 0 for targets that are not numbers.
void emit_resolve(const Repo& repo, base::AddressContext branch, api::KestrineRevisionTarget target,
                  std::uint64_t number, base::Hash revision, bool remote, bool local) {
  api::KestrineRevisionResolveEventData data{};
  data.repository = repo.context->id();
  data.branch = branch;
  data.target = target;
  data.revisionNumber = number;
  data.revision = revision;
  data.remote = remote ? 1 : 0;
  data.local = local ? 1 : 0;
  send_event(data);
}

}  // namespace detail

namespace {

std::string hex(const base::Hash& hash) { return base::fmt_hash(hash); }
std::string hex(const base::AddressContext& id) { return base::fmt_context(id); }

// A remote answer as the history's remote records.
std::vector<history::RemoteRevisionRecord> records_of(const RemoteRevisionList& list) {
  // One record per entry, in the order of the answer. The entry's number becomes the record's
  // value and its signature the address, next to the header it belongs to.
  std::vector<history::RemoteRevisionRecord> records;
  records.reserve(list.entries.size());
  for (const RemoteRevisionEntry& entry : list.entries) {
    history::RemoteRevisionRecord record;
    record.state = entry.state_header;
    record.value = entry.number;
    record.address = entry.signature;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

// A repository without a remote gives NoRemote, and a failed connect passes its own error on. The
// look-ups in this namespace that call it carry on with what they have locally instead of failing.
boost::asio::awaitable<OpsResult<RemoteConnection>> connection(const Repo& repo) {
  if (!repo.remote) co_return std::unexpected(LibraryErrorKind::make(error_set::NoRemote{}));
  auto address = co_await repo.remote->connect();
  if (!address) co_return std::unexpected(std::move(address.error()));
  RemoteConnection connected;
  connected.remote = repo.remote;
  connected.address = std::move(*address);
  co_return connected;
}

// ---------------------------------------------------------------------------
// Branch points.

namespace {

// One side of the branch point search. The list runs from the starting revision towards older
// ones, and the last `added` entries are those of the current cycle. The cursor is the next
// revision to visit, with zero for the end of the line. Once `local` turns false it stays false,
// and the line is extended by remote answers alone.
struct LineWalk {
  base::Hash cursor;
  std::vector<base::Hash> list;
  std::size_t added = 0;  // entries added in this cycle
  bool local = true;
};

// Up to 10 steps of a line through the local store.
boost::asio::awaitable<OpsResult<void>> walk_locally(const Repo& repo, LineWalk& line) {
  for (std::size_t step = 0; step < BRANCH_POINT_LOCAL_STEPS && line.local; ++step) {
    if (base::is_zero_hash(line.cursor)) break;
    // The revision is listed before it is known to be held locally, since its signature is enough
    // for the comparison. With R3 and R2 in the store and R1 missing, the list gets R3, R2, R1 and
    // the cursor stays on R1, where the remote request then starts.
    line.list.push_back(line.cursor);
    ++line.added;
    base::Address address;
    address.hash = line.cursor;
    const immutable::StoreHandle store = repo.context->revision_store();
    const bool held = co_await immutable::immutable_exists_locally(store, address);
    if (!held) {
      line.local = false;
      break;
    }
    const base::Hash cursor = line.cursor;
    auto state = co_await state::read_state_data(*repo.context, cursor);
    // A revision that is held locally but cannot be read is an error for the whole search; the
    // remote is asked only about revisions the store does not have.
    if (!state) {
      const std::string message = fmt::format("failed to deserialize state {}", hex(cursor));
      co_return in_context<void>(std::expected<void, decltype(state)::error_type>(std::unexpect,
                                                                                  std::move(state.error())),
                                 message);
    }
    line.cursor = (*state)->header().parent;
  }
  co_return OpsResult<void>{};
}

// One line's remote request: a task of the runtime inside the caller's task
// context (its call, its cancellation), so that the two lines ask together.
using LineAnswer = vellumo::common::async::OneShotReceiver<OpsResult<RemoteRevisionList>>;
LineAnswer ask_line_history(std::shared_ptr<RemoteRevisions> remote, base::AddressContext repository,
                            base::Hash cursor) {
  auto [sender, receiver] = vellumo::common::async::make_one_shot<OpsResult<RemoteRevisionList>>();
  // The coroutine takes its values as parameters and captures nothing. Parameters are kept in the
  // coroutine's frame, whereas captures would live in this lambda object, which is gone when the
  // function returns while the task is still running.
  auto task = [](std::shared_ptr<RemoteRevisions> service, base::AddressContext id, base::Hash at,
                 vellumo::common::async::OneShotSender<OpsResult<RemoteRevisionList>> out) -> boost::asio::awaitable<void> {
    // An exception must not leave the spawned task. Swallowing it destroys the sender unused,
    // which take_line_answer sees as a missing answer.
    try {
      auto asking = service->history_ending_at(id, at);
      OpsResult<RemoteRevisionList> answer = co_await std::move(asking);
      out.send(std::move(answer));
    } catch (...) {
      // The waiter sees the task end without an answer: the line ends.
    }
  };
  base::current_runtime_handle().spawn(task(std::move(remote), repository, cursor, std::move(sender)),
                                       base::current_task_context());
  // The move is needed: a name from a structured binding is not moved implicitly on return.
  return std::move(receiver);
}

// The line's request, unless it has nowhere to go: its cursor becomes zero
// either way and is moved on only by an answer.
std::optional<LineAnswer> start_line_request(const Repo& repo, const std::shared_ptr<RemoteRevisions>& remote,
                                             LineWalk& line) {
  const base::Hash cursor = line.cursor;
  // Clearing the cursor before the test is what lets the search end. If no request can be made, or
  // its answer fails, the cursor is still zero, and find_branch_point treats the line as finished
  // instead of asking again.
  line.cursor = base::Hash{};
  if (line.local || !remote || base::is_zero_hash(cursor)) return std::nullopt;
  return ask_line_history(remote, repo.context->id(), cursor);
}

// Entries whose header hashes to their signature go into the local store; the
// signatures join the line in answer order.
boost::asio::awaitable<void> take_line_answer(const Repo& repo, std::optional<LineAnswer> request, LineWalk& line) {
  // The three ways to get nothing, which are no request, a task that ended without an answer, and
  // an answer holding an error, all leave the line as it is with its cursor at zero.
  if (!request) co_return;
  auto answer = co_await request->wait();
  if (!answer || !*answer) co_return;
  const RemoteRevisionList& list = **answer;
  const std::vector<history::RemoteRevisionRecord> records = records_of(list);
  // The records are handed to the local store before the line is extended, whether or not the
  // search later finds a match among them.
  co_await history::store_remote_states(*repo.context, records);
  for (const RemoteRevisionEntry& entry : list.entries) {
    line.list.push_back(entry.signature);
    ++line.added;
  }
  // The remote says where its next part begins, and the next cycle asks from there. A zero
  // continuation ends the line.
  line.cursor = list.continuation;
}

}  // namespace

boost::asio::awaitable<OpsResult<BranchPoint>> find_branch_point(const Repo& repo, base::Hash a, base::Hash b) {
  // Just one zero hash is allowed: that line is empty from the start, and the search lists the
  // other line to its end and reports no common point.
  if (base::is_zero_hash(a) && base::is_zero_hash(b)) {
    co_return std::unexpected(internal("failed to find a branch point"));
  }
  LineWalk line_a;
  LineWalk line_b;
  line_a.cursor = a;
  line_b.cursor = b;
  for (;;) {
    // The counters must restart in each cycle, because the comparison below derives from them
    // where the new entries of each list begin.
    line_a.added = 0;
    line_b.added = 0;
    auto walked_a = co_await walk_locally(repo, line_a);
    if (!walked_a) co_return std::unexpected(std::move(walked_a.error()));
    auto walked_b = co_await walk_locally(repo, line_b);
    if (!walked_b) co_return std::unexpected(std::move(walked_b.error()));
    if (!line_a.local || !line_b.local) {
      std::shared_ptr<RemoteRevisions> remote;
      auto connected = co_await connection(repo);
      // Without a connection the remote stays null, and start_line_request then ends the lines
      // that have left the local store. A line that is still local keeps walking.
      if (connected) remote = connected->remote;
      // Both requests are in flight before either answer is taken, line A's first.
      std::optional<LineAnswer> request_a;
      std::optional<LineAnswer> request_b;
      if (!line_a.local) request_a = start_line_request(repo, remote, line_a);
      if (!line_b.local) request_b = start_line_request(repo, remote, line_b);
      auto taking_a = take_line_answer(repo, std::move(request_a), line_a);
      co_await std::move(taking_a);
      auto taking_b = take_line_answer(repo, std::move(request_b), line_b);
      co_await std::move(taking_b);
    }
    // Only the entries added in this cycle are compared against the other
    // list, so every pair is compared at most once over the whole search.
    std::optional<std::pair<std::size_t, std::size_t>> match;
    // The comparison is split in two so that no pair repeats. With 20 entries per list, 10 of them
    // new, the first loop sets B[10..19] against all of A, and the second sets A[10..19] against
    // B[0..9]. The remaining block, A[0..9] against B[0..9], was covered in the cycle before.
    const std::size_t new_b = line_b.list.size() - line_b.added;
    for (std::size_t j = new_b; j < line_b.list.size() && !match; ++j) {
      auto found = std::find(line_a.list.begin(), line_a.list.end(), line_b.list[j]);
      if (found != line_a.list.end()) match.emplace(static_cast<std::size_t>(found - line_a.list.begin()), j);
    }
    const std::size_t new_a = line_a.list.size() - line_a.added;
    for (std::size_t i = new_a; i < line_a.list.size() && !match; ++i) {
      auto end = line_b.list.begin() + static_cast<std::ptrdiff_t>(new_b);
      auto found = std::find(line_b.list.begin(), end, line_a.list[i]);
      if (found != end) match.emplace(i, static_cast<std::size_t>(found - line_b.list.begin()));
    }
    if (match) {
      // The entries before the match on each line are what that side has alone. With A = [A3, A2,
      // X] and B = [B1, X] the point is X, only_a is [A3, A2] and only_b is [B1]. If one start is
      // an ancestor of the other, the ancestor's list is empty.
      BranchPoint result;
      result.point = line_a.list[match->first];
      result.only_a.assign(line_a.list.begin(), line_a.list.begin() + static_cast<std::ptrdiff_t>(match->first));
      result.only_b.assign(line_b.list.begin(), line_b.list.begin() + static_cast<std::ptrdiff_t>(match->second));
      co_return result;
    }
    // Both lines ended without meeting. This is a success with the point left at its default and
    // both full lines handed back, so callers have to look at the point or the lists to notice it.
    if (base::is_zero_hash(line_a.cursor) && base::is_zero_hash(line_b.cursor)) {
      BranchPoint result;
      result.only_a = std::move(line_a.list);
      result.only_b = std::move(line_b.list);
      co_return result;
    }
    // A line that is not local and got nothing more has its cursor zero; a
    // local line always advances, so the search ends.
  }
}

// ---------------------------------------------------------------------------
// Latest revisions.

boost::asio::awaitable<OpsResult<BranchLatest>> load_branch_latest(const Repo& repo, base::AddressContext branch,
                                                                   bool remote, bool local) {
  // Each side is left unset when it was not asked for or gave no answer. A remote failure is not
  // reported, so a caller that needs to know whether the remote was reached cannot learn it from
  // this result.
  BranchLatest latest;
  if (remote) {
    auto connected = co_await connection(repo);
    if (connected) {
      const base::AddressContext repository = repo.context->id();
      auto answer = co_await connected->remote->branch_get(repository, branch);
      if (answer) latest.remote = answer->head;
    }
  }
  if (local) {
    auto head = co_await branch::load_branch_head(*repo.context, branch);
    if (head) {
      // Most local failures just leave the head unset. SlowDown is passed on as an error, since it
      // would otherwise look the same as a branch without a local head.
      latest.local = *head;
    } else if (head.error().holds<error_set::SlowDown>()) {
      co_return in_context<BranchLatest>(std::expected<BranchLatest, decltype(head)::error_type>(
                                             std::unexpect, std::move(head.error())),
                                         "loading branch latest");
    }
  }
  co_return latest;
}

boost::asio::awaitable<OpsResult<base::Hash>> resolve_branch_latest(const Repo& repo, base::AddressContext branch,
                                                                    bool remote, bool local) {
  detail::emit_resolve(repo, branch, api::KestrineRevisionTarget::Latest, 0, base::Hash{}, remote, local);
  auto latest = co_await load_branch_latest(repo, branch, remote, local);
  if (!latest) co_return std::unexpected(std::move(latest.error()));
  // A head that is present but zero counts as no head, so it cannot win over a real one from the
  // other side.
  const bool has_l = latest->local && !base::is_zero_hash(*latest->local);
  const bool has_r = latest->remote && !base::is_zero_hash(*latest->remote);
  if (has_l && has_r) {
    const base::Hash l = *latest->local;
    const base::Hash r = *latest->remote;
    if (l == r) co_return l;
    // The argument order matters: the remote head goes in first, so only_a lists what the remote
    // has alone and only_b what the local line has alone.
    auto point = co_await find_branch_point(repo, r, l);
    if (!point) {
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                         "Failed to find branch point between local {} and remote {}, falling back to local: {}",
                         hex(l), hex(r), point.error().display());
      // A failed comparison is not an error for the caller; the local head is a usable answer
      // without it.
      co_return l;
    }
    // The remote wins only when the local head lies on its line. With remote R3, R2, R1 and local
    // R2, only_a is [R3] and only_b is empty, so R3 is used. With a local L3 on top of R2, only_b
    // is [L3] and the local head stays, as it does when the lines share nothing.
    if (point->only_b.empty() && !point->only_a.empty()) {
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET,
                         "Remote latest {} is ahead of local latest {} and convergent, using remote", hex(r), hex(l));
      co_return r;
    }
    co_return l;
  }
  if (has_l) co_return *latest->local;
  if (has_r) co_return *latest->remote;
  // Neither side has a head. This is returned as a zero hash and not an error;
  // resolve_revision_specifier reports it as RevisionNotFound.
  co_return base::Hash{};
}

// ---------------------------------------------------------------------------
// Branch-relative look-ups.

boost::asio::awaitable<OpsResult<base::AddressContext>> current_anchor_branch(const Repo& repo) {
  // Only the branch is read: an older copy of the working copy's own revision record does not
  // stand in the way of its branch's newest revision.
  auto anchor = co_await anchor::load_current_anchor(*repo.context, anchor::OlderAnchor::CurrentAllowed);
  if (!anchor) co_return in_context<base::AddressContext>(std::expected<base::AddressContext, decltype(anchor)::error_type>(
                                                              std::unexpect, std::move(anchor.error())),
                                                          "Failed deserializing anchor");
  co_return anchor->context;
}

// Weighs the evidence in a fixed order: the given branch if its record says this revision starts
// it, then the branch named in the revision's own metadata, then the given branch as a fallback.
// With no evidence at all the answer is an empty optional, which is still a success.
boost::asio::awaitable<OpsResult<std::optional<base::AddressContext>>> branch_of_revision(
    const Repo& repo, base::Hash revision, std::optional<ResolvedBranch> given) {
  using Answer = std::optional<base::AddressContext>;
  if (given) {
    std::expected<metadata::MetadataBlob, error_set::BranchError> record =
        std::unexpected(error_set::traced_error_in<error_set::BranchError>("no branch metadata"));
    // A look-up by name already delivered the address of the branch metadata, so the record is
    // decoded from there. A branch taken from the working copy's anchor comes without one and is
    // read by its id.
    if (!base::is_zero_hash(given->metadata)) {
      const base::Hash address = given->metadata;
      record = co_await branch::decode_branch_metadata(*repo.context, address);
    } else {
      const base::AddressContext id = given->branch;
      record = co_await branch::read_branch_metadata_record(*repo.context, id);
    }
    // The branch's record only tells early that the revision starts it; one that cannot be
    // read (lost with the file that held it) leaves the revision's own metadata to tell.
    if (record) {
      const std::vector<branch::BranchPoint> stack = branch::branch_stack(*record);
      // This has to come before the revision's own metadata is read, because a branch named there
      // would take precedence over the given one.
      if (!stack.empty() && stack.front().revision == revision) co_return Answer(given->branch);
    } else {
      base::kestrine_log(LogLevel::Warn, REVISION_LOG_TARGET,
                         "The metadata record of branch {} cannot be read ({}); the revision's own metadata tells "
                         "its branch", hex(given->branch), record.error().display());
    }
  }
  auto state = co_await state::read_state_data(*repo.context, revision);
  if (!state) {
    // A revision whose state is lost, reached through a branch the specifier named (its latest,
    // say): that branch is its branch, and the walk from it meets the loss itself.
    if (given) {
      base::kestrine_log(LogLevel::Debug, REVISION_LOG_TARGET, "The state of revision {} cannot be read ({}); "
                         "taking the branch that leads to it", base::fmt_hash(revision), state.error().display());
      co_return Answer(given->branch);
    }
    // Without a given branch there is nothing to fall back on, so the loss of the state is the
    // caller's error.
    co_return std::unexpected(passed(std::move(state.error())));
  }
  const base::Hash metadata_address = (*state)->metadata_address();
  metadata::MetadataBlob blob;
  if (!base::is_zero_hash(metadata_address)) {
    auto read = co_await branch::load_metadata(*repo.context, metadata_address);
    if (!read && given) {
      // Reached through a branch the specifier named: that branch is its branch, whatever was
      // lost of its metadata (the walk reports the revision without it).
      base::kestrine_log(LogLevel::Warn, REVISION_LOG_TARGET,
                         "The metadata of revision {} cannot be read ({}); taking the branch that leads to it",
                         base::fmt_hash(revision), read.error().display());
      co_return Answer(given->branch);
    }
    if (!read) co_return in_context<Answer>(std::expected<Answer, decltype(read)::error_type>(
                                                std::unexpect, std::move(read.error())),
                                            "deserializing revision metadata");
    blob = std::move(*read);
  }
  if (!blob.empty()) {
    auto named = metadata::metadata_branch(blob);
    // What the revision itself records beats the branch through which it was reached.
    if (named) co_return Answer(*named);
    // Metadata that names no branch falls through to the given one. SlowDown is kept apart and
    // returned, because the record may well name a branch that could not be read at this moment.
    if (named.error().holds<error_set::SlowDown>()) {
      co_return in_context<Answer>(std::expected<Answer, LibraryErrorKind>(std::unexpect, std::move(named.error())),
                                   "reading the branch a revision records");
    }
  }
  if (given) co_return Answer(given->branch);
  co_return Answer();
}

// Asks the remote for the number first and walks history from the known heads only if that gives
// nothing. A zero result means that no revision with this number was found; errors are kept for
// look-ups that broke down.
boost::asio::awaitable<OpsResult<base::Hash>> find_revision_by_number(const Repo& repo, base::AddressContext branch,
                                                                      std::uint64_t number, bool remote, bool local) {
  if (number == 0) {
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Revision number 0 names no revision");
    co_return base::Hash{};
  }
  // Both heads are fetched up front because they are the starting points for the walks at the end.
  auto latest = co_await load_branch_latest(repo, branch, remote, local);
  if (!latest) co_return std::unexpected(std::move(latest.error()));
  detail::emit_resolve(repo, branch, api::KestrineRevisionTarget::Number, number, base::Hash{}, remote, local);
  base::Hash found;
  if (remote) {
    auto connected = co_await connection(repo);
    if (connected) {
      const base::AddressContext repository = repo.context->id();
      auto answer = co_await connected->remote->revision_numbered(repository, branch, number);
      if (answer) {
        // The last entry whose number is at most n.
        auto after = std::upper_bound(answer->entries.begin(), answer->entries.end(), number,
                                      [](std::uint64_t n, const RemoteRevisionEntry& e) { return n < e.number; });
        // This relies on the entries being in ascending order of number. With numbers 3, 5, 8,
        // asking for 5 stops at 8 and finds 5 just before it, while asking for 6 also lands on 5
        // and is rejected by the equality test. Asking for 2 stops at the first entry, which has
        // no predecessor, so the first test guards std::prev.
        if (after != answer->entries.begin() && std::prev(after)->number == number) {
          found = std::prev(after)->signature;
          base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "response revision {}", hex(found));
        }
        // Entries whose header hashes to their signature go into the local store.
        const std::vector<history::RemoteRevisionRecord> records = records_of(*answer);
        // The entries are stored even if none of them carries the wanted number, and before the
        // walks below begin.
        co_await history::store_remote_states(*repo.context, records);
      }
    }
  }
  // The remote head is tried before the local one. Once a revision is found, the remaining head is
  // passed over, as is a head that is unset or zero.
  for (const std::optional<base::Hash>* head : {&latest->remote, &latest->local}) {
    if (!base::is_zero_hash(found) || !*head || base::is_zero_hash(**head)) continue;
    const base::Hash start = **head;
    const history::FindOptions options;
    auto walked = co_await history::find_revision_by_number(*repo.context, branch, start, number, options);
    if (walked) {
      found = *walked;
      continue;
    }
    // A line that skips the number or ends says nothing matched.
    const std::string text = walked.error().display();
    if (text.find("no revision found") != std::string::npos) continue;
    co_return in_context<base::Hash>(std::move(walked), "finding revision by number");
  }
  co_return found;
}

// Reading metadata for a report does not fail the report. A zero address gives empty bytes
// silently, while metadata that exists but cannot be read gives empty bytes and a warning.
boost::asio::awaitable<std::vector<std::uint8_t>> read_report_metadata(const Repo& repo, base::Hash address) {
  if (base::is_zero_hash(address)) co_return std::vector<std::uint8_t>{};
  auto read = co_await branch::load_metadata(*repo.context, address);
  if (!read) {
    base::kestrine_log(LogLevel::Warn, REVISION_LOG_TARGET,
                       "Reporting revision without branch, date and message, metadata {} could not be read: {}",
                       hex(address), read.error().display());
    co_return std::vector<std::uint8_t>{};
  }
  co_return std::move(*read);
}

// No remote, a failed request and a zero head all look the same to the caller, so a zero hash here
// does not prove that the branch is missing on the remote.
boost::asio::awaitable<base::Hash> remote_branch_head_or_zero(const Repo& repo, base::AddressContext branch) {
  auto connected = co_await connection(repo);
  if (!connected) co_return base::Hash{};
  const base::AddressContext repository = repo.context->id();
  auto answer = co_await connected->remote->branch_get(repository, branch);
  if (!answer) co_return base::Hash{};
  co_return answer->head;
}

// ---------------------------------------------------------------------------
// Resolution.

boost::asio::awaitable<OpsResult<ResolvedRevision>> resolve_revision_specifier(const Repo& repo,
                                                                              std::string specifier,
                                                                              ResolveMode mode) {
  auto parsed = parse_revision_specifier(specifier);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  const std::string offset_text = parsed->offset ? fmt::format("Some({})", *parsed->offset) : std::string("None");
  base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Resolving signature {}, offset {}", parsed->base,
                     offset_text);
  const bool remote = mode_remote(mode);
  const bool local = mode_local(mode);
  ResolvedRevision resolved;
  // A direct signature carries no branch, so resolved.branch stays unset.
  // resolve_revision_and_branch then has just the revision's own metadata to tell the branch from.
  if (parsed->direct) {
    resolved.signature = parsed->selector.signature;
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Resolved direct hash signature: {}",
                       hex(resolved.signature));
  } else {
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Resolving branch {} signature {}", parsed->branch_text,
                       parsed->base);
    ResolvedBranch branch;
    if (!parsed->branch_text.empty()) {
      const std::string_view branch_text = parsed->branch_text;
      // The two flags restrict the look-up to one side. In a mode that is neither local only nor
      // remote only, both are false.
      branch::BranchLookupOptions where;
      where.local = mode == ResolveMode::LocalOnly;
      where.remote = mode == ResolveMode::RemoteOnly;
      auto looking = branch::lookup_branch_remote(*repo.context, std::string(branch_text), where);
      auto found = co_await std::move(looking);
      if (!found) {
        // A branch that does not exist is reported as a revision that does not exist, carrying the
        // whole specifier as it was given. Other look-up errors keep their own cause.
        if (found.error().holds<error_set::BranchNotFound>()) {
          co_return std::unexpected(LibraryErrorKind::make(error_set::RevisionNotFound{specifier}));
        }
        co_return in_context<ResolvedRevision>(std::expected<ResolvedRevision, decltype(found)::error_type>(
                                                   std::unexpect, std::move(found.error())),
                                               "resolving branch for revision");
      }
      branch.branch = found->id;
      branch.metadata = found->metadata;
    } else {
      // A specifier without a branch part refers to the branch the working copy stands on. Its
      // metadata address is not filled in here, so branch_of_revision later reads the record by
      // id.
      auto id = co_await current_anchor_branch(repo);
      if (!id) co_return std::unexpected(std::move(id.error()));
      branch.branch = *id;
    }
    const base::AddressContext branch_id = branch.branch;
    // The latest and number cases leave a zero signature when nothing was found, without failing;
    // that is judged once, after the switch.
    switch (parsed->selector.kind) {
      case RevisionSelector::Kind::Latest: {
        auto latest = co_await resolve_branch_latest(repo, branch_id, remote, local);
        if (!latest) co_return std::unexpected(std::move(latest.error()));
        resolved.signature = *latest;
        break;
      }
      case RevisionSelector::Kind::Number: {
        const std::uint64_t number = parsed->selector.number;
        auto numbered = co_await find_revision_by_number(repo, branch_id, number, remote, local);
        if (!numbered) co_return std::unexpected(std::move(numbered.error()));
        resolved.signature = *numbered;
        break;
      }
      // The signature is taken as given, without looking for it on the branch. The branch is still
      // kept in the result and serves as the fallback in branch_of_revision.
      case RevisionSelector::Kind::Signature:
        detail::emit_resolve(repo, branch_id, api::KestrineRevisionTarget::Signature, 0, parsed->selector.signature,
                             remote, local);
        resolved.signature = parsed->selector.signature;
        break;
    }
    if (!base::is_zero_hash(resolved.signature)) {
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Resolved to branch {} revision {}", hex(branch_id),
                         hex(resolved.signature));
    }
    resolved.branch = branch;
  }
  // This must come before the offset is applied, since the steps below read the state of the
  // current signature.
  if (base::is_zero_hash(resolved.signature)) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::RevisionNotFound{specifier}));
  }
  // Only first parents are followed; a merge's other parent is never taken.
  for (std::uint64_t step = 0; parsed->offset && step < *parsed->offset; ++step) {
    const base::Hash current = resolved.signature;
    auto state = co_await state::read_state_data(*repo.context, current);
    if (!state) co_return std::unexpected(passed(std::move(state.error())));
    const base::Hash parent = (*state)->header().parent;
    // An offset that runs past the first revision is an error and does not stop at the oldest one.
    // With a line R2, R1, an offset of 1 gives R1, while an offset of 2 finds no parent at R1 and
    // fails.
    if (base::is_zero_hash(parent)) {
      co_return std::unexpected(LibraryErrorKind::make(error_set::RevisionNotFound{specifier}));
    }
    // Stepping back changes the signature alone. The branch in the result remains the one the
    // specifier started from, even if the older revision was made on another.
    resolved.signature = parent;
  }
  co_return resolved;
}

boost::asio::awaitable<OpsResult<base::Hash>> resolve_revision_signature(const Repo& repo, std::string specifier,
                                                                        ResolveMode mode) {
  auto resolve_revision_specifier_awaitable = resolve_revision_specifier(repo, std::move(specifier), mode);
  auto resolved = co_await std::move(resolve_revision_specifier_awaitable);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return resolved->signature;
}

boost::asio::awaitable<OpsResult<RevisionAndBranch>> resolve_revision_and_branch(const Repo& repo,
                                                                                std::string specifier,
                                                                                ResolveMode mode) {
  auto resolve_revision_specifier_awaitable = resolve_revision_specifier(repo, std::move(specifier), mode);
  auto resolved = co_await std::move(resolve_revision_specifier_awaitable);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const base::Hash signature = resolved->signature;
  const std::optional<ResolvedBranch> given = resolved->branch;
  // The branch is determined for the final signature, after any offset, with the specifier's
  // branch passed along as a hint. Stepping back beyond a branch's start can therefore give a
  // different branch from the one that was named.
  auto branch = co_await branch_of_revision(repo, signature, given);
  if (!branch) co_return std::unexpected(std::move(branch.error()));
  RevisionAndBranch answer;
  answer.signature = signature;
  // This can be empty: a direct signature whose metadata names no branch resolves successfully
  // without one.
  answer.branch = *branch;
  co_return answer;
}

}  // namespace kestrine::revision::revision_ops

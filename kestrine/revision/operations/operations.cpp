/*
 * Takes the arguments of a repository call, such as verify, gc, stage, commit, sync or branch
 * reset, checks them and hands the work to the storage, branch, anchor, commit and file modules.
 * The entry points are mostly coroutines that await one step after another and return at the first
 * failure they can't recover from. Details for the caller leave as events through the relay of the
 * current api::ExecutionContext, which also supplies call-wide settings such as local or
 * sync_data. stage, commit and sync share a standing kept by the anchor module: they take it
 * before the work starts, then use the outcome to remember a result, run the work once more or
 * forget what was known. branch_reset moves a head only after the target's state has been read,
 * and flushes the stores before it reports.
 */
#include "kestrine/revision/operations/operations.h"

#include "kestrine/revision/anchor/anchor.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/types.h"
#include "kestrine/config/files.h"
#include "kestrine/error-set/traced.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/repository/verify.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/remote_connection.h"
#include "kestrine/storage/maintenance.h"

namespace kestrine::revision::operations {

namespace stdfs = std::filesystem;

namespace {

// The default argument is evaluated where the function is called, so the error carries the
// caller's location. A wrapper around this helper has to take and pass on a site of its own, or
// the trace will point at the wrapper.
LibraryErrorKind invalid_arguments(std::string_view text,
                                   std::source_location site = std::source_location::current()) {
  return LibraryErrorKind::make(error_set::InvalidArguments{std::string(text)}, site);
}

// An internal error carrying `text` alone.
LibraryErrorKind internal(std::string text, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(text), site));
}

// An internal error with `context` on its location and `source`'s text behind it.
LibraryErrorKind internal_with_context(std::string source, std::string_view context,
                                       std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(
      error_set::traced_error_with_context(error_set::StringError(std::move(source)), context, site));
}

// Outside an API call there is no relay to send to, so the event is dropped without an error.
// Operations must therefore return their failures as well as emit them.
template <class R>
void emit(const R& data) {
  if (auto call = api::ExecutionContext::try_current()) call->relay()->send(api::make_event(data));
}

// Whether the current call asked for local work. With no current call the answer is false, which
// sends verify_fragment to the remote.
bool call_local() {
  auto call = api::ExecutionContext::try_current();
  return call && call->globals().local != 0;
}

// Read by gc for the store maintenance; false when no call is current.
bool call_sync_data() {
  auto call = api::ExecutionContext::try_current();
  return call && call->globals().sync_data != 0;
}

revision_ops::Repo repo_of(ContextHandle context) {
  revision_ops::Repo repo;
  // The remote is looked up first because the next line moves the context away.
  repo.remote = revision_ops::service_remote_revisions(context);
  repo.context = std::move(context);
  return repo;
}

// A revision text as the read operations take it: whatever the revision
// grammar names, looked for where the call's settings allow; none when it
// names nothing.
boost::asio::awaitable<std::optional<base::Hash>> resolve_revision_text(ContextHandle context,
                                                                        std::string specifier) {
  auto call = api::ExecutionContext::try_current();
  // Without a current call there are no settings to narrow the search, so both places are allowed.
  const revision_ops::ResolveMode mode =
      call ? revision_ops::resolve_mode_of(call->globals()) : revision_ops::ResolveMode::Both;
  // Kept as a local of this coroutine so that it lives until the awaited lookup has finished, even
  // if the lookup holds it by reference.
  const revision_ops::Repo repo = repo_of(std::move(context));
  auto resolving = revision_ops::resolve_revision_signature(repo, std::move(specifier), mode);
  auto resolved = co_await std::move(resolving);
  // The cause of an unsuccessful lookup is not passed on; callers such as file_info and write see
  // only that there is no revision.
  if (!resolved) co_return std::nullopt;
  co_return *resolved;
}

// Lower-cased, normalised components of an absolute path text.
std::vector<std::string> folded_components(const stdfs::path& path) {
  std::vector<std::string> parts;
  // Normalising resolves "." and ".." by text alone, without touching the disk. A trailing
  // separator leaves an empty last component, which is dropped, so "/a/B/" and "/a/b" both give
  // "/", "a", "b".
  for (const stdfs::path& part : path.lexically_normal()) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    parts.push_back(std::move(text));
  }
  return parts;
}

// Resolves a path text against the working directory, or against the process's current directory
// when none is given. "out.txt" with "/w" gives "/w/out.txt". The result is nullopt when no
// absolute base can be had, which covers a relative working directory too.
std::optional<stdfs::path> make_absolute(std::string_view text, std::string_view working_directory) {
  stdfs::path path{std::string(text)};
  if (path.is_absolute()) return path;
  stdfs::path base{std::string(working_directory)};
  if (base.empty()) {
    std::error_code error;
    base = stdfs::current_path(error);
    if (error) return std::nullopt;
  }
  if (!base.is_absolute()) return std::nullopt;
  // Joining an empty path would add a trailing separator to the base, so empty text returns the
  // base as it is.
  return text.empty() ? base : base / path;
}

}  // namespace

// Without a path the check gets no starting point and needs no working tree here. With one, the
// text is parsed against the working tree's root, so a repository that has no working tree is
// refused before any checking begins.
boost::asio::awaitable<WorkResult<void>> verify_state(ContextHandle context, std::optional<std::string> path,
                                                      bool heal, bool skip_store_check) {
  std::optional<paths::RepoPath> start;
  if (path) {
    auto tree = context->working_tree_path();
    if (!tree) co_return std::unexpected(invalid_arguments(NO_WORKING_TREE));
    auto parsed = paths::parse_path(tree->string(), *path);
    if (!parsed) {
      co_return std::unexpected(
          error_set::with_context<LibraryErrorKind>(std::move(parsed), INVALID_REPOSITORY_PATH).error());
    }
    start = std::move(*parsed);
  }
  auto verifying = repository::verify_state(
      std::move(context), std::move(start), heal,
      skip_store_check ? repository::StoreCheck::skipped : repository::StoreCheck::every_payload);
  auto verified = co_await std::move(verifying);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  co_return WorkResult<void>{};
}

namespace {

// The check of a fragment's copy on the repository's remote: the remote says
// whether its copy is corrupt and (asked to heal) whether it mended it. Its
// answer, or the failure, is reported in one event.
boost::asio::awaitable<WorkResult<void>> verify_remote_fragment(ContextHandle context, base::Address address,
                                                                bool heal) {
  // The storage session of the repository's remote; a repository with no
  // remote connection has none.
  if (!context->remote_connection_if_used()) {
    // Returned before any connection attempt, and without an event: the event is sent only once
    // the remote has been asked about the fragment.
    auto no_remote = LibraryErrorKind::make(error_set::NoRemote{});
    co_return std::unexpected(error_set::with_context<LibraryErrorKind>(
        WorkResult<void>(std::unexpect, std::move(no_remote)), "Repository verification failed: Store failure")
                                  .error());
  }
  auto connecting = repository::connection(*context);
  repository::ConnectOutcome connected = co_await std::move(connecting);
  // Two outcomes end here: the connection attempt failed, or it succeeded but yielded no
  // connection. The second has no error of its own, so a "no remote" transport error is made for
  // it.
  if (!connected || !*connected) {
    error_set::TransportError cause = connected ? error_set::transport_error_no_remote() : std::move(connected.error());
    co_return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
        std::move(cause), error_set::Location::with_context(std::source_location::current(),
                                                            "Repository verification failed: Store failure")));
  }
  auto starting = storage::remote_session_get_or_start(**connected);
  auto session = co_await std::move(starting);
  if (!session) {
    co_return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
        std::move(session.error()), error_set::Location::with_context(std::source_location::current(),
                                                                      "Repository verification failed: Failed to connect")));
  }
  auto asking = session->client->verify(session->session_id, address, heal);
  auto answer = co_await std::move(asking);
  api::KestrineRepositoryVerifyFragmentRemoteEventData data;
  data.addressHash = address.hash;
  data.addressContext = address.context;
  if (answer) {
    data.corrupted = answer->corrupted ? 1 : 0;
    // The healed answer is optional; a remote that gives none is reported as not healed.
    data.healed = answer->healed.value_or(false) ? 1 : 0;
    emit(data);
    co_return WorkResult<void>{};
  }
  // NotFound gets a fixed text, other errors their own display text. The same text goes into the
  // event and into the returned error, so the two agree.
  const std::string text =
      answer.error().holds<error_set::NotFound>() ? std::string("Fragment not found") : answer.error().display();
  data.error = base::KestrineString::make(text);
  emit(data);
  co_return std::unexpected(internal("Repository verification failed: " + text));
}

}  // namespace

// Checks one fragment, in the local store when the call is marked local and on the remote
// otherwise. Both texts are parsed before that choice, so a malformed address fails the same way
// on either route, with no store or connection touched.
boost::asio::awaitable<WorkResult<void>> verify_fragment(ContextHandle context, std::string hash_text,
                                                         std::string context_text, bool heal) {
  auto hash = base::hash_from_hex(hash_text);
  if (!hash) co_return std::unexpected(internal_with_context(hash.error().message(), INVALID_ADDRESS));
  base::AddressContext address_context{};
  // An empty context text is allowed and leaves the address with a default context. The flag
  // remembers this, because the address alone no longer tells "not given" from "given as zero";
  // the local check below is passed a different value for each case.
  const bool with_context = !context_text.empty();
  if (with_context) {
    auto parsed = base::context_from_hex(context_text);
    if (!parsed) co_return std::unexpected(internal_with_context(parsed.error().message(), INVALID_ADDRESS));
    address_context = *parsed;
  }
  const base::Address address{*hash, address_context};
  if (!call_local()) {
    auto checking = verify_remote_fragment(context, address, heal);
    co_return co_await std::move(checking);
  }
  auto store = context->immutable_store();
  if (!store) co_return std::unexpected(internal("Repository verification failed: verify_fragment requires a local store"));
  // The check is a method of LocalImmutableStore, not of the general store interface, so another
  // kind of store is refused with its own message.
  auto local = std::dynamic_pointer_cast<storage::LocalImmutableStore>(store);
  if (!local) co_return std::unexpected(internal("Repository verification failed: store is not a local ImmutableStore"));
  auto checking = local->verify_fragment(address, context->partition(), with_context ? 3u : 1u, heal);
  auto checked = co_await std::move(checking);
  if (!checked) {
    co_return std::unexpected(error_set::with_context<LibraryErrorKind>(
                                  std::move(checked), "Repository verification failed: Failed to verify fragment")
                                  .error());
  }
  api::KestrineRepositoryVerifyFragmentEventData data;
  data.hash = *hash;
  data.groupIndex = checked->group_index;
  data.bucketIndex = checked->bucket_index;
  data.indexPath = base::KestrineString::make(checked->index_path.string());
  data.entryCount = static_cast<std::uint32_t>(checked->entry_count);
  data.packfileEntryCount = static_cast<std::uint32_t>(checked->packfile_entry_count);
  // The counts and positions are narrowed to the 32-bit fields of the event; the array of matches
  // built below has one record for each match counted here.
  data.matchCount = static_cast<std::uint32_t>(checked->matches.size());
  std::vector<api::KestrineRepositoryVerifyFragmentMatchEventData> matches;
  matches.reserve(checked->matches.size());
  for (const storage::FragmentMatch& match : checked->matches) {
    api::KestrineRepositoryVerifyFragmentMatchEventData record;
    record.slot = static_cast<std::uint32_t>(match.slot);
    record.index = static_cast<std::uint32_t>(match.index);
    record.repository = match.entry.partition;
    record.addressHash = match.entry.hash;
    record.addressContext = match.entry.context;
    record.flags = match.entry.flags;
    record.sizePayload = match.entry.size_payload;
    record.sizeContent = match.entry.size_content;
    record.packOffset = match.entry.pack_offset;
    record.packFile = match.entry.pack_file;
    record.lastAccess = match.entry.last_access;
    matches.push_back(record);
  }
  data.matches = base::KestrineArray<api::KestrineRepositoryVerifyFragmentMatchEventData>::from_vec(std::move(matches));
  // A problem the check itself noted travels in this field, empty when there was none, and the
  // call still succeeds. Only a check that could not be carried out returns an error, and then no
  // event is sent.
  data.error = base::KestrineString::make(checked->error.value_or(std::string()));
  emit(data);
  co_return WorkResult<void>{};
}

// The clock is taken by reference and used while the tasks drain, so the caller must keep it alive
// until the returned awaitable has completed.
boost::asio::awaitable<WorkResult<void>> flush(const vellumo::common::Clock& clock) {
  auto draining = repository::drain_background_tasks(clock);
  co_return co_await std::move(draining);
}

// Runs maintenance on the local store within the limits of the repository's config. The config is
// loaded before the store is looked at, so an unreadable config fails the call even when there
// would be nothing to maintain.
boost::asio::awaitable<WorkResult<void>> gc(ContextHandle context) {
  auto dot = context->dot_kestrine_path();
  if (!dot) co_return std::unexpected(invalid_arguments("repository context has no dot kestrine path"));
  auto loaded = config::load_repository_config(*dot / "config.toml");
  if (!loaded) {
    co_return std::unexpected(
        error_set::with_context<LibraryErrorKind>(std::move(loaded), FAILED_TO_LOAD_CONFIG).error());
  }
  // A missing store section, or a limit missing within it, is passed on as 0.
  std::uint64_t size_bound = 0;
  std::uint64_t capacity_bound = 0;
  if (loaded->store) {
    size_bound = loaded->store->max_size.value_or(0);
    capacity_bound = loaded->store->max_capacity.value_or(0);
  }
  auto store = std::dynamic_pointer_cast<storage::LocalImmutableStore>(context->immutable_store());
  // The cast gives null both for a missing store and for one of another kind; in either case there
  // is nothing to do and the call succeeds.
  if (!store) co_return WorkResult<void>{};
  std::shared_ptr<storage::MaintainedStore> maintained = store;
  auto observer = api::MaintenanceProgressRelay::create();
  auto maintaining =
      storage::run_store_maintenance(std::move(maintained), size_bound, capacity_bound, call_sync_data(), observer);
  co_await std::move(maintaining);
  co_return WorkResult<void>{};
}

boost::asio::awaitable<WorkResult<void>> create(repository::CreateRepositoryArgs args) {
  auto creating = repository::create_repository(std::move(args));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return WorkResult<void>{};
}

boost::asio::awaitable<std::expected<void, error_set::ObliterateError>> obliterate(ContextHandle context,
                                                                                  std::string address,
                                                                                  std::string path,
                                                                                  std::vector<std::string> addresses,
                                                                                  std::vector<std::string> keep) {
  auto removing = file_ops::file_obliterate(std::move(context), std::move(address), std::move(path),
                                            std::move(addresses), std::move(keep));
  co_return co_await std::move(removing);
}

// resolve_revision_text is passed in as the resolver, so a revision named in the request is looked
// up under the call's own settings.
boost::asio::awaitable<std::expected<void, error_set::FileInfoError>> file_info(ContextHandle context,
                                                                               file_ops::FileInfoRequest request) {
  auto reporting = file_ops::file_info(std::move(context), std::move(request), resolve_revision_text);
  co_return co_await std::move(reporting);
}

// Stages paths in a fixed order: undo a stopped sync, settle the standing of the current revision,
// note what is staged now, then stage. The clock is held by address in the request and must
// outlive the whole operation, including a second attempt.
boost::asio::awaitable<WorkResult<void>> stage(ContextHandle context, std::vector<std::string> paths,
                                               std::uint32_t case_change, std::uint8_t scan,
                                               const vellumo::common::Clock& clock) {
  // What a sync that stopped part-way wrote is taken back first: staged, it would be taken for the user's work.
  {
    // Only the context is filled in; the service's remote is not looked up for this step.
    revision_ops::Repo repo;
    repo.context = context;
    auto taking_back = revision_ops::take_back_stopped_sync(repo);
    auto taken_back = co_await std::move(taking_back);
    if (!taken_back) co_return std::unexpected(std::move(taken_back.error()));
  }
  // A working copy revision whose state is lost is staged against as one that holds nothing.
  const anchor::CurrentStanding standing = co_await anchor::stand_in_unless_known_whole(*context);
  // Only a stage that starts from a copy of the current state tells what its result holds.
  auto before = co_await anchor::load_staged_anchor(*context);
  // True when the staged anchor could be loaded and is either absent or equal to the current
  // revision known whole. If something else is already staged, or the load failed, it is false and
  // nothing is remembered. The load has to come before stage_paths, which writes a new staged
  // anchor.
  const bool from_current = before && (!*before || (standing.whole && **before == *standing.whole));
  file_ops::StageRequest request;
  request.paths = std::move(paths);
  request.options = file_ops::stage_options_from_request(case_change, scan);
  request.clock = &clock;
  // The request is copied or borrowed here, not moved, because the second attempt below needs it
  // intact.
  auto staging = file_ops::stage_paths(context, request);
  auto staged = co_await std::move(staging);
  if (!staged) {
    // Staging again writes the same content-addressed pieces and the staged anchor last.
    const bool stands_in = co_await anchor::stand_in_after_failure(*context, standing);
    // A second attempt is made only if the anchor module can now stand in for the current
    // revision. Otherwise the first error is returned unchanged, and a failure of the second
    // attempt is returned without another try.
    if (!stands_in) co_return std::unexpected(std::move(staged.error()));
    auto restaging = file_ops::stage_paths(context, std::move(request));
    auto restaged = co_await std::move(restaging);
    if (!restaged) co_return std::unexpected(std::move(restaged.error()));
    co_return WorkResult<void>{};
  }
  // Reached only when the first attempt succeeded; a result from the second attempt is not
  // remembered.
  if (from_current) anchor::remember_staged(*context, standing, *staged);
  co_return WorkResult<void>{};
}

boost::asio::awaitable<std::expected<void, error_set::FileWriteError>> write(ContextHandle context,
                                                                            file_ops::FileWriteRequest request) {
  auto writing = file_ops::write_file(std::move(context), std::move(request), resolve_revision_text);
  co_return co_await std::move(writing);
}

// Tells whether a write to this output may land in the repository. Whatever can't be decided, such
// as an unresolvable path or a file system error, answers true, so false means that both the
// textual and the resolved comparison placed the target outside.
bool write_output_needs_token(std::string_view repository_path, std::string_view working_directory,
                              std::string_view output) {
  const auto repository = make_absolute(repository_path, working_directory);
  if (!repository) return true;
  // No output, or just ".", names no separate destination and counts as needing the token.
  if (output.empty() || output == ".") return true;
  const auto target = make_absolute(output, working_directory);
  if (!target) return true;
  auto lies_in = [](const stdfs::path& path, const stdfs::path& folder) {
    const std::vector<std::string> root = folded_components(folder);
    const std::vector<std::string> inside = folded_components(path);
    // Whole components are compared, not characters: "/repo2/a" does not lie in "/repo", while
    // "/repo/a" and "/repo" itself do. The size test comes first because std::equal would read
    // past the end of a shorter path. Since case is folded, "/Repo/a" also counts as inside, even
    // where the file system tells the two apart.
    return inside.size() >= root.size() && std::equal(root.begin(), root.end(), inside.begin());
  };
  if (lies_in(*target, *repository)) return true;
  // A link among the destination's folders (or the working tree's) may lead
  // into the working copy: the folders are compared where they really are.
  // The last component, when a link, is replaced by the write, never followed.
  std::error_code error;
  // weakly_canonical follows links in the part of the path that exists and keeps the rest as text,
  // so the destination's folders need not exist yet.
  const stdfs::path root_real = stdfs::weakly_canonical(*repository, error);
  if (error) return true;
  const stdfs::path normal = target->lexically_normal();
  const stdfs::path parent_real = stdfs::weakly_canonical(normal.parent_path(), error);
  if (error) return true;
  // With the repository at "/repo" and "/tmp/link" leading to "/repo/sub", the output
  // "/tmp/link/out.txt" passes the textual test above, but its parent resolves to "/repo/sub" and
  // the joined "/repo/sub/out.txt" is found inside. Both sides must be resolved, or a repository
  // reached through a link would never match.
  return lies_in(parent_real / normal.filename(), root_real);
}

boost::asio::awaitable<WorkResult<void>> revision_info(ContextHandle context, revision_ops::InfoOptions options) {
  const revision_ops::Repo repo = repo_of(std::move(context));
  auto reporting = revision_ops::revision_info(repo, std::move(options));
  co_return co_await std::move(reporting);
}

boost::asio::awaitable<WorkResult<void>> revision_history(ContextHandle context,
                                                          revision_ops::HistoryOptions options) {
  const revision_ops::Repo repo = repo_of(std::move(context));
  auto walking = revision_ops::revision_history(repo, std::move(options));
  co_return co_await std::move(walking);
}

namespace {

// Pairs paths and messages by position. Lists of different lengths can't be matched up, so the
// whole set is dropped with a warning and the commit goes on: two link paths with one message give
// an empty map, not one pair.
std::map<std::string, std::string> pair_messages(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& messages, std::string_view what) {
  std::map<std::string, std::string> paired;
  if (paths.size() != messages.size()) {
    base::kestrine_log(base::LogLevel::Warn, REVISION_LOG_TARGET,
                       "{0}_paths length ({1}) does not match {0}_messages length ({2}), ignoring per-{0} messages",
                       what, paths.size(), messages.size());
    return paired;
  }
  // A path listed twice keeps its last message.
  for (std::size_t i = 0; i < paths.size(); ++i) paired[paths[i]] = messages[i];
  return paired;
}

}  // namespace

// Commits what is staged, with optional separate messages for links and layers. If the first
// attempt fails and the anchor module can stand in for the current revision, the same request is
// run once more; otherwise the first error is returned.
boost::asio::awaitable<WorkResult<void>> commit(ContextHandle context, CommitArguments arguments) {
  // On top of a working copy revision whose state is lost, the commit stores every file whole.
  const anchor::CurrentStanding standing = co_await anchor::stand_in_unless_known_whole(*context);
  // Read before the commit so that the anchor it started from is still at hand afterwards. A
  // failed load does not stop the commit; it only means that nothing is remembered.
  auto staged = co_await anchor::load_staged_anchor(*context);
  commit::CommitRequest request;
  request.message = std::move(arguments.message);
  request.link = std::move(arguments.link);
  request.link_messages = pair_messages(arguments.link_paths, arguments.link_messages, "link");
  request.layer = std::move(arguments.layer);
  request.layer_messages = pair_messages(arguments.layer_paths, arguments.layer_messages, "layer");
  // Passed without a move: the request is needed again by the second attempt, and its link and
  // layer are tested after a success.
  auto committing = commit::commit(context, request);
  auto committed = co_await std::move(committing);
  if (!committed) {
    // Run again only while the failed commit moved nothing and left no journal to roll forward:
    // what it wrote before are content-addressed pieces.
    const bool stands_in = co_await anchor::stand_in_after_failure(*context, standing);
    if (!stands_in) co_return std::unexpected(std::move(committed.error()));
    auto recommitting = commit::commit(context, std::move(request));
    auto recommitted = co_await std::move(recommitting);
    if (!recommitted) co_return std::unexpected(std::move(recommitted.error()));
    co_return WorkResult<void>{};
  }
  // The result is remembered only for a plain commit that had a staged anchor to start from. A
  // commit aimed at a link or a layer skips this, as does one that went through the second
  // attempt.
  if (staged && *staged && !request.link && !request.layer) {
    auto remembering = anchor::remember_committed(*context, standing, **staged, *committed);
    co_await std::move(remembering);
  }
  co_return WorkResult<void>{};
}

boost::asio::awaitable<WorkResult<void>> sync(ContextHandle context, revision_ops::SyncOptions options) {
  // From a working copy revision whose state is lost, the working files are compared with the
  // target directly.
  (void)co_await anchor::stand_in_unless_known_whole(*context);
  // The context is copied here, not moved, because the failure path below still uses it.
  const revision_ops::Repo repo = repo_of(context);
  auto syncing = revision_ops::sync_revision(repo, std::move(options));
  auto synced = co_await std::move(syncing);
  // A sync that failed is not run again here (what it wrote part-way is taken back by the next
  // call); the next call reads the revision through.
  if (!synced) anchor::forget_known_whole(*context);
  co_return synced;
}

}  // namespace kestrine::revision::operations

namespace kestrine::revision::operations {

namespace {

// The failure of a step, with what the step was doing on its trace.
template <class T, class E>
std::unexpected<LibraryErrorKind> failure_in(std::expected<T, E>&& result, std::string_view message,
                                             std::source_location site = std::source_location::current()) {
  // The result must hold an error, since error() is read without a check. Callers test the result
  // first and then move it in here.
  return std::unexpected(error_set::with_context<LibraryErrorKind>(std::move(result), message, site).error());
}

}  // namespace

// Points a branch at the given revision. The order matters: validate, read the target's state,
// move the head, renew the anchor, flush, then report. A failure before the head moves leaves the
// branch as it was, and the event is sent only when all those steps have succeeded.
boost::asio::awaitable<WorkResult<void>> branch_reset(ContextHandle context, std::string revision,
                                                      std::optional<std::string> branch) {
  // A full hash of 64 hex digits is required; shortened hashes and names are not resolved here.
  // The all-zero hash is refused as well, although it parses.
  if (revision.size() != 64) co_return std::unexpected(invalid_arguments("Invalid revision"));
  auto target = base::hash_from_hex(revision);
  if (!target || base::is_zero_hash(*target)) co_return std::unexpected(invalid_arguments("Invalid revision"));
  // The branch: the one named, else the working copy's.
  base::AddressContext id;
  bool renew_anchor = false;
  // An empty branch name is treated like a missing one and selects the working copy's branch.
  if (branch && !branch->empty()) {
    const std::string_view name = *branch;
    auto resolving = branch::resolve_branch_name(*context, name);
    auto found = co_await std::move(resolving);
    if (!found) co_return failure_in(std::move(found), "loading branch name");
    id = *found;
  } else {
    // The reset of the working copy's branch is the repair of an older copy of its current
    // anchor record: the record is taken as it stands once the head is where the caller puts it.
    auto loading = anchor::load_current_anchor(*context, anchor::OlderAnchor::Allowed);
    auto anchor = co_await std::move(loading);
    if (!anchor) co_return failure_in(std::move(anchor), "Failed to deserialize current revision anchor");
    id = anchor->context;
    // A default context in the anchor means that no branch is set, so there is no head to move.
    if (id == base::AddressContext{}) co_return std::unexpected(invalid_arguments("The working copy is on no branch"));
    renew_anchor = true;
  }
  // Only a revision whose state reads becomes a head: every walk from a head starts there.
  const base::Hash address = *target;
  auto reading = state::read_state_data(*context, address);
  auto read = co_await std::move(reading);
  // Only the success of the read matters; the state's content is not used further on.
  if (!read) {
    const std::string message = fmt::format("Failed to deserialize state {}", base::fmt_hash(*target));
    co_return failure_in(std::move(read), message);
  }
  auto loading_head = branch::load_branch_head(*context, id);
  auto head = co_await std::move(loading_head);
  // A head that doesn't load is taken as a default hash. The target can't be zero at this point,
  // so the comparison below then sees a difference and the head is written.
  const base::Hash before = head ? *head : base::Hash{};
  // When the head is already at the target nothing is written, but the anchor is still renewed,
  // the stores flushed and the event sent. Repeating a reset can thus finish one that stopped
  // after the head had moved.
  if (before != *target) {
    auto moving = branch::set_branch_head(*context, id, before, address, false);
    auto moved = co_await std::move(moving);
    if (!moved) co_return failure_in(std::move(moved), "Failed to store branch latest");
  }
  // Only for the working copy's own branch, and only after the head is in place: if moving it
  // failed, the older anchor record is left untouched.
  if (renew_anchor) {
    auto renewing = anchor::renew_older_current_anchor(*context);
    auto renewed = co_await std::move(renewing);
    if (!renewed) co_return failure_in(std::move(renewed), "Failed to renew the current anchor");
  }
  // On disk before the answer: a head moved is a head every later call goes by.
  auto flushing = repository::flush_stores(*context);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return failure_in(std::move(flushed), "Failed to flush stores");
  base::kestrine_log(base::LogLevel::Info, REVISION_LOG_TARGET, "Branch {} reset from {} to {}", base::fmt_context(id),
                     base::fmt_hash(before), base::fmt_hash(address));
  api::KestrineBranchResetEventData data{};
  data.id = id;
  std::string name;
  auto reading_record = branch::read_branch_metadata_record(*context, id);
  auto record = co_await std::move(reading_record);
  // The name is only information for the event and is read from the branch's record, as the caller
  // may have given none. If the record or its name can't be read, the event carries an empty name
  // and the reset still succeeds.
  if (record) {
    if (auto named = branch::branch_name(*record)) name = std::move(*named);
  }
  data.name = base::KestrineString::make(name);
  data.revision = address;
  emit(data);
  co_return WorkResult<void>{};
}

}  // namespace kestrine::revision::operations

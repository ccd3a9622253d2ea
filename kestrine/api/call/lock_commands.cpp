/*
 * Turns working-tree paths into lock resources, asks the remote's lock service about them and
 * reports the answer as events of the running call. Acquire, status and release share one
 * preparation step that yields the paths, a client and the resources; the query builds optional
 * filters instead. Events leave through the relay of the task-local call context, so a command
 * must run inside that context for them to be delivered. They are emitted after the server has
 * answered successfully; errors go back as return values, and completing the call is left to the
 * caller.
 */
#include "kestrine/api/call/lock_commands.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/api/records.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/repository/service_connection.h"
#include "kestrine/storage/hashes.h"

namespace kestrine::api::call {

namespace {

using error_set::LibraryErrorKind;

constexpr std::string_view INVALID_LOCK_PATH = "Invalid repository path";
// The most paths one command takes: every one becomes a resource of the
// request, which the server bounds as well.
constexpr std::size_t MAX_LOCK_PATHS = 100'000;

template <class T>
using Resolved = LockResult<T>;

// Takes the event over. With a current call that has a relay the event is moved into it; otherwise
// nobody else would free what the event holds, so it is released here.
void emit(KestrineEvent event) {
  std::shared_ptr<ExecutionContext> call = ExecutionContext::try_current();
  if (call && call->relay()) {
    call->relay()->send(std::move(event));
  } else {
    release_event(event);
  }
}

LibraryErrorKind invalid_path(std::string_view message) {
  return error_set::traced_error_in<LibraryErrorKind>(message);
}

// The repository texts of the request's paths, in order, each once, and how
// many were repeats.
struct LockPaths {
  std::vector<std::string> texts;
  std::size_t repeated = 0;
};

// Turns one path as the caller wrote it into the text it is locked under. A missing working tree,
// a failed parse and an empty result each end in an error, so a returned text has at least one
// character.
Resolved<std::string> repository_text(const revision::repository::RepositoryContext& context,
                                      std::string_view path) {
  auto tree = context.working_tree_path();
  // The wrapped result holds a tree path, not the string this function returns, so just its error
  // is carried over.
  if (!tree) return std::unexpected(error_set::with_context<LibraryErrorKind>(std::move(tree), "resolving lock path").error());
  auto parsed = paths::parse_path(tree->string(), path);
  if (!parsed) {
    return std::unexpected(error_set::with_context<LibraryErrorKind>(std::move(parsed), INVALID_LOCK_PATH).error());
  }
  if (parsed->text().empty()) return std::unexpected(invalid_path(INVALID_LOCK_PATH));
  return std::string(parsed->text());
}

// All or nothing: the first path that cannot be resolved fails the whole request. Repeats are
// found on the resolved text, so two spellings that resolve alike count as one path. For texts a,
// b, a the result is texts [a, b] and repeated 1.
Resolved<LockPaths> resolve_paths(const revision::repository::RepositoryContext& context,
                                  const std::vector<std::string>& paths) {
  // The limit applies to the list as given, repeats included, and before any path is parsed:
  // 100,000 entries pass, 100,001 are refused even if they all name one path.
  if (paths.size() > MAX_LOCK_PATHS) return std::unexpected(invalid_path("Too many paths for one lock request"));
  LockPaths resolved;
  std::set<std::string, std::less<>> seen;
  for (const std::string& path : paths) {
    auto text = repository_text(context, path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!seen.insert(*text).second) {
      ++resolved.repeated;
      continue;
    }
    resolved.texts.push_back(std::move(*text));
  }
  return resolved;
}

// The branch the command works on: the specifier's, else the current one.
boost::asio::awaitable<Resolved<base::AddressContext>> command_branch(
    const revision::repository::RepositoryContext& context, const std::string& specifier) {
  // An empty specifier stands for the current branch, read from the anchor. A caller that wants
  // empty to mean something else, as lock_query does, must test for it before calling.
  if (specifier.empty()) {
    auto loading = revision::anchor::load_current_anchor(context);
    auto anchor = co_await std::move(loading);
    if (!anchor) {
      co_return std::unexpected(
          error_set::with_context<LibraryErrorKind>(std::move(anchor), "Failed deserializing anchor").error());
    }
    co_return anchor->context;
  }
  auto resolving = revision::branch::resolve_branch_id(context, specifier);
  auto branch = co_await std::move(resolving);
  if (!branch) {
    co_return std::unexpected(
        error_set::with_context<LibraryErrorKind>(std::move(branch), "resolving lock branch").error());
  }
  co_return *branch;
}

// The lock client of the repository's remote; NoRemote without one.
boost::asio::awaitable<Resolved<std::shared_ptr<transport::LockClient>>> lock_client_of(
    const revision::repository::RepositoryContext& context) {
  auto connecting = revision::repository::service_connection(context);
  auto connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::unexpected(
        error_set::with_context<LibraryErrorKind>(std::move(connection), "connecting to remote").error());
  }
  transport::RepositoryId id{};
  const base::AddressContext own = context.id();
  std::copy(own.bytes.begin(), own.bytes.end(), id.begin());
  auto acquiring = revision::repository::lock_service(std::move(*connection), id);
  auto client = co_await std::move(acquiring);
  if (!client) {
    co_return std::unexpected(
        error_set::with_context<LibraryErrorKind>(std::move(client), "acquiring lock service").error());
  }
  co_return std::move(*client);
}

std::vector<transport::ResourceInfo> resources_of(const base::AddressContext& branch, const LockPaths& paths) {
  std::vector<transport::ResourceInfo> resources;
  resources.reserve(paths.texts.size());
  for (const std::string& text : paths.texts) resources.push_back(lock_resource(branch, text));
  return resources;
}

// Integer division drops the fraction: 1999 gives 1 and 999 gives 0.
std::uint64_t seconds_of(std::uint64_t millis) { return millis / 1000; }

base::AddressContext branch_of(const transport::ResourceInfo& resource) {
  base::AddressContext branch;
  std::copy(resource.branch.begin(), resource.branch.end(), branch.bytes.begin());
  return branch;
}

// What every path command does before its request: the paths, the remote's
// lock client and the branch, in that order (nothing is asked of a remote that
// is not there).
struct PathRequest {
  LockPaths paths;
  std::shared_ptr<transport::LockClient> client;
  std::vector<transport::ResourceInfo> resources;
};

boost::asio::awaitable<Resolved<PathRequest>> prepare_path_request(const revision::repository::RepositoryContext& context,
                                                                   const std::vector<std::string>& paths,
                                                                   const std::string& branch_text) {
  auto resolved = resolve_paths(context, paths);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto finding = lock_client_of(context);
  auto client = co_await std::move(finding);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto choosing = command_branch(context, branch_text);
  auto branch = co_await std::move(choosing);
  if (!branch) co_return std::unexpected(std::move(branch.error()));
  PathRequest request;
  // Has to come before the next line, which moves the paths away and would leave nothing to build
  // resources from.
  request.resources = resources_of(*branch, *resolved);
  request.paths = std::move(*resolved);
  request.client = std::move(*client);
  co_return request;
}

// The value type stays the same here, so the result of with_context is returned whole: a value
// passes through, an error becomes a LibraryErrorKind with the message as its context.
template <class T>
Resolved<T> from_transport(transport::TransportOutcome<T> outcome, std::string_view message) {
  return error_set::with_context<LibraryErrorKind>(std::move(outcome), message);
}

}  // namespace

// The clamp comes before the cast, since a bare cast keeps the low eight bits: 256 would read as 0
// and 300 as 44, where this gives 255 for both.
std::uint8_t saturated_count(std::size_t count) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(count, 255));
}

// The hash covers the bytes of the path alone; the branch travels in its own field, so a path has
// the same hash on every branch. The description carries the plain text, which acquire and release
// compare with the paths they asked for.
transport::ResourceInfo lock_resource(const base::AddressContext& branch, std::string_view path) {
  transport::ResourceInfo resource;
  std::copy(branch.bytes.begin(), branch.bytes.end(), resource.branch.begin());
  const base::Hash digest = storage::payload_hash(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  std::copy(digest.bytes.begin(), digest.bytes.end(), resource.hash.begin());
  resource.description = std::string(path);
  return resource;
}

// Asks for all the locks in one request. A path that comes back without a lock is no error: it is
// counted in the begin event and the command still succeeds, even with no lock at all.
boost::asio::awaitable<LockResult<void>> lock_acquire(LockContext context, std::vector<std::string> paths,
                                                      std::string branch) {
  auto preparing = prepare_path_request(*context, paths, branch);
  auto request = co_await std::move(preparing);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::vector<transport::ResourceInfo> resources = std::move(request->resources);
  auto locking = transport::lock_resources(*request->client, std::move(resources), std::nullopt);
  auto answered = co_await std::move(locking);
  auto locks = from_transport(std::move(answered), "Failed to acquire locks");
  if (!locks) co_return std::unexpected(std::move(locks.error()));
  std::set<std::string, std::less<>> asked(request->paths.texts.begin(), request->paths.texts.end());
  std::size_t locked = 0;
  // erase returns 1 for a text still in the set and 0 otherwise, so an answer that repeats a text
  // or names one not asked for adds nothing. locked therefore never exceeds the number of texts
  // and the subtraction below cannot wrap.
  for (const transport::LockInfo& lock : *locks) locked += asked.erase(lock.resource.description);
  KestrineLockFileAcquireBeginEventData begin;
  begin.count = locks->size();
  // With a, b, a asked for and a lock on a alone: one repeat, two texts, one locked, so 1 + (2 -
  // 1) = 2 ignored.
  begin.ignored = saturated_count(request->paths.repeated + (request->paths.texts.size() - locked));
  emit(make_event(begin));
  for (const transport::LockInfo& lock : *locks) {
    KestrineLockFileAcquireEventData data;
    data.path = base::KestrineString::make(lock.resource.description);
    emit(make_event(data));
  }
  co_return LockResult<void>{};
}

// Same course as lock_acquire without the matching step: repeats and paths that come back without
// a lock are not counted, so the begin event carries just the number of locks answered.
boost::asio::awaitable<LockResult<void>> lock_status(LockContext context, std::vector<std::string> paths,
                                                     std::string branch) {
  auto preparing = prepare_path_request(*context, paths, branch);
  auto request = co_await std::move(preparing);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::vector<transport::ResourceInfo> resources = std::move(request->resources);
  auto asking = transport::lock_status(*request->client, std::move(resources));
  auto answered = co_await std::move(asking);
  auto locks = from_transport(std::move(answered), "Failed to get lock status");
  if (!locks) co_return std::unexpected(std::move(locks.error()));
  KestrineLockFileStatusBeginEventData begin;
  begin.count = locks->size();
  emit(make_event(begin));
  for (const transport::LockInfo& lock : *locks) {
    KestrineLockFileStatusEventData data;
    data.path = base::KestrineString::make(lock.resource.description);
    data.owner = base::KestrineString::make(lock.owner);
    data.lockedAt = seconds_of(lock.locked_at);
    emit(make_event(data));
  }
  co_return LockResult<void>{};
}

// Empty arguments leave their filter unset. The path is resolved before the remote is contacted,
// so a bad one fails early; the branch is looked up once the client is there.
boost::asio::awaitable<LockResult<void>> lock_query(LockContext context, std::string branch, std::string owner,
                                                    std::string path) {
  std::optional<std::string> path_filter;
  if (!path.empty()) {
    auto text = repository_text(*context, path);
    if (!text) co_return std::unexpected(std::move(text.error()));
    path_filter = std::move(*text);
  }
  auto finding = lock_client_of(*context);
  auto client = co_await std::move(finding);
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::optional<std::array<std::uint8_t, 16>> branch_filter;
  // Without this test command_branch would turn an empty branch into the current one and the query
  // would cover that branch alone.
  if (!branch.empty()) {
    auto choosing = command_branch(*context, branch);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    std::array<std::uint8_t, 16> bytes{};
    std::copy(chosen->bytes.begin(), chosen->bytes.end(), bytes.begin());
    branch_filter = bytes;
  }
  std::optional<std::string> owner_filter;
  if (!owner.empty()) owner_filter = std::move(owner);
  auto asking = transport::query_locks(**client, branch_filter, std::move(owner_filter), std::move(path_filter));
  auto answered = co_await std::move(asking);
  auto locks = from_transport(std::move(answered), "Failed to query locks");
  if (!locks) co_return std::unexpected(std::move(locks.error()));
  KestrineLockFileQueryBeginEventData begin;
  begin.count = locks->size();
  emit(make_event(begin));
  for (const transport::LockInfo& lock : *locks) {
    KestrineLockFileQueryEventData data;
    // Sent with each lock, since a query without a branch filter can return locks of several
    // branches.
    data.branch = branch_of(lock.resource);
    data.path = base::KestrineString::make(lock.resource.description);
    data.owner = base::KestrineString::make(lock.owner);
    data.lockedAt = seconds_of(lock.locked_at);
    emit(make_event(data));
  }
  co_return LockResult<void>{};
}

// The answer is a list of resources, not of locks, so the events carry the path and no owner or
// time.
boost::asio::awaitable<LockResult<void>> lock_release(LockContext context, std::vector<std::string> paths,
                                                      std::string branch) {
  auto preparing = prepare_path_request(*context, paths, branch);
  auto request = co_await std::move(preparing);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::vector<transport::ResourceInfo> resources = std::move(request->resources);
  auto unlocking = transport::unlock_resources(*request->client, std::move(resources));
  auto answered = co_await std::move(unlocking);
  auto released = from_transport(std::move(answered), "Failed to release locks");
  if (!released) co_return std::unexpected(std::move(released.error()));
  std::set<std::string, std::less<>> asked(request->paths.texts.begin(), request->paths.texts.end());
  std::size_t found = 0;
  for (const transport::ResourceInfo& resource : *released) found += asked.erase(resource.description);
  KestrineLockFileReleaseBeginEventData begin;
  begin.count = released->size();
  begin.notFound = saturated_count(request->paths.repeated + (request->paths.texts.size() - found));
  emit(make_event(begin));
  for (const transport::ResourceInfo& resource : *released) {
    KestrineLockFileReleaseEventData data;
    data.path = base::KestrineString::make(resource.description);
    emit(make_event(data));
  }
  co_return LockResult<void>{};
}

}  // namespace kestrine::api::call

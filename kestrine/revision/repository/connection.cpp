// The remote connection cell and the one background connect attempt that all
// of a context's callers share.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "common/async/semaphore.h"
#include "common/async/single_flight.h"
#include "common/async/task_set.h"
#include "kestrine/base/log.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/revision/repository/repository.h"

#include "kestrine/revision/repository/cached_fragment.h"
#include "kestrine/storage/remote_connection.h"

namespace kestrine::revision::repository {

class ConnectTask {
 public:
  vellumo::common::async::SharedOutcome<ConnectOutcome> outcome;
};

namespace {

// Settles the attempt with "connect task failed" when the task ends (or is
// dropped unrun) without an outcome, so that no waiter waits forever.
struct SettleOnExit {
  SharedConnect task;
  ~SettleOnExit() {
    if (task && !task->outcome.is_set()) {
      task->outcome.set_value(std::unexpected(error_set::transport_error_internal("connect task failed")));
    }
  }
};

boost::asio::awaitable<void> run_connect(SharedConnect task,
                                         std::function<boost::asio::awaitable<ConnectOutcome>()> connect) {
  SettleOnExit settle{task};
  try {
    auto attempt = connect();
    ConnectOutcome outcome = co_await std::move(attempt);
    task->outcome.set_value(std::move(outcome));
  } catch (...) {
    // Settled by `settle` as a failed task.
  }
}

// What a caller does with the state it found, decided under the read lock.
struct Found {
  std::optional<ConnectOutcome> settled;
  SharedConnect pending;
};

// The remote of a cell that is still connecting (or failed to): every call
// waits for the one attempt, then goes to the connection it made or answers
// its failure.
class DeferredRemoteConnection final : public storage::RemoteConnection {
 public:
  explicit DeferredRemoteConnection(SharedConnect task) : task_(std::move(task)) {}

  std::optional<storage::RemoteSession> established_session() const override {
    if (auto connected = settled()) return connected->established_session();
    return std::nullopt;
  }
  boost::asio::awaitable<storage::TransportResult<storage::PendingRemoteSession>> start_session() override {
    auto connected = co_await connected_remote();
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto starting = storage::remote_session_get_or_start(**connected);
    auto session = co_await std::move(starting);
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return storage::PendingRemoteSession{std::move(*session)};
  }
  boost::asio::awaitable<storage::TransportResult<void>> ensure_repository_access(
      base::AddressContext partition) override {
    auto connected = co_await connected_remote();
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto asking = (*connected)->ensure_repository_access(partition);
    co_return co_await std::move(asking);
  }
  void reset_connection() override {
    if (auto connected = settled()) connected->reset_connection();
  }

 private:
  std::shared_ptr<storage::RemoteConnection> settled() const {
    std::lock_guard hold(mutex_);
    return connected_;
  }
  boost::asio::awaitable<ConnectOutcome> connected_remote() {
    auto joining = join_connect_task(task_);
    ConnectOutcome outcome = co_await std::move(joining);
    if (!outcome) co_return outcome;
    if (!*outcome) co_return ConnectOutcome(std::unexpect, error_set::transport_error_no_remote());
    {
      std::lock_guard hold(mutex_);
      connected_ = *outcome;
    }
    co_return outcome;
  }

  SharedConnect task_;
  mutable std::mutex mutex_;
  std::shared_ptr<storage::RemoteConnection> connected_;
};

std::mutex& remote_connector_lock() {
  static std::mutex lock;
  return lock;
}
RemoteConnector& installed_remote_connector() {
  static RemoteConnector connector;
  return connector;
}

}  // namespace

RemoteConnectionState connection_cell_from_result(ConnectOutcome outcome) {
  if (outcome) return ConnectedState{std::move(*outcome)};
  if (outcome.error().holds<error_set::NoRemote>()) return NoRemoteState{};
  return FailedState{std::move(outcome.error())};
}

RemoteConnectionState RemoteConnectionCell::state() const {
  std::shared_lock hold(lock_);
  return state_;
}

bool RemoteConnectionCell::is_no_remote() const {
  std::shared_lock hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) return false;
  return std::holds_alternative<NoRemoteState>(state_);
}

std::shared_ptr<storage::RemoteConnection> RemoteConnectionCell::remote_handle() const {
  {
    std::shared_lock hold(lock_);
    if (std::holds_alternative<NoRemoteState>(state_)) return nullptr;
    if (const auto* connected = std::get_if<ConnectedState>(&state_)) return connected->connection;
    if (handle_) return handle_;
  }
  std::unique_lock hold(lock_);
  if (handle_) return handle_;
  if (std::holds_alternative<NoRemoteState>(state_)) return nullptr;
  if (const auto* connected = std::get_if<ConnectedState>(&state_)) return connected->connection;
  SharedConnect task;
  if (const auto* pending = std::get_if<PendingState>(&state_)) {
    task = pending->task;
  } else {
    task = std::make_shared<ConnectTask>();
    task->outcome.set_value(ConnectOutcome(std::unexpect, std::get<FailedState>(state_).error));
  }
  handle_ = std::make_shared<DeferredRemoteConnection>(std::move(task));
  return handle_;
}

std::shared_ptr<storage::RemoteConnection> RepositoryContext::remote_connection_if_used() const {
  auto cell = remote_cell();
  if (!cell) return nullptr;
  return cell->remote_handle();
}

void set_remote_connector(RemoteConnector connector) {
  std::lock_guard hold(remote_connector_lock());
  installed_remote_connector() = std::move(connector);
}

std::shared_ptr<RemoteConnectionCell> start_remote_connection(std::string remote_url,
                                                              base::AddressContext repository_id) {
  RemoteConnectArgs args;
  args.remote_url = std::move(remote_url);
  args.repository_id = repository_id;
  if (auto call = api::ExecutionContext::try_current()) {
    const auto& globals = call->globals();
    args.identity = call->user_identity();
    if (args.identity.empty()) args.identity = std::string(globals.identity.view());
    args.identity_token = std::string(globals.identity_token.view());
    args.access_token = std::string(globals.access_token.view());
    args.max_connections = globals.max_connections;
    args.session_name = std::string(globals.correlation_id.view());
  }
  RemoteConnector connector;
  {
    std::lock_guard hold(remote_connector_lock());
    connector = installed_remote_connector();
  }
  std::function<boost::asio::awaitable<ConnectOutcome>()> connect;
  if (connector) {
    connect = [connector = std::move(connector), args = std::move(args)]() { return connector(args); };
  } else {
    std::string url = args.remote_url;
    connect = [url = std::move(url)]() -> boost::asio::awaitable<ConnectOutcome> {
      co_return ConnectOutcome(std::unexpect, error_set::transport_error_internal(
                                                  "remote services are not available in this build: " + url));
    };
  }
  return std::make_shared<RemoteConnectionCell>(PendingState{start_connect_task(std::move(connect))});
}

SharedConnect start_connect_task(std::function<boost::asio::awaitable<ConnectOutcome>()> connect) {
  auto task = std::make_shared<ConnectTask>();
  spawn_in_current_context(run_connect(task, std::move(connect)));
  return task;
}

boost::asio::awaitable<ConnectOutcome> join_connect_task(SharedConnect task) {
  auto waited = task->outcome.wait();
  co_return co_await std::move(waited);
}

boost::asio::awaitable<ConnectOutcome> connection(const RemoteConnectionCell& cell) {
  Found found;
  {
    std::shared_lock hold(cell.lock_);
    if (std::holds_alternative<NoRemoteState>(cell.state_)) {
      found.settled = ConnectOutcome(std::unexpect, error_set::transport_error_no_remote());
    } else if (const auto* connected = std::get_if<ConnectedState>(&cell.state_)) {
      found.settled = ConnectOutcome(connected->connection);
    } else if (const auto* failed = std::get_if<FailedState>(&cell.state_)) {
      found.settled = ConnectOutcome(std::unexpect, failed->error);
    } else {
      found.pending = std::get<PendingState>(cell.state_).task;
    }
  }
  if (found.settled) co_return std::move(*found.settled);
  auto join = join_connect_task(std::move(found.pending));
  ConnectOutcome outcome = co_await std::move(join);
  {
    std::unique_lock hold(cell.lock_);
    // The first waiter back settles the cell; later ones find it settled.
    if (std::holds_alternative<PendingState>(cell.state_)) cell.state_ = connection_cell_from_result(outcome);
  }
  co_return outcome;
}

boost::asio::awaitable<ConnectOutcome> connection(const RepositoryContext& context) {
  auto cell = context.remote_cell();
  if (!cell) co_return ConnectOutcome(std::unexpect, error_set::transport_error_no_remote());
  co_return co_await connection(*cell);
}

bool connection_cell_is_no_remote(const RepositoryContext& context) {
  auto cell = context.remote_cell();
  return !cell || cell->is_no_remote();
}

// ---------------------------------------------------------------------------
// The remote content cache fill.

namespace {

constexpr std::string_view IMMUTABLE_LOG_TARGET = "kestrine_revision::immutable";
// Addresses asked of the local store in one query.
constexpr std::size_t CACHE_CHUNK = 100;
// Fetches, and local writes, in flight at most.
constexpr std::size_t CACHE_IN_FLIGHT = 1000;
// Fragment lists nest at most 16 deep below the top list: no deeper level is read.
constexpr std::size_t CACHE_MAX_LEVELS = 17;
// One fragment-list entry: a child's 32-byte hash and 8 bytes of its range.
constexpr std::size_t FRAGMENT_LIST_ENTRY = 40;

bool address_less(const base::Address& a, const base::Address& b) {
  if (a.hash.bytes != b.hash.bytes) return a.hash.bytes < b.hash.bytes;
  return a.context.bytes < b.context.bytes;
}
bool address_equal(const base::Address& a, const base::Address& b) {
  return a.hash.bytes == b.hash.bytes && a.context.bytes == b.context.bytes;
}

// Sorted, without duplicates, and without a leading all-zero hash.
void prepare_level(std::vector<base::Address>& level) {
  std::sort(level.begin(), level.end(), address_less);
  level.erase(std::unique(level.begin(), level.end(), address_equal), level.end());
  if (!level.empty() && base::is_zero_hash(level.front().hash)) level.erase(level.begin());
}

RepositoryResult<std::uint64_t> cache_failure(error_set::TransportError error, const char* message,
                                              std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
      std::move(error), error_set::Location::with_context(site, message)));
}

// What the tasks of one level share with the walk: the children found in
// fetched fragment lists (the next level), the count of missing addresses,
// and the bounds on fetches and writes in flight.
struct LevelWork {
  LevelWork(std::shared_ptr<const RepositoryContext> context_in, storage::RemoteSession session_in,
            boost::asio::any_io_executor executor, bool follow)
      : context(std::move(context_in)), session(std::move(session_in)), fetches(executor), follow_lists(follow) {}

  std::shared_ptr<const RepositoryContext> context;
  storage::RemoteSession session;
  vellumo::common::async::TaskSet fetches;
  vellumo::common::async::Semaphore fetch_room{CACHE_IN_FLIGHT};
  vellumo::common::async::Semaphore write_room{CACHE_IN_FLIGHT};
  const bool follow_lists;
  std::atomic<std::uint64_t> missing{0};
  std::mutex mutex;
  std::vector<base::Address> children;  // under `mutex`
};

// Fetches one missing address and puts it into the local store; the children
// of a fetched fragment list go to the next level. The fetch holds its room
// until the answer is in, the write its own until it is done. Failures are
// skipped.
boost::asio::awaitable<void> fetch_into_cache(std::shared_ptr<LevelWork> work, base::Address address,
                                              vellumo::common::async::SemaphorePermit fetch_permit) {
  auto fetching = work->session.client->get(work->session.session_id, address);
  auto fetched = co_await std::move(fetching);
  fetch_permit.release();
  if (!fetched) co_return;
  // A payload is kept only under the address its own hash names: a copy the
  // server altered (or forged) is never stored, nor are its children read.
  auto checked = storage::verify_fragment_hash(fetched->fragment, fetched->payload.span());
  if (!checked || *checked != address.hash) {
    base::kestrine_log(base::LogLevel::Warn, IMMUTABLE_LOG_TARGET,
                       "Fragment {} from remote does not match its hash: not cached", base::fmt_address(address));
    co_return;
  }
  // What came from the remote is held there.
  base::Fragment fragment = fetched->fragment;
  fragment.flags |= storage::FRAGMENT_FLAG_REMOTE_DURABLE;
  if (work->follow_lists && (fragment.flags & 1u) != 0) {
    std::span<const std::uint8_t> payload = fetched->payload.span();
    std::vector<base::Address> found;
    found.reserve(payload.size() / FRAGMENT_LIST_ENTRY);
    for (std::size_t at = 0; at + FRAGMENT_LIST_ENTRY <= payload.size(); at += FRAGMENT_LIST_ENTRY) {
      base::Address child;
      std::copy_n(payload.data() + at, 32, child.hash.bytes.begin());
      child.context = address.context;
      found.push_back(child);
    }
    std::lock_guard hold(work->mutex);
    work->children.insert(work->children.end(), found.begin(), found.end());
  }
  auto room = co_await work->write_room.acquire(1);
  if (!room) co_return;
  auto putting = write_cached_fragment(work->context, address, fragment, std::move(fetched->payload));
  auto put = co_await std::move(putting);
  (void)put;  // a failed write is passed over: the address is asked again next time
}

// Asks the local store about one chunk of the level in one query; every
// address it does not hold is fetched (as room frees up).
boost::asio::awaitable<void> check_chunk(std::shared_ptr<LevelWork> work, std::shared_ptr<storage::ImmutableStore> store,
                                         base::AddressContext partition, std::span<const base::Address> chunk) {
  std::vector<storage::ResolveResult> answers(chunk.size());
  auto asking = store->resolve(partition, chunk, std::span<storage::ResolveResult>(answers));
  auto asked = co_await std::move(asking);
  if (!asked) co_return;  // the chunk is skipped: none of it counts as missing
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (answers[i].match_level != 0) continue;
    work->missing.fetch_add(1, std::memory_order_relaxed);
    auto room = co_await work->fetch_room.acquire(1);
    if (!room) co_return;
    work->fetches.spawn(fetch_into_cache(work, chunk[i], std::move(*room)));
  }
}

}  // namespace

boost::asio::awaitable<RepositoryResult<std::uint64_t>> cache_from_remote(std::vector<base::Address> addresses,
                                                                         std::shared_ptr<const RepositoryContext> context,
                                                                         bool follow_fragment_lists) {
  auto connecting = connection(*context);
  ConnectOutcome connected = co_await std::move(connecting);
  if (!connected) co_return cache_failure(std::move(connected.error()), "connecting to remote for cache");
  if (!*connected) co_return cache_failure(error_set::transport_error_no_remote(), "connecting to remote for cache");
  auto starting = storage::remote_session_get_or_start(**connected);
  auto session = co_await std::move(starting);
  if (!session) co_return cache_failure(std::move(session.error()), "connecting to remote storage for cache");

  std::shared_ptr<storage::ImmutableStore> store = context->immutable_store();
  const base::AddressContext partition = context->partition();
  std::vector<base::Address> level = std::move(addresses);
  prepare_level(level);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t total = 0;
  std::uint64_t cached = 0;
  auto executor = co_await boost::asio::this_coro::executor;
  for (std::size_t depth = 0; store && !level.empty() && depth < CACHE_MAX_LEVELS; ++depth) {
    total += level.size();
    auto work = std::make_shared<LevelWork>(context, *session, executor, follow_fragment_lists);
    // Every chunk of the level is checked at once; the fetches they start
    // run while the other chunks are still being checked.
    vellumo::common::async::TaskSet checks(executor);
    for (std::size_t begin = 0; begin < level.size(); begin += CACHE_CHUNK) {
      const std::size_t count = std::min(CACHE_CHUNK, level.size() - begin);
      std::span<const base::Address> chunk(level.data() + begin, count);
      checks.spawn(check_chunk(work, store, partition, chunk));
    }
    auto checking = checks.join();
    co_await std::move(checking);
    // Every fetch is spawned once the checks are over.
    auto fetching = work->fetches.join();
    co_await std::move(fetching);
    cached += work->missing.load(std::memory_order_relaxed);
    level.clear();
    {
      std::lock_guard hold(work->mutex);
      level.swap(work->children);
    }
    prepare_level(level);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  base::kestrine_log(base::LogLevel::Info, IMMUTABLE_LOG_TARGET, "Cached {} / {} immutable fragments from remote in {:.3f}s",
                     cached, total, seconds);
  co_return cached;
}

}  // namespace kestrine::revision::repository

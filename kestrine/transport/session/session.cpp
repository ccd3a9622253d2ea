/*
 * Starts, shares and ends storage sessions on a remote. A started session holds a storage client
 * and a session id; a pending one holds a start function that runs on first use and keeps its
 * outcome. The storage operations first resolve their session to a client and id, then issue one
 * request. start_sessions opens one session per storage client in parallel, pools them and shares
 * the pool by repository and name; the authorization check relies on the same start. Sessions are
 * ended in the background when their owner goes away.
 */
#include "kestrine/transport/session/session.h"

#include <exception>
#include <mutex>
#include <vector>

#include "common/async/watch.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/storage/load_tasks.h"

namespace kestrine::transport {

namespace {

// Returns at once and keeps no handle to the task. The context is read here, in the caller, so the
// task carries the context of whoever spawned it.
void spawn_on_net(boost::asio::awaitable<void> task) {
  base::net_runtime_handle().spawn(std::move(task), base::current_task_context());
}

// Holding the client by value keeps it alive until the request is over, even if the session that
// owned it is gone.
boost::asio::awaitable<void> end_session(std::shared_ptr<RemoteStorage> storage, std::uint32_t session_id) {
  try {
    auto ended = co_await storage->session_end(session_id);
    (void)ended;
  } catch (...) {
    // Nothing reports whether the end reached the server.
  }
}

}  // namespace

// The stored client makes this object responsible for the server's session: the destructor ends
// it. No outcome lock is created, so code that takes the lock must rule out a started session
// first.
std::shared_ptr<RemoteSession> RemoteSession::started(std::shared_ptr<RemoteStorage> storage,
                                                      std::shared_ptr<Connection> connection,
                                                      std::shared_ptr<const std::string> name,
                                                      RepositoryId repository_id, std::uint32_t session_id) {
  std::shared_ptr<RemoteSession> session(new RemoteSession());
  session->storage_ = std::move(storage);
  session->connection_ = std::move(connection);
  session->name_ = std::move(name);
  session->repository_id_ = repository_id;
  session->session_id_ = session_id;
  return session;
}

// Nothing is sent yet; the start function runs at the first resolve. The object has no storage
// client of its own, so its destructor ends nothing, and the session it later starts is a separate
// object that ends itself.
std::shared_ptr<RemoteSession> RemoteSession::pending(Start start) {
  std::shared_ptr<RemoteSession> session(new RemoteSession());
  session->start_ = std::move(start);
  session->outcome_lock_ = std::make_shared<vellumo::common::async::AsyncMutex>();
  return session;
}

// A destructor cannot await, so the end request becomes a background task that takes over the
// client.
RemoteSession::~RemoteSession() {
  if (storage_) {
    spawn_on_net(end_session(std::move(storage_), session_id_));
  }
}

// Yields a started session, running a pending session's start at most once for callers that arrive
// together. The first caller runs it and the others wait at the lock, then read the kept outcome.
boost::asio::awaitable<TransportOutcome<std::shared_ptr<RemoteSession>>> resolve_started_session(
    std::shared_ptr<RemoteSession> session) {
  // Must come before the lock, which exists only in pending sessions.
  if (session->is_started()) {
    co_return session;
  }
  // Held while the start is awaited; otherwise two callers could both see an empty outcome and
  // open two sessions. If the start throws, the outcome stays empty and the next caller tries
  // again.
  auto guard = co_await session->outcome_lock_->lock();
  if (!session->outcome_) {
    auto started = co_await session->start_();
    session->outcome_.emplace(std::move(started));
  }
  RemoteSession::StartResult& kept = *session->outcome_;
  if (kept) {
    std::shared_ptr<RemoteSession> held = *kept;
    // Only one level is followed: a start function that yields null or another pending session
    // gives an Internal error.
    if (!held || !held->is_started()) {
      co_return std::unexpected(transport_error_internal("nested pending session"));
    }
    co_return held;
  }
  // A copy, because the kept error must serve later callers and the reset below would destroy the
  // original.
  TransportError copy = kept.error();
  // Being told to slow down is treated as temporary, so the outcome is dropped and the next
  // resolve starts again. Other errors stay and are repeated until reset_session clears them.
  if (copy.holds<error_set::SlowDown>()) {
    session->outcome_.reset();
  }
  co_return std::unexpected(std::move(copy));
}

// A started session takes the short path without the lock. The result carries the client and the
// session id, not the RemoteSession itself.
boost::asio::awaitable<TransportOutcome<RemoteSession::Resolved>> resolve_session(
    std::shared_ptr<RemoteSession> session) {
  if (auto resolved = session->resolve_started()) {
    co_return std::move(*resolved);
  }
  auto resolve_started_session_awaitable = resolve_started_session(std::move(session));
  auto started = co_await std::move(resolve_started_session_awaitable);
  if (!started) {
    co_return std::unexpected(std::move(started.error()));
  }
  co_return RemoteSession::Resolved{(*started)->storage_, (*started)->session_id_};
}

// Forgets what was started, so that a pending session runs its start function again at the next
// resolve. In both cases the connection's started_sessions are cleared as well.
boost::asio::awaitable<void> reset_session(std::shared_ptr<RemoteSession> session) {
  if (session->is_started()) {
    session->connection_->started_sessions.clear();
    co_return;
  }
  // Declared outside the locked block so that the old outcome, and perhaps the last reference to
  // its session, is released after the lock.
  std::optional<RemoteSession::StartResult> dropped;
  {
    auto guard = co_await session->outcome_lock_->lock();
    // The checks run in order: an outcome exists, it succeeded, its pointer is not null and the
    // session is started. Only then is its connection used.
    if (session->outcome_ && *session->outcome_ && **session->outcome_ && (**session->outcome_)->is_started()) {
      (**session->outcome_)->connection_->started_sessions.clear();
    }
    dropped.swap(session->outcome_);
  }
}

// A failed resolve is returned as the operation's own error, and no request is sent. The resolved
// pair lives in this frame and keeps the client alive while the request runs. The other session
// operations below follow the same pattern.
StorageCall<RemoteFragment> session_get(std::shared_ptr<RemoteSession> session, base::Address address) {
  auto resolve_session_awaitable = resolve_session(std::move(session));
  auto resolved = co_await std::move(resolve_session_awaitable);
  if (!resolved) {
    co_return std::unexpected(std::move(resolved.error()));
  }
  auto get_awaitable = resolved->first->get(resolved->second, address);
  auto result = co_await std::move(get_awaitable);
  co_return result;
}

StorageCall<RemoteFragment> session_get_alternate(std::shared_ptr<RemoteSession> session, base::Address address) {
  auto resolve_session_awaitable = resolve_session(std::move(session));
  auto resolved = co_await std::move(resolve_session_awaitable);
  if (!resolved) {
    co_return std::unexpected(std::move(resolved.error()));
  }
  auto result = co_await resolved->first->get_alternate(resolved->second, address);
  co_return result;
}

// Fragment and payload wait in this frame while the session starts, and are moved on only once it
// has resolved.
StorageCall<void> session_put(std::shared_ptr<RemoteSession> session, base::Address address, base::Fragment fragment,
                              io::SharedBytes payload) {
  auto resolve_session_awaitable = resolve_session(std::move(session));
  auto resolved = co_await std::move(resolve_session_awaitable);
  if (!resolved) {
    co_return std::unexpected(std::move(resolved.error()));
  }
  auto put_awaitable = resolved->first->put(resolved->second, address, std::move(fragment), std::move(payload));
  auto result = co_await std::move(put_awaitable);
  co_return result;
}

StorageCall<RemoteVerifyAnswer> session_verify(std::shared_ptr<RemoteSession> session, base::Address address,
                                               bool heal) {
  auto resolve_session_awaitable = resolve_session(std::move(session));
  auto resolved = co_await std::move(resolve_session_awaitable);
  if (!resolved) {
    co_return std::unexpected(std::move(resolved.error()));
  }
  auto verify_awaitable = resolved->first->verify(resolved->second, address, heal);
  auto result = co_await std::move(verify_awaitable);
  co_return result;
}

// No payload parameter is involved: the request names the content by its source partition and
// address and gives the target context.
StorageCall<void> session_copy(std::shared_ptr<RemoteSession> session, base::AddressContext source_partition,
                               base::Address source, base::AddressContext target_context) {
  auto resolve_session_awaitable = resolve_session(std::move(session));
  auto resolved = co_await std::move(resolve_session_awaitable);
  if (!resolved) {
    co_return std::unexpected(std::move(resolved.error()));
  }
  auto result = co_await resolved->first->copy(resolved->second, source_partition, source, target_context);
  co_return result;
}

StorageCall<void> session_put_resolved(std::shared_ptr<RemoteSession> session, base::Hash marker,
                                       base::Address address, base::Fragment fragment, io::SharedBytes payload) {
  auto resolve_session_awaitable = resolve_session(std::move(session));
  auto resolved = co_await std::move(resolve_session_awaitable);
  if (!resolved) {
    co_return std::unexpected(std::move(resolved.error()));
  }
  auto put_resolved_awaitable = resolved->first->put_resolved(resolved->second, marker, address, std::move(fragment),
                                                              std::move(payload));
  auto result = co_await std::move(put_resolved_awaitable);
  co_return result;
}

// ---------------------------------------------------------------------------

namespace {

using StartedPair = std::pair<std::shared_ptr<RemoteStorage>, std::uint32_t>;
using StartedList = storage::StartedSessions<std::shared_ptr<RemoteStorage>>;

// What the start tasks hand back: the sessions they started (appended by the
// storage layer's session start task, keyed by their storage client), their
// errors in completion order and how many finished. Sessions left in the list
// when it goes (the start failed or was abandoned) are ended on the server in
// the background.
struct StartResults {
  // Shared separately because the storage layer's start task receives this list alone. It has its
  // own mutex; the one below guards the errors and the count.
  std::shared_ptr<StartedList> started = std::make_shared<StartedList>();
  std::mutex mutex;
  std::vector<TransportError> errors;  // in completion order
  std::size_t finished = 0;
  vellumo::common::async::Watch<std::size_t> progress{0};

  // Each start task also holds the results, so after an abandoned start this runs when the last
  // holder lets go. The list is empty here if start_sessions took the sessions over.
  ~StartResults() {
    std::lock_guard lock(started->mutex);
    for (auto& entry : started->sessions) {
      spawn_on_net(end_session(std::move(entry.key), entry.session));
    }
  }
};

// Opens one session and reports its end, successful or not, to the waiter in start_sessions.
boost::asio::awaitable<void> session_start_task(std::shared_ptr<RemoteStorage> storage, RepositoryId repository_id,
                                                std::string name, std::shared_ptr<StartResults> results) {
  std::function<boost::asio::awaitable<TransportOutcome<std::uint32_t>>()> start =
      [storage, repository_id, name = std::move(name)]() { return storage->session_start(repository_id, name); };
  std::optional<TransportOutcome<void>> outcome;
  // Exceptions become an ordinary error so that the count below still grows. Without that, the
  // waiter would never see the full number of finished tasks.
  try {
    auto task = storage::session_start_task<std::shared_ptr<RemoteStorage>, TransportError>(
        std::move(start), storage, results->started);
    outcome.emplace(co_await std::move(task));
  } catch (...) {
    outcome.emplace(std::unexpected(transport_error_internal("session_start task join failure")));
  }
  std::size_t finished = 0;
  {
    // The error is stored and the count raised under one lock, so a waiter that has seen the full
    // count also finds all the errors.
    std::lock_guard lock(results->mutex);
    if (!*outcome) {
      results->errors.push_back(std::move(outcome->error()));
    }
    finished = ++results->finished;
  }
  // Two tasks ending together may publish their counts in either order: the
  // count only ever grows, or the waiter would never see the last one.
  results->progress.modify([finished](std::size_t& seen) {
    // With two tasks, if 2 is published first, the late 1 is rejected and the value stays 2.
    if (finished <= seen) return false;
    seen = finished;
    return true;
  });
}

}  // namespace

// Returns the live pool for this repository and name, or opens a new one. A new start succeeds
// only if every client's session opens; a single failure fails the whole call.
boost::asio::awaitable<TransportOutcome<std::shared_ptr<SessionPool>>> start_sessions(
    std::shared_ptr<Connection> connection, std::string name, RepositoryId repository_id) {
  auto wait_connected_awaitable = wait_connected(connection);
  auto ready = co_await std::move(wait_connected_awaitable);
  if (!ready) {
    co_return std::unexpected(std::move(ready.error()));
  }
  auto connected = connection->connected_client();
  if (!connected) {
    co_return std::unexpected(std::move(connected.error()));
  }
  std::shared_ptr<ConnectedStorage> storage = std::move(*connected);
  SessionKey key{repository_id, name};

  std::shared_ptr<SessionPool> result;
  // An entry can outlast its pool, since it refers to it weakly. An expired pool locks to null and
  // leads to a new start.
  if (auto entry = storage->registry.find(key)) {
    result = entry->pool.lock();
  }
  if (!result) {
    const std::size_t count = storage->clients.size();
    auto results = std::make_shared<StartResults>();
    // Subscribed before the first task is spawned, so no count is published ahead of the
    // subscription.
    auto progress = results->progress.subscribe();
    for (const auto& client : storage->clients) {
      spawn_on_net(session_start_task(client, repository_id, name, results));
    }
    // Failed tasks count too: with 4 clients the wait ends at 4, even if one of them reported an
    // error.
    auto all_done = [count](std::size_t finished) { return finished >= count; };
    auto wait_until_awaitable = progress.wait_until(all_done);
    auto waited = co_await std::move(wait_until_awaitable);
    (void)waited;
    std::vector<StartedPair> started;
    std::optional<TransportError> failure;
    {
      std::lock_guard lock(results->mutex);
      if (!results->errors.empty()) {
        // The error of the first task that failed, in completion order, is reported; later ones
        // are not.
        failure.emplace(results->errors.front());
      } else {
        std::lock_guard taken(results->started->mutex);
        // Moving the sessions out and clearing the list takes them from the results, whose
        // destructor would otherwise end sessions that are about to be used.
        for (auto& entry : results->started->sessions) started.emplace_back(std::move(entry.key), entry.session);
        results->started->sessions.clear();
      }
    }
    if (failure) {
      // The sessions the other tasks opened are ended as the results go.
      co_return std::unexpected(std::move(*failure));
    }
    // Reached only after all sessions opened, which shows that the server accepts this repository.
    storage->mark_repository_authorized(repository_id);
    auto shared_name = std::make_shared<const std::string>(name);
    std::vector<std::shared_ptr<RemoteSession>> sessions;
    std::vector<std::uint32_t> ids;
    // The registry entry keeps weak references, so it does not hold the storage clients alive.
    std::vector<std::weak_ptr<RemoteStorage>> weak_clients;
    for (const auto& [client, id] : started) {
      sessions.push_back(RemoteSession::started(client, connection, shared_name, repository_id, id));
      ids.push_back(id);
      weak_clients.push_back(client);
    }
    started.clear();
    auto pool = std::make_shared<SessionPool>(std::move(sessions));
    std::vector<std::uint32_t> to_end_ids;
    std::vector<std::weak_ptr<RemoteStorage>> to_end_clients;
    // The coroutine has suspended since the look-up above, so another start may have registered a
    // pool for the same key. A live pool found here wins and the new ids are listed for ending; an
    // expired one is replaced and its old ids are listed instead.
    result = storage->registry.update(key, [&](std::optional<SessionRegistryEntry>& slot) {
      if (!slot) {
        slot.emplace(SessionRegistryEntry{ids, weak_clients, pool});
        return pool;
      }
      if (auto live = slot->pool.lock()) {
        to_end_ids = ids;
        to_end_clients = weak_clients;
        return live;
      }
      to_end_ids = std::move(slot->session_ids);
      to_end_clients = std::move(slot->clients);
      *slot = SessionRegistryEntry{ids, weak_clients, pool};
      return pool;
    });
    // Ids and clients are parallel lists: id i belongs to client i. The ends are awaited here
    // because the update callback is a plain function and cannot suspend.
    const std::size_t pairs = std::min(to_end_ids.size(), to_end_clients.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      if (auto client = to_end_clients[i].lock()) {
        auto ended = co_await client->session_end(to_end_ids[i]);
        (void)ended;
      }
    }
  }
  // Runs for a reused pool as well as a new one.
  connection->register_session(repository_id, name, result);
  co_return result;
}

// Gets or opens the pool, then hands out its next session.
boost::asio::awaitable<TransportOutcome<std::shared_ptr<RemoteSession>>> storage_session(
    std::shared_ptr<Connection> connection, std::string name, RepositoryId repository_id) {
  auto start_sessions_awaitable = start_sessions(std::move(connection), std::move(name), repository_id);
  auto pool = co_await std::move(start_sessions_awaitable);
  if (!pool) {
    co_return std::unexpected(std::move(pool.error()));
  }
  co_return (*pool)->next_session();
}

// Finds out whether the server accepts the repository by opening sessions for it, unless the
// connection's storage already remembers the answer.
boost::asio::awaitable<TransportOutcome<void>> authorize_repository(std::shared_ptr<Connection> connection,
                                                                   std::string name, RepositoryId repository_id) {
  auto wait_connected_awaitable = wait_connected(connection);
  auto ready = co_await std::move(wait_connected_awaitable);
  if (!ready) {
    co_return std::unexpected(std::move(ready.error()));
  }
  auto connected = connection->connected_client();
  if (!connected) {
    co_return std::unexpected(std::move(connected.error()));
  }
  std::shared_ptr<ConnectedStorage> storage = std::move(*connected);
  // Looked up before the refusals, so an acceptance outweighs an earlier refusal.
  if (storage->authorized_repositories.contains(repository_id)) {
    co_return TransportOutcome<void>{};
  }
  // A remembered refusal is answered without asking the server again.
  if (storage->refused_repositories.contains(repository_id)) {
    co_return std::unexpected(transport_error_not_authorized());
  }
  // The name is moved into the start below, but is needed again afterwards to remove the
  // registration.
  std::string kept_name = name;
  auto start_sessions_awaitable = start_sessions(connection, std::move(name), repository_id);
  auto pool = co_await std::move(start_sessions_awaitable);
  if (pool) {
    // The sessions served only as the check, so the registration that start_sessions just made is
    // taken back.
    connection->remove_session(repository_id, kept_name);
    co_return TransportOutcome<void>{};
  }
  // Only refusals of the identity are remembered. Another failure, such as a slow-down, says
  // nothing about access, so the next call asks again.
  if (pool.error().holds<error_set::NotAuthorized>() || pool.error().holds<error_set::NotAuthenticated>()) {
    storage->refused_repositories.insert(repository_id);
  }
  co_return std::unexpected(std::move(pool.error()));
}

// Any failure, whether in starting the session or in the authorization, reads as no access; the
// reason is not passed on.
boost::asio::awaitable<bool> has_repository_access(std::shared_ptr<RemoteSession> session,
                                                   RepositoryId repository_id) {
  auto resolve_started_session_awaitable = resolve_started_session(std::move(session));
  auto started = co_await std::move(resolve_started_session_awaitable);
  if (!started) {
    co_return false;
  }
  // The session was started for this repository, so its successful start already answers the
  // question.
  if ((*started)->repository_id() == repository_id) {
    co_return true;
  }
  std::shared_ptr<Connection> connection = (*started)->connection();
  std::string name = (*started)->name();
  auto authorize_repository_awaitable = authorize_repository(std::move(connection), std::move(name), repository_id);
  auto authorized = co_await std::move(authorize_repository_awaitable);
  co_return authorized.has_value();
}

}  // namespace kestrine::transport

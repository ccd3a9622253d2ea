// Remote sessions: the handles through which storage code reads and writes a
// repository's content on the remote. A started session names one server
// session (its storage client and 32-bit id); a pending one opens its session
// on first use, once, however many callers arrive together, and keeps the
// outcome (a SlowDown is not kept) until `reset`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/connection/remote_storage.h"

namespace kestrine::transport {

class RemoteSession {
 public:
  using StartResult = TransportOutcome<std::shared_ptr<RemoteSession>>;
  using Start = std::function<boost::asio::awaitable<StartResult>()>;

  // A started session; releasing its last handle ends it on the server in the
  // background.
  static std::shared_ptr<RemoteSession> started(std::shared_ptr<RemoteStorage> storage,
                                                std::shared_ptr<Connection> connection,
                                                std::shared_ptr<const std::string> name, RepositoryId repository_id,
                                                std::uint32_t session_id);
  static std::shared_ptr<RemoteSession> pending(Start start);
  ~RemoteSession();

  bool is_started() const { return storage_ != nullptr; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  const RepositoryId& repository_id() const { return repository_id_; }
  std::uint32_t session_id() const { return session_id_; }
  const std::string& name() const { return *name_; }

  using Resolved = std::pair<std::shared_ptr<RemoteStorage>, std::uint32_t>;
  // A started session answers at once, without a lock or an allocation.
  std::optional<Resolved> resolve_started() const {
    if (storage_) {
      return Resolved{storage_, session_id_};
    }
    return std::nullopt;
  }

  // The storage client and session id: a pending session's kept outcome,
  // started once under its lock. A kept pending session is Internal "nested
  // pending session".
  friend boost::asio::awaitable<TransportOutcome<Resolved>> resolve_session(std::shared_ptr<RemoteSession> session);
  // The started session behind this one (itself when started).
  friend boost::asio::awaitable<TransportOutcome<std::shared_ptr<RemoteSession>>> resolve_started_session(
      std::shared_ptr<RemoteSession> session);
  // Forgets what the session started: a started session empties its
  // connection's started-session table; a pending one also drops its kept outcome.
  friend boost::asio::awaitable<void> reset_session(std::shared_ptr<RemoteSession> session);

 private:
  RemoteSession() = default;
  std::shared_ptr<RemoteStorage> storage_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<const std::string> name_ = std::make_shared<const std::string>();
  RepositoryId repository_id_{};
  std::uint32_t session_id_ = 0;
  // Pending form.
  Start start_;
  std::shared_ptr<vellumo::common::async::AsyncMutex> outcome_lock_;
  std::optional<StartResult> outcome_;
};

boost::asio::awaitable<TransportOutcome<RemoteSession::Resolved>> resolve_session(std::shared_ptr<RemoteSession> session);
boost::asio::awaitable<TransportOutcome<std::shared_ptr<RemoteSession>>> resolve_started_session(
    std::shared_ptr<RemoteSession> session);
boost::asio::awaitable<void> reset_session(std::shared_ptr<RemoteSession> session);

// The forwarding operations: resolve, then the storage client's operation
// with the session id, its result unchanged.
StorageCall<RemoteFragment> session_get(std::shared_ptr<RemoteSession> session, base::Address address);
StorageCall<RemoteFragment> session_get_alternate(std::shared_ptr<RemoteSession> session, base::Address address);
StorageCall<void> session_put(std::shared_ptr<RemoteSession> session, base::Address address, base::Fragment fragment,
                              io::SharedBytes payload);
StorageCall<RemoteVerifyAnswer> session_verify(std::shared_ptr<RemoteSession> session, base::Address address,
                                               bool heal);
StorageCall<void> session_copy(std::shared_ptr<RemoteSession> session, base::AddressContext source_partition,
                               base::Address source, base::AddressContext target_context);
StorageCall<void> session_put_resolved(std::shared_ptr<RemoteSession> session, base::Hash marker,
                                       base::Address address, base::Fragment fragment, io::SharedBytes payload);

// Whether the session's connection may use another repository; never fails.
boost::asio::awaitable<bool> has_repository_access(std::shared_ptr<RemoteSession> session,
                                                   RepositoryId repository_id);

// ---------------------------------------------------------------------------
// The session start of a connection: one session per storage client, started
// in parallel, gathered into one pool shared by concurrent callers. A start
// that fails ends, in the background, the sessions its other tasks opened.
boost::asio::awaitable<TransportOutcome<std::shared_ptr<SessionPool>>> start_sessions(
    std::shared_ptr<Connection> connection, std::string name, RepositoryId repository_id);

// The pool's next session, opening the pool on first use.
boost::asio::awaitable<TransportOutcome<std::shared_ptr<RemoteSession>>> storage_session(
    std::shared_ptr<Connection> connection, std::string name, RepositoryId repository_id);

// Makes sure the connection may use the repository; a refusal (NotAuthorized
// or NotAuthenticated) is remembered and answered NotAuthorized with no
// server call.
boost::asio::awaitable<TransportOutcome<void>> authorize_repository(std::shared_ptr<Connection> connection,
                                                                   std::string name, RepositoryId repository_id);

}  // namespace kestrine::transport

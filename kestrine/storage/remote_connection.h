// The repository's remote as the storage path sees it. The transport layer
// implements `RemoteConnection` (one per repository with a remote in use);
// until it does, a repository's remote cell stays empty and every write stays
// local. The connection owns the start slot of its session: the session is
// started at most once, by the first reader or writer that needs it, and every
// concurrent caller shares that one outcome (`remote_session_get_or_start`).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/buffers.h"

namespace kestrine::transport {
class Connection;
}  // namespace kestrine::transport

namespace kestrine::storage {

using error_set::TransportError;
template <class T>
using TransportResult = std::expected<T, TransportError>;

// A fragment as the server hands it back: its record and its stored bytes.
struct RemoteFragment {
  base::Fragment fragment;
  io::SharedBytes payload;
};

// The server's answer to a verify request.
struct RemoteVerifyAnswer {
  bool corrupted = false;
  std::optional<bool> healed;  // absent: the server said nothing about healing
};

// The storage client of a started session: every request carries the
// session's 32-bit identifier.
class RemoteStorageClient {
 public:
  virtual ~RemoteStorageClient() = default;
  // Makes the payload of `source` (under `source_partition`) available under
  // the same hash and `target_context` without sending its bytes.
  virtual boost::asio::awaitable<TransportResult<void>> copy(std::uint32_t session,
                                                             base::AddressContext source_partition,
                                                             base::Address source,
                                                             base::AddressContext target_context) = 0;
  virtual boost::asio::awaitable<TransportResult<void>> put(std::uint32_t session, base::Address address,
                                                            base::Fragment fragment, io::SharedBytes payload) = 0;
  virtual boost::asio::awaitable<TransportResult<void>> put_resolved(std::uint32_t session, base::Hash marker,
                                                                     base::Address address, base::Fragment fragment,
                                                                     io::SharedBytes payload) = 0;
  virtual boost::asio::awaitable<TransportResult<RemoteFragment>> get(std::uint32_t session,
                                                                      base::Address address) = 0;
  // The alternative fetch; a transport may answer it like `get`.
  virtual boost::asio::awaitable<TransportResult<RemoteFragment>> get_alternate(std::uint32_t session,
                                                                                base::Address address) = 0;
  virtual boost::asio::awaitable<TransportResult<RemoteVerifyAnswer>> verify(std::uint32_t session,
                                                                             base::Address address, bool heal) = 0;
};

// A started session: its client and the identifier its requests carry.
struct RemoteSession {
  std::shared_ptr<RemoteStorageClient> client;
  std::uint32_t session_id = 0;
};

// What a session start yields: the session, or (absent) a start that is itself
// still pending.
struct PendingRemoteSession {
  std::optional<RemoteSession> session;
};

class RemoteConnection {
 public:
  virtual ~RemoteConnection() = default;

  // A session established outside the start slot (none by default); when
  // present every caller gets it and nothing is started.
  virtual std::optional<RemoteSession> established_session() const { return std::nullopt; }
  // Opens the session; run at most once at a time, under the start slot's lock.
  virtual boost::asio::awaitable<TransportResult<PendingRemoteSession>> start_session() = 0;
  // Makes sure the connection may use `partition` (starting a session for it
  // when it has no record of it); NotAuthorized when it is recorded as not
  // accessible.
  virtual boost::asio::awaitable<TransportResult<void>> ensure_repository_access(base::AddressContext partition) = 0;
  // Drops the connection under the session, so that the next request connects again.
  virtual void reset_connection() = 0;
  // The transport connection whose service clients (revision, administration)
  // reach this remote; none for a remote that serves storage only.
  virtual std::shared_ptr<transport::Connection> service_connection() const { return nullptr; }

 private:
  friend boost::asio::awaitable<TransportResult<RemoteSession>> remote_session_get_or_start(RemoteConnection&);
  struct StartFailed {
    TransportError error;
  };
  vellumo::common::async::AsyncMutex start_lock_;
  // Empty, Started (the pending-session object) or Failed.
  std::variant<std::monostate, std::shared_ptr<const PendingRemoteSession>, StartFailed> start_slot_;
};

// The connection's session: the established one, else the outcome of the one
// start (run by the first caller while the others wait for it). A start that
// failed with SlowDown is forgotten so that the next call starts again; any
// other failure is every later caller's answer. A started session without a
// client is Internal "nested pending session".
boost::asio::awaitable<TransportResult<RemoteSession>> remote_session_get_or_start(RemoteConnection& connection);

}  // namespace kestrine::storage

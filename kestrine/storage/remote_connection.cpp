/*
 * Gives callers one shared session: the first to take the lock runs the start and stores its
 * outcome in the slot, where those waiting find it.
 */
#include "kestrine/storage/remote_connection.h"

namespace kestrine::storage {

boost::asio::awaitable<TransportResult<RemoteSession>> remote_session_get_or_start(RemoteConnection& connection) {
  // Checked before the lock, so an established session never waits for a start.
  if (auto established = connection.established_session()) co_return std::move(*established);
  auto guard = co_await connection.start_lock_.lock();
  if (std::holds_alternative<std::monostate>(connection.start_slot_)) {
    auto started = co_await connection.start_session();
    if (started) {
      connection.start_slot_ = std::make_shared<const PendingRemoteSession>(std::move(*started));
    } else {
      connection.start_slot_ = RemoteConnection::StartFailed{std::move(started.error())};
    }
  }
  if (auto* pending = std::get_if<std::shared_ptr<const PendingRemoteSession>>(&connection.start_slot_)) {
    // Own reference, so the object outlives the lock's release.
    std::shared_ptr<const PendingRemoteSession> held = *pending;
    guard.release();
    if (held->session) co_return *held->session;
    co_return std::unexpected(error_set::transport_error_internal("nested pending session"));
  }
  TransportError failure = std::get<RemoteConnection::StartFailed>(connection.start_slot_).error;
  // Emptied while the lock is held; the present caller still gets the failure.
  if (failure.holds<error_set::SlowDown>()) connection.start_slot_ = std::monostate{};
  guard.release();
  co_return std::unexpected(std::move(failure));
}

}  // namespace kestrine::storage

/*
 * Adapts the QUIC storage client to the RemoteStorage interface and makes the connection behind
 * it. quic_connect fills the client's options, among them a token source that runs the
 * authentication exchange and a callback that marks the owning Connection closed, and wraps the
 * connected client in a QuicRemoteStorage. Each method then forwards to that client, converting
 * arguments on the way in and results on the way out. Errors from the client are passed on
 * unchanged. The adapter's only state is its shared pointer to the client.
 */
#include "kestrine/transport/quic_storage.h"

#include <algorithm>
#include <utility>

#include "kestrine/transport/auth/exchange/exchange.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/grpc/settings.h"

namespace kestrine::transport {

namespace asio = boost::asio;

namespace {

// The QUIC client keeps its bytes in shared vectors; the sessions in shared
// buffers. A fetched payload is handed over as a view that shares the reply's
// vector, a stored one is sent from the caller's buffer: neither is copied.
io::SharedBytes to_io(const quic::ByteSlice& slice) {
  // A fragment with no payload gets a default buffer, so the reply it came in is not kept alive
  // for zero bytes.
  if (!slice.owner || slice.size == 0) return io::SharedBytes();
  return io::SharedBytes::view_of(slice.owner, slice.bytes());
}

// The copy is bounded only by the source, so context.bytes must hold no more than the 16 bytes of
// a Partition.
quic::Partition partition_of(const base::AddressContext& context) {
  quic::Partition out{};
  std::copy(context.bytes.begin(), context.bytes.end(), out.begin());
  return out;
}

// Both parameters are taken by value so that they live in the coroutine's frame; references could
// dangle, since the body runs only once the awaitable is awaited.
asio::awaitable<std::string> session_token(quic::SessionTokenRequest request,
                                           std::shared_ptr<SuppliedCredentials> credentials) {
  SuppliedCredentials::Pair pair;
  // Without a credentials object the pair stays default-constructed, and the exchange still runs
  // with the request's own identity.
  if (credentials) {
    pair = credentials->get();
  }
  RepositoryId repository_id{};
  std::copy(request.partition.begin(), request.partition.end(), repository_id.begin());
  auto authorize_awaitable = auth::authorize(std::move(request.auth_remote), std::move(request.host),
                                             std::move(request.supplied_identity), repository_id,
                                             std::move(pair.identity_token), std::move(pair.access_token));
  auto authorization = co_await std::move(authorize_awaitable);
  // Only the access token goes on to the session start. No error is tested here because the token
  // source reports a missing token as an empty string.
  co_return std::move(authorization.access_token);
}

}  // namespace

quic::SessionTokenSource exchange_session_token(std::shared_ptr<SuppliedCredentials> credentials) {
  return [credentials = std::move(credentials)](quic::SessionTokenRequest request) {
    // The source can be called many times, so the captured pointer is copied and not moved. That
    // copy also keeps the credentials alive if the source is destroyed while the exchange is
    // running.
    return session_token(std::move(request), credentials);
  };
}

QuicRemoteStorage::QuicRemoteStorage(std::shared_ptr<quic::QuicStorageClient> client) : client_(std::move(client)) {}

// Not a coroutine itself: it hands back the client's awaitable. The repository id serves as the
// partition and the name as the correlation id.
StorageCall<std::uint32_t> QuicRemoteStorage::session_start(RepositoryId repository_id, std::string name) {
  return client_->session_start(repository_id, std::move(name));
}

StorageCall<void> QuicRemoteStorage::session_end(std::uint32_t session) {
  co_await client_->session_end(session);
  // The client's session_end reports no result, so this one gives success once it has returned; a
  // caller cannot learn from it whether the server took the command.
  co_return std::expected<void, TransportError>{};
}

StorageCall<RemoteFragment> QuicRemoteStorage::get(std::uint32_t session, base::Address address) {
  auto get_awaitable = client_->get(session, address);
  auto fetched = co_await std::move(get_awaitable);
  if (!fetched) {
    co_return std::unexpected(std::move(fetched.error()));
  }
  // The payload is a view into the reply, so holding this fragment keeps the whole reply buffer in
  // memory.
  co_return RemoteFragment{fetched->fragment, to_io(fetched->payload)};
}

StorageCall<RemoteFragment> QuicRemoteStorage::get_alternate(std::uint32_t session, base::Address address) {
  auto fetched = co_await client_->get_any_stream(session, address);
  if (!fetched) {
    co_return std::unexpected(std::move(fetched.error()));
  }
  co_return RemoteFragment{fetched->fragment, to_io(fetched->payload)};
}

StorageCall<void> QuicRemoteStorage::put(std::uint32_t session, base::Address address, base::Fragment fragment,
                                         io::SharedBytes payload) {
  quic::SendBytes bytes(std::move(payload));
  auto put_awaitable = client_->put(session, address, fragment, std::move(bytes));
  co_return co_await std::move(put_awaitable);
}

StorageCall<RemoteVerifyAnswer> QuicRemoteStorage::verify(std::uint32_t session, base::Address address, bool heal) {
  const std::uint8_t heal_byte = heal ? 1 : 0;
  auto verify_awaitable = client_->verify(session, address, heal_byte);
  auto outcome = co_await std::move(verify_awaitable);
  if (!outcome) {
    co_return std::unexpected(std::move(outcome.error()));
  }
  RemoteVerifyAnswer answer;
  answer.corrupted = outcome->corrupted;
  // 0 and 1 are the server's no and yes; 2 says nothing about healing.
  if (outcome->healed <= 1) {
    // 1 becomes true and 0 false; for 2 the field keeps the value the answer was created with.
    answer.healed = outcome->healed == 1;
  }
  co_return answer;
}

StorageCall<io::SharedBytes> QuicRemoteStorage::query(std::uint32_t session, std::vector<base::Address> addresses) {
  auto query_awaitable = client_->query(session, std::move(addresses));
  auto codes = co_await std::move(query_awaitable);
  if (!codes) {
    co_return std::unexpected(std::move(codes.error()));
  }
  // Sized in full beforehand, because the copy writes through data() and does not grow the buffer.
  // Unlike a fetched payload, the codes arrive in a plain vector and are copied.
  io::GrowableBuffer buffer(codes->size());
  std::copy(codes->begin(), codes->end(), buffer.data());
  co_return io::SharedBytes(std::move(buffer));
}

StorageCall<void> QuicRemoteStorage::copy(std::uint32_t session, base::AddressContext source_partition,
                                          base::Address source, base::AddressContext target_context) {
  // Only the source side is cut down to a bare partition; the target goes to the client as a full
  // address context.
  const quic::Partition partition = partition_of(source_partition);
  co_return co_await client_->copy(session, partition, source, target_context);
}

StorageCall<void> QuicRemoteStorage::put_resolved(std::uint32_t session, base::Hash marker, base::Address address,
                                                  base::Fragment fragment, io::SharedBytes payload) {
  quic::SendBytes bytes(std::move(payload));
  auto put_resolved_awaitable = client_->put_resolved(session, marker, address, fragment, std::move(bytes));
  co_return co_await std::move(put_resolved_awaitable);
}

asio::awaitable<void> QuicRemoteStorage::close() { co_await client_->terminate(); }

// The unnamed integer parameter is ignored by this connector. On failure no storage object is made
// and the caller gets the client's error.
TransportResult<RemoteStorage> quic_connect(std::weak_ptr<Connection> owner, std::string service_url,
                                            std::string auth_url, std::string identity, RepositoryId repository_id,
                                            std::uint64_t, std::shared_ptr<SuppliedCredentials> credentials) {
  quic::QuicStorageOptions options;
  options.auth_remote = std::move(auth_url);
  options.supplied_identity = std::move(identity);
  options.user_agent = grpc::transport_user_agent();
  options.partition = repository_id;
  options.session_token = exchange_session_token(std::move(credentials));
  // Holds the owner weakly, so the callback stored in the client's options does not keep the
  // Connection alive. If the Connection is already gone, lock() gives null and the call does
  // nothing.
  options.mark_owner_closed = [owner = std::move(owner)] {
    if (auto connection = owner.lock()) {
      connection->mark_closed();
    }
  };
  auto connect_quic_storage_awaitable = quic::connect_quic_storage(std::move(service_url), std::move(options));
  auto connected = co_await std::move(connect_quic_storage_awaitable);
  if (!connected) {
    co_return std::unexpected(std::move(connected.error()));
  }
  auto storage = std::make_shared<QuicRemoteStorage>(std::move(*connected));
  // Converts to a pointer to the interface explicitly, so that the result type can be built from
  // it.
  co_return std::shared_ptr<RemoteStorage>(std::move(storage));
}

}  // namespace kestrine::transport

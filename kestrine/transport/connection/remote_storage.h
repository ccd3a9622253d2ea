// The storage client interface: what the gRPC and the QUIC storage clients
// offer the sessions. `session_start` opens a session for (repository id,
// name) and answers its 32-bit id; every other operation but `close` names the
// session first. Operations a client does not carry answer NotSupported.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/io/driver/buffers.h"
#include "kestrine/storage/remote_connection.h"
#include "kestrine/transport/connector.h"
#include "kestrine/transport/error/error.h"

namespace kestrine::transport {

template <class T>
using StorageCall = boost::asio::awaitable<std::expected<T, TransportError>>;

using storage::RemoteFragment;
using storage::RemoteVerifyAnswer;

class RemoteStorage {
 public:
  virtual ~RemoteStorage() = default;

  virtual StorageCall<std::uint32_t> session_start(RepositoryId repository_id, std::string name) = 0;
  virtual StorageCall<void> session_end(std::uint32_t session) = 0;
  virtual StorageCall<RemoteFragment> get(std::uint32_t session, base::Address address);
  // The alternative fetch; a client may answer it like `get`.
  virtual StorageCall<RemoteFragment> get_alternate(std::uint32_t session, base::Address address);
  virtual StorageCall<void> put(std::uint32_t session, base::Address address, base::Fragment fragment,
                                io::SharedBytes payload);
  virtual StorageCall<RemoteVerifyAnswer> verify(std::uint32_t session, base::Address address, bool heal);
  // One result code per asked address, in the order asked: 0 when the server
  // holds the address. The codes' count is the server's.
  virtual StorageCall<io::SharedBytes> query(std::uint32_t session, std::vector<base::Address> addresses);
  // Makes the payload of `source` (under `source_partition`) available under the
  // same hash and `target_context` without sending its bytes.
  virtual StorageCall<void> copy(std::uint32_t session, base::AddressContext source_partition, base::Address source,
                                 base::AddressContext target_context);
  virtual StorageCall<void> put_resolved(std::uint32_t session, base::Hash marker, base::Address address,
                                         base::Fragment fragment, io::SharedBytes payload);
  // Ends the client's use of its connection; the gRPC client has nothing to do.
  virtual boost::asio::awaitable<void> close();
};

}  // namespace kestrine::transport

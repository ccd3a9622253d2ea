// The storage client of the QUIC connector: the QUIC storage client behind the
// storage-client interface the sessions use. Its session starts carry the
// access token the authentication exchange gives for the repository (and the
// credentials supplied with the calls), and it names itself with the
// transport's user agent.
#pragma once

#include <memory>
#include <string>

#include "kestrine/transport/connection/remote_storage.h"
#include "kestrine/transport/quic/storage_client.h"

namespace kestrine::transport {

class QuicRemoteStorage final : public RemoteStorage {
 public:
  explicit QuicRemoteStorage(std::shared_ptr<quic::QuicStorageClient> client);

  StorageCall<std::uint32_t> session_start(RepositoryId repository_id, std::string name) override;
  StorageCall<void> session_end(std::uint32_t session) override;
  StorageCall<RemoteFragment> get(std::uint32_t session, base::Address address) override;
  StorageCall<RemoteFragment> get_alternate(std::uint32_t session, base::Address address) override;
  StorageCall<void> put(std::uint32_t session, base::Address address, base::Fragment fragment,
                        io::SharedBytes payload) override;
  StorageCall<RemoteVerifyAnswer> verify(std::uint32_t session, base::Address address, bool heal) override;
  StorageCall<io::SharedBytes> query(std::uint32_t session, std::vector<base::Address> addresses) override;
  StorageCall<void> copy(std::uint32_t session, base::AddressContext source_partition, base::Address source,
                         base::AddressContext target_context) override;
  StorageCall<void> put_resolved(std::uint32_t session, base::Hash marker, base::Address address,
                                 base::Fragment fragment, io::SharedBytes payload) override;
  boost::asio::awaitable<void> close() override;

  const std::shared_ptr<quic::QuicStorageClient>& client() const { return client_; }

 private:
  std::shared_ptr<quic::QuicStorageClient> client_;
};

// The session token source of a QUIC storage connection: `authorize` for the
// request's auth URL, host, identity and partition (the repository id), with
// the pair supplied with the calls read at each session start.
quic::SessionTokenSource exchange_session_token(std::shared_ptr<SuppliedCredentials> credentials);

}  // namespace kestrine::transport

// The repository service: the server's catalogue of repositories (create,
// look up, delete, list) and each repository's metadata hash. Its calls carry
// the user token's bearer; none of them logs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/proto/repository.pb.h"
#include "kestrine/transport/grpc/revision_client.h"
#include "kestrine/transport/grpc/service_connection.h"

namespace kestrine::transport {

inline constexpr std::string_view NO_QUERY_PARAMETERS = "query: No query parameters specified";

struct RemoteRepository {
  std::string name;
  RepositoryId id{};
  Hash32 metadata{};
  friend bool operator==(const RemoteRepository&, const RemoteRepository&) = default;
};

// Short id or metadata bytes read as all zero, longer ones as their leading bytes.
RemoteRepository repository_from_proto(const kestrine::repository::v1::Repository& repository);

class RepositoryClient final : public grpc::AuthorizedConnection {
 public:
  using grpc::AuthorizedConnection::AuthorizedConnection;
};

template <class T>
using RepositoryCall = boost::asio::awaitable<TransportOutcome<T>>;

// `created` is accepted and not sent.
RepositoryCall<RemoteRepository> repository_create(RepositoryClient& client, RepositoryId id, std::string name,
                                                   std::string description, BranchId default_branch_id,
                                                   std::string default_branch_name, std::string creator,
                                                   std::uint64_t created);
RepositoryCall<void> repository_delete(RepositoryClient& client, RepositoryId id);
// By id when given, else by name; neither: Internal "query: No query
// parameters specified" with nothing sent. A reply without a repository is NotFound.
RepositoryCall<RemoteRepository> repository_get(RepositoryClient& client, std::optional<RepositoryId> id,
                                                std::optional<std::string> name);
RepositoryCall<std::vector<RemoteRepository>> repository_list(RepositoryClient& client);
RepositoryCall<Hash32> repository_metadata_get(RepositoryClient& client, RepositoryId id);
RepositoryCall<MetadataSetOutcome> repository_metadata_set(RepositoryClient& client, RepositoryId id, Hash32 expected,
                                                           Hash32 metadata);

}  // namespace kestrine::transport

#include "kestrine/transport/grpc/authorization.h"

namespace kestrine::transport {

std::size_t GrpcAuthorizationKeyHash::operator()(const GrpcAuthorizationKey& key) const noexcept {
  std::size_t hash = std::hash<std::string>{}(std::get<0>(key));
  hash = hash * 1000003u ^ std::hash<std::string>{}(std::get<1>(key));
  hash = hash * 1000003u ^ std::hash<std::string>{}(std::get<2>(key));
  return hash * 1000003u ^ static_cast<std::size_t>(std::get<3>(key));
}

namespace grpc {

std::expected<CallMetadata, RemoteStatus> auth_metadata(const SharedAuthorization& authorization) {
  CallMetadata metadata;
  const std::string token = authorization.user_token();
  if (auto set = set_authorization(metadata, token); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return metadata;
}

std::expected<CallMetadata, RemoteStatus> repository_auth_metadata(const SharedAuthorization& authorization,
                                                                   const RepositoryId& repository_id) {
  CallMetadata metadata;
  const std::string token = authorization.access_token();
  if (auto set = set_authorization(metadata, token); !set) {
    return std::unexpected(std::move(set.error()));
  }
  set_repository_id_metadata(metadata, repository_id);
  return metadata;
}

GrpcSessionClient new_grpc_session_client(std::shared_ptr<::grpc::Channel> channel,
                                          std::shared_ptr<const SharedAuthorization> authorization,
                                          RepositoryId partition) {
  return GrpcSessionClient{std::move(channel), std::move(authorization), partition,
                           std::make_shared<std::atomic<std::uint64_t>>(0)};
}

}  // namespace grpc
}  // namespace kestrine::transport

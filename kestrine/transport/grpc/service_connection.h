// What the revision, repository, administration and lock connections share:
// the service connection with the authorization its calls carry (and the
// repository they are bound to), and one unary call on a fresh stub of a
// service, with the call's metadata made at the moment of the send.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/grpcpp.h>

#include "kestrine/transport/connector.h"
#include "kestrine/transport/error/error.h"
#include "kestrine/transport/grpc/authorization.h"
#include "kestrine/transport/grpc/call.h"

namespace kestrine::transport::grpc {

class AuthorizedConnection : public ServiceConnection {
 public:
  AuthorizedConnection(std::shared_ptr<SharedChannel> record, std::shared_ptr<const SharedAuthorization> authorization,
                       RepositoryId repository_id)
      : ServiceConnection(std::move(record)),
        authorization_(std::move(authorization)),
        repository_id_(repository_id) {}

  const RepositoryId& repository_id() const { return repository_id_; }
  // The repository token's bearer and the repository id (revision, lock and
  // administration calls).
  std::expected<CallMetadata, RemoteStatus> repository_metadata() const {
    return repository_auth_metadata(*authorization_, repository_id_);
  }
  // The user token's bearer (repository-service calls).
  std::expected<CallMetadata, RemoteStatus> user_metadata() const { return auth_metadata(*authorization_); }

 private:
  std::shared_ptr<const SharedAuthorization> authorization_;
  RepositoryId repository_id_;
};

template <class Response>
boost::asio::awaitable<std::expected<Response, RemoteStatus>> refused_call(RemoteStatus status) {
  co_return std::unexpected(std::move(status));
}

// One unary call of `Service` on `channel`: `invoke(async, context, request,
// response, done)` names the method on the stub's callback interface.
template <class Service, class Request, class Response, class Invoke>
boost::asio::awaitable<std::expected<Response, RemoteStatus>> stub_unary(std::shared_ptr<::grpc::Channel> channel,
                                                                         Request request, CallMetadata metadata,
                                                                         Invoke invoke) {
  auto stub = std::shared_ptr<typename Service::Stub>(Service::NewStub(channel));
  std::function<void(::grpc::ClientContext*, const Request*, Response*, std::function<void(::grpc::Status)>)> start =
      [stub, invoke](::grpc::ClientContext* context, const Request* sent, Response* received,
                     std::function<void(::grpc::Status)> done) {
        invoke(*stub->async(), context, sent, received, std::move(done));
      };
  auto reply = co_await unary_call<Request, Response>(std::move(start), std::move(request), std::move(metadata));
  co_return reply;
}

// The attempt that sends `request` (the same message every time) with the
// metadata `metadata_of` gives at each send.
template <class Service, class Request, class Response, class Invoke>
CallAttempt<Response> unary_attempt(Request request,
                                    std::function<std::expected<CallMetadata, RemoteStatus>()> metadata_of,
                                    Invoke invoke) {
  return [request = std::move(request), metadata_of = std::move(metadata_of),
          invoke](std::shared_ptr<::grpc::Channel> channel) -> boost::asio::awaitable<std::expected<Response, RemoteStatus>> {
    auto metadata = metadata_of();
    if (!metadata) {
      return refused_call<Response>(std::move(metadata.error()));
    }
    return stub_unary<Service, Request, Response, Invoke>(std::move(channel), request, std::move(*metadata), invoke);
  };
}

}  // namespace kestrine::transport::grpc

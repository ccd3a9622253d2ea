// What the revision, repository, administration and lock connections share:
// the service connection with the authorization its calls carry (and the
// repository they are bound to), and one unary call on a fresh stub of a
// service, with the call's metadata made at the moment of the send.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>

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
boost::asio::awaitable<std::expected<Response, RemoteStatus>> stub_unary(
    std::shared_ptr<::grpc::Channel> channel, Request request, CallMetadata metadata, Invoke invoke,
    std::function<void(const ::grpc::ClientContext&)> inspect = {}) {
  auto stub = std::shared_ptr<typename Service::Stub>(Service::NewStub(channel));
  std::function<void(::grpc::ClientContext*, const Request*, Response*, std::function<void(::grpc::Status)>)> start =
      [stub, invoke](::grpc::ClientContext* context, const Request* sent, Response* received,
                     std::function<void(::grpc::Status)> done) {
        invoke(*stub->async(), context, sent, received, std::move(done));
      };
  const std::chrono::milliseconds deadline = unary_call_deadline();
  auto call = unary_call<Request, Response>(std::move(start), std::move(request), std::move(metadata),
                                            deadline, std::move(inspect));
  auto reply = co_await std::move(call);
  co_return reply;
}

// The attempt that sends `request` (the same message every time) with the
// metadata `metadata_of` gives at each send.
template <class Service, class Request, class Response, class Invoke>
CallAttempt<Response> unary_attempt(Request request,
                                    std::function<std::expected<CallMetadata, RemoteStatus>()> metadata_of,
                                    Invoke invoke, std::function<void(const ::grpc::ClientContext&)> inspect = {}) {
  return [request = std::move(request), metadata_of = std::move(metadata_of), invoke,
          inspect](std::shared_ptr<::grpc::Channel> channel) -> boost::asio::awaitable<std::expected<Response, RemoteStatus>> {
    auto metadata = metadata_of();
    if (!metadata) {
      return refused_call<Response>(std::move(metadata.error()));
    }
    return stub_unary<Service, Request, Response, Invoke>(std::move(channel), request, std::move(*metadata), invoke,
                                                          inspect);
  };
}

// The most messages one server stream may hand over; past it the call is
// cancelled and fails with RESOURCE_EXHAUSTED "too many stream messages".
inline constexpr std::size_t MAX_STREAM_MESSAGES = 1u << 20;

// Reads a whole server stream into a list. The reactor keeps itself alive
// until gRPC is done with it, whatever happens to the waiting coroutine.
template <class Request, class Response>
class StreamCollector final : public ::grpc::ClientReadReactor<Response> {
 public:
  ::grpc::ClientContext context;
  Request request;
  std::vector<Response> messages;
  bool overflowed = false;
  std::shared_ptr<void> stub;  // kept until the call is over
  std::shared_ptr<StreamCollector> self;
  vellumo::common::async::OneShotSender<::grpc::Status> done;

  void begin() {
    this->StartRead(&current_);
    this->StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      return;
    }
    if (messages.size() >= MAX_STREAM_MESSAGES) {
      overflowed = true;
      context.TryCancel();
      return;
    }
    messages.push_back(std::move(current_));
    current_ = Response();
    this->StartRead(&current_);
  }
  void OnDone(const ::grpc::Status& status) override {
    auto keep = std::move(self);
    done.send(overflowed ? ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "too many stream messages")
                         : status);
  }

 private:
  Response current_;
};

// One server-streaming call: `invoke(async, context, request, reactor)` names
// the method. The messages in arrival order, or the status that ended it.
template <class Service, class Request, class Response, class Invoke>
boost::asio::awaitable<std::expected<std::vector<Response>, RemoteStatus>> stub_server_stream(
    std::shared_ptr<::grpc::Channel> channel, Request request, CallMetadata metadata, Invoke invoke) {
  auto stub = std::shared_ptr<typename Service::Stub>(Service::NewStub(channel));
  auto collector = std::make_shared<StreamCollector<Request, Response>>();
  collector->request = std::move(request);
  for (const auto& [key, value] : metadata.entries()) {
    collector->context.AddMetadata(key, value);
  }
  collector->context.set_deadline(std::chrono::system_clock::now() + unary_call_deadline());
  auto [sender, receiver] = vellumo::common::async::make_one_shot<::grpc::Status>();
  collector->done = std::move(sender);
  collector->stub = stub;
  collector->self = collector;
  invoke(*stub->async(), &collector->context, &collector->request, collector.get());
  collector->begin();
  std::expected<::grpc::Status, vellumo::common::async::AsyncError> finished;
  try {
    finished = co_await receiver.wait();
  } catch (...) {
    collector->context.TryCancel();
    throw;
  }
  if (!finished) {
    co_return std::unexpected(RemoteStatus{status_code::CANCELLED, "call ended without a status", {}});
  }
  if (!finished->ok()) {
    co_return std::unexpected(remote_status(*finished));
  }
  // Every read is over once the status is in.
  co_return std::move(collector->messages);
}

}  // namespace kestrine::transport::grpc

/*
 * Fetches a server's environment over the shared channel and turns the wire reply into plain
 * optional values. environment_connection wraps the channel record in a client; environment_get
 * then has service_call run environment_attempt on that client and passes a successful reply to
 * environment_from_wire. Transport errors are handed on unchanged.
 */
#include "kestrine/transport/grpc/environment_client.h"

#include "kestrine/proto/environment.grpc.pb.h"

namespace kestrine::transport {

namespace wire = kestrine::environment::v1;

namespace {
// A plain proto string can't tell unset from empty, so empty is taken as absent.
std::optional<std::string> present(const std::string& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}
}  // namespace

TransportOutcome<EnvironmentReply> environment_from_wire(const wire::EnvironmentGetResponse& reply) {
  // An absent environment is an error, while an absent endpoint or config inside it just leaves
  // that part of the result empty.
  if (!reply.has_environment()) {
    return std::unexpected(transport_error_internal(std::string(NO_ENVIRONMENT_DATA)));
  }
  const wire::Environment& environment = reply.environment();
  EnvironmentReply out;
  if (environment.has_endpoint()) {
    const wire::Endpoint& e = environment.endpoint();
    // Filled by position: the order must match the fields of EnvironmentEndpoints. All six have
    // the same type, so a swapped pair would still compile.
    out.endpoint = EnvironmentEndpoints{present(e.auth_url()),    present(e.repository_url()),
                                        present(e.storage_url()), present(e.revision_url()),
                                        present(e.lock_url()),    present(e.notification_url())};
  }
  if (environment.has_config()) {
    const wire::Config& c = environment.config();
    EnvironmentServerConfig config;
    // Zero counts as not set and stays absent. compression_mode below has a presence check of its
    // own, so a mode of 0 that was sent is kept as 0.
    if (c.max_query_batch() != 0) {
      config.max_query_batch = static_cast<std::uint32_t>(c.max_query_batch());
    }
    if (c.has_compression_mode()) {
      config.compression_mode = c.compression_mode();
    }
    out.config = config;
  }
  return out;
}

boost::asio::awaitable<TransportOutcome<std::shared_ptr<EnvironmentClient>>> environment_connection(
    std::string remote, std::weak_ptr<grpc::ChannelOwner> owner) {
  auto grpc_channel_awaitable = grpc::grpc_channel(std::move(remote), std::move(owner), true);
  auto record = co_await std::move(grpc_channel_awaitable);
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  co_return std::make_shared<EnvironmentClient>(std::move(*record));
}

namespace {

boost::asio::awaitable<std::expected<wire::EnvironmentGetResponse, RemoteStatus>> environment_attempt(
    std::shared_ptr<::grpc::Channel> channel) {
  // Shared rather than unique because std::function needs a copyable callable. The copy in start
  // keeps the stub alive for as long as the callable exists.
  auto stub = std::shared_ptr<wire::EnvironmentService::Stub>(wire::EnvironmentService::NewStub(channel));
  std::function<void(::grpc::ClientContext*, const wire::EnvironmentGetRequest*, wire::EnvironmentGetResponse*,
                     std::function<void(::grpc::Status)>)>
      start = [stub](::grpc::ClientContext* context, const wire::EnvironmentGetRequest* request,
                     wire::EnvironmentGetResponse* response, std::function<void(::grpc::Status)> done) {
        stub->async()->EnvironmentGet(context, request, response, std::move(done));
      };
  wire::EnvironmentGetRequest request;
  grpc::CallMetadata metadata;
  auto call = grpc::unary_call<wire::EnvironmentGetRequest, wire::EnvironmentGetResponse>(
      std::move(start), std::move(request), std::move(metadata));
  auto reply = co_await std::move(call);
  co_return reply;
}

}  // namespace

// The client is held by reference across the awaits, so the caller must keep it alive until the
// coroutine finishes.
boost::asio::awaitable<TransportOutcome<EnvironmentReply>> environment_get(EnvironmentClient& client) {
  grpc::CallAttempt<wire::EnvironmentGetResponse> attempt = environment_attempt;
  auto call = grpc::service_call<wire::EnvironmentGetResponse>(client, std::move(attempt),
                                                               grpc::CallKind::Environment);
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return environment_from_wire(*reply);
}

}  // namespace kestrine::transport

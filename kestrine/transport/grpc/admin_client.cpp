#include "kestrine/transport/grpc/admin_client.h"

#include "kestrine/base/log.h"
#include "kestrine/proto/admin.grpc.pb.h"

namespace kestrine::transport {

namespace wire = quorvil::rpc;

wire::ObliterateRequest obliterate_request(const base::Address& address) {
  wire::ObliterateRequest request;
  request.set_hash(std::string(address.hash.bytes.begin(), address.hash.bytes.end()));
  request.set_context(std::string(address.context.bytes.begin(), address.context.bytes.end()));
  return request;
}

boost::asio::awaitable<TransportOutcome<void>> obliterate(AdminClient& client, base::Address address) {
  auto invoke = [](auto& stub, ::grpc::ClientContext* context,
                   const wire::ObliterateRequest* request, wire::ObliterateResponse* response,
                   std::function<void(::grpc::Status)> done) {
    stub.Obliterate(context, request, response, std::move(done));
  };
  std::function<std::expected<grpc::CallMetadata, RemoteStatus>()> metadata = [&client] {
    return client.repository_metadata();
  };
  auto attempt = grpc::unary_attempt<wire::AdminService, wire::ObliterateRequest, wire::ObliterateResponse>(
      obliterate_request(address), std::move(metadata), invoke);
  std::function<void()> on_attempt = [address] {
    base::kestrine_log(base::LogLevel::Debug, ADMIN_LOG_TARGET, "Initiating remote obliterate for address {}",
                       base::fmt_address(address));
  };
  auto call = grpc::service_call<wire::ObliterateResponse>(client, std::move(attempt),
                                                           grpc::CallKind::Service, std::move(on_attempt));
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return TransportOutcome<void>{};
}

}  // namespace kestrine::transport

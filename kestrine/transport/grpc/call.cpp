#include "kestrine/transport/grpc/call.h"

#include <algorithm>
#include <cctype>

namespace kestrine::transport::grpc {

RemoteStatus remote_status(const ::grpc::Status& status) {
  return RemoteStatus{static_cast<int>(status.error_code()), status.error_message(), status.error_details()};
}

ServiceConnection::ServiceConnection(std::shared_ptr<SharedChannel> record)
    : record_(std::move(record)), client_(record_->current()) {}

std::shared_ptr<::grpc::Channel> ServiceConnection::client() const {
  std::lock_guard lock(client_mutex_);
  return client_;
}

void ServiceConnection::replace_client(std::shared_ptr<::grpc::Channel> channel) {
  std::lock_guard lock(client_mutex_);
  client_ = std::move(channel);
}

bool is_maintenance(const RemoteStatus& status) {
  std::string lowered = status.message;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.find("maintenance") != std::string::npos;
}

bool is_reply_over_limit(const RemoteStatus& status) {
  return status.message.starts_with("Received message larger than max");
}

boost::asio::awaitable<TransportOutcome<void>> reconnect_service(ServiceConnection& connection,
                                                                 std::uint32_t observed) {
  std::shared_ptr<SharedChannel> record = connection.record();
  auto reconnect_channel_awaitable = reconnect_channel(std::move(record), observed);
  auto channel = co_await std::move(reconnect_channel_awaitable);
  if (!channel) {
    co_return std::unexpected(std::move(channel.error()));
  }
  auto permit = co_await connection.client_lock().acquire(ServiceConnection::CLIENT_LOCK_READERS);
  if (!permit) {
    co_return std::unexpected(transport_error_internal("service connection closed"));
  }
  connection.replace_client(connection.record()->current());
  co_return TransportOutcome<void>{};
}

}  // namespace kestrine::transport::grpc

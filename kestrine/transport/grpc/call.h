// One unary gRPC call awaited from a coroutine, and the discipline every
// service call runs under: at most 3 attempts, RESOURCE_EXHAUSTED waited out
// (50 ms doubling to 10 s, 60 waits), and one shared channel reconnect per
// generation a failed attempt observed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <grpcpp/grpcpp.h>

#include "common/async/one_shot.h"
#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "kestrine/base/log.h"
#include "kestrine/base/retry.h"
#include "kestrine/transport/error/error.h"
#include "kestrine/transport/grpc/channel.h"
#include "kestrine/transport/grpc/metadata.h"

namespace kestrine::transport::grpc {

inline constexpr int SERVICE_CALL_ATTEMPTS = 3;
inline constexpr std::uint64_t SLOW_DOWN_FIRST_DELAY_MS = 50;
inline constexpr std::uint64_t SLOW_DOWN_MAX_DELAY_MS = 10000;
inline constexpr std::uint64_t SLOW_DOWN_RETRIES = 60;

RemoteStatus remote_status(const ::grpc::Status& status);

template <class Request, class Response>
struct UnaryState {
  ::grpc::ClientContext context;
  Request request;
  Response response;
  vellumo::common::async::OneShotSender<::grpc::Status> done;
};

// Starts one call: `start` hands the context, request, response and
// completion to the stub's callback form. The completion arrives on a gRPC
// thread and only wakes the waiting coroutine, which resumes on its own
// executor. Every call carries a deadline (the unary one unless given);
// `inspect` (when given) sees the context of a call that succeeded (its
// server headers).
template <class Request, class Response>
boost::asio::awaitable<std::expected<Response, RemoteStatus>> unary_call(
    std::function<void(::grpc::ClientContext*, const Request*, Response*, std::function<void(::grpc::Status)>)>
        start,
    Request request, CallMetadata metadata,
    std::chrono::milliseconds deadline = unary_call_deadline(),
    std::function<void(const ::grpc::ClientContext&)> inspect = {}) {
  auto state = std::make_shared<UnaryState<Request, Response>>();
  state->request = std::move(request);
  for (const auto& [key, value] : metadata.entries()) {
    state->context.AddMetadata(key, value);
  }
  state->context.set_deadline(std::chrono::system_clock::now() + deadline);
  auto [sender, receiver] = vellumo::common::async::make_one_shot<::grpc::Status>();
  state->done = std::move(sender);
  std::function<void(::grpc::Status)> completion = [state](::grpc::Status status) {
    state->done.send(std::move(status));
  };
  start(&state->context, &state->request, &state->response, std::move(completion));
  std::expected<::grpc::Status, vellumo::common::async::AsyncError> finished;
  try {
    finished = co_await receiver.wait();
  } catch (...) {
    state->context.TryCancel();
    throw;
  }
  if (!finished) {
    co_return std::unexpected(RemoteStatus{status_code::CANCELLED, "call ended without a status", {}});
  }
  if (!finished->ok()) {
    co_return std::unexpected(remote_status(*finished));
  }
  if (inspect) {
    inspect(state->context);
  }
  co_return std::move(state->response);
}

// A service connection: the shared channel record and the client (a clone of
// the record's channel) behind an asynchronous read-write lock.
class ServiceConnection {
 public:
  explicit ServiceConnection(std::shared_ptr<SharedChannel> record);
  virtual ~ServiceConnection() = default;

  const std::shared_ptr<SharedChannel>& record() const { return record_; }
  std::shared_ptr<::grpc::Channel> client() const;
  // Reads hold one permit; a rebuild holds all.
  vellumo::common::async::Semaphore& client_lock() { return client_lock_; }
  void replace_client(std::shared_ptr<::grpc::Channel> channel);
  // The clock of the RESOURCE_EXHAUSTED waits.
  const vellumo::common::Clock& clock() const { return *clock_; }
  void set_clock(const vellumo::common::Clock& clock) { clock_ = &clock; }

  static constexpr std::size_t CLIENT_LOCK_READERS = 1u << 20;

 private:
  std::shared_ptr<SharedChannel> record_;
  vellumo::common::async::Semaphore client_lock_{CLIENT_LOCK_READERS};
  mutable std::mutex client_mutex_;
  std::shared_ptr<::grpc::Channel> client_;
  const vellumo::common::Clock* clock_ = &vellumo::common::system_clock();
};

enum class CallKind { Environment, Service };

// One attempt: the call on the given client channel.
template <class Reply>
using CallAttempt = std::function<boost::asio::awaitable<std::expected<Reply, RemoteStatus>>(
    std::shared_ptr<::grpc::Channel>)>;

bool is_maintenance(const RemoteStatus& status);
// RESOURCE_EXHAUSTED raised by the gRPC client itself for a reply larger than
// its limit (not the server asking to slow down).
bool is_reply_over_limit(const RemoteStatus& status);

// Rebuilds the client after a reconnect of the record past `observed`.
boost::asio::awaitable<TransportOutcome<void>> reconnect_service(ServiceConnection& connection,
                                                                 std::uint32_t observed);

// `on_attempt` (when given) runs once per attempt, once the client lock is
// held; the sends after RESOURCE_EXHAUSTED belong to the same attempt.
template <class Reply>
boost::asio::awaitable<TransportOutcome<Reply>> service_call(ServiceConnection& connection,
                                                              CallAttempt<Reply> attempt, CallKind kind,
                                                              std::function<void()> on_attempt = {}) {
  for (int attempts = 0;;) {
    if (attempts >= SERVICE_CALL_ATTEMPTS) {
      co_return std::unexpected(transport_error_disconnected());
    }
    ++attempts;
    const std::uint32_t observed = connection.record()->generation();
    std::optional<TransportOutcome<Reply>> result;
    {
      auto permit = co_await connection.client_lock().acquire(1);
      if (!permit) {
        co_return std::unexpected(transport_error_internal("service connection closed"));
      }
      if (on_attempt) {
        on_attempt();
      }
      base::RetryPolicy backoff{SLOW_DOWN_FIRST_DELAY_MS, SLOW_DOWN_MAX_DELAY_MS, 0, SLOW_DOWN_RETRIES, 0.5f};
      while (!result) {
        std::shared_ptr<::grpc::Channel> client = connection.client();
        auto reply = co_await attempt(std::move(client));
        if (reply) {
          result.emplace(std::move(*reply));
          break;
        }
        RemoteStatus& status = reply.error();
        if (kind == CallKind::Environment && status.code == status_code::UNAVAILABLE && is_maintenance(status)) {
          base::kestrine_log(base::LogLevel::Warn, ENVIRONMENT_LOG_TARGET, "Server in maintenance mode: {}",
                             status.message);
          result.emplace(std::unexpected(transport_error_maintenance()));
          break;
        }
        if (status.code == status_code::RESOURCE_EXHAUSTED && is_reply_over_limit(status)) {
          // The client's own refusal of a reply above its limit: waiting
          // changes nothing.
          result.emplace(std::unexpected(transport_error_oversized(std::move(status.message))));
          break;
        }
        if (status.code == status_code::RESOURCE_EXHAUSTED) {
          const bool again = co_await base::retry_wait(backoff, connection.clock());
          if (again) {
            continue;
          }
        }
        result.emplace(std::unexpected(transport_error_from_status(std::move(status))));
      }
    }
    if (*result || !result->error().template holds<error_set::Disconnected>()) {
      co_return std::move(*result);
    }
    auto reconnected = co_await reconnect_service(connection, observed);
    if (!reconnected) {
      co_return std::unexpected(std::move(reconnected.error()));
    }
  }
}

}  // namespace kestrine::transport::grpc

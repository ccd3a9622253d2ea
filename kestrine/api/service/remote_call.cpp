#include "kestrine/api/service/remote_call.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/async/race.h"
#include "common/async/timer.h"
#include "common/os_error/os_error.h"
#include "kestrine/api/service/blocking_job.h"
#include "kestrine/api/service/frame.h"
#include "kestrine/api/service/service_process.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"

namespace kestrine::api::service {
namespace {

// Releases the request on every road out of the exchange.
struct MessageGuard {
  MessageToServer& message;
  ~MessageGuard() { release_message(message); }
};

// Shuts both directions of the connection, so that a blocking read or write on
// a duplicate of it returns at once.
void shut_connection(const UniqueFd& connection) {
  if (connection) ::shutdown(connection.get(), SHUT_RDWR);
}

// The send job: writes the frame through its own duplicate of the
// connection and closes it, so a job the call stopped waiting for never
// writes on a descriptor number that has been reused.
struct SendFrame {
  int duplicate;
  std::string frame;
  ServiceResult<void> operator()() const {
    UniqueFd owned(duplicate);
    auto written = write_all(owned.get(), frame);
    if (!written) written.error().context(CONTEXT_SENDING);
    return written;
  }
};

ServiceCallError duplicate_failure(int code) {
  auto error = ServiceCallError::failure(vellumo::common::os_error_text(std::error_code(code, std::generic_category())));
  error.context("cloning connection");
  return error;
}

// The receive job: reads one reply through its own duplicate and closes it.
struct ReceiveReply {
  int duplicate;
  ServiceResult<std::optional<ServiceReply>> operator()() const {
    UniqueFd owned(duplicate);
    return read_service_message(owned.get());
  }
};

}  // namespace

void relay_call_event(EventRelay& relay, const ServiceCallError& error) {
  std::string text = service_call_error_text(error);
  base::kestrine_log(base::LogLevel::Error, RELAY_LOG_TARGET, "{}", text);
  KestrineErrorEventData data;
  data.errorType = static_cast<std::uint32_t>(service_call_error_code(error));
  data.errorInner = KestrineString::from_owned(std::move(text));
  relay.send(make_event(data));
}

std::string request_idle_limit_text(std::chrono::nanoseconds limit) {
  return fmt::format("Kestrine service did not take the request within {} seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::string idle_limit_text(std::chrono::nanoseconds limit) {
  return fmt::format("Kestrine service sent nothing for {} seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

boost::asio::awaitable<ServiceResult<std::int32_t>> exchange_with_service(const ServiceClientOptions& options,
                                                                          MessageToServer message, EventRelay& relay) {
  MessageGuard guard{message};
  const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
  auto reached = co_await start_service_process(options);
  if (!reached) {
    reached.error().context("reaching a Kestrine service");
    co_return std::unexpected(std::move(reached.error()));
  }
  UniqueFd connection = std::move(*reached);

  auto frame = encode_frame(message, SERIALISATION_JSON);
  if (!frame) co_return std::unexpected(std::move(frame.error()));

  const auto runtime = base::worker_runtime_handle();
  const auto& clock = client_clock(options);
  const auto idle_limit = reply_idle_limit(options);
  try {
    {
      int duplicate = ::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0);
      if (duplicate < 0) co_return std::unexpected(duplicate_failure(errno));
      SendFrame job{duplicate, std::move(*frame)};
      auto sending = run_within_idle_limit<ServiceResult<void>>(runtime, std::move(job), clock, idle_limit, cancellation);
      LimitedJob<ServiceResult<void>> sending_done = co_await std::move(sending);
      std::optional<ServiceResult<void>>& sent = sending_done.result;
      const std::string& join_failure = sending_done.join_failure;
      if (sending_done.idle) {
        // A service that takes none of the request for the idle limit gets
        // no more of it: shutting the connection ends the blocked write.
        shut_connection(connection);
        co_return std::unexpected(ServiceCallError::failure(request_idle_limit_text(idle_limit)));
      }
      if (!sent) {
        shut_connection(connection);
        auto error = ServiceCallError::failure(join_failure);
        error.context("joining connection task");
        co_return std::unexpected(std::move(error));
      }
      if (!*sent) co_return std::unexpected(std::move(sent->error()));
    }

    for (;;) {
      int duplicate = ::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0);
      if (duplicate < 0) co_return std::unexpected(duplicate_failure(errno));
      ReceiveReply job{duplicate};
      using Received = ServiceResult<std::optional<ServiceReply>>;
      auto receiving = run_within_idle_limit<Received>(runtime, job, clock, idle_limit, cancellation);
      LimitedJob<Received> receiving_done = co_await std::move(receiving);
      std::optional<Received>& received = receiving_done.result;
      const std::string& join_failure = receiving_done.join_failure;
      if (receiving_done.idle) {
        // The read still blocks on its duplicate: shutting the connection
        // ends it, and it closes its duplicate itself.
        shut_connection(connection);
        co_return std::unexpected(ServiceCallError::failure(idle_limit_text(idle_limit)));
      }
      if (!received) {
        shut_connection(connection);
        auto error = ServiceCallError::failure(join_failure);
        error.context("joining receive task");
        co_return std::unexpected(std::move(error));
      }
      if (!*received) {
        received->error().context("receiving message");
        co_return std::unexpected(std::move(received->error()));
      }
      if (!**received) co_return std::unexpected(ServiceCallError::failure(std::string(CLOSED_WITHOUT_RESULT)));
      MessageToClient message = (**received)->take_message();
      if (message.kind == MessageToClient::Kind::ApiResult) co_return message.api_result;
      relay.send(message.event);
    }
  } catch (...) {
    // The caller went away: nothing more is read or written.
    shut_connection(connection);
    throw;
  }
}

boost::asio::awaitable<std::int32_t> call_remote_with(ServiceClientOptions options, MessageToServer message,
                                                      KestrineEventCallback callback, void* user_data) {
  ensure_working_directory(message.globals);
  auto relay = EventRelay::create(callback, user_data);
  std::optional<ServiceResult<std::int32_t>> outcome;
  try {
    auto exchange = exchange_with_service(options, std::move(message), *relay);
    outcome.emplace(co_await std::move(exchange));
  } catch (...) {
    relay->close();
    throw;
  }
  std::int32_t code = 0;
  if (*outcome) {
    code = **outcome;
  } else {
    const ServiceCallError& error = outcome->error();
    std::string text = "Failed to send command to Kestrine service because: " + service_call_error_text(error);
    relay->send(make_event(make_log_event_data(base::LogLevel::Error, text)));
    relay_call_event(*relay, error);
    code = service_call_error_code(error);
  }
  co_await relay->close_and_wait();
  co_return code;
}

}  // namespace kestrine::api::service

// One call on a Kestrine service: reach it, send the request, hand every event
// it sends back to the call's relay, and end with the result it sends.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/api/service/call_error.h"
#include "kestrine/api/service/client_options.h"

namespace kestrine::api::service {

inline constexpr std::string_view CLOSED_WITHOUT_RESULT = "Kestrine service closed connection without sending a result";

// Logs the error's text at the error level under the relay's target and queues
// an `error` event (`errorType` 32 or -1, `errorInner` the text) on the relay.
void relay_call_event(EventRelay& relay, const ServiceCallError& error);

// The text of a call whose service sent nothing for the idle limit.
std::string idle_limit_text(std::chrono::nanoseconds limit);
// The text of a call whose service did not take the request within the limit.
std::string request_idle_limit_text(std::chrono::nanoseconds limit);

// Reaches the service, sends `message` (released here on every road) and
// queues each event reply on `relay`: the `ApiResult` reply's code, or the
// failure. The connection is closed before it returns.
boost::asio::awaitable<ServiceResult<std::int32_t>> exchange_with_service(const ServiceClientOptions& options,
                                                                          MessageToServer message, EventRelay& relay);

// The whole service branch of a call: an empty working directory filled in,
// the exchange, a failure reported as a log event and an error event (result
// 32 for an unavailable service, -1 otherwise), and the relay finished: `end`
// has reached the callback when it returns. A cancelled caller gets its
// cancellation after the connection is shut and the relay closed.
boost::asio::awaitable<std::int32_t> call_remote_with(ServiceClientOptions options, MessageToServer message,
                                                      KestrineEventCallback callback, void* user_data);

}  // namespace kestrine::api::service

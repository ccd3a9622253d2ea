// Running a call in a Kestrine service process instead of in this one.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/config/records.h"

namespace kestrine::api::service {

// Whether calls of this process go to the service, from the global
// configuration's `[service]` section and `KESTRINE_USE_SERVICE`.
bool resolve_service_use(const config::ServiceConfig& section);

// Sends the request to the service (started when none listens), forwards each
// event it sends back to the callback and resolves to the result it sends:
// 32 when no service could be reached, -1 for every other failure of the path.
// Takes over `message`; `end` has reached the callback when it returns.
boost::asio::awaitable<std::int32_t> call_remote(MessageToServer message, KestrineEventCallback callback,
                                                 void* user_data);

}  // namespace kestrine::api::service

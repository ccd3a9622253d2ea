#include "kestrine/api/service/service.h"

namespace kestrine::api::service {

bool resolve_service_use(const config::ServiceConfig&) { return false; }

boost::asio::awaitable<std::int32_t> call_remote(MessageToServer message, KestrineEventCallback callback,
                                                 void* user_data) {
  release_message(message);
  auto relay = EventRelay::create(callback, user_data);
  co_await relay->close_and_wait();
  co_return -1;
}

}  // namespace kestrine::api::service

#include "kestrine/api/service/service.h"

#include "kestrine/api/service/remote_call.h"

namespace kestrine::api::service {

boost::asio::awaitable<std::int32_t> call_remote(MessageToServer message, KestrineEventCallback callback,
                                                 void* user_data) {
  ServiceClientOptions options;
  auto call = call_remote_with(std::move(options), std::move(message), callback, user_data);
  co_return co_await std::move(call);
}

}  // namespace kestrine::api::service

// Feeds arbitrary upstream answers to the turn-stop extraction: it never fails, and a stop it
// finds has a recognised code, a well-formed reason and bounded counts.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/server/model_relay/turn_stops.h"

namespace relay = vellumo::core::server::model_relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
  (void)quiet;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& stop : {relay::extract_turn_stop(body), relay::turn_stop_from_json(body, true)}) {
    if (!stop) continue;
    bool known = false;
    for (auto code : relay::kUpstreamStopCodes) known = known || code == stop->code;
    if (!known) std::abort();
    if (stop->reason && !relay::is_reason_token(*stop->reason)) std::abort();
    if (stop->max_model_calls.value_or(0) > relay::kMaxModelCallCount) std::abort();
    if (stop->model_calls_started.value_or(0) > relay::kMaxModelCallCount) std::abort();
  }
  for (auto code : relay::kUpstreamStopCodes) (void)relay::raw_text_has_code(body, code);
  return 0;
}

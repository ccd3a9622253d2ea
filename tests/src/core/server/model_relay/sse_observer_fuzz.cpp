// Feeds an arbitrary event stream to the observer in two chunks split at a position the input
// chooses: it never fails, and the split never changes what is counted. The same
// bytes, read as one event's data, give the type and stop the parsed value gives.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/server/model_relay/bounded_json.h"
#include "src/core/server/model_relay/sse_observer.h"
#include "src/core/server/model_relay/turn_stops.h"

namespace relay = vellumo::core::server::model_relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
  (void)quiet;
  if (size == 0) return 0;
  static vellumo::common::ManualClock clock;
  static vellumo::core::logging::PayloadFallbackMemory memory(clock);
  static relay::TurnStores stores(clock, memory);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = stream.empty() ? 0 : data[0] % (stream.size() + 1);

  relay::SseObserver whole("fuzz-turn", stores);
  whole.feed(stream);
  whole.finish();
  whole.check_ended_early("eof");

  relay::SseObserver split("fuzz-turn", stores);
  split.feed(stream.substr(0, cut));
  split.feed(stream.substr(cut));
  split.finish();
  split.check_ended_early("read_error");

  if (whole.frames() != split.frames()) std::abort();
  if (whole.events() != split.events() || whole.data_types() != split.data_types()) std::abort();
  std::uint64_t counted = 0;
  for (const auto& [name, count] : whole.events()) counted += count;
  if (counted != whole.frames()) std::abort();
  (void)stores.take_stop("fuzz-turn");

  const auto facts = relay::read_event_data(stream);
  const auto parsed = relay::parse_bounded_json(stream);
  if (facts.has_value() != parsed.has_value()) std::abort();
  if (parsed) {
    const auto type = parsed->is_object() ? parsed->find("type") : parsed->end();
    const std::optional<std::string> expected_type =
        type != parsed->end() && type->is_string() ? std::optional(type->get<std::string>()) : std::nullopt;
    if (facts->type != expected_type) std::abort();
    if (facts->stop != relay::turn_stop_from_value(*parsed)) std::abort();
  }
  return 0;
}

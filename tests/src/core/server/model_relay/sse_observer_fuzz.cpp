// Feeds an arbitrary event stream to the observer in two chunks split at a position the input
// chooses: it never fails, and the split never changes how many frames are counted.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/server/model_relay/sse_observer.h"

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
  std::uint64_t counted = 0;
  for (const auto& [name, count] : whole.events()) counted += count;
  if (counted != whole.frames()) std::abort();
  (void)stores.take_stop("fuzz-turn");
  return 0;
}

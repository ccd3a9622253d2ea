// Feeds arbitrary bytes, cut into chunks at the bytes' own first value, to the event-stream
// reader: it never holds an event larger than its limit, and once failed it accepts nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/mcp/client/sse_parser.h"

using namespace vellumo::core::mcp::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kLimit = 256;
  const std::size_t slice = 1 + data[0] % 32;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  SseParser parser(kLimit);
  while (!rest.empty()) {
    std::string_view chunk = rest.substr(0, slice);
    rest.remove_prefix(chunk.size());
    std::vector<SseEvent> events;
    const bool ok = parser.feed(chunk, events);
    for (const auto& event : events) {
      if (event.data.size() > kLimit) std::abort();
    }
    if (!ok && !parser.failed()) std::abort();
    if (!ok && parser.feed("data: x\n\n", events)) std::abort();
    if (!ok) break;
  }
  return 0;
}

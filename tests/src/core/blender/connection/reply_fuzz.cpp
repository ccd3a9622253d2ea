// Feeds arbitrary bytes, cut into reads at the bytes' own first value, to the reply accumulator
// and the handshake verdicts: whatever arrives, the accumulator never holds more than the cap and
// every outcome is a reply or a failure with a fixed text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/blender/connection/connection.h"

using namespace vellumo::core::blender;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  ReplyAccumulator accumulator;
  while (true) {
    std::string_view chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    auto step = accumulator.add(chunk);
    if (accumulator.size() > kMaxReplyBytes) std::abort();
    if (step.response) {
      (void)judge_handshake_reply(*step.response);
      (void)judge_legacy_probe_reply(*step.response);
      (void)extension_reload_failure_text(step.response->result);
      break;
    }
    if (step.failure) {
      if (step.failure->first.empty()) std::abort();
      break;
    }
    if (chunk.empty()) std::abort();  // a close always ends the reply
  }
  return 0;
}

// Feeds arbitrary bytes, cut into reads at the bytes' own first value, to the reply accumulator
// and the handshake verdicts: whatever arrives, the accumulator never holds more than the cap and
// every outcome is a reply or a failure with a fixed text; the one-pass read of a plain reply
// never answers otherwise than the record reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/core/blender/connection/connection.h"

using namespace vellumo::core::blender;

// The prefix classes hold together: a broken text stays broken whatever follows, no prefix of a
// text that can still be valid is broken, and a reply the decoder takes is whole.
void check_prefix_classes(std::string_view text) {
  const JsonPrefix verdict = classify_json_prefix(text);
  if (verdict == JsonPrefix::broken) {
    if (classify_json_prefix(std::string(text) + "}") != JsonPrefix::broken) std::abort();
    return;
  }
  for (std::size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 64) {
    if (classify_json_prefix(text.substr(0, cut)) == JsonPrefix::broken) std::abort();
  }
  if (decode_reply(text).state == ReplyDecode::State::complete && verdict != JsonPrefix::whole) std::abort();
}

// The one-pass read of a plain reply answers only what the record reader answers.
void check_plain_read(std::string_view text) {
  auto plain = read_plain_reply(text);
  if (!plain) return;
  auto record = vellumo::core::records::read_text<BlenderResponse>(text);
  if (!record) std::abort();
  if (record->result && record->result->is_null()) record->result.reset();
  if (!(*plain == *record)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  check_prefix_classes(rest);
  check_plain_read(rest);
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

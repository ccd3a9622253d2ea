// Feeds arbitrary bodies to the agent trace reader: it never fails, and every failure it finds
// carries two 32-character hashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader/json_reader.h"
#include "src/core/server/otel_export/agent_trace_tokens.h"

namespace otel = vellumo::core::server::otel_export;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto traces = vellumo::common::json_reader::parse_strict<nlohmann::json>(body);
  if (!traces) return 0;
  for (const auto& failure : otel::find_apply_patch_failures(*traces)) {
    if (failure.call_id_hash.size() != 32 || failure.conversation_id_hash.size() != 32) std::abort();
  }
  return 0;
}

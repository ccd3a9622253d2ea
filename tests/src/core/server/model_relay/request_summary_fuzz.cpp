// Feeds arbitrary request bodies to the one-pass summary: it never fails or recurses, what it
// counts is consistent with itself, it reads as a full JSON parser feeding the same reader does,
// and the body split in three pieces anywhere reads as the whole.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/server/model_relay/bounded_json.h"
#include "src/core/server/model_relay/request_summary.h"
#include "tests/src/core/server/model_relay/summary_reference.h"

namespace relay = vellumo::core::server::model_relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
  (void)quiet;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto summary = relay::request_summary_of(body);
  const auto reference = relay::testing::reference_summary_of(body);
  const auto whole = relay::testing::scanned_summary_of(body, body.size(), body.size());
  if (!reference.number_out_of_range && !relay::testing::same_summary(whole, reference.summary)) std::abort();
  const std::size_t cut_a = size > 0 ? data[0] % (size + 1) : 0;
  const std::size_t cut_b = size > 1 ? cut_a + data[1] % (size + 1) : 0;
  if (!relay::testing::same_summary(relay::testing::scanned_summary_of(body, cut_a, cut_b), whole)) std::abort();
  if (!summary) return 0;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  for (const auto& [type, count] : summary->input_types) items += count;
  for (const auto& [type, size_of_type] : summary->input_type_bytes) bytes += size_of_type;
  if (items != summary->input_items) std::abort();
  if (summary->largest_item_bytes > bytes) std::abort();
  if (summary->tool_names.size() > relay::kMaxSummaryToolNames || summary->tool_names.size() > summary->tools) std::abort();
  if (summary->body_bytes != size) std::abort();
  if (summary->image_bytes > size) std::abort();
  (void)relay::describe_request("/v1/responses", body, true);
  if (auto value = relay::parse_bounded_json(body)) (void)relay::redact_payload(std::move(*value));
  return 0;
}

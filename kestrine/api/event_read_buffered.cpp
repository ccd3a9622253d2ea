/*
 * Fills an event's payload from an already parsed `JsonValue`, under a tag the caller has
 * determined.
 */
#include "kestrine/api/envelope.h"
#include "kestrine/api/envelope_detail.h"

namespace kestrine::api {

using detail::fail;

ApiResult<void> read_buffered_event_payload(std::uint32_t tag, const JsonValue& in, KestrineEvent& out) {
  // Must precede the visit, which goes by it.
  out.tag = tag;
  return visit_event_payload(out, [&](auto& payload) { return read_buffered(in, payload); });
}


}  // namespace kestrine::api

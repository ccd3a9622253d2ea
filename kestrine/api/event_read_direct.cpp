/*
 * Reads an event's payload straight from the JSON reader's position, under a tag the caller
 * supplies.
 */
#include "kestrine/api/envelope.h"
#include "kestrine/api/envelope_detail.h"

namespace kestrine::api {

using detail::fail;

ApiResult<void> read_event_payload(std::uint32_t tag, JsonReader& in, KestrineEvent& out) {
  // Set first: it selects the `read_json` overload.
  out.tag = tag;
  return visit_event_payload(out, [&](auto& payload) { return read_json(in, payload); });
}


}  // namespace kestrine::api

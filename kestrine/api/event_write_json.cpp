/*
 * Writes an event as the JSON object `{"tagName":<name>,"data":<payload>}`, the name taken from
 * the tag table.
 */
#include "kestrine/api/envelope.h"
#include "kestrine/api/envelope_detail.h"

namespace kestrine::api {

using detail::fail;

ApiResult<std::string> event_to_json(const KestrineEvent& event) {
  // The tag indexes `EVENT_TAG_NAMES` below, so it must be in range first.
  if (event.tag >= EVENT_TAG_COUNT) {
    return api_failure("event tag " + std::to_string(event.tag) + " out of range");
  }
  std::string out = "{\"tagName\":";
  append_json_string(out, EVENT_TAG_NAMES[event.tag]);
  out += ",\"data\":";
  auto r = visit_event_payload(event, [&](const auto& payload) { return write_json(out, payload); });
  if (!r) {
    // The partly written text is dropped; callers get only the error.
    return fail(r.error());
  }
  out.push_back('}');
  return out;
}


}  // namespace kestrine::api

#include "kestrine/api/envelope.h"
#include "kestrine/api/envelope_detail.h"

namespace kestrine::api {

using detail::fail;

// Frees what the payload owns, by its tag; the visit's result is dropped, so callers learn of no
// failure.
void release_event(KestrineEvent& event) {
  visit_event_payload(event, [](auto& payload) -> ApiResult<void> {
    release_value(payload);
    return {};
  });
}


}  // namespace kestrine::api

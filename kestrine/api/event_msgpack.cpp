/*
 * Writes an event as the MessagePack array `[tag, payload]` and reads one back from a decoder's
 * position; in both directions the tag selects the payload's type.
 */
#include "kestrine/api/envelope.h"
#include "kestrine/api/envelope_detail.h"

namespace kestrine::api {

using detail::fail;

ApiResult<void> write_event_msgpack(MsgpackEncoder& out, const KestrineEvent& event) {
  // Checked before the first write, so a refused tag leaves `out` untouched.
  if (event.tag >= EVENT_TAG_COUNT) {
    return api_failure("event tag " + std::to_string(event.tag) + " out of range");
  }
  out.write_array_header(2);
  out.write_uint(event.tag);
  return visit_event_payload(event, [&](const auto& payload) { return write_msgpack(out, payload); });
}

namespace detail {

ApiResult<void> read_event_msgpack(MsgpackDecoder& in, KestrineEvent& out) {
  auto head = in.next();
  if (!head) {
    return fail(head.error());
  }
  if (head->kind != MsgpackToken::Kind::Array) {
    return fail(invalid_type(head->describe(), EVENT_EXPECTING));
  }
  // An array of 3 fails here, before its tag is read and with `out` unchanged.
  if (head->count != 2) {
    return fail(invalid_length(head->count, EVENT_EXPECTING));
  }
  auto tag = detail::read_msgpack_variant_index(in, EVENT_TAG_COUNT);
  if (!tag) {
    return fail(tag.error());
  }
  // Stored before the visit, which goes by `out.tag`; it stays set if the payload fails.
  out.tag = static_cast<std::uint32_t>(*tag);
  return visit_event_payload(out, [&](auto& payload) { return read_msgpack(in, payload); });
}

}  // namespace detail


}  // namespace kestrine::api

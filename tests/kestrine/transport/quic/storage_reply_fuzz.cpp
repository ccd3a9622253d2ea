// Feeds arbitrary bytes as get and get_resolved replies: an accepted reply's
// fragment passes the fragment rules and its payload is exactly the reply's
// rest; anything else is refused with an Internal error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kestrine/transport/quic/storage_replies.h"

using namespace kestrine::transport::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = std::make_shared<const ByteVector>(data, data + size);
  if (auto got = decode_get_reply(reply)) {
    if (kestrine::base::validate_fragment_response(got->fragment)) std::abort();
    if (got->payload.size + 16 != size || got->payload.size != got->fragment.size_payload) std::abort();
    if (got->payload.bytes().data() != reply->data() + 16) std::abort();
  } else if (!got.error().is_internal()) {
    std::abort();
  }
  if (auto got = decode_get_resolved_reply(reply)) {
    if (kestrine::base::validate_fragment_response(got->fragment)) std::abort();
    if (got->payload.size + 48 != size) std::abort();
  } else if (!got.error().is_internal()) {
    std::abort();
  }
  return 0;
}

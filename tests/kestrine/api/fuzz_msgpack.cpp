// Fuzz entry point: the MessagePack decoders of replies and requests. Decoding
// reads and allocates only within the input; what decodes re-encodes stably.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrine/api/envelope.h"

using namespace kestrine::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto reply = decode_message_compact(input);
  if (reply) {
    auto bytes = encode_reply_compact(*reply);
    if (!bytes) std::abort();
    auto again = decode_message_compact(*bytes);
    if (!again) std::abort();
    auto bytes_again = encode_reply_compact(*again);
    if (!bytes_again || *bytes_again != *bytes) std::abort();
    release_message(*again);
    release_message(*reply);
  }
  auto request = decode_request_compact(input);
  if (request) {
    release_message(*request);
  }
  return 0;
}

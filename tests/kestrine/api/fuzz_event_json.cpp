// Fuzz entry point: the JSON reply reader (events on both roads, results). Any
// reply that reads must write back and read again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrine/api/envelope.h"

using namespace kestrine::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto reply = decode_message_json(input);
  if (reply) {
    auto text = encode_reply_json(*reply);
    if (!text) std::abort();
    auto again = decode_message_json(*text);
    if (!again) std::abort();
    auto text_again = encode_reply_json(*again);
    if (!text_again || *text_again != *text) std::abort();
    release_message(*again);
    release_message(*reply);
  }
  auto event = read_event_document(input);
  if (event) {
    release_event(*event);
  }
  return 0;
}

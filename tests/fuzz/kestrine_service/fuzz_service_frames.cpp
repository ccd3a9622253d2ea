// Fuzz entry point: the service's reply stream. The input is read as a run of
// reply frames, once whole and once a byte at a time; both readings must agree,
// a reader never takes a byte past its frame, and no announced length is made
// room for beyond the frame limit. The input is also decoded directly as one
// reply payload of either serialisation type.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/api/envelope.h"
#include "kestrine/api/service/frame.h"

using namespace kestrine::api;
using namespace kestrine::api::service;

namespace {

// One entry per frame: its length and type and reply kind, or the failure's text.
std::vector<std::string> read_all(std::string_view stream, std::size_t piece) {
  std::vector<std::string> out;
  auto reader = std::make_unique<FrameReader>();
  while (!stream.empty()) {
    std::string_view chunk = stream.substr(0, piece);
    std::size_t taken = reader->feed(chunk);
    if (taken > chunk.size()) std::abort();
    if ((reader->wanted() == 0) != reader->finished()) std::abort();
    stream.remove_prefix(taken);
    if (!reader->finished()) {
      if (taken == 0) std::abort();
      continue;
    }
    if (reader->feed(chunk.substr(taken)) != 0) std::abort();
    auto reply = reader->take();
    if (!reply) {
      out.push_back("failed: " + service_call_error_text(reply.error()));
      return out;
    }
    if (reply->length > MAX_SERVICE_MESSAGE_PAYLOAD) std::abort();
    out.push_back(std::to_string(reply->length) + "/" + std::to_string(reply->serialisation) + "/" +
                  std::to_string(static_cast<unsigned>(reply->message.kind)));
    reader = std::make_unique<FrameReader>();
  }
  auto end = reader->end_of_stream();
  if (end) out.push_back("ended: " + service_call_error_text(*end));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (read_all(input, input.size() + 1) != read_all(input, 1)) std::abort();
  for (std::uint8_t type : {SERIALISATION_COMPACT, SERIALISATION_JSON}) {
    auto reply = decode_reply_payload(input, type);
    if (reply) release_message(*reply);
  }
  return 0;
}

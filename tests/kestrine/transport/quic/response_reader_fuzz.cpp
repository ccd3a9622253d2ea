// Feeds arbitrary bytes to the response decoder, cut into chunks at the bytes'
// own first value and delivered out of order by the second: whatever arrives,
// the decoder never buffers more than its bounds, delivers only whole
// responses within the message limit, and the same bytes delivered in one
// chunk give the same responses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kestrine/transport/quic/response_reader.h"

using namespace kestrine::transport::quic;

namespace {

constexpr std::uint64_t LIMIT = 4096;

struct Seen {
  std::uint32_t id;
  bool error;
  std::size_t size;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> decode(const std::uint8_t* data, std::size_t size, std::size_t piece, bool swap_pairs,
                         bool& stopped) {
  ResponseDecoder decoder(LIMIT, true, 2 * LIMIT);
  std::vector<Seen> seen;
  const ResponseDecoder::Deliver deliver = [&](DecodedResponse&& response) {
    if (response.header.command_id % 7 == 6) {
      return false;  // not pending
    }
    if (!response.error && (!response.body || response.body->size() != response.header.size_or_status)) std::abort();
    if (response.header.size_or_status > LIMIT) std::abort();
    seen.push_back(Seen{response.header.command_id, response.error.has_value(),
                        response.error ? 0 : response.body->size()});
    return true;
  };
  std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
  for (std::size_t at = 0; at < size; at += piece) {
    chunks.emplace_back(at, std::min(piece, size - at));
  }
  if (swap_pairs) {
    for (std::size_t i = 0; i + 1 < chunks.size(); i += 2) std::swap(chunks[i], chunks[i + 1]);
  }
  stopped = false;
  for (const auto& [offset, length] : chunks) {
    if (decoder.push(offset, std::span<const std::uint8_t>(data + offset, length), deliver)) {
      stopped = true;
      break;
    }
  }
  if (decoder.consumed_offset() > size) std::abort();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const bool swap_pairs = (data[1] & 1) != 0;
  data += 2;
  size -= 2;
  bool whole_stopped = false;
  bool split_stopped = false;
  const auto whole = decode(data, size, size == 0 ? 1 : size, false, whole_stopped);
  const auto split = decode(data, size, piece, swap_pairs, split_stopped);
  // A reordered delivery that stops early on the bound may see fewer responses, never others.
  if (split.size() > whole.size()) std::abort();
  for (std::size_t i = 0; i < split.size(); ++i) {
    if (!(split[i] == whole[i])) std::abort();
  }
  if (!split_stopped && !whole_stopped && split.size() != whole.size()) std::abort();
  return 0;
}

// Fuzz entry for the reader of received storage replies: the first byte picks
// the field cut out as the payload and the reply read, the rest is the
// encoded message. A split keeps every byte of the input exactly once (the
// other fields in order, the payload as a view inside the input), and a reply
// read as success shares the input's storage for its payload. The same bytes
// cut into pieces (of a size the input picks) split alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kestrine/transport/grpc/storage_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = kestrine::storage::v1;
  using namespace kestrine::transport::grpc;
  if (size == 0) {
    return 0;
  }
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::uint32_t field = data[0] % 7;
  auto split = split_payload_field(bytes, field);
  if (split) {
    const std::size_t payload = split->payload ? split->payload->size() : 0;
    if (split->rest.size() + payload > bytes.size()) std::abort();
    if (split->payload && (split->payload->data() < bytes.data() ||
                           split->payload->data() + split->payload->size() > bytes.data() + bytes.size())) {
      std::abort();
    }
    const auto* rest = reinterpret_cast<const std::uint8_t*>(split->rest.data());
    auto again = split_payload_field(std::span(rest, split->rest.size()), field);
    if (!again || again->payload || again->rest != split->rest) std::abort();
  }
  const auto shared = kestrine::io::SharedBytes::copy_of(bytes);
  {
    const std::size_t piece = 1 + size % 9;
    kestrine::io::SharedSlices pieces;
    for (std::size_t at = 0; at < shared.size(); at += piece) pieces.append(shared.slice(at, piece));
    auto cut = split_payload_field(pieces, field);
    if (cut.has_value() != split.has_value()) std::abort();
    if (cut) {
      if (cut->rest != split->rest || cut->payload.has_value() != split->payload.has_value()) std::abort();
      if (cut->payload && !cut->payload->equals(*split->payload)) std::abort();
    }
  }
  if ((data[0] & 0x80) == 0) {
    auto read = read_reply<wire::GetResponse>(shared, 3);
    if (read && !read->payload.empty() &&
        (read->payload.data() < shared.data() || read->payload.data() >= shared.data() + shared.size())) {
      std::abort();
    }
    if (read && !split && field == 3) std::abort();
  } else {
    auto read = read_reply<wire::GetResolvedResponse>(shared, 5);
    if (!read && read.error().empty()) std::abort();
  }
  return 0;
}

// The response side of a command stream: the decoder that turns the stream's
// bytes, arriving as chunks at stream offsets (in any order), into complete
// responses. It holds at most one body buffer, allocated at its exact length
// once the header announcing it has been checked against the message limit,
// and a bounded list of chunks that arrived ahead of the consumed offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/transport/quic/command_header.h"

namespace kestrine::transport::quic {

using ByteVector = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const ByteVector>;

// The largest request body that is sent and the largest response accepted.
inline constexpr std::uint64_t MAX_MESSAGE_SIZE = 262'224;

// One complete response: its header and either the status error or the body.
struct DecodedResponse {
  CommandHeader header;
  std::optional<QuicCommandError> error;
  SharedBytes body;  // never null when `error` is absent
};

class ResponseDecoder {
 public:
  // Delivers one response; answers false when no command waits for its id.
  using Deliver = std::function<bool(DecodedResponse&&)>;

  ResponseDecoder(std::uint64_t max_message_size, bool v4_headers, std::uint64_t max_reordered_bytes);

  // Takes one chunk that starts at `offset` in the stream. Completed responses
  // go to `deliver` in stream order. The result is the error the stream's reader
  // stops with (InvalidResponse, UnexpectedCommand, or Read when chunks ahead of
  // the consumed offset exceed their bound); after one, the decoder takes nothing
  // more.
  std::optional<QuicCommandError> push(std::uint64_t offset, std::span<const std::uint8_t> chunk, const Deliver& deliver);

  std::uint64_t consumed_offset() const { return consumed_; }
  // Whether part of a response has been taken (a header or a body in progress).
  bool mid_response() const { return header_count_ > 0; }

 private:
  std::optional<QuicCommandError> process(std::span<const std::uint8_t> bytes, const Deliver& deliver);
  std::optional<QuicCommandError> complete(const CommandHeader& header, std::optional<QuicCommandError> error, SharedBytes body,
                                    const Deliver& deliver);

  struct Pending {
    std::uint64_t offset;
    ByteVector bytes;
  };

  std::uint64_t max_message_size_;
  std::size_t header_length_;
  std::uint64_t max_reordered_bytes_;
  std::array<std::uint8_t, LONG_HEADER_SIZE> header_bytes_{};
  std::size_t header_count_ = 0;
  CommandHeader header_{};
  std::uint64_t consumed_ = 0;
  std::vector<Pending> reordered_;
  std::uint64_t reordered_bytes_ = 0;
  std::shared_ptr<ByteVector> body_;
  bool stopped_ = false;
};

}  // namespace kestrine::transport::quic

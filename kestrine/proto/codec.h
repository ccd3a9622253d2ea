// The remote protocol's messages on the wire: the generated message classes of
// kestrine/proto/*.proto, written into a caller's buffer and read back strictly.
//
// Reading follows Protocol Buffers (unknown fields skipped, repeated
// occurrences merged) and is stricter where the C++ parser is lenient: a known
// field that arrives with another wire type is an error, not an unknown field.
// A failure names the message and field where it happened, outermost first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "kestrine/proto/auth.pb.h"
#include "kestrine/proto/environment.pb.h"
#include "kestrine/proto/repository.pb.h"
#include "kestrine/proto/revision.pb.h"
#include "kestrine/proto/storage.pb.h"

namespace kestrine::proto {

// The deepest nesting of messages read (the C++ parser's own default).
inline constexpr int MAX_MESSAGE_DEPTH = 100;

// The buffer has less free room than the encoded message needs.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;
  std::string to_string() const;
};

struct DecodeError {
  // One step of the path to the failure: a message's short name and the field
  // being read in it ("" when the failure is not inside a field; the field's
  // number for a field the message does not know).
  struct Step {
    std::string message;
    std::string field;
    friend bool operator==(const Step&, const Step&) = default;
  };
  std::vector<Step> path;  // outermost first; never empty
  std::string reason;

  // The innermost message and field.
  const std::string& message() const { return path.back().message; }
  const std::string& field() const { return path.back().field; }
  std::string to_string() const;
};

// Writes `message` at the front of `buffer` and returns the number of bytes
// written: the fields that are set, in field-number order. When the buffer is
// shorter than the encoding, nothing is written and the error gives both sizes.
std::expected<std::size_t, EncodeError> encode_message(const google::protobuf::Message& message,
                                                       std::span<std::uint8_t> buffer);

// Reads the whole of `bytes` into `message` (cleared first).
std::expected<void, DecodeError> decode_message(std::span<const std::uint8_t> bytes,
                                                google::protobuf::Message& message);

template <class M>
std::expected<M, DecodeError> decode_as(std::span<const std::uint8_t> bytes) {
  M message;
  if (auto read = decode_message(bytes, message); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return message;
}

}  // namespace kestrine::proto

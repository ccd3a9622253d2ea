// The storage streams' messages as gRPC byte buffers. Requests are written by
// hand so that a payload rides as a slice of its own, held by a reference to
// the caller's buffer (never copied); replies are read with their payload
// field kept as a view of the received bytes and every other field read by
// the strict message reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <memory>

#include <grpcpp/support/byte_buffer.h>

#include "kestrine/base/types.h"
#include "kestrine/io/driver/buffers.h"
#include "kestrine/proto/codec.h"
#include "kestrine/proto/storage.pb.h"

namespace kestrine::transport::grpc {

// The largest reply message read: a fragment's payload and its header fields
// fit many times over; anything longer is refused before it is gathered.
inline constexpr std::size_t MAX_STORAGE_REPLY_BYTES = 4u << 20;

// A put always carries its payload field (present even when empty); a
// resolved put leaves an empty payload off, as the field has no presence.
::grpc::ByteBuffer encode_address_item(const base::Address& address);
::grpc::ByteBuffer encode_put_request(const base::Address& address, const base::Fragment& fragment,
                                      const io::SharedBytes& payload);
::grpc::ByteBuffer encode_copy_request(const base::AddressContext& source_partition, const base::Address& source,
                                       const base::AddressContext& target_context);
::grpc::ByteBuffer encode_get_resolved_request(std::uint64_t request_id, const base::Address& key,
                                               std::uint32_t lookup_value);
::grpc::ByteBuffer encode_put_resolved_request(std::uint64_t request_id, const base::Hash& key,
                                               const base::Address& address, const base::Fragment& fragment,
                                               const io::SharedBytes& payload);

// The bytes of a received message in the slices gRPC handed them over in,
// each a reference to the received bytes (nothing copied). None when it is
// longer than MAX_STORAGE_REPLY_BYTES.
std::optional<io::SharedSlices> message_slices(const ::grpc::ByteBuffer& buffer);
// The same as one contiguous value: a view of its one slice, or one gathered
// copy.
std::optional<io::SharedBytes> message_bytes(const ::grpc::ByteBuffer& buffer);

// A message whose field `payload_field` (bytes) is cut out of the encoding:
// the other fields (a copy, small) and the payload's place in `bytes`.
struct SplitMessage {
  std::string rest;
  std::optional<std::span<const std::uint8_t>> payload;  // the last occurrence
};
// Walks the top level of one encoded message. Fails (with the reason) on a bad
// tag, a varint past the end or longer than 10 bytes, a length past the end,
// a group wire type, or the payload field with a wire type other than 2.
std::expected<SplitMessage, std::string> split_payload_field(std::span<const std::uint8_t> bytes,
                                                             std::uint32_t payload_field);
// The same over a message kept in pieces: a field may cross pieces; the
// payload is the pieces' own bytes (shared, not copied).
struct SplitSlices {
  std::string rest;
  std::optional<io::SharedSlices> payload;
};
std::expected<SplitSlices, std::string> split_payload_field(const io::SharedSlices& bytes,
                                                            std::uint32_t payload_field);

// Reads a reply: the strict reader over every field but the payload, which
// stays a view of `bytes` (shares its storage).
template <class M>
struct ReadReply {
  M message;
  io::SharedBytes payload;
};
template <class M>
std::expected<ReadReply<M>, std::string> read_reply(const io::SharedBytes& bytes, std::uint32_t payload_field) {
  auto split = split_payload_field(bytes.span(), payload_field);
  if (!split) {
    return std::unexpected(std::move(split.error()));
  }
  ReadReply<M> out;
  const auto* rest = reinterpret_cast<const std::uint8_t*>(split->rest.data());
  auto decoded = proto::decode_message(std::span(rest, split->rest.size()), out.message);
  if (!decoded) {
    return std::unexpected(decoded.error().to_string());
  }
  if (split->payload) {
    out.payload = io::SharedBytes::view_of(std::make_shared<const io::SharedBytes>(bytes), *split->payload);
  }
  return out;
}

// The same over a message kept in pieces; the payload stays in them.
template <class M>
struct ReadSlicedReply {
  M message;
  io::SharedSlices payload;
};
template <class M>
std::expected<ReadSlicedReply<M>, std::string> read_reply(const io::SharedSlices& bytes,
                                                          std::uint32_t payload_field) {
  auto split = split_payload_field(bytes, payload_field);
  if (!split) {
    return std::unexpected(std::move(split.error()));
  }
  ReadSlicedReply<M> out;
  const auto* rest = reinterpret_cast<const std::uint8_t*>(split->rest.data());
  auto decoded = proto::decode_message(std::span(rest, split->rest.size()), out.message);
  if (!decoded) {
    return std::unexpected(decoded.error().to_string());
  }
  if (split->payload) {
    out.payload = std::move(*split->payload);
  }
  return out;
}

}  // namespace kestrine::transport::grpc

/*
 * Encodes storage requests straight into protobuf wire bytes and splits received messages into a
 * payload and the remaining fields. On the way out, small fields go into a header string and the
 * payload follows as its own slice, sharing the caller's bytes instead of copying them. On the way
 * in, the received slices are exposed as views, and a single walk over them finds the payload's
 * place while copying the other fields into a string. Payload bytes are therefore gathered only
 * when a caller asks for the message as one run of bytes.
 */
#include "kestrine/transport/grpc/storage_wire.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <grpcpp/support/slice.h>

namespace kestrine::transport::grpc {

namespace {

constexpr std::uint8_t WIRE_VARINT = 0;
constexpr std::uint8_t WIRE_FIXED64 = 1;
constexpr std::uint8_t WIRE_LENGTH = 2;
constexpr std::uint8_t WIRE_FIXED32 = 5;

// The header fields of one request, written in field order.
class Writer {
 public:
  // Seven bits per byte, lowest group first, with the high bit set on all but the last byte. 300
  // is written as 0xAC 0x02: 300 & 0x7f is 0x2C, plus the high bit, then 300 >> 7 is 2. Zero still
  // takes one byte.
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }
  // The field number sits above the three wire type bits: field 3 with WIRE_LENGTH is (3 << 3) | 2
  // = 26, a single byte 0x1A.
  void tag(std::uint32_t field, std::uint8_t wire) { varint((static_cast<std::uint64_t>(field) << 3) | wire); }
  // Scalars are left off at their default.
  void uint_field(std::uint32_t field, std::uint64_t value) {
    if (value != 0) {
      tag(field, WIRE_VARINT);
      varint(value);
    }
  }
  // Unlike uint_field, this writes the field even when it is empty, as a tag and a zero length.
  void bytes_field(std::uint32_t field, std::span<const std::uint8_t> bytes) {
    tag(field, WIRE_LENGTH);
    varint(bytes.size());
    out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // The nested record has to be encoded in full beforehand, because its length is written ahead of
  // its bytes.
  void message_field(std::uint32_t field, const std::string& encoded) {
    tag(field, WIRE_LENGTH);
    varint(encoded.size());
    out_ += encoded;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Has a fixed size of 52 bytes: a tag and a length byte before the 32-byte hash, and the same
// before the 16-byte context.
std::string address_record(const base::Address& address) {
  Writer w;
  w.bytes_field(1, address.hash.bytes);
  w.bytes_field(2, address.context.bytes);
  return w.take();
}

// A fragment whose three values are all zero encodes to an empty string. The message_field call
// around it still writes the tag and a zero length, so the receiver sees the fragment as present.
std::string fragment_record(const base::Fragment& fragment) {
  Writer w;
  w.uint_field(1, fragment.flags);
  w.uint_field(2, fragment.size_payload);
  w.uint_field(3, fragment.size_content);
  return w.take();
}

// Runs when gRPC drops the last reference to the payload slice, which can be long after the
// encoding call returned.
void release_payload(void* owner) { delete static_cast<io::SharedBytes*>(owner); }

// The header, then the payload as a slice that holds a reference to it.
::grpc::ByteBuffer with_payload(std::string header, const io::SharedBytes& payload) {
  ::grpc::Slice slices[2] = {::grpc::Slice(std::move(header)), ::grpc::Slice()};
  std::size_t count = 1;
  if (!payload.empty()) {
    // A heap copy of the handle, not of the bytes, keeps the payload alive for as long as gRPC
    // holds the slice. It is handed to the slice as user data, and release_payload deletes it;
    // nothing else may delete it.
    auto* owner = new io::SharedBytes(payload);
    slices[1] = ::grpc::Slice(const_cast<std::uint8_t*>(owner->data()), owner->size(), &release_payload, owner);
    count = 2;
  }
  return ::grpc::ByteBuffer(slices, count);
}

::grpc::ByteBuffer single(std::string header) {
  ::grpc::Slice slice(std::move(header));
  return ::grpc::ByteBuffer(&slice, 1);
}

// Forward-only reading over a run of byte pieces, addressed by absolute
// offset: one cursor reads the tags and lengths, a second (always behind or at
// the first) copies the fields kept, so a walk costs the bytes plus the pieces.
class PieceCursor {
 public:
  // Keeps only a view of the piece list, so both the list and the bytes it points to must outlive
  // the cursor.
  explicit PieceCursor(std::span<const std::span<const std::uint8_t>> pieces) : pieces_(pieces) {
    for (const auto& piece : pieces_) total_ += piece.size();
  }
  std::size_t total() const { return total_; }
  std::size_t position() const { return position_; }
  // The byte at the position, moving past it; none at the end.
  std::optional<std::uint8_t> next() {
    if (position_ >= total_) return std::nullopt;
    settle();
    const std::uint8_t byte = pieces_[piece_][offset_];
    ++offset_;
    ++position_;
    return byte;
  }
  // Moves forward to `target` (at most total()).
  void seek(std::size_t target) {
    while (position_ < target) {
      settle();
      // A step is limited by the target and by what is left of the current piece. With pieces of 3
      // and 5 bytes, a seek from 0 to 6 takes 3 bytes of the first and then 3 of the second.
      const std::size_t step = std::min(target - position_, pieces_[piece_].size() - offset_);
      offset_ += step;
      position_ += step;
    }
  }
  // Appends the bytes from the position to `end`, moving there.
  void append_to(std::string& out, std::size_t end) {
    while (position_ < end) {
      settle();
      const std::size_t step = std::min(end - position_, pieces_[piece_].size() - offset_);
      out.append(reinterpret_cast<const char*>(pieces_[piece_].data() + offset_), step);
      offset_ += step;
      position_ += step;
    }
  }

 private:
  // Steps over finished (or empty) pieces; only called below total().
  void settle() {
    // Has no bound of its own on piece_: it stops because a position below total() means a
    // non-empty piece still lies ahead. Calling it at the end would index past the last piece.
    while (offset_ >= pieces_[piece_].size()) {
      ++piece_;
      offset_ = 0;
    }
  }
  std::span<const std::span<const std::uint8_t>> pieces_;
  std::size_t total_ = 0;
  std::size_t position_ = 0;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

// Reads a varint; none when it runs past the end or past 10 bytes.
std::optional<std::uint64_t> read_varint(PieceCursor& cursor) {
  std::uint64_t value = 0;
  // Ten groups of seven bits are enough for 64 bits; the tenth is shifted by 63. The limit also
  // stops a run of continuation bytes from shifting further than the value is wide.
  for (int i = 0; i < 10; ++i) {
    const auto byte = cursor.next();
    if (!byte) {
      return std::nullopt;
    }
    value |= static_cast<std::uint64_t>(*byte & 0x7f) << (7 * i);
    if ((*byte & 0x80) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

// Where the payload field lies in the walked bytes (its last occurrence).
struct PayloadPlace {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Walks the top level of one encoded message spread over `pieces`: every
// field but `payload_field` is appended to `rest`.
std::expected<std::optional<PayloadPlace>, std::string> walk_message(
    std::span<const std::span<const std::uint8_t>> pieces, std::uint32_t payload_field, std::string& rest) {
  // Worked example with payload field 2: the bytes 08 05 12 03 61 62 63 18 01 give a payload at
  // offset 4 with length 3, and rest becomes 08 05 18 01. On an error, rest may already hold the
  // fields before the bad one, so callers must discard it.
  PieceCursor reader(pieces);
  PieceCursor copier(pieces);
  const std::size_t total = reader.total();
  std::optional<PayloadPlace> payload;
  while (reader.position() < total) {
    const std::size_t start = reader.position();
    const auto key = read_varint(reader);
    if (!key) {
      return std::unexpected(std::string("truncated tag"));
    }
    const std::uint64_t number = *key >> 3;
    const auto wire = static_cast<std::uint8_t>(*key & 7);
    // Protobuf field numbers run from 1 to 2^29 - 1; checking the 64-bit value here means no large
    // number can be mistaken for payload_field when they are compared below.
    if (number == 0 || number > 0x1fffffff) {
      return std::unexpected(std::string("invalid field number"));
    }
    std::size_t value_start = reader.position();
    std::size_t end = value_start;
    switch (wire) {
      case WIRE_VARINT:
        if (!read_varint(reader)) {
          return std::unexpected(std::string("truncated varint"));
        }
        end = reader.position();
        break;
      case WIRE_FIXED64:
        if (total - value_start < 8) {
          return std::unexpected(std::string("truncated fixed64"));
        }
        end = value_start + 8;
        break;
      case WIRE_FIXED32:
        if (total - value_start < 4) {
          return std::unexpected(std::string("truncated fixed32"));
        }
        end = value_start + 4;
        break;
      case WIRE_LENGTH: {
        const auto length = read_varint(reader);
        // Moved past the length prefix, so that the payload's place covers its content only. The
        // length is compared with the bytes left rather than added to the offset first, since a
        // huge length could wrap the sum and pass.
        value_start = reader.position();
        if (!length || *length > total - value_start) {
          return std::unexpected(std::string("length past the end of the message"));
        }
        end = value_start + static_cast<std::size_t>(*length);
        break;
      }
      default:
        return std::unexpected(std::string("unsupported wire type"));
    }
    // Skips the value without looking at it, piece by piece, so a large payload costs no per-byte
    // work. For a varint the reader is already at the end and this does nothing.
    reader.seek(end);
    if (number == payload_field) {
      if (wire != WIRE_LENGTH) {
        return std::unexpected(std::string("payload with wrong wire type"));
      }
      // A later occurrence overwrites an earlier one, matching protobuf's last-one-wins rule for a
      // singular field. An empty payload field still sets the optional, with length 0.
      payload = PayloadPlace{value_start, end - value_start};
      continue;
    }
    // Jumps over any payload fields skipped since the last copy, then copies the whole field, tag
    // included, so rest stays a valid encoding that can be parsed by itself.
    copier.seek(start);
    copier.append_to(rest, end);
  }
  return payload;
}

}  // namespace

::grpc::ByteBuffer encode_address_item(const base::Address& address) { return single(address_record(address)); }

::grpc::ByteBuffer encode_put_request(const base::Address& address, const base::Fragment& fragment,
                                      const io::SharedBytes& payload) {
  Writer w;
  w.message_field(1, address_record(address));
  w.message_field(2, fragment_record(fragment));
  // Only the tag and length go into the header; the bytes follow in the next slice. The payload
  // must therefore be the last field written. An empty payload is still announced, with length 0.
  w.tag(3, WIRE_LENGTH);
  w.varint(payload.size());
  return with_payload(w.take(), payload);
}

::grpc::ByteBuffer encode_copy_request(const base::AddressContext& source_partition, const base::Address& source,
                                       const base::AddressContext& target_context) {
  Writer w;
  w.bytes_field(1, source_partition.bytes);
  w.message_field(2, address_record(source));
  w.bytes_field(3, target_context.bytes);
  return single(w.take());
}

::grpc::ByteBuffer encode_get_resolved_request(std::uint64_t request_id, const base::Address& key,
                                               std::uint32_t lookup_value) {
  Writer w;
  w.uint_field(1, request_id);
  w.message_field(2, address_record(key));
  w.uint_field(3, lookup_value);
  return single(w.take());
}

::grpc::ByteBuffer encode_put_resolved_request(std::uint64_t request_id, const base::Hash& key,
                                               const base::Address& address, const base::Fragment& fragment,
                                               const io::SharedBytes& payload) {
  Writer w;
  w.uint_field(1, request_id);
  w.bytes_field(2, key.bytes);
  w.message_field(3, address_record(address));
  w.message_field(4, fragment_record(fragment));
  // Here an empty payload leaves the field out altogether, unlike encode_put_request. This test
  // matches the one in with_payload, so a length is announced only when a payload slice follows.
  if (!payload.empty()) {
    w.tag(5, WIRE_LENGTH);
    w.varint(payload.size());
  }
  return with_payload(w.take(), payload);
}

std::optional<io::SharedBytes> message_bytes(const ::grpc::ByteBuffer& buffer) {
  auto slices = message_slices(buffer);
  if (!slices) {
    return std::nullopt;
  }
  return slices->gather();
}

std::optional<io::SharedSlices> message_slices(const ::grpc::ByteBuffer& buffer) {
  const std::size_t length = buffer.Length();
  // Checked before Dump, so an oversized message is refused without building its slice list.
  if (length > MAX_STORAGE_REPLY_BYTES) {
    return std::nullopt;
  }
  // One owner holds every slice's reference to the received bytes; each
  // piece is a view that shares it (one allocation per message, not one per
  // slice).
  auto owner = std::make_shared<std::vector<::grpc::Slice>>();
  if (!buffer.Dump(owner.get()).ok()) {
    return std::nullopt;
  }
  const std::shared_ptr<const void> held = owner;
  io::SharedSlices out;
  // Iterates by reference because gRPC can store a short slice's bytes inside the Slice object
  // itself; a view into a loop copy would dangle. For the same reason the vector must not change
  // once views of it exist.
  for (const ::grpc::Slice& slice : *owner) {
    // out.size() never exceeds length, so the subtraction cannot wrap, and the views never add up
    // to more than the announced length.
    if (slice.size() > length - out.size()) {
      return std::nullopt;
    }
    out.append(io::SharedBytes::view_of(held, std::span(slice.begin(), slice.size())));
  }
  if (out.size() != length) {
    return std::nullopt;
  }
  return out;
}

std::expected<SplitMessage, std::string> split_payload_field(std::span<const std::uint8_t> bytes,
                                                             std::uint32_t payload_field) {
  SplitMessage out;
  const std::span<const std::uint8_t> pieces[1] = {bytes};
  auto walked = walk_message(pieces, payload_field, out.rest);
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  if (*walked) {
    // A view into the caller's bytes, so it is valid only while they are. Without a payload field,
    // out.payload keeps its default.
    out.payload = bytes.subspan((*walked)->offset, (*walked)->length);
  }
  return out;
}

std::expected<SplitSlices, std::string> split_payload_field(const io::SharedSlices& bytes,
                                                            std::uint32_t payload_field) {
  SplitSlices out;
  // The walk needs plain spans, so this list borrows from the pieces of bytes; no message bytes
  // are copied to build it.
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(bytes.pieces().size());
  for (const auto& piece : bytes.pieces()) pieces.push_back(piece.span());
  auto walked = walk_message(pieces, payload_field, out.rest);
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  if (*walked) {
    // Offsets from the walk count across all pieces, so they apply directly to the whole slice
    // run, even when the payload starts in one piece and ends in another.
    out.payload = bytes.subrange((*walked)->offset, (*walked)->length);
  }
  return out;
}

}  // namespace kestrine::transport::grpc

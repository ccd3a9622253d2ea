#include "kestrine/transport/grpc/storage_wire.h"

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
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }
  void tag(std::uint32_t field, std::uint8_t wire) { varint((static_cast<std::uint64_t>(field) << 3) | wire); }
  // Scalars are left off at their default.
  void uint_field(std::uint32_t field, std::uint64_t value) {
    if (value != 0) {
      tag(field, WIRE_VARINT);
      varint(value);
    }
  }
  void bytes_field(std::uint32_t field, std::span<const std::uint8_t> bytes) {
    tag(field, WIRE_LENGTH);
    varint(bytes.size());
    out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void message_field(std::uint32_t field, const std::string& encoded) {
    tag(field, WIRE_LENGTH);
    varint(encoded.size());
    out_ += encoded;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string address_record(const base::Address& address) {
  Writer w;
  w.bytes_field(1, address.hash.bytes);
  w.bytes_field(2, address.context.bytes);
  return w.take();
}

std::string fragment_record(const base::Fragment& fragment) {
  Writer w;
  w.uint_field(1, fragment.flags);
  w.uint_field(2, fragment.size_payload);
  w.uint_field(3, fragment.size_content);
  return w.take();
}

void release_payload(void* owner) { delete static_cast<io::SharedBytes*>(owner); }

// The header, then the payload as a slice that holds a reference to it.
::grpc::ByteBuffer with_payload(std::string header, const io::SharedBytes& payload) {
  ::grpc::Slice slices[2] = {::grpc::Slice(std::move(header)), ::grpc::Slice()};
  std::size_t count = 1;
  if (!payload.empty()) {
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

// Reads a varint at `at`; none when it runs past the end or past 10 bytes.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (at >= bytes.size()) {
      return std::nullopt;
    }
    const std::uint8_t byte = bytes[at++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

::grpc::ByteBuffer encode_address_item(const base::Address& address) { return single(address_record(address)); }

::grpc::ByteBuffer encode_put_request(const base::Address& address, const base::Fragment& fragment,
                                      const io::SharedBytes& payload) {
  Writer w;
  w.message_field(1, address_record(address));
  w.message_field(2, fragment_record(fragment));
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
  if (!payload.empty()) {
    w.tag(5, WIRE_LENGTH);
    w.varint(payload.size());
  }
  return with_payload(w.take(), payload);
}

std::optional<io::SharedBytes> message_bytes(const ::grpc::ByteBuffer& buffer) {
  const std::size_t length = buffer.Length();
  if (length > MAX_STORAGE_REPLY_BYTES) {
    return std::nullopt;
  }
  std::vector<::grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) {
    return std::nullopt;
  }
  if (slices.size() == 1) {
    auto owner = std::make_shared<const ::grpc::Slice>(std::move(slices.front()));
    return io::SharedBytes::view_of(owner, std::span(owner->begin(), owner->size()));
  }
  io::GrowableBuffer joined(length);
  std::size_t at = 0;
  for (const auto& slice : slices) {
    if (slice.size() > length - at) {
      return std::nullopt;
    }
    if (slice.size() != 0) {
      std::memcpy(joined.data() + at, slice.begin(), slice.size());
    }
    at += slice.size();
  }
  if (at != length) {
    return std::nullopt;
  }
  return io::SharedBytes(std::move(joined));
}

std::expected<SplitMessage, std::string> split_payload_field(std::span<const std::uint8_t> bytes,
                                                             std::uint32_t payload_field) {
  SplitMessage out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t start = at;
    const auto key = read_varint(bytes, at);
    if (!key) {
      return std::unexpected(std::string("truncated tag"));
    }
    const std::uint64_t number = *key >> 3;
    const auto wire = static_cast<std::uint8_t>(*key & 7);
    if (number == 0 || number > 0x1fffffff) {
      return std::unexpected(std::string("invalid field number"));
    }
    std::size_t value_start = at;
    switch (wire) {
      case WIRE_VARINT:
        if (!read_varint(bytes, at)) {
          return std::unexpected(std::string("truncated varint"));
        }
        break;
      case WIRE_FIXED64:
        if (bytes.size() - at < 8) {
          return std::unexpected(std::string("truncated fixed64"));
        }
        at += 8;
        break;
      case WIRE_FIXED32:
        if (bytes.size() - at < 4) {
          return std::unexpected(std::string("truncated fixed32"));
        }
        at += 4;
        break;
      case WIRE_LENGTH: {
        const auto length = read_varint(bytes, at);
        if (!length || *length > bytes.size() - at) {
          return std::unexpected(std::string("length past the end of the message"));
        }
        value_start = at;
        at += static_cast<std::size_t>(*length);
        break;
      }
      default:
        return std::unexpected(std::string("unsupported wire type"));
    }
    if (number == payload_field) {
      if (wire != WIRE_LENGTH) {
        return std::unexpected(std::string("payload with wrong wire type"));
      }
      out.payload = bytes.subspan(value_start, at - value_start);
      continue;
    }
    out.rest.append(reinterpret_cast<const char*>(bytes.data() + start), at - start);
  }
  return out;
}

}  // namespace kestrine::transport::grpc

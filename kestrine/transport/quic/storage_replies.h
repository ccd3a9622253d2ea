// The storage commands' reply checks and the session start's body: plain
// functions of bytes, shared by the client and its fuzz entry.
#pragma once

#include <expected>
#include <string_view>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/transport/quic/response_reader.h"

namespace kestrine::transport::quic {

using error_set::TransportError;
using Partition = std::array<std::uint8_t, 16>;

inline constexpr std::size_t MAX_CORRELATION_ID_SIZE = 255;
inline constexpr std::size_t MAX_SESSION_TOKEN_SIZE = 65'535;

// Bytes that belong to a larger received buffer (a payload within a reply).
struct ByteSlice {
  SharedBytes owner;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::span<const std::uint8_t> bytes() const {
    return owner ? std::span<const std::uint8_t>(owner->data() + offset, size) : std::span<const std::uint8_t>();
  }
};

struct FetchedFragment {
  base::Fragment fragment;
  ByteSlice payload;
};

struct ResolvedFragment {
  base::Hash resolved;
  base::Fragment fragment;
  ByteSlice payload;
};

// "Fragment { flags: 0, size_payload: 1, size_content: 1 }"
std::string fragment_debug(const base::Fragment& fragment);

// A get reply: the 16-byte fragment, checked, then exactly its payload.
std::expected<FetchedFragment, TransportError> decode_get_reply(const SharedBytes& reply);
// A get_resolved reply: the resolved hash, the fragment, its payload.
std::expected<ResolvedFragment, TransportError> decode_get_resolved_reply(const SharedBytes& reply);
// The session start body: 0, partition, n, correlation id, m (u16), token;
// Internal when the id or the token is too long to be encoded (never cut: a
// cut token is a wrong credential).
std::expected<ByteVector, TransportError> session_start_body(const Partition& partition,
                                                             std::string_view correlation_id, std::string_view token);

}  // namespace kestrine::transport::quic

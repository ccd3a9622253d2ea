/*
 * Turns the raw bytes of storage replies into typed results and lays out the body that starts a
 * session. Both decoders work in the same order: the length of the fixed part, the fragment's own
 * check, then an exact match between the bytes left and the payload size the fragment declares.
 * The payload they return is a slice that shares the reply's buffer, so it stays valid after the
 * caller drops the reply. Failures come back as Internal transport errors, and no state is kept
 * between calls.
 */
#include "kestrine/transport/quic/storage_replies.h"

#include <cstring>

#include <fmt/format.h>

namespace kestrine::transport::quic {

namespace {

// The default argument is evaluated at the call, so the error records the caller's source location
// and not this helper's.
TransportError internal(std::string message, std::source_location site = std::source_location::current()) {
  return error_set::transport_error_internal(std::move(message), site);
}

// Little-endian whatever the host's byte order: bytes 44, 1, 0, 0 give 300. Each byte is widened
// to unsigned first, because a shift by 24 on a promoted int could reach the sign bit.
std::uint32_t read_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Needs 16 readable bytes, which both decoders check before the call. The 64-bit content size is
// joined from its low half at 8 and its high half at 12.
base::Fragment parse_fragment(const std::uint8_t* in) {
  return base::Fragment{read_u32(in), read_u32(in + 4),
                        static_cast<std::uint64_t>(read_u32(in + 8)) | static_cast<std::uint64_t>(read_u32(in + 12)) << 32};
}

}  // namespace

std::string fragment_debug(const base::Fragment& fragment) {
  return fmt::format("Fragment {{ flags: {}, size_payload: {}, size_content: {} }}", fragment.flags,
                     fragment.size_payload, fragment.size_content);
}

std::expected<FetchedFragment, TransportError> decode_get_reply(const SharedBytes& reply) {
  if (reply->size() < 16) {
    return std::unexpected(internal("get: Invalid server response"));
  }
  const base::Fragment fragment = parse_fragment(reply->data());
  if (auto broken = base::validate_fragment_response(fragment)) {
    return std::unexpected(internal(fmt::format("get: invalid fragment {}: {}", fragment_debug(fragment), *broken)));
  }
  const std::size_t rest = reply->size() - 16;
  if (rest != fragment.size_payload) {
    return std::unexpected(
        internal(fmt::format("get: Invalid server payload for fragment {}, got {} bytes", fragment_debug(fragment), rest)));
  }
  // A 20-byte reply whose fragment declares 4 payload bytes arrives here with rest equal to 4.
  return FetchedFragment{fragment, ByteSlice{reply, 16, rest}};
}

std::expected<ResolvedFragment, TransportError> decode_get_resolved_reply(const SharedBytes& reply) {
  // 48 is the 32-byte hash plus the 16-byte fragment, so a reply of exactly 48 bytes passes only
  // with a declared payload of 0.
  if (reply->size() < 48) {
    return std::unexpected(internal(
        fmt::format("get_resolved: Invalid server response, expected at least {} bytes got {}", 48, reply->size())));
  }
  ResolvedFragment out;
  std::memcpy(out.resolved.bytes.data(), reply->data(), 32);
  out.fragment = parse_fragment(reply->data() + 32);
  if (auto broken = base::validate_fragment_response(out.fragment)) {
    return std::unexpected(
        internal(fmt::format("get_resolved: invalid fragment {}: {}", fragment_debug(out.fragment), *broken)));
  }
  const std::size_t rest = reply->size() - 48;
  if (rest != out.fragment.size_payload) {
    return std::unexpected(internal(fmt::format("get_resolved: Invalid server payload for fragment {}, got {} bytes",
                                                fragment_debug(out.fragment), rest)));
  }
  out.payload = ByteSlice{reply, 48, rest};
  return out;
}

std::expected<ByteVector, TransportError> session_start_body(const Partition& partition,
                                                             std::string_view correlation_id, std::string_view token) {
  // Longer values have no encoding; cutting them would send another id, or a
  // wrong credential.
  if (correlation_id.size() > MAX_CORRELATION_ID_SIZE) {
    return std::unexpected(internal(fmt::format("session_start: correlation id of {} bytes exceeds {} bytes",
                                                correlation_id.size(), MAX_CORRELATION_ID_SIZE)));
  }
  if (token.size() > MAX_SESSION_TOKEN_SIZE) {
    return std::unexpected(internal(
        fmt::format("session_start: session token of {} bytes exceeds {} bytes", token.size(), MAX_SESSION_TOKEN_SIZE)));
  }
  ByteVector body;
  // 20 is the fixed part: the leading 0, 16 partition bytes, one length byte for the id and two
  // for the token.
  body.reserve(20 + correlation_id.size() + token.size());
  body.push_back(0);
  body.insert(body.end(), partition.begin(), partition.end());
  body.push_back(static_cast<std::uint8_t>(correlation_id.size()));
  body.insert(body.end(), correlation_id.begin(), correlation_id.end());
  // Low byte first: a token of 300 bytes is announced as 44, 1. The limit checked above keeps the
  // length within these two bytes.
  body.push_back(static_cast<std::uint8_t>(token.size()));
  body.push_back(static_cast<std::uint8_t>(token.size() >> 8));
  body.insert(body.end(), token.begin(), token.end());
  return body;
}

}  // namespace kestrine::transport::quic


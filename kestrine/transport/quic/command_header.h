// The storage command protocol's header, its command codes and status codes,
// and the QUIC client's own closed error set.
//
// Every request and every response on a command stream begins with a header:
// the command code, a 23-bit length (or, with the error bit set, a status
// code), the command identifier that pairs a response with its request and, in
// the 12-byte form, the session identifier. All integers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestrine/transport/error/error.h"

namespace kestrine::transport::quic {

inline constexpr std::size_t SHORT_HEADER_SIZE = 8;
inline constexpr std::size_t LONG_HEADER_SIZE = 12;
// The largest value the 23-bit size field holds.
inline constexpr std::uint32_t MAX_HEADER_SIZE_FIELD = (1u << 23) - 1;

enum class CommandCode : std::uint8_t {
  Authorize = 0,
  Get = 1,
  Put = 2,
  Query = 3,
  Verify = 6,
  Copy = 7,
  MutableLoad = 8,
  MutableStore = 9,
  MutableCas = 10,
  GetMetadata = 11,
  GetResolved = 12,
  PutResolved = 13,
  ClientIdentify = 14,
};

// The name error texts and logs use for a command code; empty for codes 4, 5
// and unknown codes.
std::string_view command_name(std::uint8_t code);
inline std::string_view command_name(CommandCode code) { return command_name(static_cast<std::uint8_t>(code)); }

struct CommandHeader {
  std::uint8_t cmd = 0;
  bool error = false;
  std::uint32_t size_or_status = 0;
  std::uint32_t command_id = 0;
  std::uint32_t session_id = 0;
  bool v4 = false;
  friend bool operator==(const CommandHeader&, const CommandHeader&) = default;
};

// "CommandHeader { cmd: 1, error: false, size_or_status: 48, command_id: 7, session_id: 3, v4: true }"
std::string debug_text(const CommandHeader& header);

// The first eight wire bytes: code, 23-bit size_or_status (higher bits dropped),
// error bit, command_id.
std::array<std::uint8_t, SHORT_HEADER_SIZE> encode_command_header(const CommandHeader& header);
// The form the header asks for: 8 bytes, or 12 with session_id when v4 is set.
std::size_t encode_command_header_into(const CommandHeader& header, std::span<std::uint8_t, LONG_HEADER_SIZE> out);

// The 8-byte form (v4 false, session_id 0); `bytes` holds at least 8 bytes.
CommandHeader parse_command_header(std::span<const std::uint8_t> bytes);
// The 12-byte form; `bytes` holds at least 12 bytes.
CommandHeader parse_command_header_v4(std::span<const std::uint8_t> bytes);

// The storage command errors are the transport's `QuicCommandError`; an
// invalid or unexpected response carries the header's debug form.
QuicCommandError quic_error_with_header(QuicCommandError::Kind kind, const CommandHeader& header);

}  // namespace kestrine::transport::quic

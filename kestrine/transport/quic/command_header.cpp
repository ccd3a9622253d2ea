/*
 * Converts command headers to and from their little-endian wire bytes and gives the texts that
 * errors and logs use for them. The 12-byte form is the 8-byte form with the session identifier
 * appended, so the long encoder and parser build on the short ones. The parsers index their input
 * without checking its length.
 */
#include "kestrine/transport/quic/command_header.h"

#include <fmt/format.h>

namespace kestrine::transport::quic {

namespace {

void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
  out[2] = static_cast<std::uint8_t>(value >> 16);
  out[3] = static_cast<std::uint8_t>(value >> 24);
}

// Each byte is widened to unsigned before the shift; left as a promoted signed int, a top byte of
// 0x80 or more would not fit after moving 24 bits.
std::uint32_t get_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace

std::string_view command_name(std::uint8_t code) {
  switch (code) {
    case 0: return "authorize";
    case 1: return "get";
    case 2: return "put";
    case 3: return "query";
    case 6: return "verify";
    case 7: return "copy";
    case 8: return "mutable_load";
    case 9: return "mutable_store";
    case 10: return "mutable_cas";
    case 11: return "get_metadata";
    case 12: return "get_resolved";
    case 13: return "put_resolved";
    case 14: return "client_identify";
    default: return "";
  }
}

std::string debug_text(const CommandHeader& header) {
  return fmt::format("CommandHeader {{ cmd: {}, error: {}, size_or_status: {}, command_id: {}, session_id: {}, v4: {} }}",
                     header.cmd, header.error, header.size_or_status, header.command_id, header.session_id,
                     header.v4);
}

std::array<std::uint8_t, SHORT_HEADER_SIZE> encode_command_header(const CommandHeader& header) {
  std::array<std::uint8_t, SHORT_HEADER_SIZE> out{};
  // Masking keeps bit 23 free for the error flag; a size of 0x800001 goes out as 1.
  const std::uint32_t size = header.size_or_status & MAX_HEADER_SIZE_FIELD;
  out[0] = header.cmd;
  out[1] = static_cast<std::uint8_t>(size);
  out[2] = static_cast<std::uint8_t>(size >> 8);
  // The flag shares this byte with the size's top seven bits: size 0x012345 with the error set
  // gives bytes 45 23 81.
  out[3] = static_cast<std::uint8_t>((size >> 16) | (header.error ? 0x80u : 0u));
  put_u32(out.data() + 4, header.command_id);
  return out;
}

std::size_t encode_command_header_into(const CommandHeader& header, std::span<std::uint8_t, LONG_HEADER_SIZE> out) {
  const auto first = encode_command_header(header);
  std::copy(first.begin(), first.end(), out.begin());
  // Without v4 the last four bytes of `out` stay untouched, so only the returned length may be
  // sent.
  if (!header.v4) {
    return SHORT_HEADER_SIZE;
  }
  put_u32(out.data() + SHORT_HEADER_SIZE, header.session_id);
  return LONG_HEADER_SIZE;
}

CommandHeader parse_command_header(std::span<const std::uint8_t> bytes) {
  CommandHeader header;
  header.cmd = bytes[0];
  // Undoes the packing: bytes 45 23 81 give 0x012345 here, and the top bit of 81 sets `error`.
  header.size_or_status = static_cast<std::uint32_t>(bytes[1]) | static_cast<std::uint32_t>(bytes[2]) << 8 |
                          static_cast<std::uint32_t>(bytes[3] & 0x7F) << 16;
  header.error = (bytes[3] >> 7) != 0;
  header.command_id = get_u32(bytes.data() + 4);
  return header;
}

CommandHeader parse_command_header_v4(std::span<const std::uint8_t> bytes) {
  CommandHeader header = parse_command_header(bytes);
  header.session_id = get_u32(bytes.data() + SHORT_HEADER_SIZE);
  header.v4 = true;
  return header;
}

QuicCommandError quic_error_with_header(QuicCommandError::Kind kind, const CommandHeader& header) {
  return QuicCommandError{kind, 0, debug_text(header)};
}

}  // namespace kestrine::transport::quic

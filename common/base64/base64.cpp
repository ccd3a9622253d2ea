/*
 * Converts between bytes and Base64 text through an integer that holds 24 bits at most: three
 * bytes become four 6-bit digits, and back. Encoding indexes an alphabet string, while decoding
 * looks characters up in a reverse table built from that same string at compile time, so the two
 * directions agree. The decoder settles length and padding first, then checks characters as it
 * goes, and drops its partial output when a later check fails.
 */
#include "common/base64/base64.h"

#include <array>
#include <cstdint>

namespace vellumo::common {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Digits have values 0 to 63, so a negative entry cannot be mistaken for one.
constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& value : table) value = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // `char` may be signed; the cast keeps the index within 0 to 255.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kStandardValues = reverse_table(kStandard);
constexpr auto kUrlSafeValues = reverse_table(kUrlSafe);

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool padded) {
  const std::string_view digits = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, exact when padded.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One left-over byte gives two digits, two give three, with zeros filling the unused low bits.
  // The byte 0x4D becomes 0x4D0000, whose digits 19 and 16 give "TQ", then "==" when padded.
  std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += digits[(v >> 18) & 63];
  out += digits[(v >> 12) & 63];
  if (rest == 2) out += digits[(v >> 6) & 63];
  if (padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const auto& values = alphabet == Base64Alphabet::standard ? kStandardValues : kUrlSafeValues;
  std::size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  const std::string_view data = text.substr(0, text.size() - pads);
  const std::size_t tail = data.size() % 4;  // characters of the last, partial group
  // A single left-over character carries 6 bits, too few for a byte. An "=" before the trailing
  // run stays in `data` and is refused by the table look-up.
  if (tail == 1 || pads > 2) return std::nullopt;
  const std::size_t expected_pads = tail == 0 ? 0 : 4 - tail;
  switch (padding) {
    case Base64Padding::required:
      if (pads != expected_pads) return std::nullopt;
      break;
    case Base64Padding::forbidden:
      if (pads != 0) return std::nullopt;
      break;
    case Base64Padding::optional:
      if (pads != 0 && pads != expected_pads) return std::nullopt;
      break;
  }

  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : data) {
    const std::int8_t value = values[static_cast<unsigned char>(c)];
    if (value == kInvalid) return std::nullopt;
    buffer = (buffer << 6 | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      // Over a group of four digits the bits left pending are 6, 4, 2 and 0.
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // The bits after the last whole byte must be zero, or two texts would decode alike.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace vellumo::common

/*
 * Turns installer receipts from URL-safe Base64 into checked text and back, six bits per
 * character, through a small bit buffer in both directions. Decoding is strict, so a text it
 * accepts encodes to the same characters again.
 */
#include "src/core/logging/records/telemetry_records.h"

#include "common/text/utf8.h"

namespace vellumo::core::logging::records {

namespace {

int url_safe_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// The two limits agree: 1024 bytes are 8192 bits, which need 1366 characters.
std::expected<ReceiptText, std::string> decode_receipt(std::string_view encoded) {
  if (encoded.empty() || encoded.size() > kReceiptEncodedMaxBytes) {
    return std::unexpected(std::string("invalid encoded receipt length"));
  }
  // URL-safe alphabet, no padding; a lone trailing character or stray low bits are refused.
  if (encoded.size() % 4 == 1) return std::unexpected(std::string("invalid encoded receipt"));
  std::string bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  // Six bits enter per character and a byte leaves once eight are waiting. "QUI" gives 16, 20, 8,
  // so the bytes "AB" and two spare zero bits; "QUJ" leaves spare bits 01 and is refused below.
  for (const char c : encoded) {
    const int value = url_safe_value(c);
    if (value < 0) return std::unexpected(std::string("invalid encoded receipt"));
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    return std::unexpected(std::string("invalid encoded receipt"));
  }
  if (!vellumo::common::text::is_valid_utf8(bytes)) return std::unexpected(std::string("invalid encoded receipt bytes"));
  if (bytes.empty() || bytes.size() > kReceiptDecodedMaxBytes) {
    return std::unexpected(std::string("invalid decoded receipt"));
  }
  // Valid UTF-8 beyond ASCII ends here, as do control characters and DEL.
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u >= 127) return std::unexpected(std::string("invalid decoded receipt"));
  }
  return ReceiptText{std::move(bytes)};
}

std::string encode_receipt(const ReceiptText& receipt) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : receipt.text) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kUrlSafe[(buffer >> bits) & 0x3F]);
    }
  }
  // The last bits are filled up with zeros on the right, as the decoder demands: "A" becomes "QQ".
  if (bits > 0) out.push_back(kUrlSafe[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

}  // namespace vellumo::core::logging::records

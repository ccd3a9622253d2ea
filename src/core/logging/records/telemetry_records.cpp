#include "src/core/logging/records/telemetry_records.h"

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

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    char32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      code = (code << 6) | (b & 0x3F);
    }
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::expected<ReceiptText, std::string> decode_receipt(std::string_view encoded) {
  if (encoded.empty() || encoded.size() > kReceiptEncodedMaxBytes) {
    return std::unexpected(std::string("invalid encoded receipt length"));
  }
  // URL-safe alphabet, no padding; a lone trailing character or stray low bits are refused.
  if (encoded.size() % 4 == 1) return std::unexpected(std::string("invalid encoded receipt"));
  std::string bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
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
  if (!valid_utf8(bytes)) return std::unexpected(std::string("invalid encoded receipt bytes"));
  if (bytes.empty() || bytes.size() > kReceiptDecodedMaxBytes) {
    return std::unexpected(std::string("invalid decoded receipt"));
  }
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
  if (bits > 0) out.push_back(kUrlSafe[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

}  // namespace vellumo::core::logging::records

/*
 * Implements UUID text conversion and two small helpers for media failures. Uuid::parse strips an
 * optional wrapper, checks the characters, then the length or grouping, and converts the digits
 * last, so the conversion can rely on 32 valid hex digits. Uuid::to_string writes the one
 * canonical form, whichever form was parsed.
 */
#include "src/core/server/records/media_records.h"

namespace vellumo::core::server::records {

namespace {

// Returns -1 for a character that is not a hex digit, which Uuid::parse uses as its validity test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string failed(const std::string& why) { return "UUID parsing failed: " + why; }

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 32 hex digits and 4 hyphens.
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, two digits per byte.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;  // where body starts in text
  // The prefix must be in lower case, and braces are removed only as a pair. A lone "{" stays in
  // the body and is reported as an invalid character.
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }
  // Positions in the message count from 1 in the original text: a bad first character after
  // "urn:uuid:" is reported at 9 + 0 + 1 = 10.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (hex_value(body[i]) < 0 && body[i] != '-') {
      return std::unexpected(failed(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `" + std::string(1, body[i]) + "` at " + std::to_string(offset + i + 1)));
    }
  }
  std::string digits;
  if (body.find('-') == std::string_view::npos) {
    if (body.size() != 32) {
      return std::unexpected(failed("invalid length: expected length 32 for simple format, found " +
                                    std::to_string(body.size())));
    }
    digits = std::string(body);
  } else {
    static constexpr std::array<std::size_t, 5> kGroups{8, 4, 4, 4, 12};
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    // The part after the last hyphen is pushed even when empty, so a trailing hyphen shows up as
    // an extra or empty group.
    while (true) {
      const std::size_t dash = body.find('-', start);
      groups.push_back(body.substr(start, dash == std::string_view::npos ? body.npos : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (groups.size() != kGroups.size()) {
      return std::unexpected(failed("invalid group count: expected 5, found " +
                                    std::to_string(groups.size())));
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].size() != kGroups[g]) {
        // Groups are numbered from 0 in this message.
        return std::unexpected(failed("invalid group length in group " + std::to_string(g) +
                                      ": expected " + std::to_string(kGroups[g]) + ", found " +
                                      std::to_string(groups[g].size())));
      }
      digits += groups[g];
    }
  }
  Uuid uuid;
  // Both branches above leave exactly 32 digits, so index 2 * i + 1 ends at 31.
  for (std::size_t i = 0; i < 16; ++i) {
    uuid.bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  }
  return uuid;
}

std::optional<UpstreamError> read_upstream_error(std::string_view body) {
  auto read = layer::read_text<UpstreamError>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

MediaFailure video_too_large_failure(std::optional<std::uint16_t> upstream_status) {
  return MediaFailure{413, "generated_video_too_large", "The generated video is too large to save.",
                      "content_too_large", upstream_status};
}

}  // namespace vellumo::core::server::records

#include "src/core/auth/response_redaction.h"

#include <regex>

namespace vellumo::core::auth {

namespace {

// Only this much of a body is looked at: the result keeps 600 bytes.
constexpr std::size_t kScanLimit = 16 * 1024;

const std::regex& json_field() {
  static const std::regex pattern(
      R"re(("(?:access_token|refresh_token|provider_token|provider_refresh_token|id_token)"\s*:\s*)"(?:[^"\\]|\\.)*"?)re");
  return pattern;
}
const std::regex& form_field() {
  static const std::regex pattern(R"re(((?:^|[&?\s])(?:access_token|refresh_token|provider_token|provider_refresh_token|id_token)=)[^&\s"]*)re");
  return pattern;
}
const std::regex& jwt_run() {
  static const std::regex pattern(R"re([A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re");
  return pattern;
}

}  // namespace

std::string redact_response_body(std::string_view body) {
  std::string text(body.substr(0, kScanLimit));
  text = std::regex_replace(text, json_field(), "$1\"[REDACTED]\"");
  text = std::regex_replace(text, form_field(), "$1[REDACTED]");
  text = std::regex_replace(text, jwt_run(), "[REDACTED]");
  if (text.size() > kRedactedBodyLimit) {
    std::size_t end = kRedactedBodyLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
  }
  return text;
}

}  // namespace vellumo::core::auth

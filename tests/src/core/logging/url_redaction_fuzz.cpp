// Arbitrary text to the URL redaction. It never crashes and stays within a bounded size; the
// log sink's cheap test never misses a URL that the redaction would change; a URL the reader
// takes is written the same when it passes again; and a password and a query value planted
// around the text, behind any of the schemes' spellings, never come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url/url.h"
#include "src/core/logging/url_redaction.h"

using namespace vellumo::core::logging;

namespace {

constexpr std::string_view kPrefixes[] = {"http:",     "http://",      "HTTPS:\\\\",  "https:\\/\\/",
                                          "ws:///",    "kestrines://", "socks5://",   "ftp:/",
                                          "Http:\\/"};

bool ends_free_text_url(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

void check_planted(std::string_view text, std::string_view prefix) {
  if (text.find("SECRET") != std::string_view::npos) return;
  const std::string url = std::string(prefix) + "user:PWSECRET@" + std::string(text) + "?k=QSECRET";
  const std::string logged = url_for_log(url);
  if (logged.find("PWSECRET") != std::string::npos || logged.find("QSECRET") != std::string::npos) std::abort();
  for (char c : text) {
    if (ends_free_text_url(c)) return;  // the URL of a free text ends there
  }
  const std::string line = redact_urls("at " + url + " now");
  if (line.find("PWSECRET") != std::string::npos || line.find("QSECRET") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string redacted = redact_urls(input);
  if (redacted.size() > 20 * input.size() + 16) std::abort();
  if (!holds_url(input) && redacted != input) std::abort();
  if (vellumo::common::url::parse_url(input)) {
    const std::string once = url_for_log(input);
    if (url_for_log(once) != once) std::abort();
  }
  if (!input.empty()) {
    check_planted(input.substr(1), kPrefixes[static_cast<unsigned char>(input[0]) % std::size(kPrefixes)]);
  }
  return 0;
}

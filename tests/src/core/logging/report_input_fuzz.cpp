// The readers of outside texts on the error-report path on arbitrary bytes: a DSN, the e-mail
// claim of an access token, a JSON-lines record of a log tail, a text whose JSON strings hold
// escaped lines, and an event for the before-send filter. They never crash; a JSON-lines line
// always comes back as one line of valid UTF-8, a redacted text as valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text/utf8.h"
#include "src/core/logging/error_reports/error_reports.h"
#include "src/core/logging/log_redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::core::logging;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto dsn = error_reports::parse_dsn(text)) {
    if (dsn->project_id.empty() || dsn->public_key.empty() || dsn->host.empty()) __builtin_trap();
  }
  if (auto email = error_reports::email_from_access_token(text); email && email->empty()) __builtin_trap();
  const std::string_view line = text.substr(0, text.find('\n'));
  const std::string redacted = redact_jsonl_line(line);
  if (!vellumo::common::text::is_valid_utf8(redacted)) __builtin_trap();
  (void)redacted_jsonl_tail(std::string(text), size / 2 + 1, size % 2 == 0);
  // A text's JSON strings are read with their escapes decoded and written again escaped.
  if (!vellumo::common::text::is_valid_utf8(redact_secrets(text))) __builtin_trap();
  nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
  if (!event.is_discarded()) (void)error_reports::filter_event_before_send(std::move(event));
  return 0;
}

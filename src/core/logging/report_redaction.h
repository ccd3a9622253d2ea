// The redaction every handled report's text passes before it leaves the process: the values of
// the token fields (access_token, refresh_token, provider_token, provider_refresh_token,
// id_token; JSON, quoted or form-encoded), JWT-shaped runs ("eyJ…" with three dot-joined
// segments, or five: an encrypted token, whose second may be empty) and e-mail addresses. Three
// left-to-right passes, each linear in the text's length whatever the text holds, so a hostile
// text costs no more than a plain one.
#pragma once

#include <string>
#include <string_view>

namespace vellumo::core::logging {

std::string redact_report_text(std::string_view text);

// The three passes, in the order redact_report_text runs them.
std::string redact_token_fields(std::string_view text);  // the value becomes "[REDACTED]"
std::string redact_jwt_runs(std::string_view text);       // the run becomes "[REDACTED]"
std::string redact_email_addresses(std::string_view text);  // the address becomes "[REDACTED:email]"

}  // namespace vellumo::core::logging

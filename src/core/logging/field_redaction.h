// The values of the fields whose key names a secret, wherever a text that leaves the process
// holds them: JSON members (`"password": "…"`, also inside a JSON-escaped string,
// `{\"api_key\":\"…\"}`), quoted keys (`'token': '…'`) and `key=value` pairs (`token=…`, a form
// body, a query, a command line). A key names a secret when, written in lower case without "_",
// "-" and ".", it ends with password, passwd, secret, secretkey, token, apikey, accesskey or
// authorization ("access_token", "X-Api-Key", "client_secret", "secret_key", "db.password"; not
// "max_tokens", "token_type", "secret_store_path"). An unquoted key takes ":" as well as "="
// except for the token names, so that a sentence ("refresh token: timed out") keeps its words.
//
// The value becomes "[REDACTED]": a quoted value within its quotes (escapes understood), any
// other up to white space, "&", ",", ";", a double quote, "}", "]", ")" or an angle bracket (an
// authorization's scheme word takes its credentials along: "Authorization: Basic dXM6cHc=").
// null, true, false, an object or an array, an empty value, and a value already hashed or
// redacted ("[hash:…]", "[REDACTED…]") stay as they are. One left-to-right scan, linear in the
// text's length.
#pragma once

#include <string>
#include <string_view>

namespace vellumo::core::logging {

std::string redact_secret_fields(std::string_view text);

/// Whether a field's key names a secret, as above (for the members of a parsed JSON value).
bool names_secret(std::string_view key);

/// Whether the text may hold such a field (a cheap test before copying a line: it answers true
/// for every text that `redact_secret_fields` changes).
bool may_hold_secret_field(std::string_view text);

/// The guard every text passes before it leaves the process (a log line, a breadcrumb, a
/// report's detail, an error answer, a server's reason phrase): `redact_urls` (URLs written from
/// their parsed parts, every user-info left out), then `redact_secret_fields`.
std::string redact_outgoing_text(std::string_view text);

/// Whether `redact_outgoing_text` may change the text (it answers true for every text it changes).
bool may_need_redaction(std::string_view text);

}  // namespace vellumo::core::logging

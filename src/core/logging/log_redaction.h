// The redaction of logs and reports: two fixed ordered lists of (pattern, label) — secret
// forms (private keys, bearer headers, JWTs and JWEs, provider keys and tokens, webhook
// addresses, shared access signatures, session cookies, passwords) and e-mail addresses —
// and the tail cuts that keep a bounded end of a long text on a character boundary.
// The lists are compiled once per process (PCRE2 with JIT, Unicode-aware `\b`, `\s`, `\S`)
// and are then shared read-only by every thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumo::core::logging {

/// One of the secret forms `redact_secrets` applies, in their order, as the tests enumerate them.
struct SecretForm {
  const char* pattern;
  std::string_view label;     // what a match becomes
  std::string_view needles;   // "|"-separated fixed parts, one of which every match holds
  bool folded = false;        // the needles (lower case) stand in any letter case
  std::string_view sample;    // a text the form masks
  std::string_view secret;    // the part of the sample that must not survive
  // A match (the text's bytes [begin, end)) this answers true for is left as it stands (for the
  // field redaction after the forms), which may read the text around it.
  bool (*leaves)(std::string_view text, std::size_t begin, std::size_t end) = nullptr;
};
std::span<const SecretForm> secret_forms();

/// `redact_secrets`, then the e-mail forms.
std::string redact_text(std::string_view text);
/// URLs and user-infos as `redact_urls` writes them, the secret forms, then the values of
/// secret-named fields (`redact_secret_fields`): `redact_outgoing_text` with the secret forms.
/// A JSON string in the text whose lines leave a secret's value to the lines below a key
/// ("{\"log\":\"password: |\\n  s\"}"), also inside a JSON string written in it, is read first
/// with its escapes decoded, as those lines written out are, and written again escaped
/// (`redact_json_string_lines`).
/// The one redaction of every text that leaves the process whole: a log record (first in the
/// sink chain), another program's output quoted in an answer, a peer's body or reason phrase.
std::string redact_secrets(std::string_view text);
/// `redact_secrets` of a part of a text read apart from the rest (a line of a stream handed on
/// before the next is read, the start of a text whose rest is not looked at): the value under
/// every YAML anchor masked besides (`mask_anchored_values`), since an alias under a secret key
/// ("password: *pw") may stand where the part's redaction does not look. Where the whole text is
/// at hand, `redact_secrets` of it masks only the anchors such an alias names.
std::string redact_secrets_in_part(std::string_view text);
/// `redact_secrets` with every secret form tried on every text, none passed by for want of its
/// fixed parts, and each tried at every position (none given up where the text no longer holds
/// a byte every match needs): the same output, slower on long texts. The reference the quick path is checked
/// against; outward text goes through `redact_secrets`.
std::string redact_secrets_trying_every_form(std::string_view text);
/// Whether `redact_secrets` may change the text (true for every valid UTF-8 text it changes): a
/// cheap test before copying a line.
bool may_need_secret_redaction(std::string_view text);

struct CharTail {
  std::string_view text;
  bool cut = false;
};
/// At most the last `n` bytes of `text`, starting on a character boundary.
CharTail tail_at_char_boundary(std::string_view text, std::size_t n);
/// At most the last `n` bytes of `text`, starting at a line's start: after the first line feed
/// within them when the cut falls inside a line (empty when there is none).
std::string_view tail_at_line_start(std::string_view text, std::size_t n);

/// The tail of `text` (at most `n` bytes) redacted, cut again to `n` bytes at a line's start when a
/// label made it longer. A tail that was cut (here, or before: `cut`, the text is itself the end of a longer
/// one) begins after its first line feed, so that no line the cut halved is shown (it is empty
/// when there is none); a private key the cut halved loses its body, as does one the text leaves
/// open. A cut that falls inside a secret form written over lines before its secret's line (a
/// login file's entry, a bearer header whose token stands below it), read from the lines before
/// the tail (up to the line bound), has the tail read behind the form's context
/// (`open_form_context`), so its secret is masked as in the whole text. Nothing when there is no
/// text.
std::optional<std::string> redacted_tail(const std::optional<std::string>& text, std::size_t n, bool cut = false);

/// Every string value at any depth replaced by `redact_secrets` of itself (keys, numbers,
/// booleans and null unchanged). Walks the value without recursion.
void redact_json_value(nlohmann::json& value);
/// The same with another redaction of each string (`redact_text` for a report's texts).
void redact_json_value_with(nlohmann::json& value, std::string (*redact)(std::string_view));
/// A line that parses as JSON (nested at most 128 deep): redacted and written compactly with its
/// members in key order; any other line: `redact_secrets` of it.
std::string redact_jsonl_line(std::string_view line);
/// The tail of a JSON-lines text (at most `n` bytes) made of complete lines only, each redacted
/// as above. A partial first line is dropped when the tail was cut or `drop_first_line` is set.
/// Nothing when no complete line remains.
std::optional<std::string> redacted_jsonl_tail(const std::optional<std::string>& text, std::size_t n,
                                               bool drop_first_line);

}  // namespace vellumo::core::logging

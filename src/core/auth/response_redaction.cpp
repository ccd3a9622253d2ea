#include "src/core/auth/response_redaction.h"

#include <array>

#include "common/text/line_assembler.h"
#include "common/text/utf8.h"
#include "src/core/auth/page_reading.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::auth {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

constexpr std::array<std::string_view, 5> kTokenFields = {"access_token", "refresh_token", "provider_token",
                                                         "provider_refresh_token", "id_token"};

// A JWT-shaped run is three dot-joined segments of base64url characters, at least 8 each; two
// more after them (an encrypted token's ciphertext and tag) are of it too.
constexpr std::size_t kJwtSegmentMinimum = 8;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The byte before a form field's name: the start of the text, "&", "?" or white space.
bool opens_form_field(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  return c == '&' || c == '?' || is_space(c);
}

// Every byte the scanner looks at goes through `at`, so the number of looks can be checked
// against the text's length.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t* examined) : text_(text), examined_(examined) {}

  std::size_t size() const { return text_.size(); }
  char at(std::size_t index) const {
    if (examined_ != nullptr) ++*examined_;
    return text_[index];
  }
  std::string_view slice(std::size_t from, std::size_t to) const { return text_.substr(from, to - from); }

  // The token field name that starts at `from` and ends before `terminator`: the end of the
  // terminator, or 0.
  std::size_t field_name_end(std::size_t from, char terminator) const {
    for (const auto name : kTokenFields) {
      const std::size_t end = from + name.size();
      if (end >= size()) continue;
      std::size_t i = 0;
      while (i < name.size() && at(from + i) == name[i]) ++i;
      if (i == name.size() && at(end) == terminator) return end + 1;
    }
    return 0;
  }

  // `"name" : "value"` at `from` (a quote): the end of the value's opening quote, or 0.
  std::size_t json_value_start(std::size_t from) const {
    std::size_t i = field_name_end(from + 1, '"');
    if (i == 0) return 0;
    while (i < size() && is_space(at(i))) ++i;
    if (i >= size() || at(i) != ':') return 0;
    ++i;
    while (i < size() && is_space(at(i))) ++i;
    if (i >= size() || at(i) != '"') return 0;
    return i + 1;
  }

  // The end of a JSON string's content that starts at `from` (after its closing quote; the end
  // of the text when it is not closed). A backslash escapes the byte after it.
  std::size_t json_string_end(std::size_t from) const {
    std::size_t i = from;
    while (i < size()) {
      const char c = at(i);
      if (c == '"') return i + 1;
      i += c == '\\' ? 2 : 1;
    }
    return size();
  }

  // The end of a form value: up to "&", white space or a quote.
  std::size_t form_value_end(std::size_t from) const {
    std::size_t i = from;
    while (i < size()) {
      const char c = at(i);
      if (c == '&' || c == '"' || is_space(c)) break;
      ++i;
    }
    return i;
  }

  std::size_t segment_end(std::size_t from) const {
    std::size_t i = from;
    while (i < size() && is_base64url(at(i))) ++i;
    return i;
  }

 private:
  std::string_view text_;
  std::size_t* examined_;
};

// Appends `piece` to `out`, never beyond one byte past `keep` (that byte tells whether the cut
// falls inside a character); false once `out` holds more than `keep` bytes, as the rest of the
// text can no longer reach the result.
bool emit(std::string& out, std::string_view piece, std::size_t keep) {
  out.append(piece.substr(0, keep + 1 - out.size()));
  return out.size() <= keep;
}

// The token fields and JWT-shaped runs of `body`, the result kept to at most `keep` bytes (and
// `cut` set when more would have followed).
std::string scan_token_values(std::string_view body, std::size_t keep, std::size_t* examined, bool& cut) {
  const Scanner text(body, examined);
  std::string out;
  std::size_t i = 0;
  // One pass, left to right; each byte is looked at a bounded number of times (a failed JWT
  // candidate's segments at most three times, the two after a JWT-shaped run once), so the time
  // is linear in the body's length.
  while (i < text.size()) {
    const char c = text.at(i);
    if (c == '"') {
      if (const std::size_t value = text.json_value_start(i); value != 0) {
        const std::size_t end = text.json_string_end(value);
        if (!emit(out, text.slice(i, value - 1), keep) || !emit(out, "\"[REDACTED]\"", keep)) break;
        i = end;
        continue;
      }
      if (!emit(out, text.slice(i, i + 1), keep)) break;
      ++i;
      continue;
    }
    if (!is_base64url(c)) {
      if (!emit(out, text.slice(i, i + 1), keep)) break;
      ++i;
      continue;
    }
    // The start of a run of base64url characters (the previous byte is none of them).
    if (opens_form_field(body, i)) {
      if (const std::size_t value = text.field_name_end(i, '='); value != 0) {
        const std::size_t end = text.form_value_end(value);
        if (!emit(out, text.slice(i, value), keep) || !emit(out, kRedacted, keep)) break;
        i = end;
        continue;
      }
    }
    const std::size_t first_end = text.segment_end(i);
    std::size_t end = 0;
    if (first_end - i >= kJwtSegmentMinimum && first_end < text.size() && text.at(first_end) == '.') {
      const std::size_t second_end = text.segment_end(first_end + 1);
      if (second_end - first_end - 1 >= kJwtSegmentMinimum && second_end < text.size() && text.at(second_end) == '.') {
        const std::size_t third_end = text.segment_end(second_end + 1);
        if (third_end - second_end - 1 >= kJwtSegmentMinimum) end = third_end;
      }
    }
    if (end != 0 && end < text.size() && text.at(end) == '.') {
      // An encrypted token's five segments: its ciphertext and tag after the three.
      const std::size_t fourth_end = text.segment_end(end + 1);
      if (fourth_end > end + 1 && fourth_end < text.size() && text.at(fourth_end) == '.') {
        const std::size_t fifth_end = text.segment_end(fourth_end + 1);
        if (fifth_end > fourth_end + 1) end = fifth_end;
      }
    }
    if (end != 0) {
      if (!emit(out, kRedacted, keep)) break;
      i = end;
    } else {
      if (!emit(out, text.slice(i, first_end), keep)) break;
      i = first_end;
    }
  }
  cut = out.size() > keep;
  if (cut) out.resize(keep);
  return out;
}

// The first `limit` bytes of `text`, at a character boundary.
std::string cut_at_character(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

}  // namespace

namespace detail {

// How much of a body is looked at for NULs: the scan's limit, and as much again for the NULs.
constexpr std::size_t kNulLook = 2 * kResponseScanLimit + 2;

std::string redact_response_body_counted(std::string_view body, std::size_t* examined) {
  // A body in UTF-16 is read as the text it writes (its NULs would part every form from the next
  // character), one unit more than the scan takes, so that a longer body still reads as cut.
  std::string wide_text;
  bool cut_before = false;
  if (const auto utf16 = utf16_page(body)) {
    wide_text = utf16_text(body, *utf16, kResponseScanLimit + 1).text;
    body = wide_text;
  }
  // A NUL is no text of a body: one left by UTF-16 not recognised as such would part every
  // character of a secret from the next, which the eye reads whole. The NULs of as much of the
  // body as the scan may read go; a longer body reads as cut there.
  std::string flat;
  if (const std::string_view looked = body.substr(0, kNulLook); looked.find('\0') != std::string_view::npos) {
    flat.assign(looked);
    std::erase(flat, '\0');
    cut_before = looked.size() < body.size();
    body = flat;
  }
  bool cut = false;
  std::string scanned = scan_token_values(body, kResponseScanLimit, examined, cut);
  cut = cut || cut_before;
  // A cut word may be half a user-info or a token, which no redaction would know: a scanned part
  // that was cut ends at its last white space or double quote; one without any is that one word,
  // masked (however much the redaction would shrink what stands before the cut).
  if (cut) {
    std::size_t end = scanned.size();
    while (end > 0 && !is_space(scanned[end - 1]) && scanned[end - 1] != '"') --end;
    if (end == 0) return std::string(common::text::kCutMask);
    scanned.resize(end);
  }
  // A header shown in a table loses its value cell; then the whole is redacted (URLs, secret
  // forms, secret-named fields), then cut.
  const std::string redacted = logging::redact_secrets(mask_header_cells(common::text::to_valid_utf8(scanned)));
  return cut_at_character(redacted, kRedactedBodyLimit);
}

}  // namespace detail

std::string redact_response_body(std::string_view body) { return detail::redact_response_body_counted(body, nullptr); }

}  // namespace vellumo::core::auth

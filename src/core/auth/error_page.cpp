#include "src/core/auth/error_page.h"

#include <algorithm>

#include "common/text/line_assembler.h"
#include "common/text/utf8.h"
#include "src/core/auth/page_reading.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::auth {

namespace {

std::string redact_page_text(std::string_view body, bool cut_before) {
  // The scan reads up to twice its limit, so that a field whose name follows its value (a
  // name/value record written value first, a password holding blanks before the "@" of its
  // user-info) is redacted whole where the limit falls: only the end of the look-ahead is cut
  // before the redaction.
  // A NUL is no text of a page: one left by UTF-16 that was not recognised as such would part
  // every character of a secret from the next, which the eye reads whole. They go first, so that
  // the cut below never takes one for a blank between words: the scan's bytes are read without
  // them, and one more tells a longer page.
  std::string text;
  text.reserve(std::min(body.size(), 2 * kErrorPageScanLimit + 1));
  for (std::size_t at = 0; at < body.size() && text.size() <= 2 * kErrorPageScanLimit; ++at) {
    if (body[at] != '\0') text += body[at];
  }
  body = text;
  std::size_t end = std::min(body.size(), 2 * kErrorPageScanLimit);
  // A cut inside a character would only add a replacement character; step back to its start.
  while (end < body.size() && end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  const bool cut = end < body.size() || cut_before;
  // A cut URL or user-info would lose the "@" that marks what the redaction drops: a cut body ends
  // at its last white space or double quote before the cut. A body without either is one word the
  // cut halved, however much of it the redaction would shrink: it is masked.
  if (cut) {
    std::size_t word_end = end;
    while (word_end > 0 && static_cast<unsigned char>(body[word_end - 1]) > 0x20 && body[word_end - 1] != '"') --word_end;
    if (word_end == 0) return std::string(common::text::kCutMask);
    end = word_end;
  }
  std::string valid = common::text::to_valid_utf8(body.substr(0, end));
  // A private key whose END marker the cut took away loses its body.
  if (cut) {
    if (const std::size_t key_body = common::text::private_key_body_start(valid); key_body != std::string::npos) {
      valid.resize(key_body);
      (valid += '\n') += common::text::kCutMask;
    }
  }
  return redact_response_body(logging::redact_text(detail::mask_header_cells(std::move(valid))));
}

}  // namespace

std::string redact_error_page(std::string_view body, std::string_view content_type) {
  // A page in UTF-16 is read as the text it writes (its NULs would part every form from the
  // next character): as many of its units as the scan of a UTF-8 page reads bytes, and one more,
  // so that a longer page still reads as cut.
  if (const auto utf16 = detail::utf16_page(body, content_type)) {
    const detail::Utf16Text text = detail::utf16_text(body, *utf16, 2 * kErrorPageScanLimit + 1);
    return redact_page_text(text.text, text.more);
  }
  return redact_page_text(body, false);
}

}  // namespace vellumo::core::auth

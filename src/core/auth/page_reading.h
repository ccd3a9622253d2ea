// How an answer body is read as a page before its redaction, shared by the error-page reading
// and the one body redactor: a page in UTF-16 read as the text it writes, and a header the page
// shows in a table losing its value cell.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/text/utf8.h"

namespace vellumo::core::auth::detail {

// A page written in UTF-16: its byte-order mark, or (without one) NULs in every other byte of its
// start, on one side of each pair, for at least half of its first 64 pairs (ASCII text written
// two bytes a character), and on the other side for few of them (a character U+xx00, such as the
// ideographic blank U+3000, has its NUL there).
struct Utf16Page {
  common::text::Utf16Order order;
  std::size_t mark = 0;  // the byte-order mark's length
};
std::optional<Utf16Page> utf16_page(std::string_view body);

// The first `units` units of a UTF-16 page (after its mark) as UTF-8, and whether the page holds
// more.
struct Utf16Text {
  std::string text;
  bool more = false;
};
Utf16Text utf16_text(std::string_view body, const Utf16Page& page, std::size_t units);

// A header a page shows in a table loses the value cell's content ("[REDACTED]"), as the header
// written as a line loses its value: its name in one cell and its value in the next of the row
// ("<th>X-Api-Key</th><td>…</td>", a definition list's "<dt>…</dt><dd>…</dd>"), or its name in a
// table's header row and its value in the same column of each row after it. A name cell is read
// as the header it names: tags left out, "&nbsp;" and other blanks ignored, a ":" after it, a
// server variable ("$_SERVER['HTTP_X_API_KEY']", "HTTP_AUTHORIZATION") as the header it carries.
// One pass over the page's tags.
std::string mask_header_cells(std::string page);

}  // namespace vellumo::core::auth::detail

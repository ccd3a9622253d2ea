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

// A page written in UTF-16: its byte-order mark; else a UTF-16 charset its Content-Type names
// ("utf-16", "utf-16le", "utf-16be" and the other labels of the two, any case, quoted or not),
// when its start bears the label out: of its first `kUtf16SniffPairs` pairs, at least one in
// `kUtf16NamedShare` (and at least one) has a NUL on the side the order puts a character below
// U+0100's, and more than on the other side ("utf-16" takes the order whose side that is); else
// (nothing named, or a label the bytes do not bear out) NULs in every other byte of its start, on
// one side of each pair, for at least half of its first `kUtf16SniffPairs` pairs (ASCII text
// written two bytes a character), and on the other side for few of them (a character U+xx00, such
// as the ideographic blank U+3000, has its NUL there). A page of ASCII or UTF-8 has no NUL: it is
// no UTF-16 page whatever its label says. A page opening with UTF-8's byte-order mark is no
// UTF-16 page, whatever its Content-Type says.
struct Utf16Page {
  common::text::Utf16Order order;
  std::size_t mark = 0;  // the byte-order mark's length
};
inline constexpr std::size_t kUtf16SniffPairs = 2048;
inline constexpr std::size_t kUtf16NamedShare = 128;
std::optional<Utf16Page> utf16_page(std::string_view body, std::string_view content_type = {});

// The charset a Content-Type names ("text/html; Charset=\"UTF-16LE\"" → "UTF-16LE"), as written;
// empty when it names none. Only the value's first `kContentTypeLimit` bytes are read.
inline constexpr std::size_t kContentTypeLimit = 1024;
std::string_view content_type_charset(std::string_view content_type);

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
// table's header row (of "<th>" cells; in a table without any, its first row of "<td>" cells)
// and its value in the same column of each row after it. A cell's "colspan" moves the columns
// after it (a header cell spanning columns heads each); a table inside a cell has its own
// columns, and the table around it keeps its own (to a depth of 32). A name cell is read
// as the header it names: tags left out, "&nbsp;" and other blanks ignored, a ":" after it, a
// server variable ("$_SERVER['HTTP_X_API_KEY']", "HTTP_AUTHORIZATION") as the header it carries.
// One pass over the page's tags.
std::string mask_header_cells(std::string page);

}  // namespace vellumo::core::auth::detail

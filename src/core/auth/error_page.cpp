#include "src/core/auth/error_page.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/text/line_assembler.h"
#include "common/text/utf8.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::auth {

namespace {

constexpr auto npos = std::string_view::npos;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A page written in UTF-16: its byte-order mark, or (without one) NULs in every other byte of its
// start, on one side of each pair only, for at least half of its first pairs (ASCII text written
// two bytes a character).
struct Utf16Page {
  common::text::Utf16Order order;
  std::size_t mark = 0;  // the byte-order mark's length
};
constexpr std::size_t kUtf16SniffPairs = 64;
std::optional<Utf16Page> utf16_page(std::string_view body) {
  using common::text::Utf16Order;
  if (body.starts_with("\xFF\xFE")) return Utf16Page{Utf16Order::LittleEndian, 2};
  if (body.starts_with("\xFE\xFF")) return Utf16Page{Utf16Order::BigEndian, 2};
  const std::size_t pairs = std::min(body.size() / 2, kUtf16SniffPairs);
  if (pairs < 4) return std::nullopt;
  std::size_t nul_first = 0;
  std::size_t nul_second = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    nul_first += body[2 * i] == '\0' && body[2 * i + 1] != '\0';
    nul_second += body[2 * i + 1] == '\0' && body[2 * i] != '\0';
  }
  if (2 * nul_second >= pairs && nul_first == 0) return Utf16Page{Utf16Order::LittleEndian, 0};
  if (2 * nul_first >= pairs && nul_second == 0) return Utf16Page{Utf16Order::BigEndian, 0};
  return std::nullopt;
}

// A tag of the page at `open` (its "<"): its name in lower case, whether it closes, and where it
// ends (after its ">", or the page's end).
struct Tag {
  std::string name;
  bool closing = false;
  std::size_t end = 0;
};
Tag tag_at(std::string_view page, std::size_t open) {
  Tag tag;
  std::size_t at = open + 1;
  if (at < page.size() && page[at] == '/') {
    tag.closing = true;
    ++at;
  }
  while (at < page.size() && tag.name.size() < 16 &&
         ((page[at] >= 'a' && page[at] <= 'z') || (page[at] >= 'A' && page[at] <= 'Z') || (page[at] >= '0' && page[at] <= '9'))) {
    tag.name += lower(page[at++]);
  }
  const std::size_t close = page.find('>', at);
  tag.end = close == npos ? page.size() : close + 1;
  return tag;
}

bool is_cell(const std::string& name) { return name == "td" || name == "th" || name == "dt" || name == "dd"; }
bool ends_row(const std::string& name) {
  return name == "tr" || name == "table" || name == "tbody" || name == "thead" || name == "dl" || name == "body";
}

// Whether a cell's text (its tags left out, entities and blanks around it ignored) is a header's or
// a field's name whose value the redaction masks when the two are written as a line: the model
// is the line "name: value" itself.
bool names_credential(std::string_view cell) {
  std::string name;
  for (std::size_t at = 0; at < cell.size();) {
    if (cell[at] == '<') {
      const std::size_t close = cell.find('>', at);
      if (close == npos) return false;
      at = close + 1;
      continue;
    }
    const char c = cell[at++];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) {
      return false;
    }
    if (name.size() == 64) return false;
    name += c;
  }
  if (name.empty()) return false;
  constexpr std::string_view kProbe = "q7Zx9Kw2Lm4Vt8";
  return logging::redact_text(name + ": " + std::string(kProbe)).find(kProbe) == std::string::npos;
}

// A header a page shows in a table (its name in one cell, its value in the next: a debug page's
// list of the request's headers or of its environment, "<th>X-Api-Key</th><td>…</td>", also a
// definition list's "<dt>…</dt><dd>…</dd>") loses the value cell's content, as the header written
// as a line loses its value. One pass over the page's tags.
std::string mask_header_cells(std::string page) {
  std::vector<std::pair<std::size_t, std::size_t>> masked;
  std::size_t cell_start = npos;  // where the open cell's content begins
  bool value_cell = false;        // the open cell follows a credential's name in its row
  bool name_before = false;       // the cell closed last in this row was a credential's name
  const auto close_cell = [&](std::size_t at) {
    if (cell_start == npos) return;
    const std::string_view content = std::string_view(page).substr(cell_start, at - cell_start);
    if (value_cell) {
      if (content.find_first_not_of(" \t\r\n") != npos) masked.emplace_back(cell_start, at);
      name_before = false;
    } else {
      name_before = names_credential(content);
    }
    cell_start = npos;
  };
  for (std::size_t open = page.find('<'); open != npos; open = page.find('<', open + 1)) {
    const Tag tag = tag_at(page, open);
    if (tag.name.empty()) continue;
    if (is_cell(tag.name)) {
      close_cell(open);
      if (!tag.closing) {
        value_cell = name_before;
        cell_start = tag.end;
      }
    } else if (ends_row(tag.name)) {
      close_cell(open);
      name_before = false;
    }
  }
  close_cell(page.size());
  if (masked.empty()) return page;
  std::string out;
  out.reserve(page.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : masked) {
    out.append(page, copied, begin - copied);
    out += "[REDACTED]";
    copied = end;
  }
  out.append(page, copied, npos);
  return out;
}

std::string redact_page_text(std::string_view body, bool cut_before) {
  // The scan reads up to twice its limit, so that a field whose name follows its value (a
  // name/value record written value first, a password holding blanks before the "@" of its
  // user-info) is redacted whole where the limit falls: only the end of the look-ahead is cut
  // before the redaction.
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
  return redact_response_body(logging::redact_text(mask_header_cells(std::move(valid))));
}

}  // namespace

std::string redact_error_page(std::string_view body) {
  // A page in UTF-16 is read as the text it writes (its NULs would part every form from the
  // next character): as many of its units as the scan of a UTF-8 page reads bytes, and one more,
  // so that a longer page still reads as cut.
  if (const auto utf16 = utf16_page(body)) {
    const std::string_view units = body.substr(utf16->mark);
    const std::size_t taken = std::min(units.size() / 2, 2 * kErrorPageScanLimit + 1) * 2;
    const std::string text = common::text::utf16_to_utf8_lossy(units.substr(0, taken), utf16->order);
    return redact_page_text(text, taken < units.size() - units.size() % 2);
  }
  return redact_page_text(body, false);
}

}  // namespace vellumo::core::auth

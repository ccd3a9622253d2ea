#include "src/core/auth/page_reading.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/text/ascii.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::auth::detail {

namespace {

constexpr auto npos = std::string_view::npos;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
  while (at < page.size() && tag.name.size() < 16 && (is_letter(page[at]) || is_digit(page[at]))) {
    tag.name += lower(page[at++]);
  }
  const std::size_t close = page.find('>', at);
  tag.end = close == npos ? page.size() : close + 1;
  return tag;
}

bool is_cell(const std::string& name) { return name == "td" || name == "th" || name == "dt" || name == "dd"; }

// The entities a name cell writes a blank, a colon or a quote with, and what they stand for.
constexpr std::pair<std::string_view, char> kCellEntities[] = {
    {"&nbsp;", ' '}, {"&#160;", ' '}, {"&#xa0;", ' '}, {"&ensp;", ' '}, {"&emsp;", ' '}, {"&thinsp;", ' '},
    {"&colon;", ':'}, {"&#58;", ':'}, {"&#x3a;", ':'}, {"&quot;", '"'}, {"&#34;", '"'}, {"&#x22;", '"'},
    {"&apos;", '\''}, {"&#39;", '\''}, {"&#x27;", '\''}, {"&lbrack;", '['}, {"&rbrack;", ']'}, {"&dollar;", '$'},
    {"&#36;", '$'},   {"&#91;", '['},  {"&#93;", ']'}};

constexpr std::size_t kLongestName = 64;

// A name cell's text as a header's name: its tags left out, the entities above read, blanks
// (also U+00A0 and the other wide blanks written in UTF-8) dropped; then a ":" at its end, and a
// server variable's wrapping ("$_SERVER['…']", `_ENV["…"]`, "request.META['…']"), taken away.
// Empty when what is left is no name: a character other than a letter, a digit, "-", "_" or
// ".", or longer than `kLongestName`.
std::string cell_name(std::string_view cell) {
  std::string text;
  for (std::size_t at = 0; at < cell.size();) {
    if (text.size() > 4 * kLongestName) return {};
    const char c = cell[at];
    if (c == '<') {
      const std::size_t close = cell.find('>', at);
      if (close == npos) return {};
      at = close + 1;
      continue;
    }
    if (c == '&') {
      bool read = false;
      for (const auto& [entity, stands_for] : kCellEntities) {
        if (cell.size() - at < entity.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < entity.size() && same; ++i) same = lower(cell[at + i]) == entity[i];
        if (!same) continue;
        if (stands_for != ' ') text += stands_for;
        at += entity.size();
        read = true;
        break;
      }
      if (read) continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0xC2 && at + 1 < cell.size() && static_cast<unsigned char>(cell[at + 1]) == 0xA0) {
      at += 2;  // U+00A0
      continue;
    }
    if (byte == 0xE2 && at + 2 < cell.size() && static_cast<unsigned char>(cell[at + 1]) == 0x80 &&
        static_cast<unsigned char>(cell[at + 2]) >= 0x80 && static_cast<unsigned char>(cell[at + 2]) <= 0x8A) {
      at += 3;  // U+2000 to U+200A
      continue;
    }
    if (byte == 0xE3 && at + 2 < cell.size() && static_cast<unsigned char>(cell[at + 1]) == 0x80 &&
        static_cast<unsigned char>(cell[at + 2]) == 0x80) {
      at += 3;  // U+3000
      continue;
    }
    ++at;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') continue;
    text += c;
  }
  std::string_view name = text;
  while (name.ends_with(':')) name.remove_suffix(1);
  // A server variable: an identifier (a "$", letters, digits, "_", "."), then "[", a quote, the
  // name, the same quote and "]".
  if (const std::size_t open = name.find('['); open != npos && name.ends_with("]") && open + 4 <= name.size()) {
    const std::string_view holder = name.substr(0, open);
    const char quote = name[open + 1];
    bool identifier = !holder.empty();
    for (const char c : holder) identifier = identifier && (is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '$');
    if (identifier && (quote == '\'' || quote == '"') && name[name.size() - 2] == quote) {
      name = name.substr(open + 2, name.size() - open - 4);
    }
  }
  if (name.empty() || name.size() > kLongestName) return {};
  for (const char c : name) {
    if (!(is_letter(c) || is_digit(c) || c == '-' || c == '_' || c == '.')) return {};
  }
  return std::string(name);
}

// Whether a cell reads as a column's title rather than a value: a name (as a name cell is read)
// written as one word.
bool reads_as_title(std::string_view cell) {
  const std::string_view text = common::text::trim(cell);
  return !cell_name(cell).empty() && text.find_first_of(" \t\r\n") == npos;
}

// Whether a name cell names a header's or a field's name whose value the redaction masks when the
// two are written as a line: the model is the line "name: value" itself, and for a server
// variable ("HTTP_X_API_KEY") the header it carries ("X-Api-Key") too.
bool names_credential(std::string_view cell) {
  const std::string name = cell_name(cell);
  if (name.empty()) return false;
  constexpr std::string_view kProbe = "q7Zx9Kw2Lm4Vt8";
  const auto masks = [&](const std::string& header) {
    return logging::redact_text(header + ": " + std::string(kProbe)).find(kProbe) == std::string::npos;
  };
  if (masks(name)) return true;
  constexpr std::string_view kServerPrefix = "http_";
  if (name.size() <= kServerPrefix.size()) return false;
  for (std::size_t i = 0; i < kServerPrefix.size(); ++i) {
    if (lower(name[i]) != kServerPrefix[i]) return false;
  }
  std::string header = name.substr(kServerPrefix.size());
  std::replace(header.begin(), header.end(), '_', '-');
  return masks(header);
}

}  // namespace

std::string_view content_type_charset(std::string_view content_type) {
  using common::text::iequals;
  using common::text::trim;
  content_type = content_type.substr(0, kContentTypeLimit);
  // The parameters after the media type, each "name=value" up to the next ";" outside quotes.
  std::size_t at = content_type.find(';');
  while (at != npos) {
    ++at;
    const std::size_t equals = content_type.find_first_of("=;", at);
    if (equals == npos) return {};
    if (content_type[equals] == ';') {
      at = equals;
      continue;
    }
    const std::string_view name = trim(content_type.substr(at, equals - at));
    std::size_t value_start = equals + 1;
    while (value_start < content_type.size() && common::text::is_ascii_space(content_type[value_start])) ++value_start;
    std::string_view value;
    std::size_t next = npos;
    if (value_start < content_type.size() && (content_type[value_start] == '"' || content_type[value_start] == '\'')) {
      const char quote = content_type[value_start];
      const std::size_t close = content_type.find(quote, value_start + 1);
      value = content_type.substr(value_start + 1, close == npos ? npos : close - value_start - 1);
      next = close == npos ? npos : content_type.find(';', close);
    } else {
      next = content_type.find(';', value_start);
      value = trim(content_type.substr(value_start, next == npos ? npos : next - value_start));
    }
    if (iequals(name, "charset")) return trim(value);
    at = next;
  }
  return {};
}

namespace {

// The order a UTF-16 charset's label names: little-endian, big-endian, either (the page's bytes
// tell), or none for a label of no UTF-16 charset.
enum class NamedOrder { none, little, big, either };
NamedOrder named_order(std::string_view charset) {
  using common::text::iequals;
  constexpr std::string_view kLittle[] = {"utf-16le", "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff"};
  for (const auto label : kLittle) {
    if (iequals(charset, label)) return NamedOrder::little;
  }
  if (iequals(charset, "utf-16be") || iequals(charset, "unicodefffe")) return NamedOrder::big;
  if (iequals(charset, "utf-16")) return NamedOrder::either;
  return NamedOrder::none;
}

// The pairs of a page's start with a NUL on one side only: `first` on the first byte of the pair
// (a character below U+0100 written big-endian), `second` on the second (little-endian).
struct NulPairs {
  std::size_t pairs = 0;
  std::size_t first = 0;
  std::size_t second = 0;
};
NulPairs nul_pairs(std::string_view body) {
  NulPairs counts;
  counts.pairs = std::min(body.size() / 2, kUtf16SniffPairs);
  for (std::size_t i = 0; i < counts.pairs; ++i) {
    counts.first += body[2 * i] == '\0' && body[2 * i + 1] != '\0';
    counts.second += body[2 * i + 1] == '\0' && body[2 * i] != '\0';
  }
  return counts;
}

// The order the NULs of a page's start show, when they show one.
std::optional<common::text::Utf16Order> sniffed_order(const NulPairs& counts) {
  using common::text::Utf16Order;
  if (counts.pairs < 4) return std::nullopt;
  // At most one pair in four on the other side: the page's characters U+xx00.
  if (2 * counts.second >= counts.pairs && 4 * counts.first <= counts.second) return Utf16Order::LittleEndian;
  if (2 * counts.first >= counts.pairs && 4 * counts.second <= counts.first) return Utf16Order::BigEndian;
  return std::nullopt;
}

// Whether a page's start agrees with a UTF-16 order its label names: text in UTF-16 has its
// blanks, line ends and markup written with a NUL on the order's side, so at least one pair in
// `kUtf16NamedShare` shows one there, and more pairs than on the other side. ASCII and UTF-8 have
// no NUL at all: a page in either, labelled UTF-16, is read as the bytes it is.
bool agrees(const NulPairs& counts, common::text::Utf16Order order) {
  const bool little = order == common::text::Utf16Order::LittleEndian;
  const std::size_t named = little ? counts.second : counts.first;
  const std::size_t other = little ? counts.first : counts.second;
  return named > 0 && named * kUtf16NamedShare >= counts.pairs && named > other;
}

}  // namespace

std::optional<Utf16Page> utf16_page(std::string_view body, std::string_view content_type) {
  using common::text::Utf16Order;
  if (body.starts_with("\xFF\xFE")) return Utf16Page{Utf16Order::LittleEndian, 2};
  if (body.starts_with("\xFE\xFF")) return Utf16Page{Utf16Order::BigEndian, 2};
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const NulPairs counts = nul_pairs(body);
  switch (named_order(content_type_charset(content_type))) {
    case NamedOrder::little:
      if (agrees(counts, Utf16Order::LittleEndian)) return Utf16Page{Utf16Order::LittleEndian, 0};
      break;
    case NamedOrder::big:
      if (agrees(counts, Utf16Order::BigEndian)) return Utf16Page{Utf16Order::BigEndian, 0};
      break;
    case NamedOrder::either:
      if (agrees(counts, Utf16Order::LittleEndian)) return Utf16Page{Utf16Order::LittleEndian, 0};
      if (agrees(counts, Utf16Order::BigEndian)) return Utf16Page{Utf16Order::BigEndian, 0};
      break;
    case NamedOrder::none: break;
  }
  // A label the bytes do not bear out tells nothing: the page is read as if it named none.
  if (const auto order = sniffed_order(counts)) return Utf16Page{*order, 0};
  return std::nullopt;
}

Utf16Text utf16_text(std::string_view body, const Utf16Page& page, std::size_t units) {
  const std::string_view all = body.substr(page.mark);
  const std::size_t taken = std::min(all.size() / 2, units) * 2;
  return {common::text::utf16_to_utf8_lossy(all.substr(0, taken), page.order), taken < all.size() - all.size() % 2};
}

namespace {

// How deep tables nest in their own columns (a deeper one shares its parent's), how many columns
// a row is read in, and the widest span a cell is read with.
constexpr std::size_t kTableDepth = 32;
constexpr std::size_t kColumns = 1024;
constexpr std::size_t kLongestSpan = 1000;
// How much of a cell's tag is looked at for its "colspan".
constexpr std::size_t kTagLook = 256;

bool opens_table(const std::string& name) { return name == "table" || name == "dl"; }
bool ends_row_only(const std::string& name) {
  return name == "tr" || name == "tbody" || name == "thead" || name == "tfoot";
}

// The columns a cell's tag spans: its "colspan" (1 without one, or one that does not read; at
// most `kLongestSpan`).
std::size_t cell_span(std::string_view page, std::size_t open, std::size_t end) {
  const std::string_view tag = page.substr(open, std::min(end - open, kTagLook));
  constexpr std::string_view kName = "colspan";
  for (std::size_t at = 1; at + kName.size() < tag.size(); ++at) {
    if (!common::text::iequals(tag.substr(at, kName.size()), kName)) continue;
    if (is_letter(tag[at - 1]) || is_digit(tag[at - 1]) || tag[at - 1] == '-') continue;
    std::size_t i = at + kName.size();
    while (i < tag.size() && common::text::is_ascii_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && common::text::is_ascii_space(tag[i])) ++i;
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) ++i;
    std::size_t span = 0;
    bool digits = false;
    while (i < tag.size() && is_digit(tag[i])) {
      span = std::min(span * 10 + static_cast<std::size_t>(tag[i] - '0'), kLongestSpan);
      digits = true;
      ++i;
    }
    return digits && span > 0 ? span : 1;
  }
  return 1;
}

// What is known of one table (or definition list) while its tags are read.
struct TableState {
  std::size_t cell_start = npos;  // where the open cell's content begins
  bool value_cell = false;        // the open cell follows a credential's name in its row, or stands under one
  bool name_before = false;       // the cell closed last in this row was a credential's name
  bool after_name = false;        // the open cell follows a credential's name in its row
  bool header_cell = false;       // the open cell is a "<th>"
  std::size_t cell_span = 1;      // the columns the open cell spans
  // The row being read: the columns its cells took so far, whether all are "<th>", which
  // columns name a credential; the columns a header row before it names a credential in.
  std::size_t column = 0;
  bool all_header_cells = true;
  std::vector<bool> row_names;
  // Whether a cell after a credential's name in the row holds what reads as its value (not one
  // more column title): the row is then no header row of names.
  bool value_after_name = false;
  std::vector<bool> header_names;
  // The rows of cells the table ended so far, and whether any of its cells was a "<th>".
  std::size_t rows = 0;
  bool has_header_cell = false;
};

}  // namespace

std::string mask_header_cells(std::string page) {
  std::vector<std::pair<std::size_t, std::size_t>> masked;
  // The tables the tag being read stands in, innermost last; the first holds what stands in no
  // table. Tables deeper than `kTableDepth` count in `overflow` and share the innermost's state.
  std::vector<TableState> tables(1);
  std::size_t overflow = 0;
  const auto close_cell = [&](TableState& table, std::size_t at) {
    if (table.cell_start == npos) return;
    const std::string_view content = std::string_view(page).substr(table.cell_start, at - table.cell_start);
    const bool names = names_credential(content);
    const bool blank = content.find_first_not_of(" \t\r\n") == npos;
    if (table.value_cell && !blank) masked.emplace_back(table.cell_start, at);
    if (table.after_name && !blank && !reads_as_title(content)) table.value_after_name = true;
    // A cell that is the value of the name before it names nothing for the cell after it; one
    // under a column's name may itself name the next cell's value.
    table.name_before = names && !table.after_name;
    table.all_header_cells = table.all_header_cells && table.header_cell;
    const std::size_t first = std::min(table.column - table.cell_span, kColumns);
    const std::size_t last = std::min(table.column, kColumns);
    if (table.row_names.size() < last) table.row_names.resize(last, false);
    if (names) std::fill(table.row_names.begin() + static_cast<std::ptrdiff_t>(first), table.row_names.begin() + static_cast<std::ptrdiff_t>(last), true);
    table.cell_start = npos;
  };
  const auto end_row = [&](TableState& table) {
    // A row of header cells only, one at least naming a credential, heads the rows after it; so
    // does the first row of a table that has no header cell, whatever its cells, and any row
    // naming a credential with no value after its names (column titles below a title row).
    const bool names = std::find(table.row_names.begin(), table.row_names.end(), true) != table.row_names.end();
    if (table.column > 0 && names &&
        (table.all_header_cells || (table.rows == 0 && !table.has_header_cell) || !table.value_after_name)) {
      table.header_names = table.row_names;
    }
    table.value_after_name = false;
    if (table.column > 0) ++table.rows;
    table.column = 0;
    table.all_header_cells = true;
    table.row_names.clear();
    table.name_before = false;
  };
  const auto end_table = [&](TableState& table, std::size_t at) {
    close_cell(table, at);
    end_row(table);
    table = TableState{};
  };
  for (std::size_t open = page.find('<'); open != npos; open = page.find('<', open + 1)) {
    const Tag tag = tag_at(page, open);
    if (tag.name.empty()) continue;
    TableState& table = tables.back();
    if (is_cell(tag.name)) {
      close_cell(table, open);
      if (!tag.closing) {
        table.header_cell = tag.name == "th";
        table.has_header_cell = table.has_header_cell || table.header_cell;
        table.cell_span = cell_span(page, open, tag.end);
        const std::size_t first = table.column;
        table.column = std::min(table.column + table.cell_span, kColumns + kLongestSpan);
        bool under_name = false;
        for (std::size_t c = first; c < table.column && c < table.header_names.size() && !table.header_cell; ++c) {
          under_name = under_name || table.header_names[c];
        }
        table.value_cell = table.name_before || under_name;
        table.after_name = table.name_before;
        table.cell_start = tag.end;
      }
    } else if (ends_row_only(tag.name)) {
      close_cell(table, open);
      end_row(table);
    } else if (opens_table(tag.name) && !tag.closing) {
      // A table inside a cell has its own columns; the cell stays open around it.
      if (tables.size() < kTableDepth + 1) {
        tables.emplace_back();
      } else {
        ++overflow;
        end_table(table, open);
      }
    } else if (opens_table(tag.name) || tag.name == "body") {
      if (tag.name == "body") {
        for (std::size_t depth = tables.size(); depth-- > 0;) close_cell(tables[depth], open);
        tables.assign(1, TableState{});
        overflow = 0;
      } else if (overflow > 0) {
        --overflow;
        end_table(table, open);
      } else {
        end_table(table, open);
        if (tables.size() > 1) tables.pop_back();
      }
    }
  }
  for (std::size_t depth = tables.size(); depth-- > 0;) close_cell(tables[depth], page.size());
  if (masked.empty()) return page;
  // An outer cell's range holds those of the cells of a table inside it.
  std::sort(masked.begin(), masked.end());
  std::string out;
  out.reserve(page.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : masked) {
    if (begin < copied) {
      copied = std::max(copied, end);
      continue;
    }
    out.append(page, copied, begin - copied);
    out += "[REDACTED]";
    copied = end;
  }
  out.append(page, copied, npos);
  return out;
}

}  // namespace vellumo::core::auth::detail

// Workbooks: XLSX and ODS through their XML parts, XLSB through its BIFF12 records, XLS through
// FreeXL. The format follows the path's extension; for another extension each format is tried in turn.
#include <freexl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/core/plugins/rag/document_text.h"
#include "src/core/plugins/rag/xls_cells.h"
#include "src/core/plugins/rag/xlsb_records.h"
#include "src/core/plugins/rag/xml_events.h"
#include "src/core/plugins/rag/zip_members.h"

namespace vellumo::core::plugins::rag {

namespace {

// The most cells one sheet may hold (its rectangle, empty cells included); a larger sheet
// cannot be read and is left out.
constexpr std::uint64_t kSheetCellLimit = 16ull * 1024 * 1024;
// The most non-empty cells one sheet may name (repeated cells counted).
constexpr std::uint64_t kSheetValueLimit = 4ull * 1024 * 1024;

// Rows and columns count from 0 and are 64 bits wide, so the repeat counts of an ODS sheet can be
// added up without wrapping. The readers drop cells with empty text, so a gap in the sheet is
// shown by the absence of a `Cell`.
struct Cell {
  std::uint64_t row;
  std::uint64_t column;
  std::string text;
};

// An absent `cells` and an empty list differ in the answer: `workbook_text` leaves out a sheet
// without a list altogether, its header line too, while a sheet with an empty list still gives its
// header and an empty line.
struct Sheet {
  std::string name;
  std::optional<std::vector<Cell>> cells;  // none: the sheet's range cannot be read
};

// `refused` steers `extract_spreadsheet_text` when it tries the formats in turn: a plain failure
// moves on to the next format, a refused one ends the search with this text.
struct WorkbookFailure {
  std::string text;
  bool refused = false;  // the workbook passed a limit of the document budget
};

WorkbookFailure refusal_failure(const DocumentBudget& budget) { return WorkbookFailure{budget.refusal().text, true}; }

// A library that ran out of room: the budget is spent, as for any block it could not give.
WorkbookFailure out_of_memory_failure(DocumentBudget& budget) {
  // The result is not looked at: the call is made for its effect on the budget, whose refusal is
  // read on the next line.
  budget.charge(UINT64_MAX);
  return refusal_failure(budget);
}

using Workbook = std::expected<std::vector<Sheet>, WorkbookFailure>;

// A number in its shortest form that reads back the same, never with an exponent.
std::string number_text(double value) {
  // Handled apart from `to_chars` so that the spelling of the three non-finite values is fixed
  // here.
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  // Fixed notation can be long: 5e-324 takes 326 characters ("0." and 324 decimals) and the
  // largest double 309 digits. With a sign added, both fit in 512.
  char buffer[512];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

// A numeric cell's stored text, written as `number_text` writes it; unreadable text stays.
std::string stored_number_text(std::string_view stored) {
  double value = 0;
  const auto [end, error] = std::from_chars(stored.data(), stored.data() + stored.size(), value);
  // The whole text must be a number: "1.50" becomes "1.5" and "1E3" becomes "1000", but "12 kg",
  // "+5" and a value out of a double's range such as "1e999" come back as they were stored.
  if (error != std::errc() || end != stored.data() + stored.size()) return std::string(stored);
  return number_text(value);
}

// The sheet as text: the header line, the rows of its rectangle, then an empty line.
std::string sheet_text(const std::string& name, std::vector<Cell>& cells) {
  std::string out = "# Sheet: " + name + "\n";
  // Cells without text must not stretch the rectangle. `rectangle_fits` skips them as well, so
  // both functions work on the same bounds. This changes the caller's list.
  std::erase_if(cells, [](const Cell& cell) { return cell.text.empty(); });
  if (!cells.empty()) {
    // Row by row, then by column, is the order in which the loops below visit the positions, which
    // lets one index walk the list once.
    std::sort(cells.begin(), cells.end(),
              [](const Cell& a, const Cell& b) { return std::tie(a.row, a.column) < std::tie(b.row, b.column); });
    // After the sort the ends of the list give the first and last row. The columns need a scan of
    // their own, because the leftmost cell may stand in any row.
    std::uint64_t first_row = cells.front().row, last_row = cells.back().row;
    std::uint64_t first_column = UINT64_MAX, last_column = 0;
    for (const Cell& cell : cells) {
      first_column = std::min(first_column, cell.column);
      last_column = std::max(last_column, cell.column);
    }
    // `next` only moves forward, and it passes every cell because the rectangle covers them all.
    // With "a" in B2 and "b" in D3 the rows are 1 to 2 and the columns 1 to 3, which gives "a",
    // two tabs and a line feed, then two tabs, "b" and a line feed.
    std::size_t next = 0;
    for (std::uint64_t row = first_row; row <= last_row; ++row) {
      for (std::uint64_t column = first_column; column <= last_column; ++column) {
        if (column > first_column) out += '\t';
        // Equal positions: the last value given wins.
        while (next < cells.size() && cells[next].row == row && cells[next].column == column) {
          if (next + 1 >= cells.size() || cells[next + 1].row != row || cells[next + 1].column != column) {
            out += cells[next].text;
          }
          ++next;
        }
      }
      out += '\n';
    }
  }
  out += '\n';
  return out;
}

// True when the sheet's rectangle stays within the cell limit.
bool rectangle_fits(const std::vector<Cell>& cells) {
  // `sheet_text` visits every position of the rectangle, so this check has to come before it. Two
  // cells are enough for a huge one: A1 and XFD1048576 span 1,048,576 rows by 16,384 columns,
  // about 17 billion positions, against a limit of about 16.8 million.
  std::uint64_t first_row = UINT64_MAX, last_row = 0, first_column = UINT64_MAX, last_column = 0;
  bool any = false;
  for (const Cell& cell : cells) {
    if (cell.text.empty()) continue;
    any = true;
    first_row = std::min(first_row, cell.row);
    last_row = std::max(last_row, cell.row);
    first_column = std::min(first_column, cell.column);
    last_column = std::max(last_column, cell.column);
  }
  // Without any text the bounds still hold their starting values, and the subtractions below would
  // wrap. Such a sheet is written as a header alone, so it fits.
  if (!any) return true;
  const std::uint64_t rows = last_row - first_row + 1;
  const std::uint64_t columns = last_column - first_column + 1;
  // Each side is compared before the product is formed: with both at most 2^24 the product is at
  // most 2^48 and cannot wrap. Two sides of 2^32 would otherwise multiply to 0 and pass.
  return rows <= kSheetCellLimit && columns <= kSheetCellLimit && rows * columns <= kSheetCellLimit;
}

// The sheets' texts one after another. A sheet adds at most its rectangle's separators to the
// cells' text (which the readers bounded): the whole is checked after each sheet.
std::expected<std::string, WorkbookFailure> workbook_text(std::vector<Sheet>& sheets) {
  std::string out;
  for (Sheet& sheet : sheets) {
    if (!sheet.cells || !rectangle_fits(*sheet.cells)) continue;
    out += sheet_text(sheet.name, *sheet.cells);
    // The cells are freed as soon as their text is in `out`, so that the growing text and the
    // lists of the sheets already written are not held together.
    sheet.cells.reset();
    if (out.size() > kDocumentTextLimit) return std::unexpected(WorkbookFailure{text_too_long().text, true});
  }
  return out;
}

// What one cell costs in a sheet's list, its text's heap block included.
std::uint64_t cell_bytes(std::string_view text) {
  // `sizeof(Cell)` already contains the string object, which `stored_text_bytes` is taken to count
  // as well, so it is subtracted once.
  return sizeof(Cell) - sizeof(std::string) + stored_text_bytes(text);
}

// Reads a member whole, charged to the budget; none when it is missing. A malformed part is
// `malformed` (the events read before the error were delivered).
struct PartWalk {
  // Both flags false means that the archive had no such member. `malformed` is only set for a part
  // that was found.
  bool found = false;
  bool malformed = false;
};

PartWalk walk_part(const std::map<std::string, std::string, std::less<>>& members, std::string_view name,
                   XmlEvents& events, DocumentBudget& budget) {
  const auto member = members.find(name);
  if (member == members.end()) return {};
  // The walk asks the budget whether to go on, so it can end early with part of the events
  // delivered. Callers therefore look at `budget.spent()` before they act on a malformed or
  // incomplete result. The budget must outlive this use of `events`, which keeps a reference to
  // it.
  events.stopped = [&budget] { return budget.spent(); };
  const auto failure = walk_xml(member->second, events, &budget);
  return {true, failure.has_value()};
}

// The archive's members that `want` names, each charged to the budget as it is held.
std::expected<std::map<std::string, std::string, std::less<>>, WorkbookFailure> read_members(
    const std::string& bytes, const WantMember& want, DocumentBudget& budget) {
  std::map<std::string, std::string, std::less<>> members;
  auto read = read_zip_members(
      bytes, want,
      [&members, &budget](std::string_view name, std::string content) {
        // A member the budget refuses is dropped here without an error, and the check after the
        // reading turns that into a refusal. If a name comes twice, `emplace` keeps the first
        // content, though both were charged.
        if (budget.charge(content.size() + stored_text_bytes(name))) members.emplace(std::string(name), std::move(content));
      },
      kArchiveMemberLimit, kDocumentStructureLimit);
  // A damaged archive is not marked as refused, so a file of unknown extension still gets its turn
  // with the remaining formats.
  if (!read) return std::unexpected(WorkbookFailure{read.error().text});
  if (budget.spent()) return std::unexpected(refusal_failure(budget));
  return members;
}

// A whole number attribute, none when absent or not one.
std::optional<std::uint64_t> whole_number(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Trailing characters, signs, spaces, an empty text and a number beyond 64 bits all give none:
  // "12" is 12, while "12 ", "-1" and "+1" are not numbers here.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// ----- XLSX

// "B12" → row 11, column 1 (both from 0); none for another form.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cell_reference(std::string_view reference) {
  std::uint64_t column = 0;
  std::size_t at = 0;
  while (at < reference.size() && reference[at] >= 'A' && reference[at] <= 'Z') {
    // Letters are digits from 1 to 26 without a zero: in "AA1" the first A gives 1 and the second
    // 1 * 26 + 1 = 27, which is column 26 once counted from 0.
    column = column * 26 + static_cast<std::uint64_t>(reference[at] - 'A' + 1);
    // Stops a long run of letters before the multiplication can wrap round to a small, believable
    // column.
    if (column > 1'000'000) return std::nullopt;
    ++at;
  }
  if (at == 0 || at == reference.size()) return std::nullopt;
  std::uint64_t row = 0;
  const auto [end, error] = std::from_chars(reference.data() + at, reference.data() + reference.size(), row);
  // Row 0 has to be turned away here, because the subtraction below would wrap it to the largest
  // 64-bit number.
  if (error != std::errc() || end != reference.data() + reference.size() || row == 0) return std::nullopt;
  return std::pair{row - 1, column - 1};
}

// The text of the "t" elements below one element (each one's first text), phonetic runs left
// out, in document order. Fed the events below that element with their depths.
class RichText {
 public:
  void open(std::string_view local, std::size_t depth) {
    // While a "t" or "rPh" is open, everything inside it is passed over. That is how a "t" within
    // a phonetic run stays out: `skip_` already holds the depth of the "rPh", so the inner "t" is
    // never opened. Depths start at 1, which leaves 0 free to mean that nothing is open.
    if (skip_ != 0) return;
    if (local == "t" || local == "rPh") {
      skip_ = depth;
      in_run_ = local == "t";
      taken_ = false;
    }
  }
  void text(std::string_view text, std::size_t depth) {
    // Text counts only directly in the "t" itself, not in an element inside it, and only the first
    // piece is taken. Two runs "ab" and "cd" with a phonetic run between them give "abcd".
    if (in_run_ && !taken_ && depth == skip_) {
      text_ += text;
      taken_ = true;
    }
  }
  void close(std::size_t depth) {
    // Relies on the caller passing the depth of the element being closed, that is, before it
    // lowers its own counter.
    if (depth == skip_) skip_ = 0, in_run_ = false;
  }
  // Hands over the text and returns the object to its starting state, so one `RichText` serves
  // item after item.
  std::string take() {
    skip_ = 0;
    in_run_ = false;
    return std::exchange(text_, std::string());
  }

 private:
  std::size_t skip_ = 0;  // the depth of the "t" or "rPh" being passed over
  bool in_run_ = false;
  bool taken_ = false;
  std::string text_;
};

// "worksheets/sheet1.xml" or "/xl/worksheets/sheet1.xml" → "xl/worksheets/sheet1.xml".
std::string workbook_member(std::string_view target) {
  // A target with a leading slash counts from the root of the archive, any other from the "xl"
  // folder. Member names carry no leading slash, so it is cut off.
  if (target.starts_with('/')) return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

// The workbook's relationships: each sheet's id to its member, from the relationships part named
// (a missing or malformed part names none).
std::map<std::string, std::string> workbook_targets(const std::map<std::string, std::string, std::less<>>& members,
                                                    std::string_view relationships_part, DocumentBudget& budget) {
  std::map<std::string, std::string> targets;
  std::size_t depth = 0;
  bool in_relations = false;
  XmlEvents events;
  events.open = [&](std::string_view name, std::span<const XmlAttribute> attributes) {
    // Depth 1 is the root and depth 2 its direct children. The same counting runs through all the
    // XML readers below: raised first on open, lowered last on close, so both handlers see an
    // element at the same depth.
    ++depth;
    if (depth == 1) in_relations = local_name(name) == "Relationships";
    if (depth != 2 || !in_relations) return;
    const auto id = attribute_value(attributes, "Id");
    const auto target = attribute_value(attributes, "Target");
    if (!id || !target) return;
    std::string member = workbook_member(*target);
    // The four pointers on top stand for the map node that holds the two strings.
    if (budget.charge(stored_text_bytes(*id) + stored_text_bytes(member) + 4 * sizeof(void*))) {
      // If an id is given twice, the later target replaces the earlier one.
      targets[std::string(*id)] = std::move(member);
    }
  };
  events.close = [&depth](std::string_view) { --depth; };
  // Half a table is not used: with no targets at all, the readers fall back to the member names
  // made from each sheet's position.
  if (walk_part(members, relationships_part, events, budget).malformed) targets.clear();
  return targets;
}

struct SheetEntry {
  std::string name;
  // The key into `workbook_targets`; without it the sheet's member is found by position.
  std::optional<std::string> id;
};

// The sheets the workbook part lists, in order; none when the part is malformed.
std::optional<std::vector<SheetEntry>> xlsx_sheet_list(const std::map<std::string, std::string, std::less<>>& members,
                                                       DocumentBudget& budget) {
  std::vector<SheetEntry> entries;
  std::size_t depth = 0;
  // `sheets_read` makes sure that only the first "sheets" element of the part is listed, should it
  // hold more than one.
  bool in_workbook = false, in_sheets = false, sheets_read = false;
  XmlEvents events;
  events.open = [&](std::string_view name, std::span<const XmlAttribute> attributes) {
    ++depth;
    const std::string_view local = local_name(name);
    if (depth == 1) in_workbook = local == "workbook";
    if (depth == 2 && in_workbook && local == "sheets" && !sheets_read) in_sheets = true;
    if (depth != 3 || !in_sheets || local != "sheet") return;
    SheetEntry entry;
    entry.name = attribute_value(attributes, "name").value_or("");
    if (const auto id = attribute_value(attributes, "id")) entry.id = std::string(*id);
    // An entry the budget refuses is missing from the list, so the caller must ask the budget
    // before it uses what is returned.
    if (budget.charge(sizeof(SheetEntry) + stored_text_bytes(entry.name) + stored_text_bytes(entry.id.value_or("")))) {
      entries.push_back(std::move(entry));
    }
  };
  events.close = [&](std::string_view) {
    // Has to run before the counter is lowered, since it compares with the depth of the element
    // now closing.
    if (depth == 2 && in_sheets) in_sheets = false, sheets_read = true;
    --depth;
  };
  if (walk_part(members, "xl/workbook.xml", events, budget).malformed) return std::nullopt;
  return entries;
}

// The shared strings; none read from a malformed table.
std::vector<std::string> xlsx_shared_strings(const std::map<std::string, std::string, std::less<>>& members,
                                             DocumentBudget& budget) {
  std::vector<std::string> strings;
  std::size_t depth = 0;
  bool in_table = false, in_item = false;
  RichText item;
  XmlEvents events;
  events.open = [&](std::string_view name, std::span<const XmlAttribute>) {
    ++depth;
    const std::string_view local = local_name(name);
    if (depth == 1) in_table = local == "sst";
    if (depth == 2 && in_table && local == "si") in_item = true;
    // The "si" element itself is at depth 2 and is not passed on; `RichText` only hears of what
    // lies below it.
    if (depth > 2 && in_item) item.open(local, depth);
  };
  events.text = [&](std::string_view text) {
    if (in_item) item.text(text, depth);
  };
  events.close = [&](std::string_view) {
    if (in_item) item.close(depth);
    if (depth == 2 && in_item) {
      in_item = false;
      std::string text = item.take();
      // An item without text is stored too. Cells name their strings by index, so leaving one out
      // would shift every string after it. A refused string does leave a gap, but the budget is
      // then spent and `read_xlsx` gives no text.
      if (budget.charge(stored_text_bytes(text))) strings.push_back(std::move(text));
    }
    --depth;
  };
  // With the list emptied, every index is out of range and the cells that use it read as empty;
  // the other cells of the workbook are kept.
  if (walk_part(members, "xl/sharedStrings.xml", events, budget).malformed) strings.clear();
  return strings;
}

// One sheet part's cells; none when the part is malformed or names more values than a sheet may.
std::optional<std::vector<Cell>> xlsx_sheet_cells(const std::map<std::string, std::string, std::less<>>& members,
                                                  std::string_view member, const std::vector<std::string>& strings,
                                                  DocumentBudget& budget) {
  std::vector<Cell> cells;
  bool readable = true;
  std::size_t depth = 0;
  bool in_sheet = false, in_data = false, data_read = false, in_row = false, in_cell = false;
  // The running position for rows and cells that do not state their own. After a row with number 5
  // (index 4), a row without a number gets index 5; after a cell C5, a cell without a reference is
  // D5.
  std::uint64_t next_row = 0, row_index = 0, next_column = 0;
  // The cell being read.
  std::uint64_t row_of_cell = 0, column = 0;
  std::string type, value;
  bool value_seen = false, in_value = false, value_taken = false, inline_seen = false, in_inline = false;
  RichText inline_text;
  XmlEvents events;
  events.open = [&](std::string_view name, std::span<const XmlAttribute> attributes) {
    ++depth;
    const std::string_view local = local_name(name);
    if (depth == 1) in_sheet = local == "worksheet";
    if (depth == 2 && in_sheet && local == "sheetData" && !data_read) in_data = true;
    if (depth == 3 && in_data && local == "row") {
      in_row = true;
      row_index = next_row;
      // A missing, unreadable or zero row number leaves the running position in place; zero would
      // wrap in the subtraction.
      if (const auto number = whole_number(attribute_value(attributes, "r")); number && *number > 0) {
        row_index = *number - 1;
      }
      next_row = row_index + 1;
      next_column = 0;
    }
    if (depth == 4 && in_row && local == "c") {
      in_cell = true;
      row_of_cell = row_index;
      column = next_column;
      if (const auto reference = attribute_value(attributes, "r")) {
        // A readable reference sets the row as well as the column, so it wins over the number of
        // the row element around it. An unreadable one changes nothing.
        if (auto position = cell_reference(*reference)) std::tie(row_of_cell, column) = *position;
      }
      next_column = column + 1;
      type = attribute_value(attributes, "t").value_or("n");
      value.clear();
      value_seen = value_taken = inline_seen = false;
    }
    // Only the first "v" and the first "is" of a cell are read; the seen flags stay set until the
    // next cell opens.
    if (depth == 5 && in_cell && local == "v" && !value_seen) in_value = value_seen = true;
    if (depth == 5 && in_cell && local == "is" && !inline_seen) in_inline = inline_seen = true;
    if (depth > 5 && in_inline) inline_text.open(local, depth);
  };
  events.text = [&](std::string_view text) {
    if (in_value && depth == 5 && !value_taken) value = text, value_taken = true;
    if (in_inline) inline_text.text(text, depth);
  };
  events.close = [&](std::string_view) {
    // The inline text must be told of the closing element before the next line clears `in_inline`,
    // or it would go on skipping.
    if (in_inline) inline_text.close(depth);
    if (depth == 5) in_value = in_inline = false;
    if (depth == 4 && in_cell) {
      in_cell = false;
      std::string text;
      if (type == "s") {
        const auto index = whole_number(value);
        // An index that is unreadable or past the table leaves the text empty, and the cell is
        // then not stored.
        if (index && *index < strings.size()) text = strings[*index];
      } else if (type == "inlineStr") {
        text = inline_text.take();
      } else if (type == "b") {
        text = value == "1" || value == "true" ? "true" : "false";
        // A boolean cell without a value is empty, not "false".
        if (value.empty()) text.clear();
      } else if (type == "n") {
        text = value.empty() ? std::string() : stored_number_text(value);
      } else {
        text = value;  // "str", "e", "d": the stored text
      }
      // Throws away inline text that a cell of another type may have carried; otherwise it would
      // be put in front of the next inline string.
      inline_text.take();
      if (!text.empty() && readable) {
        if (cells.size() >= kSheetValueLimit) {
          // The walk goes on to the end of the part but stores nothing more. The sheet is then
          // given up as a whole, not cut off at the limit.
          readable = false;
        } else if (budget.take(text) && budget.charge(cell_bytes(text))) {
          cells.push_back({row_of_cell, column, std::move(text)});
        }
      }
    }
    if (depth == 3) in_row = false;
    if (depth == 2 && in_data) in_data = false, data_read = true;
    --depth;
  };
  const PartWalk walked = walk_part(members, member, events, budget);
  if (!walked.found) return std::vector<Cell>{};
  if (walked.malformed || !readable) return std::nullopt;
  return cells;
}

Workbook read_xlsx(const std::string& bytes, DocumentBudget& budget) {
  auto members = read_members(
      bytes,
      [](std::string_view name) { return (name.starts_with("xl/") && name.ends_with(".xml")) || name.ends_with(".rels"); },
      budget);
  if (!members) return std::unexpected(std::move(members.error()));
  if (!members->contains("xl/workbook.xml")) return std::unexpected(WorkbookFailure{"workbook.xml not found"});
  const auto entries = xlsx_sheet_list(*members, budget);
  // Asked before the list is tested: a walk that ended because the budget was spent must be
  // reported as a refusal, not as a malformed part.
  if (budget.spent()) return std::unexpected(refusal_failure(budget));
  if (!entries) return std::unexpected(WorkbookFailure{"workbook.xml is malformed"});
  const std::map<std::string, std::string> targets = workbook_targets(*members, "xl/_rels/workbook.xml.rels", budget);
  const std::vector<std::string> strings = xlsx_shared_strings(*members, budget);
  if (budget.spent()) return std::unexpected(refusal_failure(budget));
  std::vector<Sheet> sheets;
  std::size_t position = 0;
  for (const SheetEntry& entry : *entries) {
    // Counts from 1 and includes every listed sheet, so the second sheet falls back to
    // "xl/worksheets/sheet2.xml" when its id is absent or has no target.
    ++position;
    Sheet out;
    out.name = entry.name;
    std::string member = "xl/worksheets/sheet" + std::to_string(position) + ".xml";
    if (entry.id) {
      if (const auto target = targets.find(*entry.id); target != targets.end()) member = target->second;
    }
    // A sheet whose member is not in the archive keeps no cells and is left out of the text. A
    // part with a root other than "worksheet" is walked but gives an empty list, so its name still
    // appears.
    if (members->contains(member)) out.cells = xlsx_sheet_cells(*members, member, strings, budget);
    if (budget.spent()) return std::unexpected(refusal_failure(budget));
    sheets.push_back(std::move(out));
  }
  return sheets;
}

// ----- XLSB

// A stored value as the sheet's text.
std::string xlsb_text(const XlsbValue& value, const std::vector<std::string>& strings) {
  switch (value.kind) {
    case XlsbValue::Kind::number: return number_text(value.number);
    case XlsbValue::Kind::integer: return std::to_string(value.integer);
    case XlsbValue::Kind::text: case XlsbValue::Kind::error: return value.text;
    // An index past the shared strings gives an empty text, which the reader below treats as an
    // empty cell.
    case XlsbValue::Kind::shared_text: return value.shared < strings.size() ? strings[value.shared] : std::string();
    case XlsbValue::Kind::boolean: return value.boolean ? "true" : "false";
  }
  return {};
}

Workbook read_xlsb(const std::string& bytes, DocumentBudget& budget) {
  auto members = read_members(
      bytes,
      [](std::string_view name) {
        return (name.starts_with("xl/") && name.ends_with(".bin")) || name.ends_with(".rels");
      },
      budget);
  if (!members) return std::unexpected(std::move(members.error()));
  const auto workbook_part = members->find("xl/workbook.bin");
  if (workbook_part == members->end()) return std::unexpected(WorkbookFailure{"workbook.bin not found"});
  const auto entries = read_xlsb_sheet_list(workbook_part->second);
  if (!entries) return std::unexpected(WorkbookFailure{"workbook.bin is damaged"});
  if (!budget.charge(sizeof(XlsbSheetEntry), entries->size())) return std::unexpected(refusal_failure(budget));
  const std::map<std::string, std::string> targets = workbook_targets(*members, "xl/_rels/workbook.bin.rels", budget);
  std::vector<std::string> strings;
  if (const auto shared = members->find("xl/sharedStrings.bin"); shared != members->end()) {
    // A damaged table gives no strings; the cells that name them read as empty.
    strings = read_xlsb_shared_strings(shared->second, [&budget](std::string_view text) {
                return budget.charge(stored_text_bytes(text));
              }).value_or(strings);
  }
  // Needed after both tables: a refusal can leave targets or strings incomplete, and the list
  // alone does not tell this from a damaged or absent table.
  if (budget.spent()) return std::unexpected(refusal_failure(budget));
  std::vector<Sheet> sheets;
  std::size_t position = 0;
  for (const XlsbSheetEntry& entry : *entries) {
    ++position;
    Sheet sheet;
    sheet.name = entry.name;
    std::string member = "xl/worksheets/sheet" + std::to_string(position) + ".bin";
    if (const auto target = targets.find(entry.relation_id); target != targets.end()) member = target->second;
    if (const auto part = members->find(member); part != members->end()) {
      std::vector<Cell> cells;
      bool fits = true;
      // Returning false asks the record reader to stop, while an empty value returns true and the
      // reading goes on.
      const bool whole = read_xlsb_cells(part->second, [&](std::uint64_t row, std::uint64_t column, XlsbValue value) {
        std::string text = xlsb_text(value, strings);
        if (text.empty()) return true;
        // The three causes end differently: passing the value limit costs this sheet its cells,
        // whereas a refusal by the budget fails the whole workbook at the check after the reading.
        if (cells.size() >= kSheetValueLimit || !budget.take(text) || !budget.charge(cell_bytes(text))) {
          fits = false;
          return false;
        }
        cells.push_back({row, column, std::move(text)});
        return true;
      });
      if (budget.spent()) return std::unexpected(refusal_failure(budget));
      // `whole` covers damage in the part and `fits` a stop from the callback. Cells read before
      // either are dropped, so a sheet is never given in part.
      if (whole && fits) sheet.cells = std::move(cells);
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

// ----- ODS

std::uint64_t repeat_count(std::span<const XmlAttribute> attributes, std::string_view attribute) {
  const auto count = whole_number(attribute_value(attributes, attribute));
  // No count, an unreadable one and zero all mean a single copy, so callers may subtract 1 from
  // the result.
  if (!count || *count == 0) return 1;
  // The cap is far above the number of values a sheet may hold, so it changes no decision about
  // limits, but it keeps the sums of counts well within 64 bits.
  return std::min<std::uint64_t>(*count, 1ull << 32);
}

// The sheets of the spreadsheet body, as one walk over the content part. A sheet names its rows
// directly or one level down in a row group or the header rows; a row its cells; a cell holds
// its value in an attribute (by its type) or as the text of its paragraphs joined by line
// feeds, where "text:s" stands for one space (or its count), "text:tab" for a tab and
// "text:line-break" for a line feed. Repeated cells and rows are charged for all their copies
// before one is made: a sheet that would name more values than it may is left out unexpanded.
class OdsReader {
 public:
  explicit OdsReader(DocumentBudget& budget) : budget_(budget) {
    // The handlers hold `this`, so the reader has to stay where it was built for as long as its
    // events are in use.
    events_.open = [this](std::string_view name, std::span<const XmlAttribute> attributes) { open(name, attributes); };
    events_.text = [this](std::string_view text) { text_read(text); };
    events_.close = [this](std::string_view) { close(); };
  }

  XmlEvents& events() { return events_; }
  // Tells a spreadsheet without tables, which is a valid empty result, from a document of another
  // kind that also has a "content.xml".
  bool found() const { return spreadsheet_found_; }
  std::vector<Sheet>& sheets() { return sheets_; }

 private:
  void open(std::string_view name, std::span<const XmlAttribute> attributes) {
    ++depth_;
    const std::string_view local = local_name(name);
    if (depth_ == 1) in_root_ = local == "document-content";
    if (depth_ == 2 && in_root_ && local == "body" && !body_seen_) in_body_ = body_seen_ = true;
    if (depth_ == 3 && in_body_ && local == "spreadsheet" && !spreadsheet_found_) {
      in_spreadsheet_ = spreadsheet_found_ = true;
    }
    if (depth_ == 4 && in_spreadsheet_ && local == "table") {
      table_ = Table{};
      table_.open = true;
      row_index_ = 0;
      table_.sheet.name = attribute_value(attributes, "name").value_or("");
      return;
    }
    // Once a table has passed a limit, its remaining elements are ignored on opening. `close`
    // still handles them, which ends the open row and the table properly.
    if (!table_.open || !table_.readable) return;
    if (depth_ == 5 && (local == "table-row-group" || local == "table-header-rows" || local == "table-rows")) {
      in_group_ = true;
    }
    if (local == "table-row" && (depth_ == 5 || (depth_ == 6 && in_group_))) {
      row_depth_ = depth_;
      row_repeat_ = repeat_count(attributes, "number-rows-repeated");
      row_cells_.clear();
      column_ = 0;
      return;
    }
    // A covered cell is read like any other and takes up its column; skipping it would move the
    // cells after it to the left.
    if (row_depth_ != 0 && depth_ == row_depth_ + 1 && (local == "table-cell" || local == "covered-table-cell")) {
      open_cell(attributes);
      return;
    }
    if (cell_open_ && !cell_fixed_) {
      // Only a paragraph directly under the cell counts. One nested in another child of the cell,
      // such as a note, lies deeper and stays out of the text.
      if (depth_ == row_depth_ + 2 && local == "p") {
        in_paragraph_ = true;
        if (paragraphs_++ > 0) append_to_cell("\n");
        return;
      }
      if (in_paragraph_ && skip_depth_ == 0) {
        if (local == "s") {
          // One small element could ask for up to 2^32 spaces; the cap keeps the string built for
          // it at 1024 characters at most.
          const std::uint64_t spaces = std::min<std::uint64_t>(repeat_count(attributes, "c"), 1024);
          append_to_cell(std::string(spaces, ' '));
        } else if (local == "tab") {
          append_to_cell("\t");
        } else if (local == "line-break") {
          append_to_cell("\n");
        }
        // Nothing inside a space, a tab or a line break counts.
        if (local == "s" || local == "tab" || local == "line-break") skip_depth_ = depth_;
      }
    }
  }

  void text_read(std::string_view text) {
    // There is no test of depth, so text in spans and links inside the paragraph is kept, while
    // white space between the cell's elements is not.
    if (cell_open_ && !cell_fixed_ && in_paragraph_ && skip_depth_ == 0) append_to_cell(text);
  }

  void close() {
    // The steps go from the innermost element outwards: a cell must be finished before its row
    // copies it, and a row before the table hands over its cells. All of them compare with
    // `depth_`, which is why it is lowered last.
    if (skip_depth_ == depth_) skip_depth_ = 0;
    if (in_paragraph_ && depth_ == row_depth_ + 2) in_paragraph_ = false;
    if (cell_open_ && depth_ == row_depth_ + 1) close_cell();
    if (row_depth_ != 0 && depth_ == row_depth_) close_row();
    if (depth_ == 5) in_group_ = false;
    if (table_.open && depth_ == 4) {
      // For an unreadable table `sheet.cells` stays absent, and that is what keeps the sheet out
      // of the text.
      if (table_.readable) table_.sheet.cells = std::move(table_.cells);
      // Every sheet's record and name are held until the text is made, an empty one's too.
      if (budget_.charge_one_more(sizeof(Sheet), sheets_.size(), sheets_.capacity()) &&
          budget_.charge(stored_text_bytes(table_.sheet.name) - sizeof(std::string))) {
        sheets_.push_back(std::move(table_.sheet));
      }
      table_ = Table{};
    }
    if (depth_ == 3) in_spreadsheet_ = false;
    if (depth_ == 2) in_body_ = false;
    --depth_;
  }

  void open_cell(std::span<const XmlAttribute> attributes) {
    cell_open_ = true;
    cell_fixed_ = false;
    paragraphs_ = 0;
    cell_text_.clear();
    cell_repeat_ = repeat_count(attributes, "number-columns-repeated");
    const std::string_view kind = attribute_value(attributes, "value-type").value_or("");
    // Stays empty when a date or time cell lacks its attribute; the cell is then not fixed and its
    // paragraphs are read instead. The number and boolean branches fall back in the same way.
    std::optional<std::string_view> fixed;
    if (kind == "float" || kind == "percentage" || kind == "currency") {
      // The stored value is used, not the displayed one: a percentage shown as 12.5% reads as
      // "0.125".
      if (const auto value = attribute_value(attributes, "value")) cell_text_ = stored_number_text(*value), cell_fixed_ = true;
    } else if (kind == "boolean") {
      if (const auto value = attribute_value(attributes, "boolean-value")) {
        cell_text_ = *value == "true" ? "true" : "false";
        cell_fixed_ = true;
      }
    } else if (kind == "date") {
      fixed = attribute_value(attributes, "date-value");
    } else if (kind == "time") {
      fixed = attribute_value(attributes, "time-value");
    }
    if (fixed) cell_text_ = *fixed, cell_fixed_ = true;
  }

  // A cell's text past the document text limit cannot be answered: the rest is not kept.
  void append_to_cell(std::string_view text) {
    // The size is tested before the piece is added, so the text may pass the limit by one piece
    // and then stops growing. It stays above the limit, so the overrun remains visible to later
    // checks.
    if (cell_text_.size() <= kDocumentTextLimit) cell_text_.append(text);
  }

  void close_cell() {
    cell_open_ = false;
    in_paragraph_ = false;
    const std::uint64_t copies = cell_repeat_;
    const std::uint64_t first = column_;
    // Moves on before any of the returns below, because empty cells take up columns too: after an
    // empty cell repeated 3 times, the next one is in column 3.
    column_ += copies;
    if (cell_text_.empty() || !table_.readable) return;
    // Compares with the room left instead of adding, so nothing can wrap. With 10 values in the
    // row, at most 4,194,294 copies are accepted.
    if (copies > kSheetValueLimit - std::min(kSheetValueLimit, row_cells_.size())) {
      table_.readable = false;
      return;
    }
    if (!budget_.take(cell_text_, copies) || !budget_.charge(cell_bytes(cell_text_), copies)) return;
    // The row is a placeholder; `close_row` puts in the real one for each copy.
    for (std::uint64_t copy = 0; copy < copies; ++copy) row_cells_.push_back({0, first + copy, cell_text_});
  }

  void close_row() {
    const std::uint64_t copies = row_repeat_;
    const std::uint64_t first = row_index_;
    // Also done before the returns, so a long run of repeated empty rows moves the position
    // without storing or charging anything. `row_depth_` is likewise reset on every path, or the
    // next row's cells would be judged against the old row.
    row_index_ += copies;
    row_depth_ = 0;
    if (row_cells_.empty() || !table_.readable) return;
    const std::uint64_t room = kSheetValueLimit - std::min(kSheetValueLimit, table_.cells.size());
    // Dividing avoids a product that could wrap, and the row is known not to be empty here. With
    // the whole room of 4,194,304 values and a row of 1000 cells, at most 4194 copies fit.
    if (copies > room / row_cells_.size()) {
      table_.readable = false;
      return;
    }
    // The row's first copy was charged as its cells were read; every further copy costs as much again.
    for (const Cell& cell : row_cells_) {
      if (!budget_.take(cell.text, copies - 1) || !budget_.charge(cell_bytes(cell.text), copies - 1)) return;
    }
    for (std::uint64_t copy = 0; copy < copies; ++copy) {
      for (const Cell& cell : row_cells_) table_.cells.push_back({first + copy, cell.column, cell.text});
    }
    row_cells_.clear();
  }

  struct Table {
    bool open = false;
    bool readable = true;
    Sheet sheet;
    // Kept apart from `sheet.cells`, which is filled only when the table closes and is still
    // readable.
    std::vector<Cell> cells;
  };

  DocumentBudget& budget_;
  XmlEvents events_;
  std::vector<Sheet> sheets_;
  std::size_t depth_ = 0;
  bool in_root_ = false, in_body_ = false, body_seen_ = false, in_spreadsheet_ = false, spreadsheet_found_ = false;
  bool in_group_ = false;
  Table table_;
  std::uint64_t row_index_ = 0;
  std::size_t row_depth_ = 0;  // 0: no row open
  std::uint64_t row_repeat_ = 1;
  std::vector<Cell> row_cells_;
  // The first column after the cells read so far in the open row.
  std::uint64_t column_ = 0;
  bool cell_open_ = false, cell_fixed_ = false, in_paragraph_ = false;
  std::size_t paragraphs_ = 0;
  // The depth of the space, tab or line break whose content is being passed over; 0 when there is
  // none.
  std::size_t skip_depth_ = 0;
  std::uint64_t cell_repeat_ = 1;
  std::string cell_text_;
};

Workbook read_ods(const std::string& bytes, DocumentBudget& budget) {
  auto members = read_members(bytes, [](std::string_view name) { return name == "content.xml"; }, budget);
  if (!members) return std::unexpected(std::move(members.error()));
  OdsReader reader(budget);
  const PartWalk walked = walk_part(*members, "content.xml", reader.events(), budget);
  // Comes first because a walk cut short by the budget could otherwise be reported as one of the
  // failures below.
  if (budget.spent()) return std::unexpected(refusal_failure(budget));
  if (!walked.found) return std::unexpected(WorkbookFailure{"content.xml not found"});
  if (walked.malformed) return std::unexpected(WorkbookFailure{"content.xml is malformed"});
  if (!reader.found()) return std::unexpected(WorkbookFailure{"not a spreadsheet document"});
  return std::move(reader.sheets());
}

// ----- XLS

std::string freexl_error_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "file not found";
    case FREEXL_INVALID_HANDLE: return "invalid handle";
    case FREEXL_INSUFFICIENT_MEMORY: return "insufficient memory";
    case FREEXL_UNSUPPORTED_CHARSET: return "unsupported character set";
    case FREEXL_INVALID_CHARACTER: return "invalid character";
    case FREEXL_CRAFTED_FILE: return "the workbook is damaged";
    case FREEXL_INVALID_CFBF_HEADER: return "not a compound file";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "no workbook stream";
    case FREEXL_BIFF_INVALID_BOF: return "not a BIFF workbook";
    case FREEXL_BIFF_INVALID_SST: return "invalid shared string table";
    case FREEXL_BIFF_UNSELECTED_SHEET: return "no worksheet selected";
    case FREEXL_CFBF_READ_ERROR: case FREEXL_CFBF_SEEK_ERROR: return "the compound file cannot be read";
    case FREEXL_CFBF_INVALID_SIGNATURE: return "not a compound file";
    case FREEXL_CFBF_INVALID_SECTOR_SIZE: return "invalid sector size";
    case FREEXL_CFBF_EMPTY_FAT_CHAIN: return "empty allocation chain";
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY: return "illegal allocation entry";
    default: return "error " + std::to_string(code);
  }
}

// What the workbook library sets aside for each cell of a declared rectangle as it opens the file.
constexpr std::uint64_t kXlsCellBytes = 16;

// FreeXL opens the file by its path; `bytes` serves only to count the declared cells before that.
// Every return after a successful open has to close the handle itself.
Workbook read_xls(const std::filesystem::path& path, const std::string& bytes, DocumentBudget& budget) {
  // The library makes room for every declared cell at once: counted from the bytes first.
  const auto declared = xls_declared_cells(bytes);
  // A file whose declared cells cannot be counted never reaches the library.
  if (!declared) return std::unexpected(WorkbookFailure{"Cannot open XLS workbook: " + declared.error()});
  if (!budget.charge(kXlsCellBytes, *declared)) return std::unexpected(refusal_failure(budget));
  const void* handle = nullptr;
  const int opened = freexl_open(path.c_str(), &handle);
  if (opened != FREEXL_OK) {
    // A failed open may still have set the handle, so it is released on this path as well.
    if (handle != nullptr) freexl_close(handle);
    if (opened == FREEXL_INSUFFICIENT_MEMORY) return std::unexpected(out_of_memory_failure(budget));
    return std::unexpected(WorkbookFailure{"Cannot open XLS workbook: " + freexl_error_text(opened)});
  }
  std::vector<Sheet> sheets;
  unsigned int count = 0;
  // If the count cannot be had, the workbook is treated as having no sheets, which gives an empty
  // text and not an error.
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) count = 0;
  // The library takes the sheet number as 16 bits. Without the second bound the cast would wrap
  // and index 65,536 would read sheet 0 again.
  for (unsigned int index = 0; index < count && index <= 0xFFFF; ++index) {
    Sheet sheet;
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle, static_cast<unsigned short>(index), &name) == FREEXL_OK && name) {
      sheet.name = name;
    }
    unsigned int rows = 0;
    unsigned short columns = 0;
    // If the sheet cannot be selected, has no readable dimensions or is too large, its cells stay
    // absent and it is left out. One factor is widened first, since rows times columns may not fit
    // in 32 bits.
    if (freexl_select_active_worksheet(handle, static_cast<unsigned short>(index)) == FREEXL_OK &&
        freexl_worksheet_dimensions(handle, &rows, &columns) == FREEXL_OK &&
        static_cast<std::uint64_t>(rows) * columns <= kSheetCellLimit) {
      std::vector<Cell> cells;
      for (unsigned int row = 0; row < rows; ++row) {
        for (unsigned short column = 0; column < columns; ++column) {
          FreeXL_CellValue value{};
          const int got = freexl_get_cell_value(handle, row, column, &value);
          if (got == FREEXL_INSUFFICIENT_MEMORY) {
            freexl_close(handle);
            return std::unexpected(out_of_memory_failure(budget));
          }
          // A cell that cannot be read is passed over like an empty one; only lack of memory ends
          // the workbook.
          if (got != FREEXL_OK) continue;
          std::string text;
          switch (value.type) {
            case FREEXL_CELL_INT: text = std::to_string(value.value.int_value); break;
            case FREEXL_CELL_DOUBLE: text = number_text(value.value.double_value); break;
            // Dates and times come from the library as text and are copied as they are.
            case FREEXL_CELL_TEXT: case FREEXL_CELL_SST_TEXT: case FREEXL_CELL_DATE: case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME:
              if (value.value.text_value != nullptr) text = value.value.text_value;
              break;
            default: break;
          }
          if (text.empty()) continue;
          if (!budget.take(text) || !budget.charge(cell_bytes(text))) {
            freexl_close(handle);
            return std::unexpected(refusal_failure(budget));
          }
          cells.push_back({row, column, std::move(text)});
        }
      }
      sheet.cells = std::move(cells);
    }
    sheets.push_back(std::move(sheet));
  }
  // Closed only now, when every name and text has been copied into the program's own strings.
  freexl_close(handle);
  return sheets;
}

enum class Format { xls, xlsx, xlsb, ods };

Workbook read_workbook(Format format, const std::filesystem::path& path, const std::string& bytes) {
  // Each attempt has the whole budget: a format that failed gives no text.
  DocumentBudget budget;
  switch (format) {
    case Format::xls: return read_xls(path, bytes, budget);
    case Format::xlsx: return read_xlsx(bytes, budget);
    case Format::ods: return read_ods(bytes, budget);
    case Format::xlsb: return read_xlsb(bytes, budget);
  }
  return std::unexpected(WorkbookFailure{"Cannot detect file format"});
}

}  // namespace

TextResult extract_spreadsheet_text(const std::filesystem::path& path) {
  // An error from this check goes back unchanged, while one from reading the file below is turned
  // into a parse error.
  if (auto checked = check_length(path, MAX_DOCUMENT_BYTES, kDocumentTooLarge); !checked) {
    return std::unexpected(checked.error());
  }
  // The spreadsheet reader opens the file itself: its failures are parse errors.
  auto bytes = read_whole_file(path, MAX_DOCUMENT_BYTES);
  if (!bytes) return std::unexpected(RagError::parse_error(bytes.error().text));
  std::string extension = path.extension().string();
  // `extension()` includes the dot, which is cut off here. The comparisons below heed case, so
  // "BOOK.XLSX" is not recognised by its name and goes through the trial of all formats.
  if (!extension.empty()) extension.erase(0, 1);
  std::optional<Format> format;
  if (extension == "xls" || extension == "xla") format = Format::xls;
  if (extension == "xlsx" || extension == "xlsm" || extension == "xlam") format = Format::xlsx;
  if (extension == "xlsb") format = Format::xlsb;
  if (extension == "ods") format = Format::ods;
  // Takes the sheets by plain reference because making the text uses them up: their cells are
  // sorted and then freed.
  const auto text_of = [](std::vector<Sheet>& sheets) -> TextResult {
    auto text = workbook_text(sheets);
    if (!text) return std::unexpected(RagError::parse_error(std::move(text.error().text)));
    return std::move(*text);
  };
  // A known extension is binding: its reader's error is returned and no other format is tried.
  if (format) {
    auto workbook = read_workbook(*format, path, *bytes);
    if (!workbook) return std::unexpected(RagError::parse_error(std::move(workbook.error().text)));
    return text_of(*workbook);
  }
  for (const Format attempt : {Format::xls, Format::xlsx, Format::xlsb, Format::ods}) {
    auto workbook = read_workbook(attempt, path, *bytes);
    // The first format that reads the file decides, even if its text then turns out too long. The
    // messages of formats that merely failed are dropped in favour of the general one at the end.
    if (workbook) return text_of(*workbook);
    // A workbook that reads but holds more than the budget is that, whatever the other formats say.
    if (workbook.error().refused) return std::unexpected(RagError::parse_error(std::move(workbook.error().text)));
  }
  return std::unexpected(RagError::parse_error("Cannot detect file format"));
}

}  // namespace vellumo::core::plugins::rag

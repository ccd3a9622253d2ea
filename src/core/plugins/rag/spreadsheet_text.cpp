// Workbooks: XLSX and ODS through their XML parts, XLSB through its BIFF12 records, XLS through
// FreeXL. The format follows the path's extension; for another extension each format is tried in turn.
#include <freexl.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/core/plugins/rag/document_text.h"
#include "src/core/plugins/rag/xlsb_records.h"
#include "src/core/plugins/rag/xml_events.h"
#include "src/core/plugins/rag/zip_members.h"

namespace vellumo::core::plugins::rag {

namespace {

constexpr std::uint64_t kWorkbookTotalLimit = 1024ull * 1024 * 1024;
// The most cells one sheet may hold (its rectangle, empty cells included); a larger sheet
// cannot be read and is left out.
constexpr std::uint64_t kSheetCellLimit = 16ull * 1024 * 1024;
// The most non-empty cells one sheet may name (repeated cells counted).
constexpr std::uint64_t kSheetValueLimit = 4ull * 1024 * 1024;

struct Cell {
  std::uint64_t row;
  std::uint64_t column;
  std::string text;
};

struct Sheet {
  std::string name;
  std::optional<std::vector<Cell>> cells;  // none: the sheet's range cannot be read
};

struct WorkbookFailure {
  std::string text;
  bool too_long = false;  // the cells' text passed the document text limit
};

WorkbookFailure text_too_long_failure() { return WorkbookFailure{text_too_long().text, true}; }

using Workbook = std::expected<std::vector<Sheet>, WorkbookFailure>;

// A number in its shortest form that reads back the same, never with an exponent.
std::string number_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  char buffer[512];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

// A numeric cell's stored text, written as `number_text` writes it; unreadable text stays.
std::string stored_number_text(std::string_view stored) {
  double value = 0;
  const auto [end, error] = std::from_chars(stored.data(), stored.data() + stored.size(), value);
  if (error != std::errc() || end != stored.data() + stored.size()) return std::string(stored);
  return number_text(value);
}

// The sheet as text: the header line, the rows of its rectangle, then an empty line.
std::string sheet_text(const std::string& name, std::vector<Cell>& cells) {
  std::string out = "# Sheet: " + name + "\n";
  std::erase_if(cells, [](const Cell& cell) { return cell.text.empty(); });
  if (!cells.empty()) {
    std::sort(cells.begin(), cells.end(),
              [](const Cell& a, const Cell& b) { return std::tie(a.row, a.column) < std::tie(b.row, b.column); });
    std::uint64_t first_row = cells.front().row, last_row = cells.back().row;
    std::uint64_t first_column = UINT64_MAX, last_column = 0;
    for (const Cell& cell : cells) {
      first_column = std::min(first_column, cell.column);
      last_column = std::max(last_column, cell.column);
    }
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
  if (!any) return true;
  const std::uint64_t rows = last_row - first_row + 1;
  const std::uint64_t columns = last_column - first_column + 1;
  return rows <= kSheetCellLimit && columns <= kSheetCellLimit && rows * columns <= kSheetCellLimit;
}

// The sheets' texts one after another. A sheet adds at most its rectangle's separators to the
// cells' text (which the readers bounded): the whole is checked after each sheet.
std::expected<std::string, WorkbookFailure> workbook_text(std::vector<Sheet>& sheets) {
  std::string out;
  for (Sheet& sheet : sheets) {
    if (!sheet.cells || !rectangle_fits(*sheet.cells)) continue;
    out += sheet_text(sheet.name, *sheet.cells);
    sheet.cells.reset();
    if (out.size() > kDocumentTextLimit) return std::unexpected(text_too_long_failure());
  }
  return out;
}

// ----- XLSX

// "B12" → row 11, column 1 (both from 0); none for another form.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cell_reference(std::string_view reference) {
  std::uint64_t column = 0;
  std::size_t at = 0;
  while (at < reference.size() && reference[at] >= 'A' && reference[at] <= 'Z') {
    column = column * 26 + static_cast<std::uint64_t>(reference[at] - 'A' + 1);
    if (column > 1'000'000) return std::nullopt;
    ++at;
  }
  if (at == 0 || at == reference.size()) return std::nullopt;
  std::uint64_t row = 0;
  const auto [end, error] = std::from_chars(reference.data() + at, reference.data() + reference.size(), row);
  if (error != std::errc() || end != reference.data() + reference.size() || row == 0) return std::nullopt;
  return std::pair{row - 1, column - 1};
}

// Every text of `node`'s "t" descendants, phonetic runs left out, in document order.
std::string rich_text(const pugi::xml_node& node) {
  std::string out;
  pugi::xml_node current = node.first_child();
  while (current) {
    const std::string_view name = local_name(current.name());
    bool descend = false;
    if (current.type() == pugi::node_element && name == "t") {
      out += current.text().get();
    } else if (current.type() == pugi::node_element && name != "rPh" && current.first_child()) {
      descend = true;
    }
    if (descend) {
      current = current.first_child();
      continue;
    }
    while (current && !current.next_sibling()) {
      current = current.parent();
      if (current == node) return out;
    }
    if (current) current = current.next_sibling();
  }
  return out;
}

pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view local) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && local_name(child.name()) == local) return child;
  }
  return {};
}

const char* attribute_named(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute attribute = node.first_attribute(); attribute; attribute = attribute.next_attribute()) {
    if (local_name(attribute.name()) == local) return attribute.value();
  }
  return nullptr;
}

bool load_xml(pugi::xml_document& document, const std::string& text) {
  return static_cast<bool>(document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8));
}

// "worksheets/sheet1.xml" or "/xl/worksheets/sheet1.xml" → "xl/worksheets/sheet1.xml".
std::string workbook_member(std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

// The workbook's relationships: each sheet's id to its member, from the relationships part named
// (a missing or malformed part names none).
std::map<std::string, std::string> workbook_targets(const std::map<std::string, std::string, std::less<>>& members,
                                                    std::string_view relationships_part) {
  std::map<std::string, std::string> targets;
  const auto rels = members.find(relationships_part);
  if (rels == members.end()) return targets;
  pugi::xml_document relations;
  if (!load_xml(relations, rels->second)) return targets;
  for (pugi::xml_node relation = child_named(relations, "Relationships").first_child(); relation;
       relation = relation.next_sibling()) {
    const char* id = attribute_named(relation, "Id");
    const char* target = attribute_named(relation, "Target");
    if (id != nullptr && target != nullptr) targets[id] = workbook_member(target);
  }
  return targets;
}

std::optional<std::vector<Cell>> xlsx_sheet_cells(const std::string& xml, const std::vector<std::string>& strings,
                                                  TextBudget& budget) {
  pugi::xml_document document;
  if (!load_xml(document, xml)) return std::nullopt;
  const pugi::xml_node data = child_named(child_named(document, "worksheet"), "sheetData");
  std::vector<Cell> cells;
  std::uint64_t next_row = 0;
  for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
    if (local_name(row.name()) != "row") continue;
    std::uint64_t row_index = next_row;
    if (const char* number = attribute_named(row, "r")) {
      std::uint64_t parsed = 0;
      const std::string_view text(number);
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (error == std::errc() && end == text.data() + text.size() && parsed > 0) row_index = parsed - 1;
    }
    next_row = row_index + 1;
    std::uint64_t next_column = 0;
    for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
      if (local_name(cell.name()) != "c") continue;
      std::uint64_t row_of_cell = row_index, column = next_column;
      if (const char* reference = attribute_named(cell, "r")) {
        if (auto position = cell_reference(reference)) std::tie(row_of_cell, column) = *position;
      }
      next_column = column + 1;
      const std::string_view type = attribute_named(cell, "t") ? attribute_named(cell, "t") : "n";
      const std::string value = child_named(cell, "v").text().get();
      std::string text;
      if (type == "s") {
        std::size_t index = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), index);
        if (error == std::errc() && end == value.data() + value.size() && index < strings.size()) text = strings[index];
      } else if (type == "inlineStr") {
        text = rich_text(child_named(cell, "is"));
      } else if (type == "b") {
        text = value == "1" || value == "true" ? "true" : "false";
        if (value.empty()) text.clear();
      } else if (type == "n") {
        text = value.empty() ? std::string() : stored_number_text(value);
      } else {
        text = value;  // "str", "e", "d": the stored text
      }
      if (text.empty()) continue;
      if (cells.size() >= kSheetValueLimit || !budget.take(text)) return std::nullopt;
      cells.push_back({row_of_cell, column, std::move(text)});
    }
  }
  return cells;
}

Workbook read_xlsx(const std::string& bytes, TextBudget& budget) {
  std::map<std::string, std::string, std::less<>> members;
  auto read = read_zip_members(
      bytes,
      [](std::string_view name) { return (name.starts_with("xl/") && name.ends_with(".xml")) || name.ends_with(".rels"); },
      [&members](std::string_view name, std::string content) { members.emplace(std::string(name), std::move(content)); },
      kArchiveMemberLimit, kWorkbookTotalLimit);
  if (!read) return std::unexpected(WorkbookFailure{read.error().text});
  const auto workbook_xml = members.find("xl/workbook.xml");
  if (workbook_xml == members.end()) return std::unexpected(WorkbookFailure{"workbook.xml not found"});
  pugi::xml_document workbook;
  if (!load_xml(workbook, workbook_xml->second)) return std::unexpected(WorkbookFailure{"workbook.xml is malformed"});
  const std::map<std::string, std::string> targets = workbook_targets(members, "xl/_rels/workbook.xml.rels");
  std::vector<std::string> strings;
  if (const auto shared = members.find("xl/sharedStrings.xml"); shared != members.end()) {
    pugi::xml_document table;
    if (load_xml(table, shared->second)) {
      for (pugi::xml_node item = child_named(table, "sst").first_child(); item; item = item.next_sibling()) {
        if (local_name(item.name()) == "si") strings.push_back(rich_text(item));
      }
    }
  }
  std::vector<Sheet> sheets;
  std::size_t position = 0;
  for (pugi::xml_node sheet = child_named(child_named(workbook, "workbook"), "sheets").first_child(); sheet;
       sheet = sheet.next_sibling()) {
    if (local_name(sheet.name()) != "sheet") continue;
    ++position;
    Sheet out;
    out.name = attribute_named(sheet, "name") ? attribute_named(sheet, "name") : "";
    std::string member = "xl/worksheets/sheet" + std::to_string(position) + ".xml";
    if (const char* id = attribute_named(sheet, "id")) {
      if (const auto target = targets.find(id); target != targets.end()) member = target->second;
    }
    if (const auto xml = members.find(member); xml != members.end()) {
      out.cells = xlsx_sheet_cells(xml->second, strings, budget);
      if (budget.spent()) return std::unexpected(text_too_long_failure());
    }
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
    case XlsbValue::Kind::shared_text: return value.shared < strings.size() ? strings[value.shared] : std::string();
    case XlsbValue::Kind::boolean: return value.boolean ? "true" : "false";
  }
  return {};
}

Workbook read_xlsb(const std::string& bytes, TextBudget& budget) {
  std::map<std::string, std::string, std::less<>> members;
  auto read = read_zip_members(
      bytes,
      [](std::string_view name) {
        return (name.starts_with("xl/") && name.ends_with(".bin")) || name.ends_with(".rels");
      },
      [&members](std::string_view name, std::string content) {
        members.emplace(std::string(name), std::move(content));
      },
      kArchiveMemberLimit, kWorkbookTotalLimit);
  if (!read) return std::unexpected(WorkbookFailure{read.error().text});
  const auto workbook_part = members.find("xl/workbook.bin");
  if (workbook_part == members.end()) return std::unexpected(WorkbookFailure{"workbook.bin not found"});
  const auto entries = read_xlsb_sheet_list(workbook_part->second);
  if (!entries) return std::unexpected(WorkbookFailure{"workbook.bin is damaged"});
  const std::map<std::string, std::string> targets = workbook_targets(members, "xl/_rels/workbook.bin.rels");
  std::vector<std::string> strings;
  if (const auto shared = members.find("xl/sharedStrings.bin"); shared != members.end()) {
    // A damaged table gives no strings; the cells that name them read as empty.
    strings = read_xlsb_shared_strings(shared->second, [](std::string_view) { return true; }).value_or(strings);
  }
  std::vector<Sheet> sheets;
  std::size_t position = 0;
  for (const XlsbSheetEntry& entry : *entries) {
    ++position;
    Sheet sheet;
    sheet.name = entry.name;
    std::string member = "xl/worksheets/sheet" + std::to_string(position) + ".bin";
    if (const auto target = targets.find(entry.relation_id); target != targets.end()) member = target->second;
    if (const auto part = members.find(member); part != members.end()) {
      std::vector<Cell> cells;
      bool fits = true;
      const bool whole = read_xlsb_cells(part->second, [&](std::uint64_t row, std::uint64_t column, XlsbValue value) {
        std::string text = xlsb_text(value, strings);
        if (text.empty()) return true;
        if (cells.size() >= kSheetValueLimit || !budget.take(text)) {
          fits = false;
          return false;
        }
        cells.push_back({row, column, std::move(text)});
        return true;
      });
      if (budget.spent()) return std::unexpected(text_too_long_failure());
      if (whole && fits) sheet.cells = std::move(cells);
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

// ----- ODS

std::uint64_t repeat_count(const pugi::xml_node& node, std::string_view attribute) {
  const char* text = attribute_named(node, attribute);
  if (text == nullptr) return 1;
  std::uint64_t count = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), count);
  if (error != std::errc() || end != view.data() + view.size() || count == 0) return 1;
  return std::min<std::uint64_t>(count, 1ull << 32);
}

// Every text below `node` in document order; "text:s" stands for one space (or its count),
// "text:tab" for a tab and "text:line-break" for a line feed.
std::string all_text(const pugi::xml_node& node) {
  std::string out;
  pugi::xml_node current = node.first_child();
  while (current) {
    // Spaces stand for many bytes each: past the document text limit the rest cannot count.
    if (out.size() > kDocumentTextLimit) return out;
    bool descend = false;
    if (current.type() == pugi::node_pcdata) {
      out += current.value();
    } else if (current.type() == pugi::node_element) {
      const std::string_view name = local_name(current.name());
      if (name == "s") {
        out.append(std::min<std::uint64_t>(repeat_count(current, "c"), 1024), ' ');
      } else if (name == "tab") {
        out += '\t';
      } else if (name == "line-break") {
        out += '\n';
      } else if (current.first_child()) {
        descend = true;
      }
    }
    if (descend) {
      current = current.first_child();
      continue;
    }
    while (current && !current.next_sibling()) {
      current = current.parent();
      if (current == node) return out;
    }
    if (current) current = current.next_sibling();
  }
  return out;
}

// A cell's text: its value by its type, else the text of its paragraphs joined by line feeds.
std::string ods_cell_text(const pugi::xml_node& cell) {
  const char* type = attribute_named(cell, "value-type");
  const std::string_view kind = type != nullptr ? type : "";
  if (kind == "float" || kind == "percentage" || kind == "currency") {
    if (const char* value = attribute_named(cell, "value")) return stored_number_text(value);
  } else if (kind == "boolean") {
    if (const char* value = attribute_named(cell, "boolean-value")) return std::string_view(value) == "true" ? "true" : "false";
  } else if (kind == "date") {
    if (const char* value = attribute_named(cell, "date-value")) return value;
  } else if (kind == "time") {
    if (const char* value = attribute_named(cell, "time-value")) return value;
  }
  std::string out;
  for (pugi::xml_node paragraph = cell.first_child(); paragraph; paragraph = paragraph.next_sibling()) {
    if (local_name(paragraph.name()) != "p") continue;
    if (out.size() > kDocumentTextLimit) break;
    if (!out.empty()) out += '\n';
    out += all_text(paragraph);
  }
  return out;
}

Workbook read_ods(const std::string& bytes, TextBudget& budget) {
  std::optional<std::string> content;
  auto read = read_zip_members(
      bytes, [](std::string_view name) { return name == "content.xml"; },
      [&content](std::string_view, std::string text) { content = std::move(text); }, kArchiveMemberLimit,
      kWorkbookTotalLimit);
  if (!read) return std::unexpected(WorkbookFailure{read.error().text});
  if (!content) return std::unexpected(WorkbookFailure{"content.xml not found"});
  pugi::xml_document document;
  if (!load_xml(document, *content)) return std::unexpected(WorkbookFailure{"content.xml is malformed"});
  const pugi::xml_node spreadsheet =
      child_named(child_named(child_named(document, "document-content"), "body"), "spreadsheet");
  if (!spreadsheet) return std::unexpected(WorkbookFailure{"not a spreadsheet document"});
  std::vector<Sheet> sheets;
  for (pugi::xml_node table = spreadsheet.first_child(); table; table = table.next_sibling()) {
    if (local_name(table.name()) != "table") continue;
    Sheet sheet;
    sheet.name = attribute_named(table, "name") ? attribute_named(table, "name") : "";
    std::vector<Cell> cells;
    bool readable = true;
    std::uint64_t row_index = 0;
    // Rows directly in the table or one level down in a row group or the header rows.
    std::vector<pugi::xml_node> rows;
    for (pugi::xml_node child = table.first_child(); child; child = child.next_sibling()) {
      const std::string_view name = local_name(child.name());
      if (name == "table-row") rows.push_back(child);
      if (name == "table-row-group" || name == "table-header-rows" || name == "table-rows") {
        for (pugi::xml_node row = child.first_child(); row; row = row.next_sibling()) {
          if (local_name(row.name()) == "table-row") rows.push_back(row);
        }
      }
    }
    for (const pugi::xml_node& row : rows) {
      const std::uint64_t row_repeat = repeat_count(row, "number-rows-repeated");
      std::vector<Cell> row_cells;
      std::uint64_t column = 0;
      for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
        const std::string_view name = local_name(cell.name());
        if (name != "table-cell" && name != "covered-table-cell") continue;
        const std::uint64_t column_repeat = repeat_count(cell, "number-columns-repeated");
        std::string text = ods_cell_text(cell);
        if (!text.empty()) {
          for (std::uint64_t copy = 0; copy < column_repeat && readable; ++copy) {
            if (row_cells.size() >= kSheetValueLimit || !budget.take(text)) {
              readable = false;
              break;
            }
            row_cells.push_back({0, column + copy, text});
          }
        }
        column += column_repeat;
      }
      if (!row_cells.empty()) {
        for (std::uint64_t copy = 0; copy < row_repeat && readable; ++copy) {
          if (cells.size() + row_cells.size() > kSheetValueLimit) {
            readable = false;
            break;
          }
          // The row's first copy was counted as its cells were read; every further copy adds its text again.
          if (copy > 0) {
            for (const Cell& cell : row_cells) {
              if (!budget.take(cell.text)) break;
            }
            if (budget.spent()) break;
          }
          for (const Cell& cell : row_cells) cells.push_back({row_index + copy, cell.column, cell.text});
        }
      }
      row_index += row_repeat;
      if (!readable || budget.spent()) break;
    }
    if (budget.spent()) return std::unexpected(text_too_long_failure());
    if (readable) sheet.cells = std::move(cells);
    sheets.push_back(std::move(sheet));
  }
  return sheets;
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

Workbook read_xls(const std::filesystem::path& path, TextBudget& budget) {
  const void* handle = nullptr;
  const int opened = freexl_open(path.c_str(), &handle);
  if (opened != FREEXL_OK) {
    if (handle != nullptr) freexl_close(handle);
    return std::unexpected(WorkbookFailure{"Cannot open XLS workbook: " + freexl_error_text(opened)});
  }
  std::vector<Sheet> sheets;
  unsigned int count = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) count = 0;
  for (unsigned int index = 0; index < count && index <= 0xFFFF; ++index) {
    Sheet sheet;
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle, static_cast<unsigned short>(index), &name) == FREEXL_OK && name) {
      sheet.name = name;
    }
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_select_active_worksheet(handle, static_cast<unsigned short>(index)) == FREEXL_OK &&
        freexl_worksheet_dimensions(handle, &rows, &columns) == FREEXL_OK &&
        static_cast<std::uint64_t>(rows) * columns <= kSheetCellLimit) {
      std::vector<Cell> cells;
      for (unsigned int row = 0; row < rows; ++row) {
        for (unsigned short column = 0; column < columns; ++column) {
          FreeXL_CellValue value{};
          if (freexl_get_cell_value(handle, row, column, &value) != FREEXL_OK) continue;
          std::string text;
          switch (value.type) {
            case FREEXL_CELL_INT: text = std::to_string(value.value.int_value); break;
            case FREEXL_CELL_DOUBLE: text = number_text(value.value.double_value); break;
            case FREEXL_CELL_TEXT: case FREEXL_CELL_SST_TEXT: case FREEXL_CELL_DATE: case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME:
              if (value.value.text_value != nullptr) text = value.value.text_value;
              break;
            default: break;
          }
          if (text.empty()) continue;
          if (!budget.take(text)) {
            freexl_close(handle);
            return std::unexpected(text_too_long_failure());
          }
          cells.push_back({row, column, std::move(text)});
        }
      }
      sheet.cells = std::move(cells);
    }
    sheets.push_back(std::move(sheet));
  }
  freexl_close(handle);
  return sheets;
}

enum class Format { xls, xlsx, xlsb, ods };

Workbook read_workbook(Format format, const std::filesystem::path& path, const std::string& bytes) {
  // Each attempt has the whole budget: a format that failed gives no text.
  TextBudget budget;
  switch (format) {
    case Format::xls: return read_xls(path, budget);
    case Format::xlsx: return read_xlsx(bytes, budget);
    case Format::ods: return read_ods(bytes, budget);
    case Format::xlsb: return read_xlsb(bytes, budget);
  }
  return std::unexpected(WorkbookFailure{"Cannot detect file format"});
}

}  // namespace

TextResult extract_spreadsheet_text(const std::filesystem::path& path) {
  if (auto checked = check_length(path, MAX_DOCUMENT_BYTES, kDocumentTooLarge); !checked) {
    return std::unexpected(checked.error());
  }
  // The spreadsheet reader opens the file itself: its failures are parse errors.
  auto bytes = read_whole_file(path, MAX_DOCUMENT_BYTES);
  if (!bytes) return std::unexpected(RagError::parse_error(bytes.error().text));
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::optional<Format> format;
  if (extension == "xls" || extension == "xla") format = Format::xls;
  if (extension == "xlsx" || extension == "xlsm" || extension == "xlam") format = Format::xlsx;
  if (extension == "xlsb") format = Format::xlsb;
  if (extension == "ods") format = Format::ods;
  const auto text_of = [](std::vector<Sheet>& sheets) -> TextResult {
    auto text = workbook_text(sheets);
    if (!text) return std::unexpected(RagError::parse_error(std::move(text.error().text)));
    return std::move(*text);
  };
  if (format) {
    auto workbook = read_workbook(*format, path, *bytes);
    if (!workbook) return std::unexpected(RagError::parse_error(std::move(workbook.error().text)));
    return text_of(*workbook);
  }
  for (const Format attempt : {Format::xls, Format::xlsx, Format::xlsb, Format::ods}) {
    auto workbook = read_workbook(attempt, path, *bytes);
    if (workbook) return text_of(*workbook);
    // A workbook that reads but holds too much text is that, whatever the other formats say.
    if (workbook.error().too_long) return std::unexpected(RagError::parse_error(std::move(workbook.error().text)));
  }
  return std::unexpected(RagError::parse_error("Cannot detect file format"));
}

}  // namespace vellumo::core::plugins::rag

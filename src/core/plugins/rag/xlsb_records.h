// The binary parts of an XLSB workbook (BIFF12 record streams): each record is its type and its
// length, both as little-endian base-128 numbers (at most 2 and 4 bytes), then that many bytes.
// The reader walks a part once, never reads past a record or the part, and allocates nothing
// from a count the bytes cannot hold.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo::core::plugins::rag {

// Calls `record` with each whole record in order (false from it stops the walk). False when the
// stream is damaged: a record that runs past the end or a number longer than its form allows.
bool walk_xlsb_records(std::string_view part,
                       const std::function<bool(std::uint32_t type, std::string_view payload)>& record);

// A sheet of the workbook part ("xl/workbook.bin"), in workbook order.
struct XlsbSheetEntry {
  std::string name;
  std::string relation_id;  // "rId3": names the sheet's part in the workbook's relations
};
std::optional<std::vector<XlsbSheetEntry>> read_xlsb_sheet_list(std::string_view workbook_part);

// The shared strings ("xl/sharedStrings.bin"); each string is handed to `take` (false from it
// stops the reading, and the strings read so far are answered).
std::optional<std::vector<std::string>> read_xlsb_shared_strings(std::string_view strings_part,
                                                                 const std::function<bool(std::string_view)>& take);

// One cell's value as the sheet stores it.
struct XlsbValue {
  enum class Kind { number, integer, text, shared_text, boolean, error };
  Kind kind = Kind::number;
  double number = 0;
  std::int64_t integer = 0;
  std::string text;          // text; error: its display text ("#DIV/0!")
  std::uint32_t shared = 0;  // shared_text: index into the shared strings
  bool boolean = false;
};

// The cells of a sheet part ("xl/worksheets/sheet1.bin") in stream order; `cell` answers false
// to stop. False when the part is damaged.
bool read_xlsb_cells(std::string_view sheet_part,
                     const std::function<bool(std::uint64_t row, std::uint64_t column, XlsbValue value)>& cell);

}  // namespace vellumo::core::plugins::rag

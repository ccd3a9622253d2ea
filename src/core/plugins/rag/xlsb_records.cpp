/*
 * Decodes the binary records of a workbook's parts into sheet entries, shared strings and cell
 * values. walk_xlsb_records splits a part into type and payload and hands each record to a
 * callback; the three readers supply callbacks that pick out their own types and decode the
 * payload through Fields. A callback returning false ends the walk without making it a failure, so
 * each reader keeps a `damaged` flag to tell a broken payload from a stop that was asked for.
 * Cells that point at shared strings are passed on as indexes, not resolved here.
 */
#include "src/core/plugins/rag/xlsb_records.h"

#include <bit>
#include <cstring>

#include "common/text/utf8.h"

namespace vellumo::core::plugins::rag {

namespace {

// Record types.
constexpr std::uint32_t kRowHeader = 0;
constexpr std::uint32_t kCellRk = 2;
constexpr std::uint32_t kCellError = 3;
constexpr std::uint32_t kCellBool = 4;
constexpr std::uint32_t kCellReal = 5;
constexpr std::uint32_t kCellString = 6;
constexpr std::uint32_t kCellSharedString = 7;
constexpr std::uint32_t kFormulaString = 8;
constexpr std::uint32_t kFormulaNumber = 9;
constexpr std::uint32_t kFormulaBool = 10;
constexpr std::uint32_t kFormulaError = 11;
constexpr std::uint32_t kSharedStringItem = 19;
constexpr std::uint32_t kBundleSheet = 156;

// The fixed head of every cell record: its column and its style with flags.
constexpr std::size_t kCellHead = 8;

// A little-endian base-128 number of at most `max_bytes` bytes.
std::optional<std::uint32_t> read_number(std::string_view bytes, std::size_t& at, std::size_t max_bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(bytes[at++]);
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Reads fixed-size fields from a record's payload without passing its end.
class Fields {
 public:
  explicit Fields(std::string_view payload) : payload_(payload) {}
  bool u8(std::uint8_t& out) {
    if (left() < 1) return false;
    out = static_cast<std::uint8_t>(payload_[at_++]);
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (left() < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) out |= std::uint32_t{static_cast<std::uint8_t>(payload_[at_ + i])} << (8 * i);
    at_ += 4;
    return true;
  }
  bool f64(double& out) {
    if (left() < 8) return false;
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= std::uint64_t{static_cast<std::uint8_t>(payload_[at_ + i])} << (8 * i);
    at_ += 8;
    out = std::bit_cast<double>(bits);
    return true;
  }
  bool skip(std::size_t n) {
    if (left() < n) return false;
    at_ += n;
    return true;
  }
  // A count of UTF-16 code units, then the units; the count is checked against what is left.
  bool wide_string(std::string& out) {
    std::uint32_t units = 0;
    if (!u32(units)) return false;
    // Dividing what is left avoids multiplying an unchecked count. With 9 bytes left, a count of 5
    // fails because only 4 whole units fit.
    if (units > left() / 2) return false;
    out = common::text::utf16_to_utf8_lossy(payload_.substr(at_, std::size_t{units} * 2),
                                            common::text::Utf16Order::LittleEndian);
    at_ += std::size_t{units} * 2;
    return true;
  }
  // The same, where a count of 0xFFFFFFFF stands for no string.
  bool nullable_wide_string(std::string& out) {
    // Peeks at the count without consuming it, since wide_string would take 0xFFFFFFFF as a length
    // and fail. A missing string comes out the same as an empty one.
    if (left() >= 4 && payload_.substr(at_, 4) == std::string_view("\xFF\xFF\xFF\xFF", 4)) {
      at_ += 4;
      out.clear();
      return true;
    }
    return wide_string(out);
  }

 private:
  std::size_t left() const { return payload_.size() - at_; }
  std::string_view payload_;
  std::size_t at_ = 0;
};

std::string error_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return "#ERR!";
  }
}

// An RK number: a 30-bit integer or the top 30 bits of a double, either divided by 100 when
// its lowest bit is set.
XlsbValue rk_value(std::uint32_t rk) {
  XlsbValue value;
  const bool hundredths = (rk & 1) != 0;
  if ((rk & 2) != 0) {
    const auto integer = static_cast<std::int32_t>(rk) >> 2;  // arithmetic: keeps the sign
    // A divided integer may have a fraction, so it goes into `number` with `kind` left at its
    // default; only an undivided one is marked as an integer.
    if (hundredths) {
      value.number = static_cast<double>(integer) / 100.0;
    } else {
      value.kind = XlsbValue::Kind::integer;
      value.integer = integer;
    }
    return value;
  }
  // The two flag bits are masked off, and the low 32 bits of the double are zero.
  value.number = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32);
  if (hundredths) value.number /= 100.0;
  return value;
}

}  // namespace

// Returns false only when a record's head is malformed or its length runs past the part. An empty
// part, or a stop by the callback, returns true. Payloads are views into `part`, valid only as
// long as its bytes are.
bool walk_xlsb_records(std::string_view part,
                       const std::function<bool(std::uint32_t type, std::string_view payload)>& record) {
  std::size_t at = 0;
  while (at < part.size()) {
    // Two bytes allow types up to 16383, and the four for the length allow up to 268,435,455,
    // which is then checked against what remains.
    const auto type = read_number(part, at, 2);
    if (!type) return false;
    const auto length = read_number(part, at, 4);
    if (!length || *length > part.size() - at) return false;
    const std::string_view payload = part.substr(at, *length);
    at += *length;
    if (!record(*type, payload)) return true;
  }
  return true;
}

std::optional<std::vector<XlsbSheetEntry>> read_xlsb_sheet_list(std::string_view workbook_part) {
  std::vector<XlsbSheetEntry> sheets;
  bool damaged = false;
  const bool walked = walk_xlsb_records(workbook_part, [&](std::uint32_t type, std::string_view payload) {
    if (type != kBundleSheet) return true;
    Fields fields(payload);
    XlsbSheetEntry entry;
    // Visibility and tab id, then the relation id and the name.
    if (!fields.skip(8) || !fields.nullable_wide_string(entry.relation_id) || !fields.wide_string(entry.name)) {
      damaged = true;
      return false;
    }
    sheets.push_back(std::move(entry));
    return true;
  });
  if (!walked || damaged) return std::nullopt;
  return sheets;
}

std::optional<std::vector<std::string>> read_xlsb_shared_strings(std::string_view strings_part,
                                                                 const std::function<bool(std::string_view)>& take) {
  std::vector<std::string> strings;
  bool damaged = false;
  const bool walked = walk_xlsb_records(strings_part, [&](std::uint32_t type, std::string_view payload) {
    if (type != kSharedStringItem) return true;
    Fields fields(payload);
    std::uint8_t flags = 0;
    std::string text;
    // The flags (rich runs, phonetic text: both after the string, both left out), then the string.
    if (!fields.u8(flags) || !fields.wide_string(text)) {
      damaged = true;
      return false;
    }
    // `take` sees each string before it is stored. When it refuses, that string is left out and
    // the ones gathered so far are still returned, as the stop does not count as damage.
    if (!take(text)) return false;
    // Strings are kept in part order without dropping duplicates, so a string's position is its
    // index among the items.
    strings.push_back(std::move(text));
    return true;
  });
  if (!walked || damaged) return std::nullopt;
  return strings;
}

bool read_xlsb_cells(std::string_view sheet_part,
                     const std::function<bool(std::uint64_t row, std::uint64_t column, XlsbValue value)>& cell) {
  // Cell records carry a column but no row, so the row comes from the latest row header and must
  // persist between callbacks. It is 0 until the first header.
  std::uint64_t row = 0;
  bool damaged = false;
  const bool walked = walk_xlsb_records(sheet_part, [&](std::uint32_t type, std::string_view payload) {
    Fields fields(payload);
    if (type == kRowHeader) {
      std::uint32_t index = 0;
      if (!fields.u32(index)) {
        damaged = true;
        return false;
      }
      row = index;
      return true;
    }
    // Relies on the wanted types being contiguous, 2 through 11; a type added outside that range
    // would be skipped here before reaching the switch.
    if (type < kCellRk || type > kFormulaError) return true;  // blanks and every other record
    std::uint32_t column = 0;
    // The column fills the first four bytes of the head and the other four are passed over,
    // leaving the reader at the value. Anything after the value in a formula record is not read.
    if (!fields.u32(column) || !fields.skip(kCellHead - 4)) {
      damaged = true;
      return false;
    }
    XlsbValue value;
    bool read = true;
    switch (type) {
      case kCellRk: {
        std::uint32_t rk = 0;
        read = fields.u32(rk);
        // Runs even if the read failed, which is harmless because `rk` is initialised and the
        // `read` check below drops the value.
        value = rk_value(rk);
        break;
      }
      case kCellReal:
      case kFormulaNumber: read = fields.f64(value.number); break;
      case kCellError:
      case kFormulaError: {
        std::uint8_t code = 0;
        read = fields.u8(code);
        value.kind = XlsbValue::Kind::error;
        value.text = error_text(code);
        break;
      }
      case kCellBool:
      case kFormulaBool: {
        std::uint8_t flag = 0;
        read = fields.u8(flag);
        value.kind = XlsbValue::Kind::boolean;
        value.boolean = flag != 0;
        break;
      }
      case kCellString:
      case kFormulaString:
        value.kind = XlsbValue::Kind::text;
        read = fields.wide_string(value.text);
        break;
      case kCellSharedString:
        value.kind = XlsbValue::Kind::shared_text;
        read = fields.u32(value.shared);
        break;
      default: return true;
    }
    if (!read) {
      damaged = true;
      return false;
    }
    // A false from `cell` ends the walk early, yet the function still returns true; a caller that
    // stops must remember that it did.
    return cell(row, column, std::move(value));
  });
  return walked && !damaged;
}

}  // namespace vellumo::core::plugins::rag

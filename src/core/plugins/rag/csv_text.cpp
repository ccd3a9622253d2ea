/*
 * Converts CSV bytes to plain text in one forward pass. Bytes gather in `field`, a comma moves
 * that into `fields`, and a line end or the end of input calls `end_record`, which joins the
 * fields, checks them and appends them to `out`. `record_has_content` separates the gap between
 * records from a record in progress. The first error ends the pass, and the text built so far is
 * dropped.
 */
#include "src/core/plugins/rag/csv_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "common/text/utf8.h"

namespace vellumo::core::plugins::rag {

namespace {

// Where a record starts, for error texts.
struct Position {
  std::uint64_t record = 0;  // 1-based
  std::uint64_t line = 1;
  std::uint64_t byte = 0;
};

std::string position_text(const Position& at) {
  return fmt::format("record {} (line {}, byte {})", at.record, at.line, at.byte);
}

}  // namespace

std::expected<std::string, std::string> csv_to_text(std::string_view bytes) {
  std::string out;
  std::vector<std::string> fields;
  std::string field;
  Position record_start{1, 1, 0};
  std::uint64_t line = 1;
  std::size_t at = 0;
  bool record_has_content = false;

  const auto end_record = [&]() -> std::expected<void, std::string> {
    // The last field has no comma after it, so it is added here. `field` must end up empty,
    // because the test for an opening quote relies on it.
    fields.push_back(std::move(field));
    field.clear();
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += fields[i];
    }
    fields.clear();
    if (!common::text::is_valid_utf8(joined)) {
      return std::unexpected(fmt::format("CSV parse error: {}: invalid UTF-8", position_text(record_start)));
    }
    out += joined;
    out += '\n';
    // Counted only after the record passed, so an error names the record that failed.
    ++record_start.record;
    return {};
  };

  while (at < bytes.size()) {
    const char c = bytes[at];
    if (!record_has_content) {
      // Line ends between records are skipped: an empty line holds no record.
      if (c == '\n' || c == '\r') {
        if (c == '\n') ++line;
        ++at;
        continue;
      }
      record_has_content = true;
      record_start.line = line;
      record_start.byte = at;
    }
    // A quote opens a quoted field only at its start: `a"b` keeps its quote. After the closing
    // quote the same field goes on, so `"a"b` gives `ab`.
    if (c == '"' && field.empty()) {
      // A quoted field: up to the closing quote, "" standing for one quote.
      const std::size_t opened = at;
      ++at;
      bool closed = false;
      while (at < bytes.size()) {
        const char q = bytes[at];
        if (q == '"') {
          if (at + 1 < bytes.size() && bytes[at + 1] == '"') {
            field += '"';
            at += 2;
            continue;
          }
          ++at;
          closed = true;
          break;
        }
        if (q == '\n') ++line;
        field += q;
        ++at;
      }
      if (!closed) {
        return std::unexpected(fmt::format("CSV parse error: {}: unterminated quoted field starting at byte {}",
                                           position_text(record_start), opened));
      }
      continue;
    }
    if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
      ++at;
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (auto ended = end_record(); !ended) return std::unexpected(ended.error());
      record_has_content = false;
      // CR LF is one line end, so the LF is stepped over here.
      if (c == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') ++at;
      ++line;
      ++at;
      continue;
    }
    field += c;
    ++at;
  }
  // Input that does not end in a line end still holds a last record.
  if (record_has_content) {
    if (auto ended = end_record(); !ended) return std::unexpected(ended.error());
  }
  return out;
}

}  // namespace vellumo::core::plugins::rag

// CSV to text: comma-separated, double-quoted, no header row, records of any length, fields
// untrimmed. Each record becomes its fields joined by ", " and a line feed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vellumo::core::plugins::rag {

// The text of the CSV `bytes`, or the reader's error text (an unterminated quoted field, a record
// that is not valid UTF-8). Empty lines hold no record. Quoted fields lose their quotes ("" stands
// for one quote inside them); a quote inside an unquoted field is kept as it is.
std::expected<std::string, std::string> csv_to_text(std::string_view bytes);

}  // namespace vellumo::core::plugins::rag

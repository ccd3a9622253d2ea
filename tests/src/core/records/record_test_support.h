// Helpers for the record families' tests: read a text and answer its error text, or check
// that a document reads and writes back byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "src/core/records/records.h"

namespace vellumo::core::records::testing {

// The error text of reading T from `text`, or "<read>" when it reads.
template <class T>
std::string error_text(const std::string& text) {
  auto result = read_text<T>(text);
  if (result) return "<read>";
  return result.error().text();
}

// The error text of reading T from the parsed value of `text` (as a command argument is read).
template <class T>
std::string value_error_text(const std::string& text) {
  auto value = parse_strict(text);
  if (!value) return "<unparsable>";
  auto result = read_value<T>(*value);
  if (result) return "<read>";
  return result.error().text();
}

// Reads `text` as T and writes it back compact; the two must be equal byte for byte.
template <class T>
void expect_round_trip(const std::string& text) {
  auto result = read_text<T>(text);
  ASSERT_TRUE(result) << text << ": " << result.error().text();
  EXPECT_EQ(to_compact(*result), text);
}

// The same for the indented form of the files the application writes.
template <class T>
void expect_pretty_round_trip(const std::string& text) {
  auto result = read_text<T>(text);
  ASSERT_TRUE(result) << text << ": " << result.error().text();
  EXPECT_EQ(to_pretty(*result), text);
}

struct ErrorCase {
  std::string text;
  std::string expected;
};

}  // namespace vellumo::core::records::testing

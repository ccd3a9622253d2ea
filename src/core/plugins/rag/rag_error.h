// The document plug-in's error: one of three variants, each carrying one text. On the command
// interface it travels as an object with exactly one member, {"<variant>": "<text>"}.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::plugins::rag {

struct RagError {
  enum class Kind { ParseError, UnsupportedFileType, IoError };
  Kind kind = Kind::ParseError;
  std::string text;

  static RagError parse_error(std::string text) { return {Kind::ParseError, std::move(text)}; }
  static RagError unsupported_file_type(std::string text) { return {Kind::UnsupportedFileType, std::move(text)}; }
  static RagError io_error(std::string text) { return {Kind::IoError, std::move(text)}; }
  friend bool operator==(const RagError&, const RagError&) = default;
};

// "ParseError", "UnsupportedFileType" or "IoError".
std::string_view rag_error_name(RagError::Kind kind);

// {"ParseError": "..."} and so on.
nlohmann::json rag_error_to_json(const RagError& error);
// The error an object of that one-member form names; none for any other value.
std::optional<RagError> rag_error_from_json(const nlohmann::json& value);

}  // namespace vellumo::core::plugins::rag

/*
 * Turns a document error into its one-member JSON object and back. Both directions take the
 * variant's name from the same switch, so a new variant needs a case there and a place in the list
 * the reader tries.
 */
#include "src/core/plugins/rag/rag_error.h"

namespace vellumo::core::plugins::rag {

std::string_view rag_error_name(RagError::Kind kind) {
  switch (kind) {
    case RagError::Kind::ParseError: return "ParseError";
    case RagError::Kind::UnsupportedFileType: return "UnsupportedFileType";
    case RagError::Kind::IoError: return "IoError";
  }
  // Reached only by a value outside the enumeration.
  return "ParseError";
}

nlohmann::json rag_error_to_json(const RagError& error) {
  nlohmann::json value = nlohmann::json::object();
  value[std::string(rag_error_name(error.kind))] = error.text;
  return value;
}

std::optional<RagError> rag_error_from_json(const nlohmann::json& value) {
  // The size test guarantees that `begin()` below has a member to point at.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto member = value.begin();
  const std::string& name = member.key();
  const nlohmann::json& text = member.value();
  if (!text.is_string()) return std::nullopt;
  for (const auto kind : {RagError::Kind::ParseError, RagError::Kind::UnsupportedFileType, RagError::Kind::IoError}) {
    if (name == rag_error_name(kind)) return RagError{kind, text.get<std::string>()};
  }
  return std::nullopt;
}

}  // namespace vellumo::core::plugins::rag

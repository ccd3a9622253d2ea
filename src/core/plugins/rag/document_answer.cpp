#include "src/core/plugins/rag/document_answer.h"

#include <exception>
#include <new>
#include <utility>

#include "src/core/plugins/rag/document_budget.h"
#include "src/core/plugins/rag/document_text.h"
#include "src/core/plugins/rag/library_memory.h"

namespace vellumo::core::plugins::rag {

namespace {

// The answers are written out by hand, never held as JSON objects: a JSON object's release
// allocates, and an allocation that fails in a release ends the program.

// A text as its JSON string.
std::string json_string(std::string text) {
  // A JSON string's release allocates nothing. Invalid UTF-8 cannot reach here (every reader
  // hands back valid text), but the answer must never fail to serialise: replaced, not thrown.
  const nlohmann::json value(std::move(text));
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_answer(const RagError& error, bool panicked = false) {
  std::string answer = "{\"error\":{\"";
  answer += rag_error_name(error.kind);
  answer += "\":";
  answer += json_string(error.text);
  answer += panicked ? "},\"panicked\":true}" : "}}";
  return answer;
}

std::string text_answer(std::string text) {
  std::string answer = json_string(std::move(text));
  answer.insert(0, "{\"text\":");
  answer += '}';
  return answer;
}

// The answer read and serialised; an allocation failure anywhere is thrown on.
std::string read_answer(const std::filesystem::path& path, std::string_view file_type) {
  try {
    auto text = extract_document_text(path, file_type);
    if (!text) return error_answer(text.error());
    return text_answer(std::move(*text));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& failure) {
    const std::string message = failure.what();
    return error_answer(RagError::parse_error("Document parsing failed unexpectedly: " +
                                              (message.empty() ? std::string("unknown panic") : message)),
                        true);
  } catch (...) {
    return error_answer(RagError::parse_error("Document parsing failed unexpectedly: unknown panic"), true);
  }
}

}  // namespace

std::string document_answer(const std::filesystem::path& path, std::string_view file_type) {
  // The libraries' memory is counted before any reader runs (the worker has set it already).
  install_library_memory();
  const std::uint64_t refused_before = refused_allocations();
  try {
    std::string answer = read_answer(path, file_type);
    // A library went on past a block the system refused: its answer is not the document's.
    if (refused_allocations() == refused_before) return answer;
  } catch (const std::bad_alloc&) {
    // What the readers built (and the answer's text, and its serialised copy) is gone with the
    // stack: there is room again for the refusal.
  }
  return error_answer(structure_too_large());
}

}  // namespace vellumo::core::plugins::rag

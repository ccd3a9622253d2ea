// The document worker's answer for one file, as it writes it on its standard output:
// {"text": "..."} or {"error": {"<variant>": "..."}} (with "panicked": true when a reader failed
// outside its own error handling).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/core/plugins/rag/rag_error.h"

namespace vellumo::core::plugins::rag {

// The file read by the reader its type names (or its first bytes), the answer serialised. An
// allocation that fails anywhere on the way (in a reader, in a library a reader calls, in building
// or serialising the answer) is answered "Document structure exceeds 536870912 bytes", as the
// document budget's own refusal: the worker's address space is capped just above that budget. So
// is a read during which the system refused a block a library then went on without
// (`refused_allocations`).
std::string document_answer(const std::filesystem::path& path, std::string_view file_type);

}  // namespace vellumo::core::plugins::rag

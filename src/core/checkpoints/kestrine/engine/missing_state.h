// The revision a library failure's text names as one whose state the store holds no entry for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::checkpoints::kestrine::engine {

// The revision of the first "Address not found: {hash}-{context}" in `text` whose context is all
// zeros (a revision's state is kept under the revision's id with a context of zeros): its hash,
// 64 lower-case hex digits, not all of them zeros, with no further hex digit after the address.
// None when the text names no such address.
std::optional<std::string> revision_of_missing_state(std::string_view text);

}  // namespace vellumo::core::checkpoints::kestrine::engine

// The failures of background write-outs, kept per repository until the next
// flush reports them. Internal to the repository component.
#pragma once

#include <optional>
#include <string>

#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::repository {

// The key a repository's background failures are kept under: its dot
// directory, or its id when it has none.
std::string background_flush_key(const RepositoryContext& context);
// Keeps the first failure of `key` (a later one does not replace it).
void keep_background_flush_error(const std::string& key, LibraryErrorKind error);
// The kept failure of the context's repository, taken (none kept afterwards).
std::optional<LibraryErrorKind> take_background_flush_error(const RepositoryContext& context);

}  // namespace kestrine::revision::repository

// The failures of background write-outs, kept per repository until the next
// flush reports them. Internal to the repository component.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::repository {

// The key a repository's background failures are kept under: its dot
// directory, or its id when it has none.
std::string background_flush_key(const RepositoryContext& context);

// A write-out's failure and the stores it was writing, held open with it: what
// it could not write stays waiting in them (their writes keep it marked), so
// that the next call, which finds these same stores, writes it out again with
// its own flush.
struct KeptFlushFailure {
  LibraryErrorKind error;
  std::shared_ptr<storage::ImmutableStore> immutable_store;
  std::shared_ptr<storage::MutableStore> mutable_store;
  bool sync = false;  // the write-out was to reach stable storage
  // The call the write-out followed answered success: the failure is news to
  // be reported unless mended. After a failed call it was that call's, which
  // answered its failure: only the writes left waiting are kept.
  bool call_succeeded = true;
};
// Keeps the first failure of `key` (a later one does not replace it).
void keep_background_flush_error(const std::string& key, KeptFlushFailure failure);
// The kept failure of the context's repository, taken (none kept afterwards,
// and no drain of the background tasks reports it again).
std::optional<KeptFlushFailure> take_background_flush_error(const RepositoryContext& context);

}  // namespace kestrine::revision::repository

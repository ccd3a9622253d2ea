// How a call on a repository ended, as the write-out it leaves behind sees it.
#pragma once

#include <memory>

#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::repository {

// `finish_repository_call` for a call that answered success (`call_succeeded`)
// or failure. After a call that failed, a failure of its write-out is that
// call's, which answered its failure already (the write-out tried the same
// writes on the same disk): it is logged and kept for no later flush, whose
// own writes take in whatever is still waiting in the stores. After a call
// that succeeded it is kept for the repository's next flush, as always. Either
// way the mutable store is written out only once the immutable one was.
void finish_repository_call(const std::shared_ptr<RepositoryContext>& context, bool call_succeeded);
void finish_repository_call(const std::shared_ptr<RepositoryContext>& context, FinishSettings settings,
                            bool call_succeeded);

}  // namespace kestrine::revision::repository

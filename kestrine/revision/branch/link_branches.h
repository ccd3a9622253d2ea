// The branch creation step for the links of a working copy (`create_in_links`).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrine/revision/branch/branch.h"

namespace kestrine::revision::branch {

// Creates the branch `name` (`id`) in every repository the working copy's
// current state links to, through that repository's remote, starting at the
// revision the link pins (the name gets "-" and the id in hex appended where
// it is taken), and points the link nodes at the new link branches. When a
// link node changed, the changed state is written as a new revision over
// `latest` and stored as the staged anchor; the answer is the revision the
// new branch starts from (`latest` when nothing changed). A linked repository
// that cannot be reached fails "Failed to connect to link repository {}"
// before any branch is made.
boost::asio::awaitable<BranchResult<base::Hash>> create_branch_in_links(const RepositoryContext& context,
                                                                       std::string name, base::AddressContext id,
                                                                       base::Hash latest);

}  // namespace kestrine::revision::branch

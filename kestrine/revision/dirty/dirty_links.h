// Dirty marks of paths below links. A working-copy path that lies inside a
// linked repository is no path of the holding tree: the link node there only
// records where the linked tree starts (its `child` is a node of the linked
// state), so nothing is looked up, added or marked below it. The link node
// itself is marked dirty-modified instead, once per pass, with its pin left
// as it is: a pin moved to a state holding only dirty marks would be taken
// into the next revision of the holding repository, which would then name a
// state of the linked repository that was never committed. Internal to the
// dirty component.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "kestrine/revision/dirty/dirty.h"

namespace kestrine::revision::dirty::detail {

class LinkedDirtyMarks {
 public:
  LinkedDirtyMarks(std::shared_ptr<repository::RepositoryContext> root, std::shared_ptr<DirtyContext> dirty);

  // When the parent of `path` lies below a link of the staged state: marks
  // the outermost link crossed dirty-modified (counted once per link node)
  // and gives true; false, and nothing done, for a path of the root's own
  // tree.
  boost::asio::awaitable<DirtyResult<bool>> mark_if_linked(const paths::RepoPath& path);

 private:
  std::shared_ptr<repository::RepositoryContext> root_;
  std::shared_ptr<DirtyContext> dirty_;
  std::set<std::uint32_t> marked_;
};

}  // namespace kestrine::revision::dirty::detail

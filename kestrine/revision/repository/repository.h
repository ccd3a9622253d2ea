// The repository as the revision code sees it: a narrow interface. The open
// repository (its stores, settings, working tree and file-time queue) sits
// behind it and implements it; the revision code asks only what it needs:
// the repository's identities, its path rules, the revision states it
// stores, and the context of a linked (nested) repository.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/node/node.h"

namespace kestrine::storage {
class ImmutableStore;
class RemoteConnection;
}  // namespace kestrine::storage

namespace kestrine::revision::repository {

using error_set::LibraryErrorKind;
template <class T>
using RepositoryResult = std::expected<T, LibraryErrorKind>;

// A shared handle on one revision state, read through its node blocks.
using StateHandle = std::shared_ptr<node::StateBlocks>;

class RepositoryContext;

// The open repository that hands out contexts.
class Repository {
 public:
  virtual ~Repository();
  // The context of the repository with this identity: this one, or a linked
  // repository nested in it.
  virtual boost::asio::awaitable<RepositoryResult<std::shared_ptr<RepositoryContext>>> context(
      base::AddressContext id) = 0;
};

class RepositoryContext {
 public:
  virtual ~RepositoryContext();

  // The repository's 16-byte identifier.
  virtual base::AddressContext id() const = 0;
  // The two identities a repository handle holds side by side; a diff uses
  // node ids across states only when they are equal.
  virtual std::pair<base::AddressContext, base::AddressContext> identities() const = 0;

  // The path rules of this repository applied to one path below a parent
  // whose verdict is `parent`; an excluded path is reported through the
  // filter's exclusion sink. Safe to call from any task.
  virtual filter::MatchResult match_path_rules(const filter::FilterVerdict& parent, const paths::RepoPath& path,
                                               bool is_dir, std::uint8_t options) = 0;

  // The revision state stored at a 32-byte address (zero: a new empty state).
  virtual boost::asio::awaitable<RepositoryResult<StateHandle>> read_state_data(base::Hash address) = 0;

  // The repository behind this context (for linked repositories).
  virtual std::shared_ptr<Repository> repository() const = 0;

  // The repository's immutable store, shared with every reader and writer of
  // its content (none for a context opened without stores).
  virtual std::shared_ptr<storage::ImmutableStore> immutable_store() const;
  // The 16-byte partition the repository's immutable content is stored under.
  virtual base::AddressContext partition() const;
  // The repository's remote connection, or none when no remote is in use.
  virtual std::shared_ptr<storage::RemoteConnection> remote_connection_if_used() const;
};

// The link record of a link node: a u32 tag (0xFFFFFFFF: no link), the linked
// repository's identity and the linked state's address.
struct LinkRecord {
  std::uint32_t tag = 0xFFFFFFFF;
  base::AddressContext repository;
  base::Hash state;
};
inline constexpr std::uint32_t NO_LINK = 0xFFFFFFFF;

struct LinkedState {
  std::shared_ptr<RepositoryContext> repository;
  StateHandle state;
};

// The repository and state a link record names: the given pair for "no link"
// and for a record naming the given repository and the given state's own
// address; otherwise the linked repository's context and the state read from it.
boost::asio::awaitable<RepositoryResult<LinkedState>> open_link_state(const LinkRecord& link,
                                                                       std::shared_ptr<RepositoryContext> repository,
                                                                       StateHandle state);

}  // namespace kestrine::revision::repository

// Small steps of the repository layer that opening, staging and the filter
// code share: the shared-store choice, a repository's name from its path, the
// write-lock step, the layer a staged path lies in, the lock file that keeps a
// repository to one holder, and the line reader of filter files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/error-set/sets.h"
#include "kestrine/io/file_lock.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/repository/write_token.h"

namespace kestrine::revision::repository {

// Whether a repository uses a shared store, and where (none: the default place).
struct SharedStoreChoice {
  bool use_shared_store = false;
  std::optional<std::string> path;
  friend bool operator==(const SharedStoreChoice&, const SharedStoreChoice&) = default;
};

// Setting 0: follow `automatic` (the global configuration's automatic flag);
// 1: use a shared store (a non-empty path is resolved as a user's path); any
// other: none. A path that cannot be resolved is the error.
std::expected<SharedStoreChoice, error_set::InvalidPathError> resolve_shared_store_choice(
    bool automatic, std::uint32_t setting, std::optional<std::string_view> path);

// The last component of the path (resolved as a user's path when it is UTF-8
// and that works); none when there is none or it is not UTF-8.
std::optional<std::string> derive_repository_name(std::string_view path_bytes);

// The repository's write token, held: the sub-tasks of one write share the
// returned handle and the lock goes with the last of them.
boost::asio::awaitable<std::expected<WriteTokenHold, error_set::LibraryErrorKind>> lock_repository_for_write(
    std::filesystem::path repository_path);

// Where a staged path lies: the layer's target path (the stored text of the
// path table when its deepest prefix has as many components), the layer index
// (0: none) and the path below the target.
struct StageTarget {
  paths::RepoPath target = paths::empty_path();
  std::uint32_t layer = 0;
  paths::RepoPath inner = paths::empty_path();
};
StageTarget resolve_stage_layer(const paths::PathTable* table, const paths::RepoPath& path,
                                const std::map<std::string, std::uint32_t, std::less<>>& layers);

// The next line of a filter file without its line feed (and a carriage return
// before it); none at the end and after a read error. Lines are cut at
// MAX_FILTER_LINE bytes.
inline constexpr std::size_t MAX_FILTER_LINE = 65536;
std::optional<std::string> next_filter_line(std::istream& in);

// The exclusive lock on "<directory>/lock" (the directory made absolute
// without following links), waited for without a deadline. The caller reports
// a failure as "Failed to get exclusive access to repository".
boost::asio::awaitable<std::expected<io::FileLockGuard, io::IoError>> acquire_repository_lock(
    std::filesystem::path directory, io::LockClock clock = {});

}  // namespace kestrine::revision::repository

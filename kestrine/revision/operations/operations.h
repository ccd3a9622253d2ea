// The work of the library's operations inside their runners: each
// takes the opened repository (where it needs one) and its arguments as owned
// values, calls the revision code that does the job and answers success or the
// error that ends the call. They run inside the call's execution context: their
// events go to its relay and its global settings are read from there.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/revision_ops/revision_ops.h"

namespace kestrine::revision::operations {

using error_set::LibraryErrorKind;
using ContextHandle = std::shared_ptr<repository::RepositoryContext>;
template <class T>
using WorkResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::string_view REVISION_LOG_TARGET = "kestrine::revision";
inline constexpr std::string_view NO_WORKING_TREE = "repository context has no working-tree path";
inline constexpr std::string_view INVALID_REPOSITORY_PATH = "Invalid repository path";
inline constexpr std::string_view INVALID_ADDRESS = "Invalid address";
inline constexpr std::string_view FAILED_TO_LOAD_CONFIG = "Failed to load config file";

// Verifies the repository from `path` (none: the whole of it), parsed against
// the working tree ("Invalid repository path" when it does not parse); with
// `heal` the repairs are stored (the repository is then open for writing).
// `skip_store_check` leaves out the store's own check (every payload read);
// the store's index is still read whole.
boost::asio::awaitable<WorkResult<void>> verify_state(ContextHandle context, std::optional<std::string> path,
                                                      bool heal, bool skip_store_check = false);

// Checks one fragment: `hash` 64 and `context` 32 (or 0) hexadecimal digits
// ("Invalid address" otherwise, before any event). With the call's `local` the
// local store reports the index entries holding it (`repositoryVerifyFragment`;
// a damaged payload is the event's `error`, not a failure); otherwise the
// remote is asked, which a repository without one fails with "Store failure".
boost::asio::awaitable<WorkResult<void>> verify_fragment(ContextHandle context, std::string hash,
                                                         std::string address_context, bool heal);

// Waits for the write-outs and keep-alives that earlier calls left running and
// answers the first write-out failure among them.
boost::asio::awaitable<WorkResult<void>> flush(const vellumo::common::Clock& clock);

// Keeps the local store within the bounds of the dot directory's `config.toml`
// store table (`max_size` compaction, `max_capacity` eviction; a missing file
// or table means neither); a store failure is logged, never returned.
boost::asio::awaitable<WorkResult<void>> gc(ContextHandle context);

// Creates the repository in the call's `repository_path`.
boost::asio::awaitable<WorkResult<void>> create(repository::CreateRepositoryArgs args);

// Removes an address, several in one pass, or the content of a working-copy
// file for good; what an address of `keep` reaches stays (file_ops::file_obliterate).
boost::asio::awaitable<std::expected<void, error_set::ObliterateError>> obliterate(
    ContextHandle context, std::string address, std::string path, std::vector<std::string> addresses = {},
    std::vector<std::string> keep = {});

// One `fileInfo` per path (one task each), then its metadata events.
boost::asio::awaitable<std::expected<void, error_set::FileInfoError>> file_info(ContextHandle context,
                                                                               file_ops::FileInfoRequest request);

// Stages the paths (case change 1 keep, 2 rename, else refuse; `scan`).
boost::asio::awaitable<WorkResult<void>> stage(ContextHandle context, std::vector<std::string> paths,
                                               std::uint32_t case_change, std::uint8_t scan,
                                               const vellumo::common::Clock& clock);

// Writes one stored file out; `write_access` when the call holds the write token.
boost::asio::awaitable<std::expected<void, error_set::FileWriteError>> write(ContextHandle context,
                                                                            file_ops::FileWriteRequest request);
// Whether a file write to `output` needs the writer's routine: an output inside
// the repository folder (compared component by component without letter
// case; an empty output and "." are inside), or a repository path that cannot
// be made absolute.
bool write_output_needs_token(std::string_view repository_path, std::string_view working_directory,
                              std::string_view output);

boost::asio::awaitable<WorkResult<void>> revision_info(ContextHandle context, revision_ops::InfoOptions options);
boost::asio::awaitable<WorkResult<void>> revision_history(ContextHandle context,
                                                          revision_ops::HistoryOptions options);

// The commit's arguments as the entry gives them: the link and layer path and
// message lists are paired by position when their lengths agree (else a
// warning, and no per-path messages).
struct CommitArguments {
  std::string message;
  std::optional<std::string> link;
  std::vector<std::string> link_paths;
  std::vector<std::string> link_messages;
  std::optional<std::string> layer;
  std::vector<std::string> layer_paths;
  std::vector<std::string> layer_messages;
};
boost::asio::awaitable<WorkResult<void>> commit(ContextHandle context, CommitArguments arguments);

boost::asio::awaitable<WorkResult<void>> sync(ContextHandle context, revision_ops::SyncOptions options);

// Moves the head of `branch` (none: the branch the working copy stands on) to `revision`, 64
// hexadecimal digits naming a revision whose state the store holds ("Invalid revision" otherwise,
// before anything is written), by compare-and-swap with the head it read; the working copy stays
// where it is. The head's records are on disk when it answers; one `branchReset` event names the
// branch and the revision.
boost::asio::awaitable<WorkResult<void>> branch_reset(ContextHandle context, std::string revision,
                                                      std::optional<std::string> branch);

}  // namespace kestrine::revision::operations

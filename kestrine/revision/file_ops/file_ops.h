// The file operations of a working copy: staging the working tree's changes
// (`stage_paths`), writing a stored file out (`write_file`), reporting what
// the revision state and the working copy hold for paths (`file_info`, with
// the local hash and the local and filtered sizes), and removing stored
// content for good (`file_obliterate`).
//
// Every operation runs as one asynchronous task inside the running call's
// execution context: its events go to the call's relay (none outside a
// call), its global settings (`force`, `dry_run`, `local`, ...) are read from
// there. Walks over a folder tree or a state tree run on explicit queues,
// never by native recursion; a link on disk is never followed.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "kestrine/base/kestrine_string.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::file_ops {

using error_set::FileInfoError;
using error_set::FileWriteError;
using error_set::LibraryErrorKind;
using error_set::ObliterateError;
using ContextHandle = std::shared_ptr<repository::RepositoryContext>;
template <class T>
using FileOpsResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::string_view STAGE_LOG_TARGET = "kestrine_revision::file::stage";
inline constexpr std::string_view WRITE_LOG_TARGET = "kestrine_revision::file::write";
inline constexpr std::string_view INFO_LOG_TARGET = "kestrine_revision::file::info";
inline constexpr std::string_view OBLITERATE_LOG_TARGET = "kestrine_revision::file::obliterate";

// ---------------------------------------------------------------------------
// Small helpers of the file operations.

// `text` with each character a file name cannot hold ('"', '*', '/', ':', '<',
// '>', '?', '\', '|', control bytes below 32 and DEL) replaced by '_'.
std::string file_name_safe(std::string_view text);

// A numbered group of staging paths, normalised: none for an empty list; a
// list holding the root (the empty path) becomes the root alone; otherwise
// sorted by comparison text, then written text, runs of equal paths reduced
// to their first.
struct PathGroup {
  std::uint64_t group = 0;
  std::vector<paths::RepoPath> paths;
};
std::optional<PathGroup> normalize_path_group(std::uint64_t group, std::vector<paths::RepoPath> paths);

// Where a path lies against the layers' target paths (in layer order; an
// empty root never matches).
struct LayerPlacement {
  enum class Kind : std::uint8_t { Outside, Inside, Contains };
  Kind kind = Kind::Outside;
  std::size_t layer = 0;           // Inside: the first matching layer
  std::string remainder;           // Inside: the part below the layer's root
  std::vector<std::size_t> layers;  // Contains: the layers below the path
};
LayerPlacement locate_in_layers(std::string_view path, const std::vector<std::string>& roots);

// The parent folders that consecutive paths of a sorted list share, sorted;
// a folder above only one path is not listed.
std::vector<paths::RepoPath> collect_parent_directories(const std::vector<paths::RepoPath>& sorted);

// The targets of a stage: the root alone when it is among them; otherwise
// sorted, with a path dropped when it equals or lies below a kept one (the
// leading components compared without letter case take the kept spelling).
std::vector<paths::RepoPath> unify_stage_targets(std::vector<paths::RepoPath> targets);

// The stage options a FileStage request asks for: no node flags, no file id,
// case change 1 Keep, 2 Rename and anything else Error; `scan` set when not 0.
stage::StageOptions stage_options_from_request(std::uint32_t case_change, std::uint8_t scan);

// Takes over an optional text argument: none for length 0; invalid UTF-8
// replaced by U+FFFD. The string is released in both cases.
std::optional<std::string> take_kestrine_string(base::KestrineString& text);

// Turns a revision specifier into the state it names; none when it names
// nothing. The default one knows the 64-hex form of a state address.
using RevisionResolver =
    std::function<boost::asio::awaitable<std::optional<base::Hash>>(ContextHandle context, std::string specifier)>;
boost::asio::awaitable<std::optional<base::Hash>> resolve_state_address(ContextHandle context, std::string specifier);

// ---------------------------------------------------------------------------
// File stage.

// At most this many target resolutions run at once.
inline constexpr std::size_t MAX_TARGET_RESOLUTIONS = 1000;
// Case and pre-create tasks of one group: a new one starts while at most
// MAX_GROUP_TASKS - 1 are held.
inline constexpr std::size_t MAX_GROUP_TASKS = 1000;
// Staging tasks: a spawn waits while more than this many are held.
inline constexpr std::size_t MAX_STAGING_TASKS_HELD = 1000;
inline constexpr std::chrono::milliseconds STAGE_PROGRESS_INTERVAL{500};

// What a stage target expands to: the target itself, or the dirty paths below it.
struct DirtyPaths {
  bool whole = false;
  std::vector<paths::RepoPath> paths;
};
// The dirty paths below `target` in `staged` (the target itself with `scan`,
// for a path not in the state, a file or a link).
boost::asio::awaitable<FileOpsResult<DirtyPaths>> collect_target_paths(ContextHandle context,
                                                                       state::RevisionStateHandle staged,
                                                                       paths::RepoPath target,
                                                                       stage::StageOptions options);

struct StageRequest {
  std::vector<std::string> paths;  // the caller's texts
  stage::StageOptions options;
  // The clock the progress events follow.
  const vellumo::common::Clock* clock = &vellumo::common::system_clock();
  // The working copy's file system (default: the context's working tree).
  fs::SourceHandle filesystem;
};
// Stages the paths into the staged state (a path inside a layer into that
// layer's staged state, in the layer's repository below its source path),
// removes what the staged state holds below folders that became repositories
// of their own, writes the states and stores the staged anchor and the
// changed layers' staged states (neither with `dry_run`); answers the
// repository's staged state's address.
// Events: fileStageBegin, fileStageProgress (every 500 ms of `clock` while
// staging tasks run), fileStageFile, fileStageEnd, fileStageRevision and
// pathIgnore for a text outside the working tree.
boost::asio::awaitable<FileOpsResult<base::Hash>> stage_paths(ContextHandle context, StageRequest request);

// ---------------------------------------------------------------------------
// File write.

struct FileWriteRequest {
  std::string address;                  // non-empty: address mode
  std::string path;                     // path mode: the working-copy path
  std::optional<std::string> revision;  // path mode: none reads the staged (else current) state
  std::string output;                   // absolute, or relative to the call's working directory
  bool write_access = false;            // the write-access form of the command
};
// Writes one stored file to `output`: always through the temporary name
// beside it, renamed over it, so a failure leaves the old file and a link at
// `output` is replaced, never written through. An existing file or link needs
// `force`; a folder, FIFO, socket or device is refused. Emits fileWrite.
boost::asio::awaitable<std::expected<void, FileWriteError>> write_file(ContextHandle context, FileWriteRequest request,
                                                                      RevisionResolver resolver = {});
// WriteRequired when `output` lies inside the working tree.
std::expected<void, FileWriteError> check_write_access(const std::filesystem::path& working_tree,
                                                       std::string_view output, bool write_access);

// ---------------------------------------------------------------------------
// File info and sizes.

// File info's per-path tasks held at once.
inline constexpr std::size_t MAX_INFO_TASKS = 1000;

struct FileInfoRequest {
  std::vector<std::string> paths;
  std::optional<std::string> revision;  // none: the current state
  bool local = false;
  bool filtered = false;
  // The working copy's files are not hashed against the nodes: modified stays unset and the
  // local hash zero; the stored content address, sizes and the deleted flag are still given.
  bool skip_compare = false;
};
// One fileInfo event per path (then its metadata events); a path neither in
// the state nor on disk gives none.
boost::asio::awaitable<std::expected<void, FileInfoError>> file_info(ContextHandle context, FileInfoRequest request,
                                                                    RevisionResolver resolver = {});

// 0 the working file matches the node, 1 it differs, 2 it could not be compared.
struct LocalHash {
  std::uint8_t comparison = 2;
  base::Hash hash;
};
// The working file at `path` against `node`: the node's hash when they match,
// else the address hash the store would give the file's content.
boost::asio::awaitable<FileOpsResult<LocalHash>> hash_local_file(ContextHandle context, const node::Node& node,
                                                                 std::filesystem::path path);

// The bytes the working-copy entry at `path` holds on disk, the repository's
// own folder at the root and what the path rules exclude left out; a link
// counts 0 and is never followed.
boost::asio::awaitable<FileOpsResult<std::uint64_t>> local_size(ContextHandle context, fs::ProviderHandle provider,
                                                                paths::RepoPath path);
// The bytes the state holds below `node` once the path rules are applied.
boost::asio::awaitable<FileOpsResult<std::uint64_t>> filtered_size(ContextHandle context,
                                                                   state::RevisionStateHandle state,
                                                                   std::uint32_t node, paths::RepoPath path);
// The process-wide permits of the local-size walk's folder tasks (one per processor).
vellumo::common::async::Semaphore& local_size_permits();

// ---------------------------------------------------------------------------
// Obliterate.

// At most this many addresses to obliterate in one call, and this many to keep (what they reach
// is bounded by the store's walk).
inline constexpr std::size_t OBLITERATE_ADDRESS_LIMIT = 1u << 16;
inline constexpr std::size_t OBLITERATE_KEEP_LIMIT = 1u << 20;

// With `addresses`, obliterates them and a non-empty `address` in one pass,
// passing over those held nowhere (obliterated before); else with a non-empty
// `address`, obliterates that address; otherwise the content of the file
// `path` names. What an address of `keep` reaches stays in every form.
// InvalidAddress for a text that is not an address; InvalidArguments beyond
// OBLITERATE_ADDRESS_LIMIT or OBLITERATE_KEEP_LIMIT.
boost::asio::awaitable<std::expected<void, ObliterateError>> file_obliterate(ContextHandle context,
                                                                            std::string address, std::string path,
                                                                            std::vector<std::string> addresses = {},
                                                                            std::vector<std::string> keep = {});
// Removes the payload from the local store and, where it is held only there,
// the remote's, and emits fileObliterate with the store's counts.
boost::asio::awaitable<std::expected<void, ObliterateError>> obliterate_address(ContextHandle context,
                                                                               base::Address address);
// `obliterate_address` for each of `addresses` in one pass of the local store
// (one sync at the end), leaving everything an address of `keep` reaches (an
// address asked that is kept is not obliterated, here or on the remote). With
// `absent_passed_over`, an address held neither here nor on the remote is
// passed over, and so is a child of a list held nowhere (the rest of the list
// is obliterated); otherwise either fails the call before anything is
// changed. One
// fileObliterate for the pass, named after its first address.
boost::asio::awaitable<std::expected<void, ObliterateError>> obliterate_addresses(ContextHandle context,
                                                                                 std::vector<base::Address> addresses,
                                                                                 std::vector<base::Address> keep,
                                                                                 bool absent_passed_over);
// Obliterates the content the file has in the staged (else current) state,
// deletes the working file and stages its deletion. An unreadable staged
// anchor fails the operation: only an absent one reads the current state.
boost::asio::awaitable<std::expected<void, ObliterateError>> obliterate_path(ContextHandle context,
                                                                            std::string path,
                                                                            std::vector<base::Address> keep = {});

}  // namespace kestrine::revision::file_ops

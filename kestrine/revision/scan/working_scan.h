// The working-directory scan: compares the working copy below a path with a
// revision state and reports every difference as a `NodeChange` on a diff
// stream. Each directory is one task: it lists the folder, pairs the entries
// with the directory's child nodes by folded name hash, compares each file
// with its node (size, recorded time, content), hands every subdirectory to a
// task of its own (within the process-wide permits, inline otherwise) and
// finally removes the nodes of vanished paths that only the working state held.
//
// Two states take part: the working state (its nodes are compared and, in the
// recording modes, marked, created and removed) and the base state (read
// only; a file whose node still holds the base's content may be settled by its
// recorded modification time). Changes are reported parents first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/filter/path_filter.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/scan/node_marks.h"
#include "kestrine/revision/scan/scan_tasks.h"
#include "kestrine/revision/scan/working_copy.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/revision/stream/stream.h"

namespace kestrine::revision::scan {

// A subtree of another repository mapped into the working tree: its target
// path in this tree, its source repository and state, and the node of that
// state it is mounted on.
struct ScanLayer {
  std::string target_path;
  std::shared_ptr<repository::RepositoryContext> repository;
  state::RevisionStateHandle state;
  std::uint32_t mounted_node = 0;
  // Why the source could not be opened here; a read-only scan that reaches
  // the layer's folder fails with it, a recording scan only passes it over.
  std::optional<LibraryErrorKind> failure;
};

// What a whole scan shares.
struct WorkingScanSettings {
  std::shared_ptr<repository::RepositoryContext> repository;
  state::RevisionStateHandle state;  // the working state
  state::RevisionStateHandle base;   // the base state; none: no node has a base
  std::shared_ptr<WorkingFileSystem> files;
  std::shared_ptr<file_times::FileContentComparer> comparer;
  MarkingParameters marking;
  std::uint8_t rule_flags = filter::kConsultIgnore;
  // Staged nodes are compared again.
  bool force = false;
  // Nothing is recorded of file times.
  bool dry_run = false;
  // A folder's subfolders are scanned as their nodes are read, while the
  // folder's child list is still being read (off: once it is whole). The
  // outcome is the same either way; off is the plainer order, for comparing.
  bool early_subfolders = true;
  // A file time is recorded only when older than this (milliseconds since 1970).
  std::uint64_t record_before = 0;
  // Repository paths of folders never entered as new folders.
  std::vector<std::string> skipped_paths;
  // The layers mapped into the tree; a new folder at a layer's target is
  // passed over by a recording scan and compared with the layer's source by
  // a read-only one.
  std::shared_ptr<const std::vector<ScanLayer>> layers;
  // The content comparison for another repository's files (a linked
  // repository entered, a layer); none: `comparer` serves every repository.
  std::function<std::shared_ptr<file_times::FileContentComparer>(std::shared_ptr<repository::RepositoryContext>)>
      comparer_for;
};

// The layers of the repository's working copy: each layer of its layer file
// with the source repository opened, the source state read (the staged one
// when set, else the current one) and the node at the layer's source path.
// A layer whose repository or state cannot be opened here keeps the error
// ("Link error" wrapping the cause); a layer file that cannot be read fails.
boost::asio::awaitable<ScanResult<std::vector<ScanLayer>>> build_scan_layers(
    std::shared_ptr<repository::RepositoryContext> repository);

// One path to compare: its node in the working state and in the base state
// (0xFFFFFFFF: none) and the rule verdict it reached.
struct WorkingPathRequest {
  paths::RepoPath path = paths::empty_path();
  std::uint32_t node = 0;
  std::uint32_t base_node = 0;
  filter::FilterVerdict verdict;
};

// Compares one working path with the states: a missing path's node is
// reported deleted (marked in the recording modes), a file is compared with
// its node, a folder is scanned with everything below it. Returns the scan's
// counts once every task has ended.
boost::asio::awaitable<ScanResult<ScanCountValues>> compare_working_files(
    std::shared_ptr<const WorkingScanSettings> settings, WorkingPathRequest request, stream::DiffSender sender);

// A stream whose producer runs `compare_working_files`; the counts land in
// `counts` before the stream ends.
stream::DiffStream working_diff_stream(std::shared_ptr<const WorkingScanSettings> settings,
                                       WorkingPathRequest request, std::shared_ptr<ScanCounts> counts);

// The settings of a scan of the repository's working copy on disk: the
// operating-system listing and content comparison, the file-system clock
// read now (through "<dot folder>/mtime-probe"; the wall clock less 1 s
// without one) as the limit of recorded times, and the working copy's layers.
boost::asio::awaitable<ScanResult<std::shared_ptr<WorkingScanSettings>>> os_scan_settings(
    std::shared_ptr<repository::RepositoryContext> repository, state::RevisionStateHandle state,
    state::RevisionStateHandle base, MarkingParameters marking);

}  // namespace kestrine::revision::scan

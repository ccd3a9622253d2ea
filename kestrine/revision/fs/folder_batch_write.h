// Writing several new files into one folder of the working tree in one job of
// the I/O pool, every call relative to the folder's descriptor: the folders
// above are walked once for the lot (never through a link), and each file is
// created under its temporary name with O_CREAT|O_EXCL|O_NOFOLLOW, written,
// flushed when asked, and renamed over its name inside the folder. With
// `flush` set the folder itself is synced once, after its renames, so that
// the new names are as durable as the bytes behind them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrine/io/driver/buffers.h"
#include "kestrine/io/driver/file.h"
#include "kestrine/io/driver/file_info.h"
#include "kestrine/io/driver/io_error.h"
#include "kestrine/io/driver/psync.h"

namespace kestrine::revision::fs {

// The folder `root` / `folders` held open (O_PATH: a folder that may be
// passed through but not listed is walked too); the caller closes the
// descriptor. None when a component is missing or is a file; a link among
// the components is refused with ELOOP, never followed. Blocking.
std::expected<std::optional<int>, io::IoError> open_folder_blocking(const std::filesystem::path& root,
                                                                    std::span<const std::string> folders);

struct FolderFileWrite {
  std::filesystem::path target;     // root / folders / name
  std::filesystem::path temporary;  // beside the target, in the same folder
  io::SharedBytes data;
  bool executable = false;
};

// The step that failed: the walk to the folder (a link among the folders
// answers ELOOP), making missing folders, or one of a file's own steps.
enum class FolderWriteStep : std::uint8_t { Walk, Folders, Open, Write, Sync, Rename, Metadata };
struct FolderWriteFailure {
  FolderWriteStep step = FolderWriteStep::Walk;
  io::IoError error;
};
// The written file's metadata as the folder now shows it, or the failure.
using FolderWriteOutcome = std::expected<io::FileInfo, FolderWriteFailure>;

// Told of the steps of a batch that change the tree, each before it runs (a
// failure refuses the step): the outermost folder about to be made, and each
// file about to be renamed into place, by its index among the batch's files,
// with the written file's metadata (its identity included).
struct PlacementNotes {
  std::function<std::expected<void, io::IoError>(const std::filesystem::path& folder)> folder_made;
  // Right after the making, the same outermost folder: what it made is known from then on by its identity.
  std::function<std::expected<void, io::IoError>(const std::filesystem::path& folder)> folders_made;
  std::function<std::expected<void, io::IoError>(std::size_t index, const io::FileInfo& written)> file_placed;
  // A file told placed whose rename then did not run: its placing withdrawn
  // (the same metadata), before its temporary goes. Where the withdrawal
  // fails the temporary stays, noted as the operation's, for a take-back.
  std::function<std::expected<void, io::IoError>(std::size_t index, const io::FileInfo& written)> file_not_placed;
  // A file told placed that reached its name (the same metadata), once the
  // renames are synced with the folder where the batch syncs: its placing
  // confirmed. Nothing of the write hangs on it.
  std::function<void(std::size_t index, const io::FileInfo& written)> file_confirmed;
  // The notes of the temporary of the file at `index` (io::psync::make_temporary_file).
  std::function<io::psync::TemporaryNotes(std::size_t index)> temporary;
};

// The outermost of the folders `root` / `folders` that is missing, none when
// every one is there (or one is not a folder). Blocking.
std::optional<std::filesystem::path> outermost_missing_folder_blocking(const std::filesystem::path& root,
                                                                       std::span<const std::string> folders);

// One outcome per file, in order. `folders` are the components between `root`
// and the files' folder (empty: the root itself); missing ones are made. A
// file whose write fails past its creation leaves no temporary behind; a
// failed creation leaves nothing, so the caller may try that file again.
// Blocking: runs on a pool thread.
std::vector<FolderWriteOutcome> write_files_in_folder_blocking(const std::filesystem::path& root,
                                                               std::span<const std::string> folders,
                                                               std::span<const FolderFileWrite> files, bool flush,
                                                               const PlacementNotes* notes = nullptr);

}  // namespace kestrine::revision::fs

// Scratch files: the stored content of a node written to a file outside the
// working tree, such as the inputs of a three-way text merge.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::fs {

inline constexpr std::string_view SCRATCH_INSIDE_TREE_TEXT =
    "Refusing to write scratch file {} inside the repository root";
inline constexpr std::string_view SCRATCH_DIRECTORY_TEXT = "Failed to create scratch directory: {}";
inline constexpr std::string_view SCRATCH_WRITE_TEXT = "Failed to sync file {}: {}";

// Shared by the tasks of one operation.
struct ScratchCounters {
  std::atomic<std::uint64_t> files_written{0};
  std::atomic<std::uint64_t> bytes_written{0};
};

// Writes the node's stored content (an empty file for size 0) to `path`,
// creating its missing folders, then, when bit 0 of the node's mode is set,
// gives the file the execute bit of every class that may read it. A path at
// or below the context's working tree (compared by whole components, links
// resolved) is refused before anything is written: Internal "Refusing to
// write scratch file {} inside the repository root". The other failures are
// Internal "Failed to create scratch directory: {}" and "Failed to sync file
// {}: {}"; the execute bit is best effort. On success the counters gain one
// file and the node's size.
boost::asio::awaitable<FsResult<void>> write_scratch_file(const repository::RepositoryContext& context,
                                                          std::filesystem::path path, const node::Node& node,
                                                          ScratchCounters& counters,
                                                          std::shared_ptr<WorkingFileCalls> calls = nullptr);

}  // namespace kestrine::revision::fs

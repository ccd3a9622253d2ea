// The addresses of content cut into chunks, computed without storing anything:
// every chunk is a leaf named by the BLAKE3 of its bytes; the leaves are named
// by a fragment list (40-byte entries: hash, then the chunk's content offset,
// little-endian), cut into sublists of at most 6553 entries, level above
// level, until one list holds the rest. The root list's address names the
// content.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/storage/file_hashes.h"
#include "kestrine/storage/fragment_list_rules.h"

namespace kestrine::storage {

inline constexpr std::uint64_t FRAGMENT_LIST_MAX_ENTRIES = 6553;
inline constexpr std::string_view TASK_FAILURE_TEXT = "task failure";

// The 40-byte entry layout of a list.
std::vector<std::uint8_t> encode_fragment_list(std::span<const FragmentListEntry> entries);

// One list of the tree as it would be stored.
struct FragmentListNode {
  base::Hash hash;  // BLAKE3 of the encoded entries
  std::uint64_t entry_count = 0;
  std::uint64_t offset_content = 0;  // the first entry's offset
  std::uint64_t size_content = 0;    // content bytes the subtree covers
};

// The lists over the leaf entries, lowest level first, the root last. Even a
// single leaf gets a list of one entry. `leaves` must not be empty.
std::vector<std::vector<FragmentListNode>> fragment_list_tree(std::span<const FragmentListEntry> leaves,
                                                               std::uint64_t content_size);

// The root address of that tree.
base::Address fragment_list_root(std::span<const FragmentListEntry> leaves, std::uint64_t content_size,
                                 const base::AddressContext& context);

// Cuts the first `length` bytes of an open file (content-defined when
// `chunk_step` is 0, else fixed steps of min(chunk_step, 262144)), hashes the
// chunks on the calling runtime's workers (span by span), and returns the address
// the content would be stored under. Nothing is stored.
boost::asio::awaitable<std::expected<base::Address, error_set::StorageError>> fragment_file_dry_run(
    io::IoFile file, std::uint64_t length, std::uint64_t chunk_step, base::AddressContext context);

enum class ChunkedHashOutcome : std::uint8_t { Equal = 0, Different = 2 };

struct ChunkedHashResult {
  ChunkedHashOutcome outcome = ChunkedHashOutcome::Different;
  base::Hash hash;
};

// The tree hash of a working file compared with `expected`: taken from the
// record's tree_hash cell when set (the file is not touched), else computed by
// a content-defined dry run over `size` bytes and kept in the cell.
boost::asio::awaitable<std::expected<ChunkedHashResult, error_set::StorageError>> chunk_file(
    FileHashes& hashes, std::filesystem::path path, base::Hash expected, base::AddressContext context,
    std::uint64_t size);

}  // namespace kestrine::storage

// Storing the content of one working file, or (dry run) computing the address
// it would be stored under, and comparing a working file with a stored tree.
// A write holds one permit of the process-wide file limit while the file is
// open; an empty file is the all-zero hash and is never stored; a file that
// fits one fragment is read whole; a larger one is cut by the chunker while
// its chunks are stored.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/storage/fragment_engine.h"
#include "kestrine/storage/fragment_list_rules.h"

namespace kestrine::storage {

inline constexpr std::string_view WRITE_LOG_TARGET = "kestrine_storage::write";
inline constexpr std::uint64_t COMPARE_WINDOW_SIZE = 524288;

boost::asio::awaitable<std::expected<StoredFragmentResult, error_set::StorageError>> write_file_content(
    StoreContext store, WriteOptions options, std::filesystem::path path, base::AddressContext context);

enum class TreeComparison : std::uint8_t { Equal, Different, Undecided };

// Walks the stored tree named by `entries` (the top list's) against the file's
// bytes, expanding sub-lists in place, reading the file in windows of at most
// 512 KiB. A span that does not hash to its entry is only Different when the
// store says that hash names a leaf: a list is expanded in place (the engine
// writes sub-lists shorter than a fragment), and a hash nothing is known of
// leaves the answer undecided.
boost::asio::awaitable<std::expected<TreeComparison, error_set::StorageError>> compare_fragment_tree(
    io::IoFile file, std::filesystem::path path, std::vector<FragmentListEntry> entries, std::uint64_t size,
    std::shared_ptr<ImmutableStore> store, base::AddressContext partition, base::Address address,
    std::shared_ptr<RemoteConnection> remote);

// The working file at `path` against the content stored at `address`: sizes
// first, then a leaf's hash or the tree walk.
boost::asio::awaitable<std::expected<TreeComparison, error_set::StorageError>> compare_file_with_stored(
    std::filesystem::path path, std::shared_ptr<ImmutableStore> store, base::AddressContext partition,
    base::Address address, std::shared_ptr<RemoteConnection> remote);

}  // namespace kestrine::storage

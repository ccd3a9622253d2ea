// Storing the content of one working file, or (dry run) computing the address
// it would be stored under, and comparing a working file with stored content.
// A write, and a comparison, holds one permit of the process-wide file limit
// while it runs; an empty file is the all-zero hash and is never stored; a
// file that fits one fragment is read whole; a larger one is cut by the
// chunker while its chunks are stored.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/storage/file_hashes.h"
#include "kestrine/storage/fragment_engine.h"
#include "kestrine/storage/fragment_list_rules.h"

namespace kestrine::storage {

inline constexpr std::string_view WRITE_LOG_TARGET = "kestrine_storage::write";
inline constexpr std::uint64_t COMPARE_WINDOW_SIZE = 524288;
// Files up to this size are compared by the hash of their whole content.
inline constexpr std::uint64_t COMPARE_WHOLE_HASH_LIMIT = 0x8000;
inline constexpr std::string_view FILE_LIMIT_PERMIT_CONTEXT = "permit failed";

boost::asio::awaitable<std::expected<StoredFragmentResult, error_set::StorageError>> write_file_content(
    StoreContext store, WriteOptions options, std::filesystem::path path, base::AddressContext context);
// The same without taking a file-limit permit: for a caller that holds one.
boost::asio::awaitable<std::expected<StoredFragmentResult, error_set::StorageError>> write_file_content_holding_permit(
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

// How a working file stands against stored content. Different is found from
// the size or from hashes of content, DifferentAfterRechunk by chunking the
// file as storing it would; Unreadable: the file's metadata, opening or read
// failed.
enum class StoredContentComparison : std::uint8_t {
  Equal = 0,
  Different = 1,
  DifferentAfterRechunk = 2,
  Unreadable = 3,
};

// The working file at `path` against the content stored at `address`,
// reading as little as it can, while holding one file-limit permit:
//  - sizes first (`stored_size` when `check_size`), an empty file, an
//    all-zero hash, and up to COMPARE_WHOLE_HASH_LIMIT bytes a content hash
//    already in `hashes` decide without reading;
//  - up to COMPARE_WHOLE_HASH_LIMIT bytes, and up to one fragment when the
//    store's record names a plain payload, the whole file's hash decides;
//  - otherwise the stored fragment is loaded: a plain payload is decided by
//    the whole file's hash, a fragment list by the tree walk;
//  - what the store cannot answer (and a walk that cannot decide) is decided
//    by chunking the file as storing it would and comparing the addresses.
// Both hashes are kept in `hashes`, each computed at most once per record.
// Links and special files are Unreadable, never followed.
boost::asio::awaitable<std::expected<StoredContentComparison, error_set::StorageError>> compare_file_with_stored(
    bool check_size, std::uint64_t stored_size, std::shared_ptr<ImmutableStore> store, std::filesystem::path path,
    FileHashes& hashes, base::AddressContext partition, base::Address address,
    std::shared_ptr<RemoteConnection> remote);

}  // namespace kestrine::storage

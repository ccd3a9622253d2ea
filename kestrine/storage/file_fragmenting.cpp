/*
 * Works out the address a file's content would be stored under and compares a working file's tree
 * hash with an expected one. fragment_file_dry_run collects one leaf entry per chunk from the
 * cutter, then the list functions hash those entries level above level down to one root.
 * chunk_file runs this only while the record's tree_hash cell holds no value, then offers its
 * result to that cell. Entries must stay in content order, because a list's size is derived from
 * the offset that follows it.
 */
#include "kestrine/storage/file_fragmenting.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/span_cutter.h"
#include "kestrine/storage/write_helpers.h"

namespace kestrine::storage {

std::vector<std::uint8_t> encode_fragment_list(std::span<const FragmentListEntry> entries) {
  std::vector<std::uint8_t> out(entries.size() * FRAGMENT_LIST_ENTRY_SIZE);
  std::uint8_t* p = out.data();
  for (const auto& entry : entries) {
    std::memcpy(p, entry.hash.bytes.data(), 32);
    // Shifting the offset out byte by byte puts the lowest byte first whatever the machine's byte
    // order, so equal lists hash equally everywhere. Offset 0x0102 becomes 02 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) p[32 + i] = static_cast<std::uint8_t>(entry.offset_content >> (8 * i));
    p += FRAGMENT_LIST_ENTRY_SIZE;
  }
  return out;
}

std::vector<std::vector<FragmentListNode>> fragment_list_tree(std::span<const FragmentListEntry> leaves,
                                                               std::uint64_t content_size) {
  std::vector<std::vector<FragmentListNode>> levels;
  if (leaves.empty()) return levels;
  // Offsets need not begin at 0: leaves starting at 1000 with 500 bytes of content end at 1500.
  const std::uint64_t content_end = leaves.front().offset_content + content_size;
  std::vector<FragmentListEntry> entries(leaves.begin(), leaves.end());
  // Each pass turns one level's lists into the entries of the next. 6554 leaves give two lists, of
  // 6553 and 1 entries, then one list of 2 entries, which ends the loop. The size check follows
  // the push, so a single leaf still gets its list.
  while (true) {
    std::vector<FragmentListNode> nodes;
    for (std::size_t first = 0; first < entries.size(); first += FRAGMENT_LIST_MAX_ENTRIES) {
      const std::size_t count = std::min<std::size_t>(FRAGMENT_LIST_MAX_ENTRIES, entries.size() - first);
      const std::span<const FragmentListEntry> group(entries.data() + first, count);
      const std::uint64_t start = group.front().offset_content;
      const std::uint64_t end =
          first + count < entries.size() ? entries[first + count].offset_content : content_end;
      nodes.push_back(FragmentListNode{payload_hash(encode_fragment_list(group)), count, start, end - start});
    }
    levels.push_back(nodes);
    if (nodes.size() == 1) break;
    entries.clear();
    for (const auto& node : nodes) entries.push_back(FragmentListEntry{node.hash, node.offset_content});
  }
  return levels;
}

base::Address fragment_list_root(std::span<const FragmentListEntry> leaves, std::uint64_t content_size,
                                 const base::AddressContext& context) {
  // An empty `leaves` would give no levels and make back() undefined; fragment_file_dry_run
  // returns an error before it gets here with none.
  auto levels = fragment_list_tree(leaves, content_size);
  return base::Address{levels.back().front().hash, context};
}

boost::asio::awaitable<std::expected<base::Address, error_set::StorageError>> fragment_file_dry_run(
    io::IoFile file, std::uint64_t length, std::uint64_t chunk_step, base::AddressContext context) {
  const ChunkingMode mode = chunk_step == 0 ? ChunkingMode::content_defined()
                                            : ChunkingMode::fixed_size(std::min(chunk_step, CHUNK_MAX_SIZE));
  // The cutter hashes every chunk on the runtime's workers; only the entries are kept here.
  auto create_awaitable = SpanCutter::create(mode, std::move(file), length);
  SpanCutter cutter = co_await std::move(create_awaitable);
  std::vector<FragmentListEntry> entries;
  while (true) {
    auto next = co_await cutter.next_chunk();
    if (!next) co_return std::unexpected(std::move(next.error()));
    // A result without a chunk marks the end of the content, as opposed to the error above.
    if (!next->has_value()) break;
    entries.push_back(FragmentListEntry{(*next)->hash, (*next)->offset});
  }
  if (entries.empty()) {
    co_return std::unexpected(error_set::traced_error_in<error_set::StorageError>(
        fmt::format("no chunks were written for {} bytes of content", length)));
  }
  co_return fragment_list_root(entries, length, context);
}

boost::asio::awaitable<std::expected<ChunkedHashResult, error_set::StorageError>> chunk_file(
    FileHashes& hashes, std::filesystem::path path, base::Hash expected, base::AddressContext context,
    std::uint64_t size) {
  std::optional<base::Hash> hash = hashes.tree_hash.get();
  if (!hash) {
    auto open_file_for_read_with_retry_awaitable = open_file_for_read_with_retry(path);
    auto opened = co_await std::move(open_file_for_read_with_retry_awaitable);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto fragment_file_dry_run_awaitable = fragment_file_dry_run(std::move(opened->file), size, 0, context);
    auto address = co_await std::move(fragment_file_dry_run_awaitable);
    if (!address) co_return std::unexpected(std::move(address.error()));
    // Only the hash is kept: the context is attached to the root afterwards and does not influence
    // it.
    hash = hashes.tree_hash.set(address->hash);
    if (!hash) hash = address->hash;  // another run is storing its (equal) value right now
  }
  co_return ChunkedHashResult{*hash == expected ? ChunkedHashOutcome::Equal : ChunkedHashOutcome::Different, *hash};
}

}  // namespace kestrine::storage

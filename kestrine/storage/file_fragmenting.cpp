#include "kestrine/storage/file_fragmenting.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/async/task_set.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/chunking.h"
#include "kestrine/storage/file_chunker.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/write_helpers.h"
#include "kestrine/storage/write_limits.h"
#include "kestrine/storage/task_executor.h"

namespace kestrine::storage {

namespace {

// What the chunk tasks of one run hand back, by chunk index.
struct DryRunResults {
  std::mutex mutex;
  std::vector<FragmentListEntry> entries;
};

// Chunks handed to one task: a task per chunk wakes a worker for every 64 KiB
// or so, and those wake-ups cost more than the hashing gains on other cores.
constexpr std::uint64_t HASH_BATCH_BYTES = 1048576;

struct HashBatch {
  std::uint64_t first_index = 0;
  std::uint64_t bytes = 0;
  std::vector<Chunk> chunks;
  std::vector<SemaphorePermit> permits;
};

boost::asio::awaitable<void> hash_chunks(std::shared_ptr<DryRunResults> results, HashBatch batch) {
  std::vector<base::Hash> hashes;
  hashes.reserve(batch.chunks.size());
  for (const Chunk& chunk : batch.chunks) hashes.push_back(payload_hash(chunk.data.span()));
  batch.chunks.clear();
  batch.permits.clear();
  std::lock_guard lock(results->mutex);
  for (std::size_t i = 0; i < hashes.size(); ++i) results->entries[batch.first_index + i].hash = hashes[i];
  co_return;
}

// A permit for one chunk task: the chunk's share of the byte budget when it is
// free, else the run's own single permit, else a wait for the budget.
boost::asio::awaitable<SemaphorePermit> chunk_task_permit(std::uint64_t length, Semaphore& own) {
  Semaphore budget = memory_limit_semaphore();
  const std::uint64_t count = size_permit_count(length);
  if (auto permit = budget.try_acquire(count)) co_return std::move(*permit);
  if (auto permit = own.try_acquire(1)) co_return std::move(*permit);
  auto permit = co_await budget.acquire(count);
  if (permit) co_return std::move(*permit);
  co_return SemaphorePermit{};  // the budget is never closed
}

}  // namespace

std::vector<std::uint8_t> encode_fragment_list(std::span<const FragmentListEntry> entries) {
  std::vector<std::uint8_t> out(entries.size() * FRAGMENT_LIST_ENTRY_SIZE);
  std::uint8_t* p = out.data();
  for (const auto& entry : entries) {
    std::memcpy(p, entry.hash.bytes.data(), 32);
    for (int i = 0; i < 8; ++i) p[32 + i] = static_cast<std::uint8_t>(entry.offset_content >> (8 * i));
    p += FRAGMENT_LIST_ENTRY_SIZE;
  }
  return out;
}

std::vector<std::vector<FragmentListNode>> fragment_list_tree(std::span<const FragmentListEntry> leaves,
                                                               std::uint64_t content_size) {
  std::vector<std::vector<FragmentListNode>> levels;
  if (leaves.empty()) return levels;
  const std::uint64_t content_end = leaves.front().offset_content + content_size;
  std::vector<FragmentListEntry> entries(leaves.begin(), leaves.end());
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
  auto levels = fragment_list_tree(leaves, content_size);
  return base::Address{levels.back().front().hash, context};
}

boost::asio::awaitable<std::expected<base::Address, error_set::StorageError>> fragment_file_dry_run(
    io::IoFile file, std::uint64_t length, std::uint64_t chunk_step, base::AddressContext context) {
  const ChunkingMode mode = chunk_step == 0 ? ChunkingMode::content_defined()
                                            : ChunkingMode::fixed_size(std::min(chunk_step, CHUNK_MAX_SIZE));
  Chunker chunker = co_await Chunker::create(mode, std::move(file), length);
  auto results = std::make_shared<DryRunResults>();
  vellumo::common::async::TaskSet tasks(task_executor());
  Semaphore own(1);
  std::uint64_t index = 0;
  HashBatch batch;
  while (true) {
    auto next = co_await chunker.next_chunk();
    if (!next) {
      tasks.cancel_all();
      co_await tasks.join();
      co_return std::unexpected(std::move(next.error()));
    }
    if (!next->has_value()) break;
    Chunk chunk = std::move(**next);
    // A chunk waits for its permit only when no batch is held back, so that
    // every permit waited for is one that tasks already running give back.
    SemaphorePermit permit;
    if (auto share = memory_limit_semaphore().try_acquire(size_permit_count(chunk.data.size()))) {
      permit = std::move(*share);
    } else {
      if (!batch.chunks.empty()) {
        tasks.spawn(hash_chunks(results, std::move(batch)));
        batch = HashBatch{};
      }
      permit = co_await chunk_task_permit(chunk.data.size(), own);
    }
    {
      std::lock_guard lock(results->mutex);
      results->entries.push_back(FragmentListEntry{base::Hash{}, chunk.offset});
    }
    if (batch.chunks.empty()) batch.first_index = index;
    batch.bytes += chunk.data.size();
    batch.chunks.push_back(std::move(chunk));
    batch.permits.push_back(std::move(permit));
    ++index;
    if (batch.bytes >= HASH_BATCH_BYTES) {
      tasks.spawn(hash_chunks(results, std::move(batch)));
      batch = HashBatch{};
    }
  }
  if (!batch.chunks.empty()) tasks.spawn(hash_chunks(results, std::move(batch)));
  co_await tasks.join();
  if (tasks.first_error()) {
    co_return std::unexpected(error_set::traced_error_in<error_set::StorageError>(TASK_FAILURE_TEXT));
  }
  if (index == 0) {
    co_return std::unexpected(error_set::traced_error_in<error_set::StorageError>(
        fmt::format("no chunks were written for {} bytes of content", length)));
  }
  std::lock_guard lock(results->mutex);
  co_return fragment_list_root(results->entries, length, context);
}

boost::asio::awaitable<std::expected<ChunkedHashResult, error_set::StorageError>> chunk_file(
    FileHashes& hashes, std::filesystem::path path, base::Hash expected, base::AddressContext context,
    std::uint64_t size) {
  std::optional<base::Hash> hash = hashes.tree_hash.get();
  if (!hash) {
    auto opened = co_await open_file_for_read_with_retry(path);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto address = co_await fragment_file_dry_run(std::move(opened->file), size, 0, context);
    if (!address) co_return std::unexpected(std::move(address.error()));
    hash = hashes.tree_hash.set(address->hash);
    if (!hash) hash = address->hash;  // another run is storing its (equal) value right now
  }
  co_return ChunkedHashResult{*hash == expected ? ChunkedHashOutcome::Equal : ChunkedHashOutcome::Different, *hash};
}

}  // namespace kestrine::storage

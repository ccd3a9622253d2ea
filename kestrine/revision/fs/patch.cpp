// Restoring a large working file from the content it holds: the pieces in
// which its stored tree agrees with the tree of the content it holds are
// reused, the others come from the store. The new content is made beside the
// file and renamed over it, so the file at its path is always one whole
// content, the old or the new.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/fs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/async/task_set.h"
#include "kestrine/base/log.h"
#include "kestrine/io/driver/mapped_view.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/storage/compression.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/fragment_list_rules.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/payload_file.h"
#include "kestrine/storage/task_executor.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::revision::fs {

io::IoTask<void> WorkingFileCalls::clone_file(const io::IoFile& from, const io::IoFile& to) {
  const int source = from.handle->fd();
  const int target = to.handle->fd();
  return io::run_blocking<io::IoResult<void>>([source, target]() -> io::IoResult<void> {
    if (::ioctl(target, FICLONE, source) != 0) return std::unexpected(io::IoError::from_errno(errno));
    return {};
  });
}

namespace {

namespace stdfs = std::filesystem;
using error_set::StorageError;
using PatchResult = immutable::ImmutableResult<bool>;

// Bytes read from the old file at once while its unchanged pieces are carried over.
constexpr std::uint64_t CARRY_WINDOW = 1 << 20;

// Bytes of the old file one task holds at once while it checks kept pieces:
// room for two whole leaves, and little enough to stay in the processor's
// cache from the read through the hash to the write.
constexpr std::uint64_t CHECK_WINDOW = 2 * base::FRAGMENT_SIZE_THRESHOLD;

// The buffers of one task of a patch, reused by each of its jobs: no job
// allocates (and faults in) fresh memory for what it reads or decompresses.
// Shared with the jobs, which may outlive a task that stopped waiting.
struct JobBuffers {
  JobBuffers()
      : window(std::make_unique_for_overwrite<std::uint8_t[]>(CHECK_WINDOW)),
        content(std::make_unique_for_overwrite<std::uint8_t[]>(base::FRAGMENT_SIZE_THRESHOLD)) {}
  std::unique_ptr<std::uint8_t[]> window;   // CHECK_WINDOW bytes of the old file
  std::unique_ptr<std::uint8_t[]> content;  // one decompressed leaf
};
using JobBuffersRef = std::shared_ptr<JobBuffers>;

// [offset, offset + size) of `fd` into `out`, whole; blocking (a pool job's step).
io::IoResult<void> read_whole_at(int fd, std::uint8_t* out, std::uint64_t size, std::uint64_t offset) {
  for (std::uint64_t done = 0; done < size;) {
    auto n = io::psync::read_at_blocking(fd, out + done, size - done, offset + done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(io::IoError::custom(io::IoErrorKind::UnexpectedEof, io::psync::kReadShortText));
    done += *n;
  }
  return {};
}

// `bytes` at `offset` of `fd`, whole; blocking (a pool job's step).
io::IoResult<void> write_whole_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  for (std::uint64_t done = 0; done < bytes.size();) {
    auto n = io::psync::write_at_blocking(fd, bytes.data() + done, bytes.size() - done, offset + done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(io::IoError::custom(io::IoErrorKind::WriteZero, io::psync::kWriteZeroText));
    done += *n;
  }
  return {};
}

StorageError patch_error(std::string message, std::source_location site = std::source_location::current()) {
  return StorageError(error_set::traced_error_owned(std::move(message), site));
}

StorageError patch_io_error(const io::IoError& error, std::string context,
                            std::source_location site = std::source_location::current()) {
  return StorageError(error_set::traced_error_with_context(error, std::move(context), site));
}

// One entry of a fragment list with the bytes it covers. A piece of the new
// content kept from the old file may stand there at other offsets (bytes
// inserted or removed before it move it): its old bytes begin at
// `start - shift`.
struct Piece {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  base::Hash hash;
  std::int64_t shift = 0;
  std::uint64_t old_start() const { return start - static_cast<std::uint64_t>(shift); }
};

// The entries of a list covering [start, end): each piece runs to the next
// entry's offset, the last one to `end`; every piece non-empty and inside.
std::expected<std::vector<Piece>, StorageError> list_pieces(std::span<const std::uint8_t> payload,
                                                            std::uint64_t start, std::uint64_t end) {
  const storage::FragmentListView view(payload);
  if (payload.size() % 40 != 0 || view.count() == 0 || view.offset(0) != start) {
    return std::unexpected(patch_error(fmt::format("fragment list at content offset {} does not start there", start)));
  }
  std::vector<Piece> pieces;
  pieces.reserve(view.count());
  for (std::size_t i = 0; i < view.count(); ++i) {
    const storage::FragmentListEntry entry = view.entry(i);
    const std::uint64_t piece_end = i + 1 < view.count() ? view.offset(i + 1) : end;
    if (piece_end <= entry.offset_content || piece_end > end) {
      return std::unexpected(
          patch_error(fmt::format("fragment list entry at content offset {} is out of order", entry.offset_content)));
    }
    pieces.push_back(Piece{entry.offset_content, piece_end, entry.hash});
  }
  return pieces;
}

using PieceMap = std::map<std::uint64_t, Piece>;
// The old tree's pieces no longer than a fragment (its leaves, and short
// sub-lists), by hash: a leaf of the new tree that an insertion or a removal
// moved is found there wherever it now starts.
using LeafIndex = std::map<base::Hash, Piece>;

void index_leaves(LeafIndex& index, const std::vector<Piece>& pieces) {
  for (const Piece& piece : pieces) {
    if (piece.end - piece.start <= base::FRAGMENT_SIZE_THRESHOLD) index.try_emplace(piece.hash, piece);
  }
}

// Shared by the tasks of one patch: every list any of them reads counts
// against the one bound.
struct TreeWalk {
  TreeWalk(const immutable::StoreHandle& store, storage::ReadOptions read) : handle(store), options(read) {}
  const immutable::StoreHandle handle;
  storage::ReadOptions options;
  std::atomic<std::uint64_t> list_reads{0};
  std::uint64_t max_list_reads = 0;

  bool may_read_list() { return list_reads.fetch_add(1, std::memory_order_relaxed) + 1 <= max_list_reads; }
};

// Replaces the old tree's lists that overlap [start, end) by their entries,
// down to the pieces of one fragment, so that the new tree's pieces there can
// find their equals. A list that cannot be read stays whole (its bytes are
// then written again, which is never wrong).
boost::asio::awaitable<std::expected<void, StorageError>> open_old_lists(TreeWalk& walk, PieceMap& old_pieces,
                                                                         LeafIndex& leaves,
                                                                         const base::AddressContext& context,
                                                                         std::uint64_t start, std::uint64_t end) {
  auto it = old_pieces.upper_bound(start);
  if (it != old_pieces.begin()) --it;
  while (it != old_pieces.end() && it->second.start < end) {
    const Piece old = it->second;
    if (old.end <= start || old.end - old.start <= base::FRAGMENT_SIZE_THRESHOLD) {
      ++it;
      continue;
    }
    if (!walk.may_read_list()) co_return std::unexpected(patch_error("fragment tree has too many lists"));
    const base::Address address{old.hash, context};
    auto read_fragment_awaitable = storage::read_fragment(walk.options, walk.handle.store, walk.handle.partition,
                                                          address, walk.handle.remote);
    auto list = co_await std::move(read_fragment_awaitable);
    if (!list || (list->fragment.flags & 1) == 0) {
      ++it;
      continue;
    }
    auto children = list_pieces(list->payload.span(), old.start, old.end);
    if (!children) {
      ++it;
      continue;
    }
    old_pieces.erase(it);
    for (const Piece& child : *children) old_pieces.emplace(child.start, child);
    index_leaves(leaves, *children);
    it = old_pieces.find(old.start);  // its entries may be lists in turn
  }
  co_return std::expected<void, StorageError>{};
}

// One stretch of the new content: kept (the old file holds it at the same
// offsets, same hash) or to be written from the store.
struct Segment {
  Piece piece;
  bool kept = false;
};

struct Plan {
  std::vector<Segment> segments;  // in offset order, covering the new content
  std::uint64_t changed = 0;      // bytes to be written from the store
};

// Lays the new tree over the old one without loading a leaf: a piece equal to
// an old piece over the same bytes is kept; a differing piece longer than one
// fragment is a list and is opened (with the old lists that overlap it or lie
// within its own length of it, where its moved leaves would stand); a shorter
// one is kept when an opened old leaf has its hash and length, wherever that
// starts, and is written otherwise (it may be a short sub-list, opened when
// written).
boost::asio::awaitable<std::expected<Plan, StorageError>> plan_segments(TreeWalk& walk, std::vector<Piece> new_top,
                                                                        PieceMap old_pieces,
                                                                        const base::AddressContext& new_context,
                                                                        const base::AddressContext& old_context,
                                                                        std::uint64_t new_size) {
  Plan plan;
  LeafIndex old_leaves;
  for (const auto& [start, piece] : old_pieces) {
    if (piece.end - piece.start <= base::FRAGMENT_SIZE_THRESHOLD) old_leaves.try_emplace(piece.hash, piece);
  }
  std::vector<Piece> stack(new_top.rbegin(), new_top.rend());
  std::uint64_t covered = 0;
  while (!stack.empty()) {
    const Piece piece = stack.back();
    stack.pop_back();
    if (piece.start != covered) co_return std::unexpected(patch_error("fragment tree leaves a gap"));
    auto same = old_pieces.find(piece.start);
    if (same != old_pieces.end() && same->second.end == piece.end && same->second.hash == piece.hash) {
      plan.segments.push_back(Segment{piece, true});
      covered = piece.end;
      continue;
    }
    if (piece.end - piece.start > base::FRAGMENT_SIZE_THRESHOLD) {
      if (!walk.may_read_list()) co_return std::unexpected(patch_error("fragment tree has too many lists"));
      const base::Address address{piece.hash, new_context};
      auto read_fragment_awaitable = storage::read_fragment(walk.options, walk.handle.store, walk.handle.partition,
                                                            address, walk.handle.remote);
      auto list = co_await std::move(read_fragment_awaitable);
      if (!list) co_return std::unexpected(std::move(list.error()));
      if ((list->fragment.flags & 1) != 0) {
        auto children = list_pieces(list->payload.span(), piece.start, piece.end);
        if (!children) co_return std::unexpected(std::move(children.error()));
        stack.insert(stack.end(), children->rbegin(), children->rend());
        const std::uint64_t reach = piece.end - piece.start;
        const std::uint64_t from = piece.start > reach ? piece.start - reach : 0;
        auto opened = co_await open_old_lists(walk, old_pieces, old_leaves, old_context, from, piece.end + reach);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        continue;
      }
    } else if (auto moved = old_leaves.find(piece.hash);
               moved != old_leaves.end() && moved->second.end - moved->second.start == piece.end - piece.start) {
      Piece kept = piece;
      kept.shift = static_cast<std::int64_t>(piece.start) - static_cast<std::int64_t>(moved->second.start);
      plan.segments.push_back(Segment{kept, true});
      covered = piece.end;
      continue;
    }
    plan.segments.push_back(Segment{piece, false});
    plan.changed += piece.end - piece.start;
    covered = piece.end;
  }
  if (covered != new_size) {
    co_return std::unexpected(patch_error(fmt::format("fragment tree covers {} of {} bytes", covered, new_size)));
  }
  co_return plan;
}

// Writes `data` at `offset` of the new file, in one job of the I/O pool.
// When the caller asks for synced data the new file's blocks are reserved
// when it is made (storage::set_len_reserved) and it is flushed before the
// rename, so nothing is left for the rename to allocate. Otherwise the blocks
// are allocated as they are written out, which the file system does before
// the rename over the old file is recorded (a power loss leaves the old file
// or the new one, never a new length over unwritten blocks): the write-out of
// each piece is started here, spread over the tasks, instead of all of it in
// the rename on one thread. Nothing waits for it: this is no flush.
io::IoTask<void> write_piece_at(const io::IoFile& file, std::uint64_t offset, io::SharedBytes data,
                                bool start_writeout) {
  auto job = [handle = file.handle, offset, data = std::move(data), start_writeout]() -> io::IoResult<void> {
    auto put = start_writeout ? io::psync::write_all_at_starting_writeout(*handle, offset, data)
                              : io::psync::write_all_at(*handle, offset, data);
    if (!put) return std::unexpected(put.error());
    return {};
  };
  return io::run_blocking<io::IoResult<void>>(std::move(job));
}

// Faults in the pages of [offset, offset + length) of a mapping of a file
// (a page gone from the file leaves the rest as it is).
void populate_pages(const std::uint8_t* mapped, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t from = offset / page * page;
  (void)::madvise(const_cast<std::uint8_t*>(mapped + from), static_cast<std::size_t>(offset + length - from),
                  MADV_POPULATE_READ);
}

// Unmaps the whole pages of [offset, offset + length) of a mapping of a
// file from this process (the page cache keeps them), so that a patch holds
// no more of the old file mapped than its jobs are writing from.
void release_pages(const std::uint8_t* mapped, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t from = (offset + page - 1) / page * page;
  const std::uint64_t to = (offset + length) / page * page;
  if (to > from) {
    (void)::madvise(const_cast<std::uint8_t*>(mapped + from), static_cast<std::size_t>(to - from), MADV_DONTNEED);
  }
}

// Closes a file whose name was just renamed over (and unmaps its view), on
// a thread of the I/O pool; nothing waits for it. The last close of a replaced file frees its
// blocks, which can take longer than everything else of a restore.
void release_replaced_file(io::IoFile file, std::shared_ptr<const io::MappedView> view) {
  if (!file.handle) return;
  io::io_pool()->submit([file = std::move(file), view = std::move(view)]() mutable {
    view.reset();
    file = io::IoFile{};
  });
}

// What one job writing a leaf of the local store did.
enum class LeafWrite { Written, NotDecoded, WriteFailed };
struct LeafOutcome {
  LeafWrite kind = LeafWrite::NotDecoded;
  std::optional<io::IoError> failure;  // WriteFailed
};

// Decodes a leaf's stored copy into the task's buffer (decompressed; its
// content checked against its hash when `verify`), as the load's own
// decoding does, and writes it at `offset` of `file`. NotDecoded when the
// copy is not a leaf of `length` bytes that passes its check. One job of the
// I/O pool: the decompression, the hash and the write on one thread, with
// one hand-off for all of them. The write takes its turn (`write_turn`) with
// the patch's other writes.
LeafOutcome write_stored_leaf(JobBuffers& buffers, const io::FileHandle& file, std::mutex& write_turn,
                              const storage::LoadedFragment& stored, const base::Hash& hash, std::uint64_t offset,
                              std::uint64_t length, bool verify) {
  LeafOutcome out;
  const base::Fragment& fragment = stored.fragment;
  if ((fragment.flags & storage::FRAGMENT_FLAG_FRAGMENTED) != 0 || fragment.size_content != length ||
      length > base::FRAGMENT_SIZE_THRESHOLD) {
    return out;
  }
  std::span<const std::uint8_t> content = stored.payload.span();
  if ((fragment.flags & storage::FRAGMENT_COMPRESSION_MASK) != 0) {
    std::uint8_t* buffer = buffers.content.get();
    auto decoded = storage::decompress_fragment_into(fragment, stored.payload.span(),
                                                     std::span<std::uint8_t>(buffer, base::FRAGMENT_SIZE_THRESHOLD));
    if (!decoded || decoded->size_content != length) return out;
    content = std::span<const std::uint8_t>(buffer, length);
  }
  if (content.size() != length) return out;
  if (verify && storage::payload_hash(content) != hash) return out;
  std::unique_lock one_writer(write_turn);
  if (auto put = write_whole_at(file.fd(), content, offset); !put) {
    out.kind = LeafWrite::WriteFailed;
    out.failure = std::move(put.error());
    return out;
  }
  out.kind = LeafWrite::Written;
  return out;
}

// Writes one changed piece from the store at its offset; a short sub-list is
// opened and its entries written in turn. Answers the bytes written.
boost::asio::awaitable<std::expected<std::uint64_t, StorageError>> write_changed(TreeWalk& walk, JobBuffersRef buffers,
                                                                               const io::IoFile& file,
                                                                               std::shared_ptr<std::mutex> write_turn,
                                                                               const stdfs::path& target,
                                                                               const Piece& changed,
                                                                               const base::AddressContext& context, bool start_writeout) {
  std::vector<Piece> stack{changed};
  std::uint64_t written = 0;
  while (!stack.empty()) {
    const Piece piece = stack.back();
    stack.pop_back();
    const std::uint64_t length = piece.end - piece.start;
    const base::Address address{piece.hash, context};
    // A leaf of the local store: decoded and written by one job. A list, a
    // copy that fails its check or one only the remote holds is read below.
    if (walk.options.local && walk.options.decompress && length <= base::FRAGMENT_SIZE_THRESHOLD) {
      auto read_local_encoded_awaitable = storage::read_local_encoded(walk.handle.store, walk.handle.partition,
                                                                      address);
      auto local = co_await std::move(read_local_encoded_awaitable);
      if (local && (local->fragment.flags & storage::FRAGMENT_FLAG_FRAGMENTED) == 0) {
        auto job = [buffers, handle = file.handle, write_turn, stored = std::move(*local), hash = piece.hash,
                    offset = piece.start, length, verify = walk.options.verify]() {
          return write_stored_leaf(*buffers, *handle, *write_turn, stored, hash, offset, length, verify);
        };
        auto op = io::run_blocking<LeafOutcome>(std::move(job));
        LeafOutcome leaf = co_await std::move(op);
        if (leaf.kind == LeafWrite::WriteFailed) {
          co_return std::unexpected(patch_io_error(*leaf.failure, fmt::format("write to file: {}", target.string())));
        }
        if (leaf.kind == LeafWrite::Written) {
          written += length;
          continue;
        }
      }
    }
    auto read_fragment_awaitable = storage::read_fragment(walk.options, walk.handle.store, walk.handle.partition,
                                                          address, walk.handle.remote);
    auto loaded = co_await std::move(read_fragment_awaitable);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if ((loaded->fragment.flags & 1) != 0) {
      if (!walk.may_read_list()) co_return std::unexpected(patch_error("fragment tree has too many lists"));
      auto children = list_pieces(loaded->payload.span(), piece.start, piece.end);
      if (!children) co_return std::unexpected(std::move(children.error()));
      stack.insert(stack.end(), children->rbegin(), children->rend());
      continue;
    }
    if (loaded->payload.size() != length) {
      co_return std::unexpected(patch_error(
          fmt::format("fragment of {} bytes stands for a piece of {} bytes", loaded->payload.size(), length)));
    }
    auto write = write_piece_at(file, piece.start, std::move(loaded->payload), start_writeout);
    auto put = co_await std::move(write);
    if (!put) co_return std::unexpected(patch_io_error(put.error(), fmt::format("write to file: {}", target.string())));
    written += length;
  }
  co_return written;
}

// The entries of the list `piece` names; none when it names a leaf (or
// nothing the store knows).
boost::asio::awaitable<std::expected<std::optional<std::vector<Piece>>, StorageError>> open_list(
    TreeWalk& walk, const Piece& piece, const base::AddressContext& context) {
  if (!walk.may_read_list()) co_return std::unexpected(patch_error("fragment tree has too many lists"));
  const base::Address address{piece.hash, context};
  auto read_fragment_awaitable = storage::read_fragment(walk.options, walk.handle.store, walk.handle.partition, address,
                                                        walk.handle.remote);
  auto list = co_await std::move(read_fragment_awaitable);
  if (!list || (list->fragment.flags & 1) == 0) co_return std::optional<std::vector<Piece>>();
  auto children = list_pieces(list->payload.span(), piece.start, piece.end);
  if (!children) co_return std::unexpected(std::move(children.error()));
  co_return std::optional<std::vector<Piece>>(std::move(*children));
}

// What one job carrying checked leaves did.
struct CheckedCarry {
  std::size_t matched = 0;  // the leading leaves whose bytes the old file holds, carried over
  std::optional<io::IoError> read_failure;
  std::optional<io::IoError> write_failure;
};

// Consecutive leaves of the old file, read in windows of at most CHECK_WINDOW
// bytes into the task's buffer (a window's leaves stand side by side in both
// files), each checked against its hash and written into `copy` at its new
// offset (not when `cloned` and the leaf did not move: the clone holds it
// already), up to the first leaf whose bytes do not hash to it. One job of
// the I/O pool. With `start_writeout` the device write of what it wrote is started at once, as
// write_piece_at does.
CheckedCarry carry_checked_leaves(JobBuffers& buffers, const io::FileHandle& old_file, const io::FileHandle& copy,
                                  bool cloned, bool start_writeout, std::span<const Piece> leaves) {
  CheckedCarry out;
  std::uint8_t* window = buffers.window.get();
  while (out.matched < leaves.size()) {
    const std::size_t first = out.matched;
    const std::uint64_t start = leaves[first].start;
    std::size_t count = 1;
    const std::int64_t shift = leaves[first].shift;
    while (first + count < leaves.size() && leaves[first + count].start == leaves[first + count - 1].end &&
           leaves[first + count].shift == shift && leaves[first + count].end - start <= CHECK_WINDOW) {
      ++count;
    }
    const std::uint64_t end = leaves[first + count - 1].end;
    if (end - start > CHECK_WINDOW) return out;  // no leaf is this long; the caller finds it odd
    if (auto read = read_whole_at(old_file.fd(), window, end - start, leaves[first].old_start()); !read) {
      out.read_failure = std::move(read.error());
      return out;
    }
    std::size_t matched = 0;
    while (matched < count) {
      const Piece& leaf = leaves[first + matched];
      const std::span<const std::uint8_t> bytes(window + (leaf.start - start), leaf.end - leaf.start);
      if (storage::payload_hash(bytes) != leaf.hash) break;
      ++matched;
    }
    if (matched > 0 && (!cloned || shift != 0)) {
      const std::uint64_t matched_end = leaves[first + matched - 1].end;
      if (auto put = write_whole_at(copy.fd(), std::span<const std::uint8_t>(window, matched_end - start), start); !put) {
        out.write_failure = std::move(put.error());
        return out;
      }
      if (start_writeout) io::psync::start_writeout(copy.fd(), start, matched_end - start);
    }
    out.matched += matched;
    if (matched < count) return out;
  }
  return out;
}

// Carries the kept pieces of the old file over: each leaf's bytes checked
// against its hash when `check` (read in windows of at most CHECK_WINDOW
// bytes, a list opened down to its leaves; the leaves of a run by one job),
// and written into `copy` at their new offsets, except those a clone
// (`cloned`) already holds where they stand. Answers false when the old file
// does not hold a kept piece.
class KeptCarrier {
 public:
  KeptCarrier(TreeWalk& walk, JobBuffersRef buffers, const io::IoFile& old_file,
              std::shared_ptr<const io::MappedView> old_view,
              std::shared_ptr<std::mutex> write_turn, const io::IoFile& copy, bool cloned, const stdfs::path& path,
              const stdfs::path& target, const base::AddressContext& context, bool check, bool start_writeout)
      : walk_(walk),
        buffers_(std::move(buffers)),
        old_(old_file),
        old_view_(std::move(old_view)),
        write_turn_(std::move(write_turn)),
        copy_(copy),
        cloned_(cloned),
        path_(path),
        target_(target),
        context_(context),
        check_(check),
        start_writeout_(start_writeout) {}

  // One run of consecutive kept pieces.
  boost::asio::awaitable<std::expected<bool, StorageError>> carry(const std::vector<Piece>& run) {
    if (run.empty()) co_return true;
    if (!check_) co_return co_await carry_unchecked(run.front().start, run.back().end, run.front().shift);
    std::deque<Piece> pending(run.begin(), run.end());
    while (!pending.empty()) {
      // A piece longer than a fragment is a list: opened before its bytes are read.
      if (pending.front().end - pending.front().start > base::FRAGMENT_SIZE_THRESHOLD) {
        const Piece list = pending.front();
        pending.pop_front();
        auto opened = co_await open_list(walk_, list, context_);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        if (!*opened) co_return false;
        pending.insert(pending.begin(), (*opened)->begin(), (*opened)->end());
        continue;
      }
      // The leaves at the front, checked and carried by one job of the I/O pool.
      std::size_t count = 0;
      while (count < pending.size() && pending[count].end - pending[count].start <= base::FRAGMENT_SIZE_THRESHOLD) {
        ++count;
      }
      std::vector<Piece> leaves(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
      auto job = [buffers = buffers_, old_handle = old_.handle, copy_handle = copy_.handle, cloned = cloned_,
                  start_writeout = start_writeout_, leaves = std::move(leaves)]() {
        return carry_checked_leaves(*buffers, *old_handle, *copy_handle, cloned, start_writeout, leaves);
      };
      auto op = io::run_blocking<CheckedCarry>(std::move(job));
      CheckedCarry carried = co_await std::move(op);
      if (carried.read_failure) {
        co_return std::unexpected(patch_io_error(*carried.read_failure, fmt::format("read file: {}", path_.string())));
      }
      if (carried.write_failure) {
        co_return std::unexpected(
            patch_io_error(*carried.write_failure, fmt::format("write to file: {}", target_.string())));
      }
      const std::size_t matched = carried.matched;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(matched));
      if (matched == count) continue;
      // A leaf's bytes that do not hash to it: either it names a short
      // sub-list, opened here, or the file does not hold the old content. A
      // moved piece was found by its hash among the old leaves: no list.
      const Piece odd = pending.front();
      pending.pop_front();
      if (odd.shift != 0) co_return false;
      auto opened = co_await open_list(walk_, odd, context_);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      if (!*opened) co_return false;
      pending.insert(pending.begin(), (*opened)->begin(), (*opened)->end());
    }
    co_return true;
  }

  // [start, end) of the copy from the old file's bytes at `start - shift`, unchecked.
  boost::asio::awaitable<std::expected<bool, StorageError>> carry_unchecked(std::uint64_t start, std::uint64_t end,
                                                                           std::int64_t shift) {
    if (cloned_ && shift == 0) co_return true;
    // From the old file's pages to the copy's in one pass; what that did not
    // copy goes through a buffer.
    const std::uint64_t copied = co_await copy_in_kernel(start, end, shift);
    for (std::uint64_t at = start + copied; at < end;) {
      const std::uint64_t length = std::min(end - at, CARRY_WINDOW);
      auto bytes = co_await io::read_exact_at(old_, at - static_cast<std::uint64_t>(shift), length);
      if (!bytes) co_return std::unexpected(patch_io_error(bytes.error(), fmt::format("read file: {}", path_.string())));
      auto write = write_piece_at(copy_, at, std::move(*bytes), start_writeout_);
      auto put = co_await std::move(write);
      if (!put) co_return std::unexpected(patch_io_error(put.error(), fmt::format("write to file: {}", target_.string())));
      at += length;
    }
    co_return true;
  }

  // [start, end) of the copy from the old file's bytes at `start - shift`,
  // in one job of the I/O pool; the bytes it copied from `start` on (it
  // stops at its first failure). Written from the old file's mapping where
  // there is one, its pages faulted in first: each write then holds the
  // copy's inode lock once for the whole stretch, where copy_file_range
  // (the way without a mapping) takes it again for every 64 KiB it moves,
  // and the writers of one patch spin on it.
  // The job holds both files and the mapping: it may still run after a task
  // that stopped waiting for it has ended.
  boost::asio::awaitable<std::uint64_t> copy_in_kernel(std::uint64_t start, std::uint64_t end, std::int64_t shift) {
    auto job = [old_handle = old_.handle, copy_handle = copy_.handle, view = old_view_, start, end, shift,
                turn = write_turn_, start_writeout = start_writeout_]() -> std::uint64_t {
      const int source = old_handle->fd();
      const int target = copy_handle->fd();
      const std::uint8_t* mapped = view ? view->data() : nullptr;
      const std::uint64_t mapped_size = view ? view->size() : 0;
      loff_t in = static_cast<loff_t>(start) - shift;
      loff_t out = static_cast<loff_t>(start);
      if (mapped != nullptr && static_cast<std::uint64_t>(in) + (end - start) <= mapped_size) {
        populate_pages(mapped, static_cast<std::uint64_t>(in), end - start);
        std::unique_lock one_writer(*turn);
        while (static_cast<std::uint64_t>(out) < end) {
          // A page gone from the old file (it shrank meanwhile) fails the write, never the process.
          const ssize_t moved = ::pwrite(target, mapped + in, static_cast<std::size_t>(end - static_cast<std::uint64_t>(out)), out);
          if (moved <= 0) break;
          in += moved;
          out += moved;
        }
        // Its pages stay in the page cache; only this process's mapping of them goes.
        release_pages(mapped, static_cast<std::uint64_t>(static_cast<loff_t>(start) - shift), end - start);
      }
      while (static_cast<std::uint64_t>(out) < end) {
        const ssize_t moved = ::copy_file_range(source, &in, target, &out,
                                                static_cast<std::size_t>(end - static_cast<std::uint64_t>(out)), 0);
        if (moved <= 0) break;
      }
      // Write-out started at once, as write_piece_at does.
      if (start_writeout && out > static_cast<loff_t>(start)) {
        io::psync::start_writeout(target, start, static_cast<std::uint64_t>(out) - start);
      }
      return static_cast<std::uint64_t>(out) - start;
    };
    auto op = io::run_blocking<std::uint64_t>(std::move(job));
    co_return co_await std::move(op);
  }

 private:
  TreeWalk& walk_;
  JobBuffersRef buffers_;
  const io::IoFile& old_;
  std::shared_ptr<const io::MappedView> old_view_;  // the old file's mapping, when it has one
  // Held by the writes from the mapping and of decoded leaves of every task
  // of the patch: one at a time, the others sleep instead of spinning in the
  // kernel on the copy's inode lock.
  std::shared_ptr<std::mutex> write_turn_;
  const io::IoFile& copy_;
  const bool cloned_;
  const stdfs::path& path_;
  const stdfs::path& target_;
  const base::AddressContext& context_;
  const bool check_;
  const bool start_writeout_;
};

// The kept bytes are cut into jobs of about this many bytes, so that their
// copy (and their check) runs on several threads.
constexpr std::uint64_t PATCH_JOB_SPAN = 2 << 20;

// Tasks that make one patched file at once; each holds at most one window
// of the old file or one fragment of the store.
constexpr std::size_t PATCH_TASKS = 4;

// One job of a patch: a run of kept pieces carried from the old file, or one
// changed piece written from the store.
struct PatchJob {
  bool kept = false;
  std::vector<Piece> pieces;  // the kept run; the changed piece alone otherwise
};

// What the tasks of one patch share. Every task holds it, so nothing a task
// touches goes away with a caller that stopped waiting.
struct PatchWork {
  PatchWork(const immutable::StoreHandle& handle, const storage::ReadOptions& options) : walk(handle, options) {}
  TreeWalk walk;
  io::IoFile old_file;
  std::shared_ptr<const io::MappedView> old_view;  // read by the unchecked carries
  std::shared_ptr<std::mutex> write_turn = std::make_shared<std::mutex>();
  io::IoFile copy;
  bool cloned = false;
  bool check = true;
  // The copy's blocks were not reserved: each write starts its write-out.
  bool start_writeout = false;
  stdfs::path path;
  stdfs::path target;
  base::AddressContext old_context;
  base::AddressContext new_context;
  std::vector<PatchJob> jobs;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<StorageError> error;  // the first failure, under `mutex`
  bool mismatch = false;              // the old file does not hold a kept piece, under `mutex`

  void fail(StorageError failure) {
    std::lock_guard lock(mutex);
    if (!error && !mismatch) error = std::move(failure);
    stop.store(true);
  }
  void give_up() {
    std::lock_guard lock(mutex);
    if (!error) mismatch = true;
    stop.store(true);
  }
};

// Takes the next job until none is left or another task failed.
boost::asio::awaitable<void> run_patch_jobs(std::shared_ptr<PatchWork> work) {
  auto buffers = std::make_shared<JobBuffers>();
  KeptCarrier carrier(work->walk, buffers, work->old_file, work->old_view, work->write_turn, work->copy, work->cloned,
                      work->path, work->target, work->old_context, work->check, work->start_writeout);
  while (!work->stop.load()) {
    const std::size_t i = work->next.fetch_add(1);
    if (i >= work->jobs.size()) break;
    const PatchJob& job = work->jobs[i];
    // What the job holds in memory at once counts against the process's
    // byte budget: one window of checked kept bytes, or the changed piece.
    // A kept stretch copied unchecked stays in the kernel.
    const std::uint64_t span = job.pieces.back().end - job.pieces.front().start;
    const std::uint64_t held = job.kept ? (work->check ? std::min(span, CHECK_WINDOW) : 0) : span;
    storage::SemaphorePermit permit;
    if (held != 0) {
      auto granted = co_await storage::acquire_size_permits(held);
      if (!granted) {
        work->fail(patch_error("the byte budget refused a patch job"));
        break;
      }
      permit = std::move(*granted);
    }
    if (job.kept) {
      auto carried = co_await carrier.carry(job.pieces);
      if (!carried) {
        work->fail(std::move(carried.error()));
        break;
      }
      if (!*carried) {
        work->give_up();
        break;
      }
      continue;
    }
    auto write_changed_awaitable = write_changed(work->walk, buffers, work->copy, work->write_turn, work->target,
                                                 job.pieces.front(), work->new_context, work->start_writeout);
    auto put = co_await std::move(write_changed_awaitable);
    if (!put) {
      work->fail(std::move(put.error()));
      break;
    }
    work->written.fetch_add(*put);
  }
}

// The jobs of a plan, in offset order. Unchecked kept bytes are cut at any
// offset; checked ones at piece boundaries, a kept list longer than a job
// opened first (a list that cannot be opened is left whole: its check then
// finds whether the file holds it).
boost::asio::awaitable<std::expected<std::vector<PatchJob>, StorageError>> plan_jobs(
    TreeWalk& walk, const std::vector<Segment>& segments, const base::AddressContext& old_context, bool check) {
  std::vector<PatchJob> jobs;
  std::vector<Piece> kept;  // the run of kept pieces not yet cut into jobs
  auto cut_kept = [&]() -> boost::asio::awaitable<std::expected<void, StorageError>> {
    if (kept.empty()) co_return std::expected<void, StorageError>{};
    if (!check) {
      // Each run of pieces that moved alike is cut apart.
      for (std::size_t first = 0; first < kept.size();) {
        std::size_t last = first;
        while (last + 1 < kept.size() && kept[last + 1].shift == kept[first].shift) ++last;
        for (std::uint64_t at = kept[first].start; at < kept[last].end;) {
          const std::uint64_t end = std::min(kept[last].end, at + PATCH_JOB_SPAN);
          jobs.push_back(PatchJob{true, {Piece{at, end, base::Hash{}, kept[first].shift}}});
          at = end;
        }
        first = last + 1;
      }
      kept.clear();
      co_return std::expected<void, StorageError>{};
    }
    std::vector<Piece> pending(kept.rbegin(), kept.rend());
    kept.clear();
    PatchJob job{true, {}};
    std::uint64_t bytes = 0;
    while (!pending.empty()) {
      const Piece piece = pending.back();
      pending.pop_back();
      const std::uint64_t length = piece.end - piece.start;
      if (length > PATCH_JOB_SPAN) {
        auto opened = co_await open_list(walk, piece, old_context);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        if (*opened) {
          pending.insert(pending.end(), (*opened)->rbegin(), (*opened)->rend());
          continue;
        }
      }
      if (!job.pieces.empty() && bytes + length > PATCH_JOB_SPAN) {
        jobs.push_back(std::move(job));
        job = PatchJob{true, {}};
        bytes = 0;
      }
      job.pieces.push_back(piece);
      bytes += length;
    }
    if (!job.pieces.empty()) jobs.push_back(std::move(job));
    co_return std::expected<void, StorageError>{};
  };
  for (const Segment& segment : segments) {
    if (segment.kept) {
      kept.push_back(segment.piece);
      continue;
    }
    auto cut = co_await cut_kept();
    if (!cut) co_return std::unexpected(std::move(cut.error()));
    jobs.push_back(PatchJob{false, {segment.piece}});
  }
  auto cut = co_await cut_kept();
  if (!cut) co_return std::unexpected(std::move(cut.error()));
  co_return jobs;
}

}  // namespace

boost::asio::awaitable<immutable::ImmutableResult<bool>> patch_stored_content(
    WorkingFileCalls& calls, const immutable::StoreHandle& handle, const immutable::ReadOptions& options,
    base::Address from, base::Address to, stdfs::path path, std::optional<ContentStamp> from_checked) {
  if (!path.has_filename() || base::is_zero_hash(from.hash) || base::is_zero_hash(to.hash)) co_return false;
  auto work = std::make_shared<PatchWork>(handle, options);
  TreeWalk& walk = work->walk;
  walk.options.decompress = true;

  // Both contents are stored trees, the new one large enough to be worth it;
  // the file is a plain file of the old content's size.
  auto read_fragment_awaitable = storage::read_fragment(walk.options, handle.store, handle.partition, from,
                                                        handle.remote);
  auto old_top = co_await std::move(read_fragment_awaitable);
  if (!old_top || (old_top->fragment.flags & 1) == 0) co_return false;
  auto read_fragment_awaitable_2 = storage::read_fragment(walk.options, handle.store, handle.partition, to,
                                                          handle.remote);
  auto new_top = co_await std::move(read_fragment_awaitable_2);
  if (!new_top || (new_top->fragment.flags & 1) == 0) co_return false;
  const std::uint64_t old_size = old_top->fragment.size_content;
  const std::uint64_t new_size = new_top->fragment.size_content;
  if (new_size < PATCH_MIN_SIZE) co_return false;
  auto old_list = list_pieces(old_top->payload.span(), 0, old_size);
  auto new_list = list_pieces(new_top->payload.span(), 0, new_size);
  if (!old_list || !new_list) co_return false;
  auto symlink_metadata_awaitable = calls.symlink_metadata(path);
  auto info = co_await std::move(symlink_metadata_awaitable);
  if (!info || !info->is_file() || info->size != old_size) co_return false;
  const FileInfo seen = classify_dir_entry(*info);

  // What is kept and what is written; a file that most of the new content
  // replaces is written whole by the caller.
  PieceMap old_pieces;
  for (const Piece& piece : *old_list) old_pieces.emplace(piece.start, piece);
  walk.max_list_reads = old_size / 40 + new_size / 40 + 64;
  auto plan_segments_awaitable = plan_segments(walk, std::move(*new_list), std::move(old_pieces), to.context,
                                               from.context, new_size);
  auto plan = co_await std::move(plan_segments_awaitable);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  if (plan->changed * 100 > new_size * PATCH_MAX_CHANGED_PERCENT) {
    base::kestrine_log(base::LogLevel::Debug, FS_LOG_TARGET, "{}: {} of {} bytes differ - written whole",
                       path.string(), plan->changed, new_size);
    co_return false;
  }
  // The kept pieces need no check when an earlier comparison of this
  // operation read the file as it is now and found it holding `from`.
  const bool check = !(from_checked && seen.modified != 0 && from_checked->size == seen.size &&
                       from_checked->modified == seen.modified);
  auto jobs = co_await plan_jobs(walk, plan->segments, from.context, check);
  if (!jobs) co_return std::unexpected(std::move(jobs.error()));

  auto permit = co_await storage::acquire_file_limit_permit();
  if (!permit) {
    co_return std::unexpected(error_set::convert_error_with_location<StorageError>(
        std::move(permit.error()),
        error_set::Location::with_context(std::source_location::current(), storage::FILE_LIMIT_PERMIT_CONTEXT)));
  }

  io::IoOpenOptions read_options;
  read_options.read = true;
  read_options.no_follow = true;
  auto open_awaitable = io::open(path, read_options);
  auto old_file = co_await std::move(open_awaitable);
  if (!old_file) co_return false;  // gone or replaced meanwhile: nothing was changed

  // The new content under the temporary name, made anew (noted in the
  // operation's record as it is made) without following a link, with the
  // permission bits of the file it replaces; whatever else stands there
  // refuses the patch and stays.
  const stdfs::path target = storage::temporary_path_for(path);
  storage::TemporaryFile guard(target);
  // Every failure from here on takes back the very file made (the guard, by
  // the identity it was made with), nothing else at its name.
  auto made = std::make_shared<io::psync::FileIdentityPair>();
  auto opening = io::open_temporary(target, options.temporary_notes, nullptr, path, options.executable,
                                    io::psync::TemporaryPlace::Given, nullptr, made);
  auto copy = co_await std::move(opening);
  if (!copy) {
    co_return std::unexpected(patch_io_error(copy.error(), fmt::format("failed to open file: {}", target.string())));
  }
  guard.made(*made);

  auto cloned = co_await calls.clone_file(*old_file, *copy);
  if (!cloned) {
    base::kestrine_log(base::LogLevel::Debug, FS_LOG_TARGET, "{} is copied, not cloned: {}", path.string(),
                       cloned.error().to_string());
  }
  // A clone holds the old content's blocks already; a copy that is flushed
  // before its rename gets all of its own reserved before the first byte is
  // written (see write_piece_at for the other).
  const bool reserve = !cloned && options.flush_file;
  auto sizing = reserve ? storage::set_len_reserved(*copy, new_size) : io::set_len(*copy, new_size);
  auto sized = co_await std::move(sizing);
  if (!sized) co_return std::unexpected(patch_io_error(sized.error(), fmt::format("set length: {}", target.string())));

  // The kept and the changed pieces at once, by a few tasks; every task has
  // ended before the files are closed, whatever happened.
  work->old_file = std::move(*old_file);
  work->copy = std::move(*copy);
  work->cloned = cloned.has_value();
  work->start_writeout = !cloned && !reserve;
  work->check = check;
  // Unchecked kept bytes are written from the old file's mapping.
  if (!check && !work->cloned) {
    if (auto view = io::MappedView::map(work->old_file.handle->fd(), old_size)) {
      work->old_view = std::make_shared<const io::MappedView>(std::move(*view));
    }
  }
  work->path = path;
  work->target = target;
  work->old_context = from.context;
  work->new_context = to.context;
  work->jobs = std::move(*jobs);
  {
    vellumo::common::async::TaskSet tasks(storage::task_executor());
    const std::size_t count = std::min(PATCH_TASKS, work->jobs.size());
    for (std::size_t t = 0; t < count; ++t) tasks.spawn(run_patch_jobs(work));
    co_await tasks.join();
    if (tasks.first_error()) work->fail(patch_error("a task of the patch failed"));
  }
  if (work->error) co_return std::unexpected(std::move(*work->error));
  if (work->mismatch) {
    base::kestrine_log(base::LogLevel::Debug, FS_LOG_TARGET,
                       "{} does not hold the content it is restored from - written whole", path.string());
    co_return false;
  }
  const std::uint64_t written = work->written.load();
  if (written != plan->changed) {
    co_return std::unexpected(patch_error(fmt::format("wrote {} of {} changed bytes", written, plan->changed)));
  }
  if (options.executable) {
    // The new file reaches its name carrying its mode.
    auto set = co_await io::set_file_executable(work->copy, *options.executable);
    if (!set) co_return std::unexpected(patch_io_error(set.error(), fmt::format("set the mode of {}", target.string())));
  }
  // Flushed before the rename only when the caller asks for synced data, as
  // a whole write is: the old file stays whole at its path until the rename
  // either way.
  if (options.flush_file) {
    auto sync_awaitable = io::sync(work->copy, true);
    auto synced = co_await std::move(sync_awaitable);
    if (!synced) co_return std::unexpected(patch_io_error(synced.error(), "flush file"));
  }
  // A placing told that then does not run is withdrawn before the temporary
  // goes; a withdrawal that fails keeps the temporary, for a take-back. The
  // file made left at its placing name (refused over the file and not put
  // back) keeps its placing noted: the note finds it there again.
  std::optional<io::FileInfo> told_placed;
  const auto withdraw_placing = [&]() -> boost::asio::awaitable<std::string> {
    if (!told_placed || !options.placing_withdrawn) co_return std::string();
    auto looking = [temporary = target, identity = *made]() {
      return io::psync::stands_at_placing_name(temporary, identity);
    };
    auto looked = io::run_blocking<bool>(std::move(looking));
    if (co_await std::move(looked)) co_return std::string("; its placing stays noted, for the next operation");
    auto withdrawing = [hook = options.placing_withdrawn, info = *told_placed]() { return (*hook)(info); };
    auto blocking = io::run_blocking<std::expected<void, io::IoError>>(std::move(withdrawing));
    auto withdrawn = co_await std::move(blocking);
    if (withdrawn) co_return std::string();
    guard.disarm();
    co_return fmt::format("; withdrawing the note of its placing failed too ({}): the temporary stays, for a take-back",
                          withdrawn.error().to_string());
  };
  if (options.before_place) {
    // The new file is told as it is now, complete: the rename keeps what identifies it.
    auto file_metadata_awaitable = io::file_metadata(work->copy);
    auto described = co_await std::move(file_metadata_awaitable);
    if (!described) co_return std::unexpected(patch_io_error(described.error(), "read metadata of the patched file"));
    told_placed = *described;  // a note that failed may still have reached its record
    auto telling = [hook = options.before_place, info = *described]() { return (*hook)(info); };
    auto blocking = io::run_blocking<std::expected<void, io::IoError>>(std::move(telling));
    auto told = co_await std::move(blocking);
    if (!told) {
      auto withdrawing = withdraw_placing();
      const std::string withdrawal = co_await std::move(withdrawing);
      co_return std::unexpected(
          patch_io_error(told.error(), fmt::format("noting the write of {}{}", path.string(), withdrawal)));
    }
  }
  work->copy = io::IoFile{};
  // The old file stays open over the rename: the rename then only unlinks a
  // name, and its blocks are given back (with a discard where the file system
  // is mounted with one, which waits for the device) when it is closed, on a
  // thread of the I/O pool beside whatever the operation does next.
  io::IoFile old_held = std::move(work->old_file);
  std::shared_ptr<const io::MappedView> view_held = std::move(work->old_view);
  work->old_view.reset();

  // Only the file made for the patch goes over the file.
  auto renaming = io::rename_made_temporary(io::psync::MadeTemporary{target, *made}, path);
  auto renamed = co_await std::move(renaming);
  if (!renamed) {
    auto withdrawing = withdraw_placing();
    const std::string withdrawal = co_await std::move(withdrawing);
    co_return std::unexpected(patch_io_error(
        renamed.error(), fmt::format("rename {} -> {}{}", target.string(), path.string(), withdrawal)));
  }
  guard.disarm();
  release_replaced_file(std::move(old_held), std::move(view_held));
  if (options.flush_file) {
    // The rename itself reaches the disk before the restore counts as done.
    auto sync_folder_of_awaitable = io::sync_folder_of(path);
    auto settled = co_await std::move(sync_folder_of_awaitable);
    if (!settled) {
      co_return std::unexpected(patch_io_error(settled.error(), fmt::format("flush folder of {}", path.string())));
    }
  }
  if (told_placed && options.placing_confirmed) {
    auto confirming = [hook = options.placing_confirmed, info = *told_placed]() {
      (*hook)(info);
      return true;
    };
    auto blocking = io::run_blocking<bool>(std::move(confirming));
    co_await std::move(blocking);
  }
  base::kestrine_log(base::LogLevel::Debug, FS_LOG_TARGET, "Restored {} ({}): {} of {} bytes written from the store",
                     path.string(), work->cloned ? "clone" : "copy", written, new_size);
  co_return true;
}

}  // namespace kestrine::revision::fs

// Rewriting a large working file in place: only the pieces in which its
// stored tree differs from the tree of the content it holds are written.
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/fragment_list_rules.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/payload_file.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::revision::fs {

namespace {

namespace stdfs = std::filesystem;
using error_set::StorageError;
using PatchResult = immutable::ImmutableResult<bool>;

StorageError patch_error(std::string message, std::source_location site = std::source_location::current()) {
  return StorageError(error_set::traced_error_owned(std::move(message), site));
}

StorageError patch_io_error(const io::IoError& error, std::string context,
                            std::source_location site = std::source_location::current()) {
  return StorageError(error_set::traced_error_with_context(error, std::move(context), site));
}

// One entry of a fragment list with the bytes it covers.
struct Piece {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  base::Hash hash;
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

struct TreeWalk {
  const immutable::StoreHandle& handle;
  storage::ReadOptions options;
  std::uint64_t list_reads = 0;
  std::uint64_t max_list_reads = 0;

  bool may_read_list() { return ++list_reads <= max_list_reads; }
};

// Replaces the old tree's lists that overlap [start, end) by their entries,
// down to the pieces of one fragment, so that the new tree's pieces there can
// find their equals. A list that cannot be read stays whole (its bytes are
// then written again, which is never wrong).
boost::asio::awaitable<std::expected<void, StorageError>> open_old_lists(TreeWalk& walk, PieceMap& old_pieces,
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
    const base::Address list_address{old.hash, context};
    auto list = co_await storage::read_fragment(walk.options, walk.handle.store, walk.handle.partition, list_address,
                                                walk.handle.remote);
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
    it = old_pieces.find(old.start);  // its entries may be lists in turn
  }
  co_return std::expected<void, StorageError>{};
}

// Writes the new tree into the open file, which holds the old tree's content:
// a piece equal to an old piece over the same bytes (same offsets, same hash)
// is already in place; every other piece is opened when it is a list and
// written from the store when it is a fragment. Answers the bytes written.
boost::asio::awaitable<std::expected<std::uint64_t, StorageError>> write_changed_pieces(
    TreeWalk& walk, const io::IoFile& file, const stdfs::path& path, std::vector<Piece> new_top, PieceMap old_pieces,
    const base::AddressContext& new_context, const base::AddressContext& old_context, std::uint64_t new_size) {
  std::vector<Piece> stack(new_top.rbegin(), new_top.rend());
  std::uint64_t written = 0;
  std::uint64_t kept = 0;
  while (!stack.empty()) {
    const Piece piece = stack.back();
    stack.pop_back();
    const std::uint64_t length = piece.end - piece.start;
    auto same = old_pieces.find(piece.start);
    if (same != old_pieces.end() && same->second.end == piece.end && same->second.hash == piece.hash) {
      kept += length;
      continue;
    }
    const base::Address piece_address{piece.hash, new_context};
    auto loaded = co_await storage::read_fragment(walk.options, walk.handle.store, walk.handle.partition,
                                                  piece_address, walk.handle.remote);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if ((loaded->fragment.flags & 1) != 0) {
      if (!walk.may_read_list()) co_return std::unexpected(patch_error("fragment tree has too many lists"));
      auto children = list_pieces(loaded->payload.span(), piece.start, piece.end);
      if (!children) co_return std::unexpected(std::move(children.error()));
      stack.insert(stack.end(), children->rbegin(), children->rend());
      auto opened = co_await open_old_lists(walk, old_pieces, old_context, piece.start, piece.end);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      continue;
    }
    if (loaded->payload.size() != length) {
      co_return std::unexpected(patch_error(
          fmt::format("fragment of {} bytes stands for a piece of {} bytes", loaded->payload.size(), length)));
    }
    auto put = co_await io::write_all_at(file, piece.start, std::move(loaded->payload));
    if (!put) co_return std::unexpected(patch_io_error(put.error(), fmt::format("write to file: {}", path.string())));
    written += length;
  }
  if (written + kept != new_size) {
    co_return std::unexpected(patch_error(fmt::format("patched content covers {} of {} bytes", written + kept, new_size)));
  }
  co_return written;
}

}  // namespace

boost::asio::awaitable<immutable::ImmutableResult<bool>> patch_stored_content(const immutable::StoreHandle& handle,
                                                                              const immutable::ReadOptions& options,
                                                                              base::Address from, base::Address to,
                                                                              stdfs::path path) {
  if (!path.has_filename() || base::is_zero_hash(from.hash) || base::is_zero_hash(to.hash)) co_return false;
  TreeWalk walk{handle, options};
  walk.options.decompress = true;

  // Both contents are stored trees, the new one large enough to be worth it;
  // the file is a plain file of the old content's size with no other name
  // (a write in place would change the other names too).
  auto old_top = co_await storage::read_fragment(walk.options, handle.store, handle.partition, from, handle.remote);
  if (!old_top || (old_top->fragment.flags & 1) == 0) co_return false;
  auto new_top = co_await storage::read_fragment(walk.options, handle.store, handle.partition, to, handle.remote);
  if (!new_top || (new_top->fragment.flags & 1) == 0) co_return false;
  const std::uint64_t old_size = old_top->fragment.size_content;
  const std::uint64_t new_size = new_top->fragment.size_content;
  if (new_size < PATCH_MIN_SIZE) co_return false;
  auto old_list = list_pieces(old_top->payload.span(), 0, old_size);
  auto new_list = list_pieces(new_top->payload.span(), 0, new_size);
  if (!old_list || !new_list) co_return false;
  auto info = co_await io::symlink_metadata(path);
  if (!info || !info->is_file() || info->number_of_links.value_or(0) != 1 || info->size != old_size) co_return false;

  // The file is moved aside while it is neither the old content nor the new
  // one: whatever stops the patch half-way (a failed write, a crash) leaves no
  // file at the path that looks complete, only the temporary name, which the
  // working copy never stages.
  const stdfs::path aside = path.parent_path() / (path.filename().string() + std::string(storage::TEMPORARY_FILE_SUFFIX));
  (void)co_await io::remove_file(aside);
  auto moved = co_await io::rename(path, aside);
  if (!moved) co_return false;
  storage::TemporaryFile guard(aside);

  // Only a file that holds the old content, piece for piece, may be patched.
  // The comparison holds the file's permit while it runs; the patch takes
  // its own afterwards.
  storage::FileHashes hashes;
  auto held = co_await storage::compare_file_with_stored(true, old_size, handle.store, aside, hashes, handle.partition,
                                                         from, handle.remote);
  if (!held || *held != storage::StoredContentComparison::Equal) {
    auto back = co_await io::rename(aside, path);
    if (!back) {
      co_return std::unexpected(
          patch_io_error(back.error(), fmt::format("rename {} -> {}", aside.string(), path.string())));
    }
    guard.disarm();
    co_return false;
  }

  auto permit = co_await storage::acquire_file_limit_permit();
  if (!permit) {
    co_return std::unexpected(error_set::convert_error_with_location<StorageError>(
        std::move(permit.error()),
        error_set::Location::with_context(std::source_location::current(), storage::FILE_LIMIT_PERMIT_CONTEXT)));
  }

  {
    io::IoOpenOptions open_options;
    open_options.write = true;
    open_options.no_follow = true;
    auto file = co_await io::open(aside, open_options);
    if (!file) co_return std::unexpected(patch_io_error(file.error(), fmt::format("failed to open file: {}", path.string())));
    PieceMap old_pieces;
    for (const Piece& piece : *old_list) old_pieces.emplace(piece.start, piece);
    walk.max_list_reads = old_size / 40 + new_size / 40 + 64;
    auto written = co_await write_changed_pieces(walk, *file, path, std::move(*new_list), std::move(old_pieces),
                                                 to.context, from.context, new_size);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (new_size != old_size) {
      auto sized = co_await io::set_len(*file, new_size);
      if (!sized) co_return std::unexpected(patch_io_error(sized.error(), fmt::format("set length: {}", path.string())));
    }
    auto synced = co_await io::sync(*file, true);
    if (!synced) co_return std::unexpected(patch_io_error(synced.error(), "flush file"));
    base::kestrine_log(base::LogLevel::Debug, FS_LOG_TARGET, "Patched {}: {} of {} bytes written", path.string(),
                       *written, new_size);
  }
  auto renamed = co_await io::rename(aside, path);
  if (!renamed) {
    co_return std::unexpected(
        patch_io_error(renamed.error(), fmt::format("rename {} -> {}", aside.string(), path.string())));
  }
  guard.disarm();
  co_return true;
}

}  // namespace kestrine::revision::fs

/*
 * Rewrites a mutable store from untyped keys to typed ones, where byte 2 of each key holds the
 * item's type, without touching the files the initial format reads until a single switch of the
 * "version" file. The upgrade loads every bucket, then types copies of the items, then writes them
 * beside the originals as ".typed" files. After that come a pending marker, version 2, and the
 * renames over the originals, in that order. The settling step finishes the renames or discards
 * the typed files, depending on the version, so an interrupted run can be resolved from what is on
 * disk.
 */
#include "kestrine/storage/mutable_upgrade.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>

#include "common/async/one_shot.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/mutable_bucket_format.h"

namespace kestrine::storage {

namespace {

using base::LogLevel;
using base::MutableEntry;

// The mutex and the hook are function-local statics, built on first use, so a hook can be set
// during another file's static initialisation.
std::mutex& hook_lock() {
  static std::mutex lock;
  return lock;
}
UpgradeStepHook& hook_slot() {
  static UpgradeStepHook hook;
  return hook;
}
// Copies the hook under the lock and calls it after the lock is released. A hook that itself calls
// `set_upgrade_step_hook` would otherwise deadlock, as std::mutex is not recursive.
void step_done(std::string_view step) {
  UpgradeStepHook hook;
  {
    std::lock_guard hold(hook_lock());
    hook = hook_slot();
  }
  if (hook) hook(step);
}

// Reads here never follow a link at the file's own name.
io::IoOpenOptions no_follow_read_options() {
  io::IoOpenOptions options = io::read_options();
  options.no_follow = true;
  return options;
}

// An all-zero value stands for an absent item throughout the store.
bool is_zero(const MutableValue& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

// Key, then context, byte-wise.
int compare_items(const MutableEntry& a, const MutableEntry& b) {
  // memcmp compares unsigned bytes, so this order does not depend on the host. The positions of a
  // slot must follow the same order, or the binary search in `lookup_initial_item` misses items.
  int order = std::memcmp(a.hash.bytes.data(), b.hash.bytes.data(), a.hash.bytes.size());
  if (order == 0) order = std::memcmp(a.context.bytes.data(), b.context.bytes.data(), a.context.bytes.size());
  return order;
}

bool ends_with(std::string_view text, std::string_view ending) {
  // The length test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the ending.
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// "index_<YY>.typed" gives YY.
std::optional<std::uint32_t> typed_bucket_number(std::string_view name) {
  if (!ends_with(name, TYPED_BUCKET_ENDING)) return std::nullopt;
  return bucket_file_number(name.substr(0, name.size() - TYPED_BUCKET_ENDING.size()));
}

fs::path typed_path_of(const fs::path& bucket_file) {
  fs::path typed = bucket_file;
  // `+=` appends to the file name itself, where `/=` would add a path component: index_00 becomes
  // index_00.typed in the same folder, so the later rename stays within one folder.
  typed += std::string(TYPED_BUCKET_ENDING);
  return typed;
}

// One slot file read as the initial format's loader reads it.
boost::asio::awaitable<StoreResult<void>> load_initial_slot(InitialSlot& slot, fs::path path) {
  auto prefix_op = io::read_prefix(path, no_follow_read_options(), MUTABLE_BUCKET_READ_AHEAD);
  auto prefix = co_await std::move(prefix_op);
  if (!prefix) {
    // A file that is not there is an empty slot, not a failure; any other open error ends the
    // load.
    if (io::is_absent(prefix.error())) co_return StoreResult<void>{};
    co_return std::unexpected(index_io_error(prefix.error(), "opening mutable store bucket file"));
  }
  const std::uint64_t size = prefix->info.size;
  auto whole_op = read_whole_bucket(*prefix, MUTABLE_BUCKET_SIZE_LIMIT);
  auto whole = co_await std::move(whole_op);
  MutableBucketParse parsed =
      !whole ? MutableBucketParse(CorruptMutableBucket{whole.error()}) : parse_mutable_bucket(whole->span(), size);
  // An incompatible file is reported and left in place, which stops the upgrade. Only a corrupt
  // one goes on to the reset below.
  if (std::holds_alternative<IncompatibleMutableBucket>(parsed)) {
    co_return std::unexpected(
        with_context(index_error(INCOMPATIBLE_MUTABLE_BUCKET_TEXT), "Failed to deserialize storage bucket"));
  }
  if (auto* ok = std::get_if<ParsedMutableBucket>(&parsed)) {
    // A file too short for a record parses as empty with the current version;
    // it holds nothing either way.
    slot.version = ok->records.empty() ? 1 : ok->version;
    slot.items = std::move(ok->records);
    slot.positions = std::move(ok->positions);
    co_return StoreResult<void>{};
  }
  const std::string& reason = std::get<CorruptMutableBucket>(parsed).reason;
  base::kestrine_log(LogLevel::Warn, MUTABLE_STORE_LOG_TARGET,
                     "Resetting corrupt mutable bucket {} after deserialize failure: {}. Bucket lookup state lost; "
                     "entries repopulate from the immutable store / remote on next sync.",
                     path.string(), reason);
  auto remove_op = io::remove_file(path);
  auto removed = co_await std::move(remove_op);
  // A file already gone gives the result the reset wanted, so only other errors count.
  if (!removed && !io::is_absent(removed.error())) {
    co_return std::unexpected(index_io_error(removed.error(), "Failed to remove corrupt mutable store bucket"));
  }
  slot = InitialSlot{};
  co_return StoreResult<void>{};
}

// The bytes of a typed slot's file: header (version 2), index, items.
io::ChunkedBytes typed_slot_bytes(const InitialSlot& slot) {
  // Copies of the slot's data that the chunks point into. `data.owner` keeps them alive until the
  // write is done, so the result does not depend on the slot it was made from.
  struct Owned {
    std::array<std::uint8_t, MUTABLE_BUCKET_HEADER_SIZE> header;
    std::vector<std::uint32_t> positions;
    std::vector<MutableEntry> items;
  };
  auto owned = std::make_shared<Owned>();
  owned->header = mutable_bucket_header(static_cast<std::uint32_t>(MutableStoreVersion::TypedItems),
                                        static_cast<std::uint32_t>(slot.items.size()));
  // The chunks go out in the order header, positions, items, as raw memory. The layout of
  // MutableEntry is therefore the file layout, and changing the struct changes the format.
  owned->positions = slot.positions;
  owned->items = slot.items;
  io::ChunkedBytes data;
  data.chunks.push_back(std::span<const std::uint8_t>(owned->header));
  if (!owned->positions.empty()) {
    data.chunks.push_back(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(owned->positions.data()),
                                                        owned->positions.size() * sizeof(std::uint32_t)));
  }
  if (!owned->items.empty()) {
    data.chunks.push_back(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(owned->items.data()),
                                                        owned->items.size() * sizeof(MutableEntry)));
  }
  data.owner = owned;
  return data;
}

// A small whole file through "<name>.tmp", synced, then its folder synced.
boost::asio::awaitable<io::IoResult<void>> write_small_file(fs::path path, std::span<const std::uint8_t> bytes) {
  // The body starts only when the coroutine is awaited, and the bytes are copied further down, so
  // the caller's span must stay valid until then.
  fs::path temporary = temporary_path_of(path);
  auto op = io::write_then_rename(temporary, path, io::write_options(),
                                  io::chunked_from(io::SharedBytes::copy_of(bytes)));
  auto written = co_await std::move(op);
  if (!written) {
    // The result of this clean-up is ignored so that the caller gets the write's own error.
    auto remove_op = io::remove_file(temporary);
    (void)co_await std::move(remove_op);
    co_return written;
  }
  // The rename is durable only once the folder is synced. A failure here is returned although the
  // new file already stands at its path.
  auto sync_op = io::sync_folder_of(path);
  co_return co_await std::move(sync_op);
}

boost::asio::awaitable<bool> path_exists(fs::path path) {
  // Looks at the name itself and does not follow a link, so a dangling link counts as existing.
  auto op = io::symlink_metadata(std::move(path));
  auto meta = co_await std::move(op);
  co_return meta.has_value();
}

// The names of a group folder; a missing folder has none.
boost::asio::awaitable<StoreResult<std::vector<std::string>>> group_names(fs::path group_dir) {
  auto op = io::read_dir_names(group_dir);
  auto names = co_await std::move(op);
  if (!names) {
    if (io::is_absent(names.error())) co_return std::vector<std::string>{};
    co_return std::unexpected(index_io_error(names.error(), "listing mutable store group"));
  }
  co_return std::move(*names);
}

// Runs `make(i)` for i in 0..255 as tasks of the runtime (inside the caller's
// task context), awaits them all and answers the first failure; a task that
// ended without an outcome (it threw or was dropped) is the migration failure.
template <class Make>
boost::asio::awaitable<StoreResult<void>> run_bucket_tasks(Make make) {
  // All tasks are started before the first is awaited, so they overlap. Each task holds its own
  // copy of `make`, and the shared pointers captured in it keep the buckets alive while it runs.
  auto runtime = base::current_runtime_handle();
  auto context = base::current_task_context();
  std::vector<vellumo::common::async::OneShotReceiver<StoreResult<void>>> results;
  results.reserve(INITIAL_BUCKET_COUNT);
  for (std::uint32_t i = 0; i < INITIAL_BUCKET_COUNT; ++i) {
    auto [sender, receiver] = vellumo::common::async::make_one_shot<StoreResult<void>>();
    auto task = [](Make maker, std::uint32_t index,
                   vellumo::common::async::OneShotSender<StoreResult<void>> out) -> boost::asio::awaitable<void> {
      try {
        auto work = maker(index);
        StoreResult<void> outcome = co_await std::move(work);
        out.send(std::move(outcome));
      } catch (...) {
        // The receiver sees the sender go without a value.
      }
    };
    runtime.spawn(task(make, i, std::move(sender)), context);
    results.push_back(std::move(receiver));
  }
  std::optional<StoreError> first;
  for (auto& receiver : results) {
    auto got = co_await receiver.wait();
    // Waiting goes on after a failure so that no task is still running on return. The error kept
    // is the first by index, not by time: if task 7 fails before task 3, task 3's error is
    // returned.
    if (first) continue;
    if (!got) {
      first = index_error(UPGRADE_TASK_FAILED);
    } else if (!*got) {
      first = std::move(got->error());
    }
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return StoreResult<void>{};
}

// One typing task; the buckets and the typer live as long as it runs.
boost::asio::awaitable<StoreResult<void>> type_bucket_task(std::shared_ptr<InitialBuckets> loaded,
                                                          std::shared_ptr<InitialBuckets> typed,
                                                          std::shared_ptr<MutableItemTyper> typer, std::uint32_t i) {
  // The parameters are held by value in this coroutine's frame, so the references passed on stay
  // valid until the typing ends.
  auto typing = type_mutable_store_bucket(*loaded, i, (*typed)[i], *typer);
  co_return co_await std::move(typing);
}

}  // namespace

// An empty hook turns the notifications off.
void set_upgrade_step_hook(UpgradeStepHook hook) {
  std::lock_guard hold(hook_lock());
  hook_slot() = std::move(hook);
}

// Fills one bucket from its group folder, slot by slot, stopping at the first error. Slots without
// a file keep the state they had in `into`, so the caller passes a fresh bucket.
boost::asio::awaitable<StoreResult<void>> load_initial_bucket(InitialBucket& into, fs::path directory,
                                                              std::uint32_t bucket) {
  const fs::path group_dir = group_folder(directory, bucket);
  auto listing = group_names(group_dir);
  auto names = co_await std::move(listing);
  if (!names) co_return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    // Only exact bucket names: our temporaries and ".typed" files are not slots.
    std::optional<std::uint32_t> slot = bucket_file_number(name);
    // The upper bound keeps a stray file with a larger number from indexing past the slot array.
    if (!slot || *slot >= INITIAL_SLOT_COUNT) continue;
    auto loading = load_initial_slot(into.slots[*slot], group_dir / name);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return loaded;
  }
  co_return StoreResult<void>{};
}

// Finds an item by its untyped key among the loaded buckets: byte 0 picks the bucket, byte 1 the
// slot, then a binary search runs over the sorted positions. With 5 positions the first probe is
// mid 2; a smaller key sets hi to 2 and the next probe is mid 1. An absent item and a zero value
// both give none.
std::optional<MutableValue> lookup_initial_item(const InitialBuckets& loaded, const base::AddressContext& context,
                                                const base::Hash& key) {
  if (loaded.size() != INITIAL_BUCKET_COUNT) return std::nullopt;
  const InitialSlot& slot = loaded[key.bytes[0]].slots[key.bytes[1]];
  MutableEntry probe;
  probe.context = context;
  probe.hash = key;
  std::size_t lo = 0;
  std::size_t hi = slot.positions.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint32_t number = slot.positions[mid];
    if (number >= slot.items.size()) return std::nullopt;  // the parser checked this; stay safe
    const int order = compare_items(probe, slot.items[number]);
    if (order == 0) {
      const MutableValue& value = slot.items[number].value;
      if (is_zero(value)) return std::nullopt;
      return value;
    }
    if (order < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return std::nullopt;
}

// Writes typed copies of one bucket's items into `typed`, leaving `loaded` unchanged because other
// tasks read it at the same time. Bytes 0 and 1 of the key stay as they are, so an item keeps its
// bucket and slot: a key starting 12 34 56 with type 3 becomes 12 34 03.
boost::asio::awaitable<StoreResult<void>> type_mutable_store_bucket(const InitialBuckets& loaded, std::uint32_t bucket,
                                                       InitialBucket& typed, const MutableItemTyper& typer) {
  const InitialBucket& source = loaded[bucket];
  for (std::uint32_t j = 0; j < INITIAL_SLOT_COUNT; ++j) {
    const InitialSlot& slot = source.slots[j];
    // Slots already at version 2 hold typed keys, for instance after a run that stopped among its
    // renames. They are passed over, so their files are not rewritten.
    if (slot.version > 1 || slot.items.empty()) continue;
    InitialSlot& out = typed.slots[j];
    out.version = static_cast<std::uint32_t>(MutableStoreVersion::TypedItems);
    out.items.clear();
    out.items.reserve(slot.items.size());
    for (const MutableEntry& item : slot.items) {
      MutableEntry copy = item;
      auto typing = typer(item, loaded);
      auto type = co_await std::move(typing);
      if (!type) co_return std::unexpected(std::move(type.error()));
      copy.hash.bytes[2] = *type;
      out.items.push_back(copy);
    }
    // Changing byte 2 can change the key order, so the positions are rebuilt from 0..n-1 and
    // sorted, while the items stay in place. If keys starting 12 34 90 and 12 34 10 get types 1
    // and 2, positions 1, 0 become 0, 1.
    out.positions.resize(out.items.size());
    std::iota(out.positions.begin(), out.positions.end(), 0u);
    std::stable_sort(out.positions.begin(), out.positions.end(), [&out](std::uint32_t a, std::uint32_t b) {
      return compare_items(out.items[a], out.items[b]) < 0;
    });
    // Set only once the whole slot is typed and sorted; the write-back takes just the slots marked
    // here.
    typed.changed.set(j);
  }
  co_return StoreResult<void>{};
}

// Runs the whole upgrade, or succeeds at once when none is needed, even without a connection. An
// error at any step leaves `needs_upgrade` set, so the call can be repeated.
boost::asio::awaitable<StoreResult<void>> upgrade_mutable_store(MutableStore& store,
                                                                std::shared_ptr<RemoteConnection> connection,
                                                                MutableItemTyper typer) {
  if (!store.needs_upgrade()) co_return StoreResult<void>{};
  // The connection is only checked for presence here. The typer is called with just the item and
  // the loaded buckets, so whatever it needs from a remote it must hold itself.
  if (!connection) co_return std::unexpected(index_error("Mutable store upgrade requires a remote connection"));
  if (!store.directory()) co_return std::unexpected(index_error("No path for mutable store upgrade"));
  const fs::path directory = *store.directory();
  base::kestrine_log(LogLevel::Info, MUTABLE_UPGRADE_LOG_TARGET, "Upgrading mutable store from initial to typed items");

  // Load.
  auto loaded = std::make_shared<InitialBuckets>(INITIAL_BUCKET_COUNT);
  {
    // Every bucket must be loaded before typing starts, as the typer may look up items in buckets
    // other than its own.
    auto make = [loaded, directory](std::uint32_t i) { return load_initial_bucket((*loaded)[i], directory, i); };
    auto loading = run_bucket_tasks(make);
    auto outcome = co_await std::move(loading);
    if (!outcome) co_return outcome;
  }

  // Type.
  auto typed = std::make_shared<InitialBuckets>(INITIAL_BUCKET_COUNT);
  {
    // All tasks share this one typer and their calls can overlap, so a typer with state of its own
    // must allow for that.
    auto shared_typer = std::make_shared<MutableItemTyper>(std::move(typer));
    auto make = [loaded, typed, shared_typer](std::uint32_t i) { return type_bucket_task(loaded, typed, shared_typer, i); };
    auto typing = run_bucket_tasks(make);
    auto outcome = co_await std::move(typing);
    if (!outcome) co_return outcome;
  }

  // Write back, beside the initial files: nothing the initial format reads
  // changes before "version" says 2.
  for (std::uint32_t i = 0; i < INITIAL_BUCKET_COUNT; ++i) {
    InitialBucket& bucket = (*typed)[i];
    for (std::uint32_t j = 0; j < INITIAL_SLOT_COUNT; ++j) {
      if (!bucket.changed.test(j)) continue;
      bucket.changed.reset(j);
      const InitialSlot& slot = bucket.slots[j];
      // The file header carries a single count, taken from the items, so a differing number of
      // positions would make the file unreadable.
      if (slot.items.size() != slot.positions.size()) {
        co_return std::unexpected(index_error("mutable store bucket entry and index count mismatch"));
      }
      fs::path target = typed_path_of(fan_out_index_path(directory, i, j));
      auto writing = replace_bucket_file(target, io::write_options(), typed_slot_bytes(slot), true,
                                         MUTABLE_UPGRADE_LOG_TARGET);
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(index_io_error(written.error(), "writing mutable store bucket"));
      step_done(fmt::format("typed {}/{}", i, j));
    }
  }

  // The marker tells a later open that renames may be owed once the version says 2.
  {
    // Written after every typed file and before the version. Were the version to come first, a
    // stop between the two would leave version 2 with no sign that renames are owed.
    const std::array<std::uint8_t, 1> marker{1};
    auto writing = write_small_file(directory / std::string(TYPED_PENDING_FILE), marker);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(index_io_error(written.error(), "Failed to upgrade mutable store"));
    step_done("marker");
  }
  {
    const std::uint32_t value = static_cast<std::uint32_t>(MutableStoreVersion::TypedItems);
    // The value as four little-endian bytes, 2 giving 02 00 00 00; this form holds only for values
    // below 256.
    const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(value), 0, 0, 0};
    auto writing = write_small_file(directory / "version", bytes);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(index_io_error(written.error(), "Failed to upgrade mutable store"));
    step_done("version");
  }
  {
    auto settling = settle_typed_buckets(directory, true);
    auto settled = co_await std::move(settling);
    if (!settled) co_return settled;
  }
  step_done("done");
  // Cleared only after the renames are settled, so a failure there still counts as an upgrade to
  // be done.
  store.clear_needs_upgrade();
  co_return StoreResult<void>{};
}

// Resolves leftover ".typed" files. With `typed` true (the version says 2) they replace the
// initial files; with false they are deleted and the initial files stay in force. It can be
// repeated after an interruption, since a file already renamed no longer carries the ending and is
// skipped.
boost::asio::awaitable<StoreResult<void>> settle_typed_buckets(fs::path directory, bool typed) {
  const fs::path marker = directory / std::string(TYPED_PENDING_FILE);
  auto checking = path_exists(marker);
  const bool marked = co_await std::move(checking);
  // Without the marker no renames are owed, which spares listing every group. The untyped case has
  // no such shortcut, because a run stopped before the marker leaves typed files without one.
  if (typed && !marked) co_return StoreResult<void>{};
  auto checking_index = path_exists(directory / "index");
  const bool has_index = co_await std::move(checking_index);
  // With no index folder there are no buckets to settle, so at most a stray marker is dropped, and
  // failing to drop it is not an error.
  if (!has_index) {
    if (marked) {
      auto removing = io::remove_file(marker);
      (void)co_await std::move(removing);
    }
    co_return StoreResult<void>{};
  }
  for (std::uint32_t g = 0; g < INITIAL_BUCKET_COUNT; ++g) {
    const fs::path group_dir = group_folder(directory, g);
    auto listing = group_names(group_dir);
    auto names = co_await std::move(listing);
    if (!names) co_return std::unexpected(std::move(names.error()));
    bool changed = false;
    for (const std::string& name : *names) {
      std::optional<std::uint32_t> slot = typed_bucket_number(name);
      if (!slot) continue;
      const fs::path from = group_dir / name;
      if (typed) {
        // Replaces the initial file: index_00.typed takes the place of index_00.
        auto renaming = io::rename(from, bucket_path(group_dir, *slot));
        auto renamed = co_await std::move(renaming);
        if (!renamed) co_return std::unexpected(index_io_error(renamed.error(), "Failed to upgrade mutable store"));
      } else {
        auto removing = io::remove_file(from);
        auto removed = co_await std::move(removing);
        if (!removed && !io::is_absent(removed.error())) {
          co_return std::unexpected(index_io_error(removed.error(), "Failed to upgrade mutable store"));
        }
      }
      changed = true;
    }
    if (changed) {
      // index_00 serves only to name a path inside the group folder; it is the folder that gets
      // synced.
      auto syncing = io::sync_folder_of(group_dir / "index_00");
      auto synced = co_await std::move(syncing);
      if (!synced) co_return std::unexpected(index_io_error(synced.error(), "Failed to upgrade mutable store"));
    }
  }
  if (typed) step_done("renamed");
  // The marker goes last, after every changed folder is synced. Were it gone from disk before the
  // renames, the next call would find version 2 without a marker and return early, leaving typed
  // files under their temporary names.
  if (marked) {
    auto removing = io::remove_file(marker);
    auto removed = co_await std::move(removing);
    if (!removed && !io::is_absent(removed.error())) {
      co_return std::unexpected(index_io_error(removed.error(), "Failed to upgrade mutable store"));
    }
    // The result is ignored: if the removal is lost, the marker reappears and the next call finds
    // nothing to rename and removes it again.
    auto syncing = io::sync_folder_of(marker);
    (void)co_await std::move(syncing);
  }
  co_return StoreResult<void>{};
}

}  // namespace kestrine::storage

// One open store per folder per process. Every opener of a store folder goes
// through these caches: the folder is created first and keyed by its
// canonical path (links and ".." resolved), so two spellings of one folder
// give one object; the cache holds only a weak reference, so the store closes
// (and releases its folder lock) when its last user lets go, and the next
// opener opens it anew. An asynchronous guard per folder makes concurrent
// first opens wait for one another instead of racing for the folder's lock.
//
// An open store is handed out only while its folder is the one it opened: a
// folder moved away and another put at its path (a copy restored over it, say)
// while something still holds the store gets a store of its own, opened anew.
// The open store's memory (its loaded buckets, its packfiles held open, its
// branch heads) describes the folder it opened and nothing else. The folder is
// told by its device, inode and, where the file system records it, its birth
// time (an inode number freed by a removed folder may be given to the next);
// a folder whose identity cannot be read is told by its path alone, as before.
//
// Nor is a store handed out once its lock file is not the file it locked: removed, or replaced by
// another file, a folder or a link (a backup's copy restored, a user deleting it). Its lock is then
// held on a file no other opener meets: another process makes the file anew, takes its lock and
// writes in the folder beside the store. The next opener here opens the store anew instead, and
// that open takes the lock of whatever stands at the path now (waiting for another process that
// holds it), or refuses a link there, naming it. A lock file moved away and put back is the same
// file, and keeps its store.
//
// The store handed out before is marked as having lost its lock: whatever still holds it (a
// background maintenance an open started, a caller's handle, a delayed flush) may read on, but
// every write it starts from then on is refused, naming the lock file; a write already under way
// finishes. The store checks its lock file itself too, at the start of each write, so that one
// found lost before any open here writes nothing more either. The store opened anew is then the
// only writer, and its lock is the one other processes see.
//
// The new store is opened only once the writes the old one had admitted have all ended (a put
// between its look at the lock and its packfile's last byte, a flush writing bucket files): it
// would otherwise append at an offset the old store is about to fill, or read a bucket the old
// flush is halfway through. The wait blocks no thread and runs on the store's clock; a write that
// has not ended after `WRITES_UNDER_WAY_BOUND` makes the open fail, naming the lock file, rather
// than open beside it. Only the opener of that folder waits (under its guard): the old store's
// holders read on, and its writes take no part of the cache, so none of them waits for the open.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async/semaphore.h"
#include "kestrine/base/log.h"
#include "kestrine/io/folder_identity.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/mutable_store.h"
#include "kestrine/storage/store_lock_watch.h"

namespace kestrine::storage {

inline constexpr std::string_view STORE_CACHE_LOG_TARGET = "kestrine_storage::store_cache";

template <typename Store>
class StoreCache {
 public:
  using Opener = std::function<boost::asio::awaitable<StoreResult<std::shared_ptr<Store>>>(fs::path canonical)>;

  // The open store of `folder`, or the one `open` makes of its canonical path.
  boost::asio::awaitable<StoreResult<std::shared_ptr<Store>>> get_or_create(fs::path folder, Opener open) {
    // A folder already there costs no hand-off; one missing is made first.
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(canonical, ec)) {
      auto op = io::create_dir_all(folder);
      auto created = co_await std::move(op);
      if (!created) co_return std::unexpected(index_io_error(created.error(), "creating store folder"));
      ec.clear();
      canonical = fs::canonical(folder, ec);
    }
    if (ec) co_return std::unexpected(index_io_error(io::IoError::from_errno(ec.value()), "resolving store folder"));
    std::shared_ptr<vellumo::common::async::AsyncMutex> guard;
    {
      std::lock_guard lock(mutex_);
      forget_closed_locked();
      Slot& slot = slots_[canonical.string()];
      if (auto open_store = held_store_locked(slot, canonical, false)) co_return open_store;
      if (!slot.guard) slot.guard = std::make_shared<vellumo::common::async::AsyncMutex>();
      guard = slot.guard;
    }
    auto held = co_await guard->lock();
    std::shared_ptr<StoreLockWatch> lost_watch;
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[canonical.string()];
      if (auto open_store = held_store_locked(slot, canonical, true)) co_return open_store;
      if (slot.lock && slot.watch && slot.watch->lost()) lost_watch = slot.watch;
    }
    if (lost_watch) {
      // Marked lost above: whatever it admitted before the mark ends before the new store opens.
      auto ending = lost_watch->writes_ended();
      auto still_writing = co_await std::move(ending);
      if (still_writing) {
        base::kestrine_log(base::LogLevel::Warn, STORE_CACHE_LOG_TARGET, "{}", *still_writing);
        co_return std::unexpected(index_error(std::move(*still_writing)));
      }
    }
    auto open_awaitable = open(canonical);
    auto opened = co_await std::move(open_awaitable);
    if (!opened) co_return opened;
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[canonical.string()];
      slot.store = *opened;
      slot.folder = io::folder_identity(canonical);
      slot.lock = locked_file_of(**opened);
      slot.watch = lock_watch_of(**opened);
    }
    co_return opened;
  }

  // Folders with an open store (tests).
  std::size_t open_count() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, slot] : slots_) n += slot.store.expired() ? 0 : 1;
    return n;
  }

 private:
  struct Slot {
    std::weak_ptr<Store> store;
    std::shared_ptr<vellumo::common::async::AsyncMutex> guard;
    std::optional<io::FolderIdentity> folder;  // as the store was opened; none: told by the path alone
    std::optional<io::LockedFile> lock;         // the lock file it holds; none: it holds none
    std::shared_ptr<StoreLockWatch> watch;      // its writes under way; none: it holds no lock file
  };
  // The watch of a store's lock file, where its type keeps one.
  static std::shared_ptr<StoreLockWatch> lock_watch_of(const Store& store) {
    if constexpr (requires { store.lock_watch(); }) {
      return store.lock_watch();
    } else {
      return nullptr;
    }
  }
  // The lock file a store holds, where its type keeps one.
  static std::optional<io::LockedFile> locked_file_of(const Store& store) {
    if constexpr (requires { store.locked_file(); }) {
      return store.locked_file();
    } else {
      return std::nullopt;
    }
  }
  // The slot's store while it lives, its folder is still the one it opened and its lock file the
  // one it locked; `report` logs a folder or lock file found replaced (once per open: the check
  // after the guard).
  std::shared_ptr<Store> held_store_locked(const Slot& slot, const fs::path& canonical, bool report) {
    auto open_store = slot.store.lock();
    if (!open_store) return nullptr;
    if (slot.folder && io::folder_identity(canonical) != slot.folder) {
      if (report) {
        base::kestrine_log(base::LogLevel::Warn, STORE_CACHE_LOG_TARGET,
                           "The store folder {} is not the one its open store opened (it was moved away and another "
                           "put in its place): it is opened anew",
                           canonical.string());
      }
      return nullptr;
    }
    if (slot.lock && !io::still_at_its_path(*slot.lock)) {
      if constexpr (requires { open_store->mark_lock_lost(); }) open_store->mark_lock_lost();
      if (report) {
        base::kestrine_log(base::LogLevel::Warn, STORE_CACHE_LOG_TARGET,
                           "The lock file {} is not the one the open store of {} locked (it was removed or something "
                           "else put in its place): the store is opened anew",
                           slot.lock->path.string(), canonical.string());
      }
      return nullptr;
    }
    return open_store;
  }
  // Drops the slots of closed stores that nobody is opening.
  void forget_closed_locked() {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.store.expired() && (!it->second.guard || it->second.guard.use_count() == 1)) {
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mutex_;
  std::map<std::string, Slot> slots_;
};

// The process's mutable store of <root>/"mutable", opened with `options` when
// it is not open yet (an open store keeps the options it was opened with).
boost::asio::awaitable<StoreResult<std::shared_ptr<MutableStore>>> get_or_create_mutable_store(
    fs::path root, MutableStoreOptions options = {});

// The process's immutable store of `folder`; `open` opens it when it is not
// open yet.
using ImmutableStoreOpener = StoreCache<ImmutableStore>::Opener;
boost::asio::awaitable<StoreResult<std::shared_ptr<ImmutableStore>>> get_or_create_immutable_store(
    fs::path folder, ImmutableStoreOpener open);
// The process's local immutable store of <root>/"immutable", opened with
// `options` when it is not open yet.
boost::asio::awaitable<StoreResult<std::shared_ptr<ImmutableStore>>> get_or_create_immutable_store(
    fs::path root, ImmutableStoreOptions options);

}  // namespace kestrine::storage

// The process's store cache hands out an open store only while the entry at its lock path is the
// very file the store locked, and a store whose lock file is no longer that file writes nothing
// more. Every disturbance of that entry made of one or two steps (removed, moved aside and back, a
// file made or renamed over it, a folder, links of each kind) is walked for both stores; a small
// model of the entries says what the next opener must get, and whether the store held before may
// still write.
#include "kestrine/storage/store_cache.h"
#include "kestrine/storage/known_damage.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/immutable_index.h"
#include "kestrine/io/driver/file_faults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "tests/common/async/async_test_support.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/log_capture.h"
#include "tests/kestrine/storage/quiet_store.h"
#include "tests/kestrine/storage/temp_folder.h"
#include "tests/support/lock_holder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
using vellumo::tests::LockHolder;
using testing::read_bytes;
using testing::write_bytes;
using vellumo::common::ManualClock;

// What an open through the cache gave: the store (type-erased) and the lock file it holds, or the
// refusal's text.
struct Opened {
  std::shared_ptr<void> store;
  std::optional<io::LockedFile> locked;
  std::string error;
};

// The stores' delayed flushes sleep on `clock`, which only a test advances.
boost::asio::awaitable<Opened> open_immutable(fs::path root, std::shared_ptr<ManualClock> clock) {
  ImmutableStoreOptions options;
  options.clock = std::move(clock);
  auto opening = get_or_create_immutable_store(root, options);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Opened{nullptr, std::nullopt, describe(opened.error())};
  std::optional<io::LockedFile> locked = (*opened)->locked_file();
  co_return Opened{std::shared_ptr<void>(*opened), std::move(locked), ""};
}

boost::asio::awaitable<Opened> open_mutable(fs::path root, std::shared_ptr<ManualClock> clock) {
  MutableStoreOptions options;
  options.flush_delay = 2;
  options.clock = std::move(clock);
  auto opening = get_or_create_mutable_store(root, options);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Opened{nullptr, std::nullopt, describe(opened.error())};
  std::optional<io::LockedFile> locked = (*opened)->locked_file();
  co_return Opened{std::shared_ptr<void>(*opened), std::move(locked), ""};
}

base::AddressContext partition_of(std::uint8_t p) {
  base::AddressContext partition;
  partition.bytes[0] = p;
  return partition;
}

// Waits (in real time, at most 10 s) for `done`.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// Waits (in real time, at most `limit`) for `flag`.
bool wait_until_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The write of the immutable store: a payload put and the store flushed; "" when both succeed,
// else the first refusal's text.
std::string immutable_write(const std::shared_ptr<void>& erased, std::uint64_t seed) {
  auto store = std::static_pointer_cast<ImmutableStore>(erased);
  const testing::Payload p = testing::random_payload(seed, 64);
  auto put = run_coro(store->put(partition_of(1), p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false));
  if (!put) return describe(put.error());
  auto flushed = run_coro(store->flush(true));
  return flushed ? "" : describe(flushed.error());
}
bool immutable_reads(const std::shared_ptr<void>& erased, std::uint64_t seed) {
  auto store = std::static_pointer_cast<ImmutableStore>(erased);
  const testing::Payload p = testing::random_payload(seed, 64);
  auto got = run_coro(store->get(partition_of(1), p.address));
  return got && got->payload == p.bytes;
}
// The group flush a put starts, past its delay: true once it has ended.
bool immutable_delayed_flush(const std::shared_ptr<void>& erased, ManualClock& clock, std::uint64_t seed) {
  auto store = std::dynamic_pointer_cast<LocalImmutableStore>(std::static_pointer_cast<ImmutableStore>(erased));
  ImmutableGroup& group = store->index().group(testing::random_payload(seed, 64).address.hash.bytes[0]);
  if (!clock.wait_for_waiters(1)) return false;
  clock.advance(std::chrono::seconds(10));
  return wait_until([&] {
    std::lock_guard hold(group.flush_task_mutex);
    return !group.flush_task_running;
  });
}

base::Hash mutable_key(std::uint64_t seed) {
  base::Hash key;
  key.bytes[0] = static_cast<std::uint8_t>(seed);
  key.bytes[31] = 1;
  return key;
}
MutableValue mutable_value(std::uint64_t seed) {
  MutableValue value{};
  value[0] = static_cast<std::uint8_t>(seed);
  value[31] = 7;
  return value;
}
// The write of the mutable store: a value set and the store flushed.
std::string mutable_write(const std::shared_ptr<void>& erased, std::uint64_t seed) {
  auto store = std::static_pointer_cast<MutableStore>(erased);
  auto set = run_coro(store->store(partition_of(1), mutable_key(seed), mutable_value(seed), 1));
  if (!set) return describe(set.error());
  auto flushed = run_coro(store->flush(true));
  return flushed ? "" : describe(flushed.error());
}
bool mutable_reads(const std::shared_ptr<void>& erased, std::uint64_t seed) {
  auto store = std::static_pointer_cast<MutableStore>(erased);
  auto got = run_coro(store->get(partition_of(1), mutable_key(seed), 1));
  return got && *got == mutable_value(seed);
}
// The delayed write a set starts, past its delay: true once the job has ended.
bool mutable_delayed_flush(const std::shared_ptr<void>& erased, ManualClock& clock, std::uint64_t seed) {
  auto store = std::static_pointer_cast<MutableStore>(erased);
  auto bucket = store->bucket_groups()[mutable_key(seed).bytes[0]].bucket(0);
  if (!clock.wait_for_waiters(1)) return false;
  clock.advance(std::chrono::seconds(10));
  return wait_until([&] {
    std::lock_guard hold(bucket->flush_slot_mutex);
    return !bucket->flush_job_running;
  });
}
// A set left to the delayed write alone.
std::string mutable_set(const std::shared_ptr<void>& erased, std::uint64_t seed) {
  auto store = std::static_pointer_cast<MutableStore>(erased);
  auto set = run_coro(store->store(partition_of(1), mutable_key(seed), mutable_value(seed), 1));
  return set ? "" : describe(set.error());
}
// A put left to the delayed group flush alone.
std::string immutable_put(const std::shared_ptr<void>& erased, std::uint64_t seed) {
  auto store = std::static_pointer_cast<ImmutableStore>(erased);
  const testing::Payload p = testing::random_payload(seed, 64);
  auto put = run_coro(store->put(partition_of(1), p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false));
  return put ? "" : describe(put.error());
}

struct StoreKind {
  const char* name;
  const char* folder;  // the store's own folder below the root
  boost::asio::awaitable<Opened> (*open)(fs::path root, std::shared_ptr<ManualClock> clock);
  // A change the delayed flush alone writes (a put, a set): "" or the refusal.
  std::string (*change)(const std::shared_ptr<void>& store, std::uint64_t seed);
  // A change and a synced flush.
  std::string (*write)(const std::shared_ptr<void>& store, std::uint64_t seed);
  // Whether the store reads what the change of `seed` stored.
  bool (*reads)(const std::shared_ptr<void>& store, std::uint64_t seed);
  // The delayed flush the change of `seed` started, its delay passed, until it ends.
  bool (*delayed_flush)(const std::shared_ptr<void>& store, ManualClock& clock, std::uint64_t seed);
};
const StoreKind kStoreKinds[] = {
    {"immutable", "immutable", &open_immutable, &immutable_put, &immutable_write, &immutable_reads,
     &immutable_delayed_flush},
    {"mutable", "mutable", &open_mutable, &mutable_set, &mutable_write, &mutable_reads, &mutable_delayed_flush},
};

// What stands in a folder, entry by entry (no link followed): its kind, inode and bytes, so that a
// file written again, even with the same bytes, is told apart.
std::map<std::string, std::string> folder_state(const fs::path& folder) {
  std::map<std::string, std::string> state;
  std::vector<fs::path> folders{folder};
  while (!folders.empty()) {
    const fs::path at = folders.back();
    folders.pop_back();
    for (const auto& entry : fs::directory_iterator(at)) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) != 0) continue;
      std::string text = std::to_string(info.st_mode & S_IFMT) + ":" + std::to_string(info.st_ino);
      if (S_ISREG(info.st_mode)) text += ":" + read_bytes(entry.path());
      if (S_ISDIR(info.st_mode)) folders.push_back(entry.path());
      state[entry.path().lexically_relative(folder).string()] = std::move(text);
    }
  }
  return state;
}

// The entries two states of a folder disagree on.
std::string changed_entries(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
  std::string changed;
  for (const auto& [name, text] : after) {
    auto was = before.find(name);
    if (was == before.end() || was->second != text) changed += (changed.empty() ? "" : ",") + name;
  }
  for (const auto& [name, text] : before) {
    if (!after.contains(name)) changed += (changed.empty() ? "-" : ",-") + name;
  }
  return changed;
}

// Whether another process could take the lock of what stands at `path` now: "held", "taken", or
// what stopped it trying.
std::string lock_attempt_in_child(const fs::path& path) {
  const std::string text = path.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::_exit(0);
    ::_exit(errno == EWOULDBLOCK ? 1 : 3);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "no child";
  switch (WEXITSTATUS(status)) {
    case 0: return "taken";
    case 1: return "held";
    case 2: return "not opened";
    default: return "lock failed";
  }
}

// The same through the I/O layer, from this process (another open file description of the file).
std::string lock_attempt_here(const fs::path& path) {
  auto file = io::open_lock_file(path);
  if (!file) return "not opened: " + file.error().to_string();
  auto locked = io::try_lock_exclusive(file->fd());
  if (locked) {
    (void)io::unlock_file(file->fd());
    return "taken";
  }
  return io::is_lock_violation(locked.error()) ? "held" : "lock failed: " + locked.error().to_string();
}

// The model: what stands at the lock path and at the name beside it the lock file is moved to.
struct Entry {
  enum class Kind { None, File, Folder, Link };
  Kind kind = Kind::None;
  int file = 0;        // a file's: 0 is the one the store locked, each file made later the next number
  std::string target;  // a link's
};
struct Model {
  Entry lock{Entry::Kind::File, 0, ""};
  Entry aside;
  int next_file = 1;
};

// The paths a disturbance works on: the lock file, the name beside it, and a file outside the
// folder that nothing locks.
struct Place {
  fs::path lock;
  fs::path aside;
  fs::path outside;
};

struct Step {
  const char* name;
  bool (*applies)(const Model&);
  void (*model)(Model&, const Place&);
  void (*act)(const Place&);
};

using K = Entry::Kind;
const Step kSteps[] = {
    {"removed", [](const Model& m) { return m.lock.kind != K::None; },
     [](Model& m, const Place&) { m.lock = {}; }, [](const Place& p) { fs::remove_all(p.lock); }},
    {"moved aside", [](const Model& m) { return m.lock.kind == K::File && m.aside.kind == K::None; },
     [](Model& m, const Place&) { m.aside = std::exchange(m.lock, {}); },
     [](const Place& p) { fs::rename(p.lock, p.aside); }},
    {"moved back", [](const Model& m) { return m.aside.kind == K::File && m.lock.kind == K::None; },
     [](Model& m, const Place&) { m.lock = std::exchange(m.aside, {}); },
     [](const Place& p) { fs::rename(p.aside, p.lock); }},
    {"a file made", [](const Model& m) { return m.lock.kind == K::None; },
     [](Model& m, const Place&) { m.lock = {K::File, m.next_file++, ""}; },
     [](const Place& p) { write_bytes(p.lock, ""); }},
    {"a file renamed over it", [](const Model& m) { return m.lock.kind == K::None || m.lock.kind == K::File; },
     [](Model& m, const Place&) { m.lock = {K::File, m.next_file++, ""}; },
     [](const Place& p) {
       const fs::path incoming = p.lock.parent_path() / "lock.incoming";
       write_bytes(incoming, "");
       fs::rename(incoming, p.lock);
     }},
    {"a folder made", [](const Model& m) { return m.lock.kind == K::None; },
     [](Model& m, const Place&) { m.lock = {K::Folder, 0, ""}; },
     [](const Place& p) { fs::create_directory(p.lock); }},
    {"a link to itself", [](const Model& m) { return m.lock.kind == K::None; },
     [](Model& m, const Place&) { m.lock = {K::Link, 0, "lock"}; },
     [](const Place& p) { fs::create_symlink("lock", p.lock); }},
    {"a link to the moved file", [](const Model& m) { return m.lock.kind == K::None && m.aside.kind == K::File; },
     [](Model& m, const Place& p) { m.lock = {K::Link, 0, p.aside.string()}; },
     [](const Place& p) { fs::create_symlink(p.aside, p.lock); }},
    {"a link to a file outside", [](const Model& m) { return m.lock.kind == K::None; },
     [](Model& m, const Place& p) { m.lock = {K::Link, 0, p.outside.string()}; },
     [](const Place& p) { fs::create_symlink(p.outside, p.lock); }},
    {"a hard link to the moved file", [](const Model& m) { return m.lock.kind == K::None && m.aside.kind == K::File; },
     [](Model& m, const Place&) { m.lock = m.aside; },
     [](const Place& p) { fs::create_hard_link(p.aside, p.lock); }},
};

// Every sequence of up to `most` steps that applies one after another from the start.
std::vector<std::vector<const Step*>> disturbances(std::size_t most) {
  std::vector<std::vector<const Step*>> all{{}};
  std::vector<std::vector<const Step*>> frontier{{}};
  for (std::size_t length = 1; length <= most; ++length) {
    std::vector<std::vector<const Step*>> next;
    for (const auto& sequence : frontier) {
      Model model;
      const Place none;
      for (const Step* step : sequence) step->model(model, none);
      for (const Step& step : kSteps) {
        if (!step.applies(model)) continue;
        next.push_back(sequence);
        next.back().push_back(&step);
      }
    }
    all.insert(all.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  return all;
}

std::string name_of(const std::vector<const Step*>& sequence) {
  if (sequence.empty()) return "left as it is";
  std::string name;
  for (const Step* step : sequence) name += (name.empty() ? "" : ", then ") + std::string(step->name);
  return name;
}

// What the next opener gets, by the model: the held store while its own file stands at the path;
// a refusal naming a link there (never followed); else a store opened anew, holding the lock of
// whatever stands there now (a file it makes where nothing does).
const char* const kSame = "the held store";
const char* const kRefused = "refused naming the link";
const char* const kAnew = "opened anew, holding the new lock";

const char* oracle(const Model& model) {
  if (model.lock.kind == K::Link) return kRefused;
  if (model.lock.kind == K::File && model.lock.file == 0) return kSame;
  return kAnew;
}

// What the store held across the disturbance does when asked to write, by the model: it writes
// while its own file stands at the lock path, and else is refused, leaving the folder as it was
// (its delayed flush of a change made before included).
const char* const kWrote = "wrote";
const char* const kWroteNothing = "refused, folder as it was";

const char* write_oracle(const Model& model) {
  return model.lock.kind == K::File && model.lock.file == 0 ? kWrote : kWroteNothing;
}

// Seeds of the changes: one made before the disturbance and left to the delayed flush, one the
// held store is asked for after it, one the store opened anew makes.
constexpr std::uint64_t kPendingSeed = 0x21;
constexpr std::uint64_t kHeldSeed = 0x42;
constexpr std::uint64_t kNewSeed = 0x63;

// The held store asked to write (a change and a synced flush), then its delayed flush of the
// change made before fired: what came of it, told as `write_oracle` tells it.
std::string held_store_writes(const StoreKind& kind, const Opened& held, ManualClock& clock, const fs::path& folder,
                              const fs::path& lock) {
  const auto before = folder_state(folder);
  const std::string written = kind.write(held.store, kHeldSeed);
  const bool flush_ended = kind.delayed_flush(held.store, clock, kPendingSeed);
  const std::string changed = changed_entries(before, folder_state(folder));
  std::string got;
  if (!flush_ended) {
    got = "its delayed flush did not end";
  } else if (written.empty()) {
    got = changed.empty() ? "wrote, yet the folder is as it was" : kWrote;
  } else if (written.find(lost_lock_text(lock)) != std::string::npos) {
    got = changed.empty() ? kWroteNothing : "refused, yet changed " + changed;
  } else {
    got = "failed: " + written;
  }
  // Reads go on either way: the change made before is still there.
  if (!kind.reads(held.store, kPendingSeed)) got += "; lost what it held";
  return got;
}

std::size_t lock_file_warnings(testing::TargetLogCapture& capture, const fs::path& lock) {
  std::size_t count = 0;
  for (const std::string& line : capture.lines()) {
    count += line.find("The lock file " + lock.string() + " is not the one") != std::string::npos ? 1 : 0;
  }
  return count;
}

TEST(StoreCache, AStoreIsHandedOutOnlyWhileItsLockFileIsTheFileItLocked) {
  const auto sequences = disturbances(2);
  std::ostringstream matrix;
  for (const StoreKind& kind : kStoreKinds) {
    for (const auto& sequence : sequences) {
      const std::string row = std::string(kind.name) + ": " + name_of(sequence);
      SCOPED_TRACE(row);
      TempFolder temp;
      const fs::path root = temp.path() / "repo";
      auto clock = std::make_shared<ManualClock>();
      Opened held = run_coro(kind.open(root, clock));
      ASSERT_TRUE(held.store) << held.error;
      ASSERT_TRUE(held.locked);
      ASSERT_EQ(kind.change(held.store, kPendingSeed), "");
      const fs::path folder = fs::canonical(root / kind.folder);
      const Place place{folder / "lock", folder / "lock.aside", temp.path() / "outside.lock"};
      EXPECT_EQ(held.locked->path, place.lock);
      write_bytes(place.outside, "");
      Model model;
      for (const Step* step : sequence) {
        step->act(place);
        step->model(model, place);
      }
      const std::string expected = oracle(model);

      testing::TargetLogCapture capture{std::string(STORE_CACHE_LOG_TARGET)};
      Opened next = run_coro(kind.open(root, clock));
      const std::size_t warned = lock_file_warnings(capture, place.lock);
      const std::string link_refusal =
          "the lock file \"" + place.lock.string() + "\" is a symbolic link (to \"" + model.lock.target + "\")";
      std::string got;
      if (next.store && next.store == held.store) {
        got = kSame;
      } else if (next.store && next.locked && io::folder_identity(place.lock) == next.locked->identity &&
                 next.locked->path == place.lock) {
        got = kAnew;
      } else if (!next.store && next.error.find(link_refusal) != std::string::npos) {
        got = kRefused;
      } else {
        got = next.store ? "another store, its lock not on what stands there" : "refused: " + next.error;
      }
      EXPECT_EQ(got, expected);
      // Logged once for the open that found the lock file replaced, never for the held store.
      EXPECT_EQ(warned, got == kSame ? 0u : 1u) << ::testing::PrintToString(capture.lines());

      // Whoever now holds the store handed out, no other opener can take its lock.
      std::string child = "-";
      std::string here = "-";
      if (got != kRefused) {
        child = lock_attempt_in_child(place.lock);
        here = lock_attempt_here(place.lock);
        EXPECT_EQ(child, "held");
        EXPECT_EQ(here, "held");
      }
      if (got == kAnew) {
        // The store opened anew is the one handed out from now on, and nothing is logged for it.
        Opened again = run_coro(kind.open(root, clock));
        EXPECT_EQ(again.store, next.store) << again.error;
        EXPECT_EQ(lock_file_warnings(capture, place.lock), 1u);
      }
      if (got == kRefused) {
        // Each later open is refused too (the held store is not handed out over the link), the
        // link left as it is and nothing taken through it.
        Opened again = run_coro(kind.open(root, clock));
        EXPECT_FALSE(again.store);
        EXPECT_EQ(lock_file_warnings(capture, place.lock), 2u);
        EXPECT_TRUE(fs::is_symlink(place.lock));
        EXPECT_EQ(fs::read_symlink(place.lock).string(), model.lock.target);
        EXPECT_EQ(lock_attempt_in_child(place.outside), "taken");
      }

      // The store held before writes only while its lock file is its own; after it, the store
      // opened anew is the only writer, and its writes land.
      const std::string held_wrote = held_store_writes(kind, held, *clock, folder, place.lock);
      EXPECT_EQ(held_wrote, write_oracle(model));
      std::string new_wrote = "-";
      if (got == kAnew) {
        const auto before = folder_state(folder);
        const std::string written = kind.write(next.store, kNewSeed);
        const bool landed = written.empty() && !changed_entries(before, folder_state(folder)).empty() &&
                            kind.reads(next.store, kNewSeed) && !kind.reads(next.store, kHeldSeed);
        new_wrote = landed ? "landed" : "did not land: " + written;
        EXPECT_EQ(new_wrote, "landed");
      }
      matrix << std::left << std::setw(10) << kind.name << std::setw(62) << name_of(sequence) << std::setw(34) << got
             << " other opener: " << std::setw(6) << child << " / " << std::setw(6) << here
             << " held store: " << std::setw(26) << held_wrote << " new store: " << new_wrote
             << (got == expected ? "" : "   EXPECTED " + expected) << "\n";
    }
  }
  std::cout << matrix.str();
}

// The store checks its lock file itself before each write, with no open through the cache to
// tell it: every disturbance of one or two steps, then the held store asked to write.
TEST(StoreLockFile, AStoreWhoseLockFileWasRemovedOrReplacedWritesNothingMore) {
  const auto sequences = disturbances(2);
  std::ostringstream matrix;
  for (const StoreKind& kind : kStoreKinds) {
    for (const auto& sequence : sequences) {
      const std::string row = std::string(kind.name) + ": " + name_of(sequence);
      SCOPED_TRACE(row);
      TempFolder temp;
      const fs::path root = temp.path() / "repo";
      auto clock = std::make_shared<ManualClock>();
      Opened held = run_coro(kind.open(root, clock));
      ASSERT_TRUE(held.store) << held.error;
      ASSERT_EQ(kind.change(held.store, kPendingSeed), "");
      const fs::path folder = fs::canonical(root / kind.folder);
      const Place place{folder / "lock", folder / "lock.aside", temp.path() / "outside.lock"};
      write_bytes(place.outside, "");
      Model model;
      for (const Step* step : sequence) {
        step->act(place);
        step->model(model, place);
      }
      const std::string expected = write_oracle(model);
      const std::string got = held_store_writes(kind, held, *clock, folder, place.lock);
      EXPECT_EQ(got, expected);
      // Once refused, always refused: a lock file put back later does not make it a writer again.
      std::string later = "-";
      if (expected == std::string(kWroteNothing) && model.aside.kind == K::File && model.lock.kind == K::None) {
        fs::rename(place.aside, place.lock);
        const std::string again = kind.write(held.store, kNewSeed);
        later = again.find(lost_lock_text(place.lock)) != std::string::npos ? "still refused" : "wrote: " + again;
        EXPECT_EQ(later, "still refused");
      }
      matrix << std::left << std::setw(10) << kind.name << std::setw(62) << name_of(sequence) << std::setw(28) << got
             << " put back: " << later << (got == expected ? "" : "   EXPECTED " + expected) << "\n";
    }
  }
  std::cout << matrix.str();
}

// A group's first use that has to finish what a writer left in its folder (a temporary file here)
// is a write: a store that lost its lock file refuses it, leaving the folder to the store that
// holds the lock now; one that holds its lock reads on, the temporary removed.
TEST(StoreLockFile, AGroupLeftMidWriteIsNotTidiedByAStoreThatLostItsLockFile) {
  std::ostringstream matrix;
  for (const StoreKind& kind : kStoreKinds) {
    for (const bool lost : {false, true}) {
      const std::string row = std::string(kind.name) + (lost ? ": lock file removed" : ": lock file left");
      SCOPED_TRACE(row);
      TempFolder temp;
      const fs::path root = temp.path() / "repo";
      auto clock = std::make_shared<ManualClock>();
      fs::path folder;
      {
        Opened first = run_coro(kind.open(root, clock));
        ASSERT_TRUE(first.store) << first.error;
        ASSERT_EQ(kind.write(first.store, kHeldSeed), "");
        folder = fs::canonical(root / kind.folder);
      }
      const std::uint32_t group = std::string(kind.name) == "mutable"
                                      ? mutable_key(kHeldSeed).bytes[0]
                                      : testing::random_payload(kHeldSeed, 64).address.hash.bytes[0];
      const fs::path group_folder = folder / "index" / fmt::format("{:02x}", group);
      ASSERT_TRUE(fs::is_directory(group_folder));
      Opened held = run_coro(kind.open(root, clock));
      ASSERT_TRUE(held.store) << held.error;
      if (lost) fs::remove(folder / "lock");
      const fs::path temporary = group_folder / "index_00.tmp";
      write_bytes(temporary, "left by a writer");
      const bool read = kind.reads(held.store, kHeldSeed);
      const bool left = fs::exists(temporary);
      const std::string got = std::string(read ? "read" : "not read") + (left ? ", temporary left" : ", tidied");
      const std::string expected = lost ? "not read, temporary left" : "read, tidied";
      EXPECT_EQ(got, expected);
      matrix << std::left << std::setw(34) << row << got << "\n";
    }
  }
  std::cout << matrix.str();
}

// A packstore of a store makes no new packfile once the store's lock file is lost (found so by its
// own look, or marked by the cache), and makes one while the file stands.
TEST(StoreLockFile, APackstoreMakesNoPackfileOnceTheLockFileIsLost) {
  struct Row {
    const char* name;
    bool lost;  // what the lock's state is, by the row
    void (*act)(const fs::path& lock, StoreLockWatch& watch);
  };
  const Row rows[] = {
      {"left as it is", false, [](const fs::path&, StoreLockWatch&) {}},
      {"removed", true, [](const fs::path& lock, StoreLockWatch&) { fs::remove(lock); }},
      {"a file renamed over it", true,
       [](const fs::path& lock, StoreLockWatch&) {
         write_bytes(lock.parent_path() / "lock.incoming", "");
         fs::rename(lock.parent_path() / "lock.incoming", lock);
       }},
      {"marked lost", true, [](const fs::path&, StoreLockWatch& watch) { watch.mark_lost(); }},
  };
  std::ostringstream matrix;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder temp;
    const fs::path lock = temp.path() / "lock";
    write_bytes(lock, "");
    auto watch = std::make_shared<StoreLockWatch>(io::LockedFile{lock, *io::folder_identity(lock)});
    auto packstore = Packstore::create(temp.path(), 1, nullptr, nullptr, watch);
    row.act(lock, *watch);
    auto stored = run_coro(packstore->store_payload(io::SharedBytes::copy_of(std::string_view("payload"))));
    const bool made = fs::exists(temp.path() / "pack" / "1");
    std::string got;
    if (stored && made) {
      got = "packfile made";
    } else if (!stored && !made && error_set::display(stored.error()).find(lost_lock_text(lock)) != std::string::npos) {
      got = "refused naming the lock file, nothing made";
    } else {
      got = std::string(made ? "made, " : "") + (stored ? "stored" : "refused: " + error_set::display(stored.error()));
    }
    const std::string expected = row.lost ? "refused naming the lock file, nothing made" : "packfile made";
    EXPECT_EQ(got, expected);
    matrix << std::left << std::setw(24) << row.name << got << "\n";
  }
  std::cout << matrix.str();
}

// A payload appended to `packstore`, its place kept in `at`.
void store_one(Packstore& packstore, std::vector<PackLocation>& at, std::string_view text) {
  auto stored = run_coro(packstore.store_payload(io::SharedBytes::copy_of(text)));
  ASSERT_TRUE(stored.has_value());
  at.push_back(*stored);
}

// Each write a packstore makes to a packfile it already has, after every one- and two-step
// disturbance of the lock file: an append, a payload zeroed, a compacted packfile emptied. Each may
// have waited (behind another append, a bucket's load) past the moment the lock was lost, while a
// store opened anew appends to the same file; by the model, it writes only while the lock file is
// the one locked, and else leaves the packfiles as they were.
TEST(StoreLockFile, APackstoreWritesNoPackfileItHasOnceTheLockFileIsLost) {
  struct Op {
    const char* name;
    // Made before the disturbance: what the write needs.
    void (*prepare)(Packstore& packstore, std::vector<PackLocation>& at);
    PackstoreResult<void> (*write)(Packstore& packstore, const std::vector<PackLocation>& at);
  };
  const Op ops[] = {
      {"an append",
       [](Packstore& packstore, std::vector<PackLocation>& at) { store_one(packstore, at, "first payload"); },
       [](Packstore& packstore, const std::vector<PackLocation>&) -> PackstoreResult<void> {
         auto stored = run_coro(packstore.store_payload(io::SharedBytes::copy_of(std::string_view("second payload"))));
         if (!stored) return std::unexpected(stored.error());
         return {};
       }},
      {"a payload zeroed",
       [](Packstore& packstore, std::vector<PackLocation>& at) { store_one(packstore, at, "payload to zero"); },
       [](Packstore& packstore, const std::vector<PackLocation>& at) {
         return run_coro(packstore.zero_packfile_payload(at[0].pack_file, at[0].pack_offset, 15, false));
       }},
      {"a compacted packfile emptied",
       [](Packstore& packstore, std::vector<PackLocation>& at) {
         store_one(packstore, at, "payload moved away");
         ASSERT_TRUE(run_coro(packstore.prepare_packfile_compaction(at[0].pack_file)).has_value());
       },
       [](Packstore& packstore, const std::vector<PackLocation>& at) {
         return run_coro(packstore.truncate_packfile(at[0].pack_file));
       }},
  };
  const auto sequences = disturbances(2);
  std::ostringstream matrix;
  for (const Op& op : ops) {
    for (const auto& sequence : sequences) {
      const std::string row = std::string(op.name) + ": " + name_of(sequence);
      SCOPED_TRACE(row);
      TempFolder temp;
      const fs::path folder = temp.path() / "store";
      fs::create_directory(folder);
      const Place place{folder / "lock", folder / "lock.aside", temp.path() / "outside.lock"};
      write_bytes(place.lock, "");
      write_bytes(place.outside, "");
      auto watch = std::make_shared<StoreLockWatch>(io::LockedFile{place.lock, *io::folder_identity(place.lock)});
      auto packstore = Packstore::create(folder, 1, nullptr, nullptr, watch);
      std::vector<PackLocation> at;
      op.prepare(*packstore, at);
      ASSERT_FALSE(at.empty());
      Model model;
      for (const Step* step : sequence) {
        step->act(place);
        step->model(model, place);
      }
      const auto before = folder_state(folder / "pack");
      auto written = op.write(*packstore, at);
      const std::string changed = changed_entries(before, folder_state(folder / "pack"));
      std::string got;
      if (written) {
        got = changed.empty() ? "wrote, yet the folder is as it was" : kWrote;
      } else if (error_set::display(written.error()).find(lost_lock_text(place.lock)) != std::string::npos) {
        got = changed.empty() ? kWroteNothing : "refused, yet changed " + changed;
      } else {
        got = "failed: " + error_set::display(written.error());
      }
      const std::string expected = write_oracle(model);
      EXPECT_EQ(got, expected);
      matrix << std::left << std::setw(30) << op.name << std::setw(62) << name_of(sequence) << got
             << (got == expected ? "" : "   EXPECTED " + expected) << "\n";
    }
  }
  std::cout << matrix.str();
}

// The record of damaged payloads is a file of the store: a read that finds a payload gone (a store
// opened anew may have compacted its packfile) or a check of the store puts the payload on record,
// and writes that file only while the store holds its lock file; after every one- and two-step
// disturbance it is written, by the model, exactly when the store may write.
TEST(StoreLockFile, TheRecordOfDamageIsWrittenOnlyByAStoreThatHoldsItsLockFile) {
  struct Finder {
    const char* name;
    void (*find)(ImmutableStore& store, const testing::Payload& p);
  };
  const Finder finders[] = {
      {"a read", [](ImmutableStore& store, const testing::Payload& p) {
         EXPECT_FALSE(run_coro(store.get(partition_of(1), p.address)).has_value());
       }},
      {"a check", [](ImmutableStore& store, const testing::Payload&) { (void)run_coro(store.verify(false)); }},
  };
  const auto sequences = disturbances(2);
  std::ostringstream matrix;
  for (const Finder& finder : finders) {
    for (const auto& sequence : sequences) {
      const std::string row = std::string(finder.name) + ": " + name_of(sequence);
      SCOPED_TRACE(row);
      TempFolder temp;
      const fs::path root = temp.path() / "repo";
      Opened held = run_coro(open_immutable(root, std::make_shared<ManualClock>()));
      ASSERT_TRUE(held.store) << held.error;
      auto store = std::static_pointer_cast<ImmutableStore>(held.store);
      const testing::Payload p = testing::random_payload(kHeldSeed, 64);
      ASSERT_TRUE(run_coro(store->put(partition_of(1), p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false)));
      ASSERT_TRUE(run_coro(store->flush(true)));
      const fs::path folder = fs::canonical(root / "immutable");
      const Place place{folder / "lock", folder / "lock.aside", temp.path() / "outside.lock"};
      write_bytes(place.outside, "");
      Model model;
      for (const Step* step : sequence) {
        step->act(place);
        step->model(model, place);
      }
      // The payload's packfile cut short, as a compaction by another writer leaves it.
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().parent_path().filename() != "pack" || entry.is_symlink()) continue;
        if (entry.is_regular_file()) fs::resize_file(entry.path(), 0);
      }
      finder.find(*store, p);
      const std::string got = fs::exists(folder / std::string(KNOWN_DAMAGE_FILE)) ? kWrote : kWroteNothing;
      const std::string expected = write_oracle(model);
      EXPECT_EQ(got, expected);
      matrix << std::left << std::setw(10) << finder.name << std::setw(62) << name_of(sequence) << got
             << (got == expected ? "" : "   EXPECTED " + expected) << "\n";
    }
  }
  std::cout << matrix.str();
}

// A lock file removed or replaced while the store is held, and another process that takes the new
// file's lock first: the store opened anew waits for it, and opens once it is let go.
TEST(StoreCache, AStoreOpenedAnewWaitsForAnotherProcessHoldingTheNewLockFile) {
  struct Disturbance {
    const char* name;
    void (*act)(const fs::path& lock);
  };
  const Disturbance disturbances[] = {
      {"removed", [](const fs::path& lock) { fs::remove(lock); }},
      {"a file renamed over it",
       [](const fs::path& lock) {
         write_bytes(lock.parent_path() / "lock.incoming", "");
         fs::rename(lock.parent_path() / "lock.incoming", lock);
       }},
  };
  std::ostringstream matrix;
  for (const StoreKind& kind : kStoreKinds) {
    for (const Disturbance& disturbance : disturbances) {
      SCOPED_TRACE(std::string(kind.name) + ": " + disturbance.name);
      TempFolder temp;
      const fs::path root = temp.path() / "repo";
      auto clock = std::make_shared<ManualClock>();
      Opened held = run_coro(kind.open(root, clock));
      ASSERT_TRUE(held.store) << held.error;
      const fs::path lock = fs::canonical(root / kind.folder) / "lock";
      disturbance.act(lock);
      LockHolder holder(lock);
      boost::asio::io_context io;
      auto future = vellumo::common::async::testing::start_on(io, kind.open(root, clock));
      io.restart();
      io.run_for(std::chrono::milliseconds(300));
      const bool waited = !vellumo::common::async::testing::is_ready(future);
      EXPECT_TRUE(waited) << "the open did not wait for the process holding the new lock file";
      holder.kill();
      io.restart();
      io.run();
      ASSERT_TRUE(vellumo::common::async::testing::is_ready(future));
      Opened next = future.get();
      ASSERT_TRUE(next.store) << next.error;
      EXPECT_NE(next.store, held.store);
      ASSERT_TRUE(next.locked);
      EXPECT_EQ(io::folder_identity(lock), next.locked->identity);
      const std::string other = lock_attempt_in_child(lock);
      EXPECT_EQ(other, "held");
      matrix << std::left << std::setw(10) << kind.name << std::setw(24) << disturbance.name
             << (waited ? "waited for the holder" : "did not wait") << ", then "
             << (next.store != held.store ? "opened anew" : "the held store") << "; another opener: " << other << "\n";
    }
  }
  std::cout << matrix.str();
}

// A device that stalls once: armed, the next write that reaches it blocks the thread running it
// (as a slow disk does) until released.
class WriteStall {
 public:
  void arm() {
    std::lock_guard hold(mutex_);
    armed_ = true;
  }
  void stall_here() {
    std::unique_lock hold(mutex_);
    if (!armed_) return;
    armed_ = false;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(hold, [&] { return released_; });
  }
  bool wait_reached() {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return reached_; });
  }
  void release() {
    std::lock_guard hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool reached_ = false;
  bool released_ = false;
};

// The packfile layer with a stall before each payload's bytes go into their packfile.
class StallingPackfileIo : public PackfileIo {
 public:
  explicit StallingPackfileIo(std::shared_ptr<WriteStall> stall) : stall_(std::move(stall)) {}
  io::IoTask<void> write_all_at(const io::IoFile& file, std::uint64_t offset, io::SharedBytes bytes) override {
    stall_->stall_here();
    return PackfileIo::write_all_at(file, offset, std::move(bytes));
  }

 private:
  std::shared_ptr<WriteStall> stall_;
};

// A payload of `bytes` bytes in the group of `group` (the first byte of its address), the first
// seed from `seed` on that lands there: two of them share the group's packfile.
testing::Payload payload_in_group(std::uint8_t group, std::uint64_t seed) {
  for (;; ++seed) {
    testing::Payload p = testing::random_payload(seed, 64);
    if (p.address.hash.bytes[0] == group) return p;
  }
}

// Two values of one mutable bucket: the same first key byte.
base::Hash bucket_key(std::uint8_t n) {
  base::Hash key;
  key.bytes[0] = 0x21;
  key.bytes[1] = n;
  key.bytes[31] = 1;
  return key;
}
MutableValue bucket_value(std::uint8_t n) {
  MutableValue value{};
  value[0] = n;
  value[1] = 0x5a;
  value[31] = static_cast<std::uint8_t>(n * 3 + 1);
  return value;
}

// One store kind under a held write: its own old and new change, and what the reads give back.
struct HeldStore {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<WriteStall> packfile_stall = std::make_shared<WriteStall>();
  bool immutable = true;
  fs::path root;

  StoreResult<std::shared_ptr<void>> open() {
    if (immutable) {
      ImmutableStoreOptions options;
      options.clock = clock;
      options.packfile_io = std::make_shared<StallingPackfileIo>(packfile_stall);
      auto opened = run_coro(get_or_create_immutable_store(root, options));
      if (!opened) return std::unexpected(opened.error());
      return std::shared_ptr<void>(*opened);
    }
    MutableStoreOptions options;
    options.clock = clock;
    auto opened = run_coro(get_or_create_mutable_store(root, options));
    if (!opened) return std::unexpected(opened.error());
    return std::shared_ptr<void>(*opened);
  }
  // The change `n` (1: the old store's, 2: the new one's) without a flush.
  std::string change(const std::shared_ptr<void>& erased, std::uint8_t n) {
    if (immutable) {
      auto store = std::static_pointer_cast<ImmutableStore>(erased);
      const testing::Payload p = payload_in_group(0x42, n * 1000);
      auto put = run_coro(store->put(partition_of(1), p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false));
      return put ? "" : describe(put.error());
    }
    auto store = std::static_pointer_cast<MutableStore>(erased);
    auto set = run_coro(store->store(partition_of(1), bucket_key(n), bucket_value(n), 1));
    return set ? "" : describe(set.error());
  }
  std::string flush(const std::shared_ptr<void>& erased) {
    if (immutable) {
      auto flushed = run_coro(std::static_pointer_cast<ImmutableStore>(erased)->flush(true));
      return flushed ? "" : describe(flushed.error());
    }
    auto flushed = run_coro(std::static_pointer_cast<MutableStore>(erased)->flush(true));
    return flushed ? "" : describe(flushed.error());
  }
  // What the store reads of change `n`: "own" when its very bytes, else what it got.
  std::string read(const std::shared_ptr<void>& erased, std::uint8_t n) {
    if (immutable) {
      auto store = std::static_pointer_cast<ImmutableStore>(erased);
      const testing::Payload p = payload_in_group(0x42, n * 1000);
      auto got = run_coro(store->get(partition_of(1), p.address));
      if (!got) return "error: " + describe(got.error());
      if (got->payload == p.bytes) return "own";
      return got->payload.size() == p.bytes.size() ? "other bytes of its size" : "other bytes";
    }
    auto store = std::static_pointer_cast<MutableStore>(erased);
    auto got = run_coro(store->get(partition_of(1), bucket_key(n), 1));
    if (!got) return "error: " + describe(got.error());
    return *got == bucket_value(n) ? "own" : "another value";
  }
};

// A store cache that finds the lock file of its open store removed or replaced opens a new store
// only once the writes the old store had admitted before have ended: a put stalled just before its
// bytes go into the packfile, a flush stalled on a bucket file's write. Every held write × every
// disturbance × release or not: released, the open waits for it and then every change reads back
// as its own bytes (in the old store, the new one, and a store opened afterwards); never released,
// the open is refused after the bound, naming the lock file, and opens once the write ends.
TEST(StoreCache, ANewStoreOpensOnlyOnceTheOldStoresWritesUnderWayHaveEnded) {
  struct Held {
    const char* name;
    bool immutable;
    bool packfile;  // the put's packfile write; else the flush's first file write
  };
  const Held helds[] = {
      {"immutable put before its packfile write", true, true},
      {"immutable flush mid-bucket write", true, false},
      {"mutable flush mid-bucket write", false, false},
  };
  struct Disturbance {
    const char* name;
    void (*act)(const fs::path& lock);
  };
  const Disturbance disturbances_of_lock[] = {
      {"removed", [](const fs::path& lock) { fs::remove(lock); }},
      {"a file renamed over it",
       [](const fs::path& lock) {
         write_bytes(lock.parent_path() / "lock.incoming", "");
         fs::rename(lock.parent_path() / "lock.incoming", lock);
       }},
  };
  // The model: a write admitted before the mark holds the open back until it ends, or until the
  // bound, which refuses the open; once the write has ended, nothing is written beside another.
  auto oracle = [](bool released) {
    return released ? std::string("waited, opened anew once the write ended; every change its own")
                    : std::string("waited, refused naming the lock file after the bound; opened once it ended");
  };
  std::ostringstream matrix;
  for (const Held& held : helds) {
    for (const Disturbance& disturbance : disturbances_of_lock) {
      for (const bool released : {true, false}) {
        const std::string row = std::string(held.name) + " | " + disturbance.name + " | " +
                                (released ? "released" : "never released");
        SCOPED_TRACE(row);
        TempFolder temp;
        HeldStore kind;
        kind.immutable = held.immutable;
        kind.root = temp.path();
        std::vector<std::string> faults;
        auto note = [&](const std::string& what, const std::string& got, const std::string& want) {
          if (got != want) faults.push_back(what + ": " + got);
        };

        auto old_store = kind.open();
        ASSERT_TRUE(old_store.has_value()) << describe(old_store.error());
        auto bucket_stall = std::make_shared<WriteStall>();
        std::string old_write = "not run";
        std::thread writer;
        if (held.packfile) {
          kind.packfile_stall->arm();
          writer = std::thread([&] { old_write = kind.change(*old_store, 1); });
        } else {
          ASSERT_EQ(kind.change(*old_store, 1), "");
          io::faults::on_step(io::faults::FileStep::Write, [bucket_stall](std::uint64_t) { bucket_stall->stall_here(); });
          bucket_stall->arm();
          writer = std::thread([&] { old_write = kind.flush(*old_store); });
        }
        WriteStall& stall = held.packfile ? *kind.packfile_stall : *bucket_stall;
        ASSERT_TRUE(stall.wait_reached());
        const fs::path locked_path = held.immutable
                                         ? std::static_pointer_cast<ImmutableStore>(*old_store)->locked_file()->path
                                         : std::static_pointer_cast<MutableStore>(*old_store)->locked_file()->path;
        disturbance.act(locked_path);

        std::atomic<bool> open_done{false};
        StoreResult<std::shared_ptr<void>> new_store = std::unexpected(index_error("not opened"));
        std::thread opener([&] {
          new_store = kind.open();
          open_done.store(true);
        });
        // A wait is seen as the open still pending: on a manual clock nothing moves it on but the
        // write's end.
        const bool waited = !wait_until_for(open_done, std::chrono::milliseconds(300));
        std::string outcome = waited ? "waited" : "did not wait";
        auto write_new = [&] {
          if (!new_store) return;
          note("the new store's change", kind.change(*new_store, 2), "");
          note("the new store's flush", kind.flush(*new_store), "");
        };
        if (!waited) write_new();  // opened beside the held write: writes where it is about to land

        if (released) {
          stall.release();
          writer.join();
          opener.join();
          if (!new_store) {
            outcome += ", refused: " + describe(new_store.error());
          } else {
            outcome += new_store->get() != old_store->get() ? ", opened anew once the write ended" : ", the old store";
            if (waited) write_new();
            note("the old store's held write", old_write, "");
            note("the old store reads its change", kind.read(*old_store, 1), "own");
            note("the new store reads its change", kind.read(*new_store, 2), "own");
            if (!held.packfile) note("the new store reads the old flush", kind.read(*new_store, 1), "own");
            old_store->reset();
            new_store->reset();
            auto later = kind.open();
            if (!later) {
              faults.push_back("a later open: " + describe(later.error()));
            } else {
              note("a later store reads the new change", kind.read(*later, 2), "own");
              if (!held.packfile) note("a later store reads the old flush", kind.read(*later, 1), "own");
            }
            outcome += faults.empty() ? "; every change its own" : "; " + fmt::format("{}", fmt::join(faults, "; "));
          }
        } else {
          // Past the bound on the store's clock: advanced again should the open look at the time
          // only after an earlier advance.
          for (int i = 0; i < 5 && !wait_until_for(open_done, i == 0 ? std::chrono::milliseconds(0)
                                                                      : std::chrono::milliseconds(2000));
               ++i) {
            kind.clock->advance(WRITES_UNDER_WAY_BOUND + std::chrono::seconds(1));
          }
          opener.join();
          if (new_store) {
            outcome += ", opened beside the held write";
          } else {
            const std::string error = describe(new_store.error());
            const bool names_lock = error.find(writes_under_way_text(locked_path, WRITES_UNDER_WAY_BOUND)) !=
                                    std::string::npos;
            outcome += names_lock ? ", refused naming the lock file after the bound" : ", refused: " + error;
          }
          stall.release();
          writer.join();
          auto next = kind.open();
          outcome += next ? (next->get() != old_store->get() ? "; opened once it ended" : "; the old store")
                          : "; then refused: " + describe(next.error());
          if (next) next->reset();
          old_store->reset();
          new_store = std::unexpected(index_error("dropped"));
        }
        io::faults::reset();
        const std::string expected = oracle(released);
        EXPECT_EQ(outcome, expected);
        matrix << std::left << std::setw(44) << held.name << std::setw(24) << disturbance.name << std::setw(16)
               << (released ? "released" : "never released") << outcome
               << (outcome == expected ? "" : "   EXPECTED " + expected) << "\n";
      }
    }
  }
  std::cout << matrix.str();
}


// ---------------------------------------------------------------------------
// One look per write, and the writes a new store waits for.

// The library's log records of every target while it lives; with `stall_on` set, the thread that
// logs a line holding that text blocks there until released (a write that logs between its look at
// the lock file and its bytes stands still just there).
class LogWatch {
 public:
  LogWatch() {
    base::set_minimum_log_level(0);
    base::set_host_log_callback(&LogWatch::record, this);
  }
  ~LogWatch() { base::set_host_log_callback(nullptr, nullptr); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;
  void stall_on(std::string text, std::shared_ptr<WriteStall> stall) {
    std::lock_guard hold(mutex_);
    stall_text_ = std::move(text);
    stall_ = std::move(stall);
  }
  std::size_t count(std::string_view text) {
    std::lock_guard hold(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  std::optional<std::string> first(std::string_view text) {
    std::lock_guard hold(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(text) != line.npos) return line;
    }
    return std::nullopt;
  }

 private:
  static void record(std::uint32_t, const char*, std::size_t, const char* message, std::size_t message_len,
                     void* self) {
    auto* watch = static_cast<LogWatch*>(self);
    std::shared_ptr<WriteStall> stall;
    {
      std::lock_guard hold(watch->mutex_);
      watch->lines_.emplace_back(message, message_len);
      if (watch->stall_ && watch->lines_.back().find(watch->stall_text_) != std::string::npos) stall = watch->stall_;
    }
    if (stall) stall->stall_here();
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string stall_text_;
  std::shared_ptr<WriteStall> stall_;
};

// The file layer's steps that change a store's files.
constexpr io::faults::FileStep kChangingSteps[] = {io::faults::FileStep::Write, io::faults::FileStep::Rename,
                                                    io::faults::FileStep::Sync, io::faults::FileStep::Truncate};

// Counts the changing steps from now on; with `stall_at`, the step of that number (from 1) blocks
// its thread until `stall` is released.
void watch_changing_steps(std::shared_ptr<std::atomic<std::uint64_t>> seen, std::uint64_t stall_at,
                          std::shared_ptr<WriteStall> stall) {
  io::faults::reset();
  for (io::faults::FileStep step : kChangingSteps) {
    io::faults::on_step(step, [seen, stall_at, stall](std::uint64_t) {
      if (seen->fetch_add(1) + 1 == stall_at) stall->stall_here();
    });
  }
}

// One store, opened through the process's cache, readied for one write.
struct WriteBench {
  TempFolder temp;
  fs::path root = temp.path() / "repo";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  bool immutable = true;
  std::shared_ptr<ImmutableStore> istore;
  std::shared_ptr<MutableStore> mstore;
  fs::path folder;  // the store's own folder
  LogWatch* log = nullptr;
  // The payloads of group 0 (the first a compaction step takes) and the values of one bucket.
  testing::Payload p = payload_in_group(0, 0x500);
  testing::Payload q = payload_in_group(0, 0x900);

  std::string open() {
    Opened opened = run_coro(immutable ? open_immutable(root, clock) : open_mutable(root, clock));
    if (!opened.store) return opened.error;
    if (immutable) {
      istore = std::static_pointer_cast<ImmutableStore>(opened.store);
    } else {
      mstore = std::static_pointer_cast<MutableStore>(opened.store);
    }
    folder = fs::canonical(root / (immutable ? "immutable" : "mutable"));
    return "";
  }
  // The store dropped and opened anew (the cache holds it weakly). A task of the old store (a
  // delayed flush ending) may hold it a moment longer; until it lets go the cache would hand the
  // old store back, with what it holds in memory, so the open waits for the old store to end.
  std::string reopen() {
    const std::weak_ptr<void> old = immutable ? std::weak_ptr<void>(istore) : std::weak_ptr<void>(mstore);
    istore.reset();
    mstore.reset();
    if (!wait_until([&] { return old.expired(); })) return "the dropped store is still held after 10 s";
    return open();
  }
  fs::path lock() const { return folder / "lock"; }
  std::shared_ptr<StoreLockWatch> watch() const {
    return immutable ? istore->lock_watch() : mstore->lock_watch();
  }
  LocalImmutableStore& local() { return *std::dynamic_pointer_cast<LocalImmutableStore>(istore); }
  fs::path group_dir() const { return group_folder(folder, immutable ? 0u : mutable_key(kHeldSeed).bytes[0]); }

  std::string put(const testing::Payload& payload) {
    auto put = run_coro(istore->put(partition_of(1), payload.address, payload.fragment,
                                    std::span<const std::uint8_t>(payload.bytes), false));
    return put ? "" : describe(put.error());
  }
  std::string set(std::uint64_t seed) {
    auto set = run_coro(mstore->store(partition_of(1), mutable_key(seed), mutable_value(seed), 1));
    return set ? "" : describe(set.error());
  }
  std::string flush() {
    if (immutable) {
      auto flushed = run_coro(istore->flush(true));
      return flushed ? "" : describe(flushed.error());
    }
    auto flushed = run_coro(mstore->flush(true));
    return flushed ? "" : describe(flushed.error());
  }
  // The packfiles of the store cut short, as a compaction by another writer leaves them, or (with
  // `spoil`) their bytes turned into others of the same length, as a failing disk leaves them.
  void cut_packfiles(bool spoil = false) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().parent_path().filename() != "pack" || entry.is_symlink() || !entry.is_regular_file()) continue;
      if (spoil) {
        write_bytes(entry.path(), std::string(fs::file_size(entry.path()), '\x5a'));
      } else {
        fs::resize_file(entry.path(), 0);
      }
    }
  }
  bool record_written() const { return fs::exists(folder / std::string(KNOWN_DAMAGE_FILE)); }
  // "" when `written` says the write's bytes landed, else what refused it: the call's error, else the
  // refusal the store logged, else what is known.
  std::string outcome(bool written, const std::string& error) {
    if (written) return "";
    if (!error.empty()) return error;
    if (auto logged = log->first(lost_lock_text(lock()))) return *logged;
    return "nothing written, nothing refused";
  }
};

// A kind of write a store starts: what it needs made first, the write itself, and whether bytes of
// its own land in the folder after its look at the lock file (which a new store must wait for).
struct WriteKind {
  const char* name;
  bool immutable;
  bool bytes;
  // Made before the lock file is disturbed: "" or what failed.
  std::string (*prepare)(WriteBench& bench);
  // The write: "" once its bytes landed (or, without bytes, once it succeeded), else why not.
  std::string (*write)(WriteBench& bench);
  // A log line the write gives between its look and its last bytes, where a write that goes
  // through no changing file step stands still; none: it stands still at its last changing step.
  const char* stall_log;
  // The writes it is made of: each takes one look (a compaction is its start and one write per
  // packfile it moves).
  std::size_t (*writes)(WriteBench& bench);
};

std::size_t one_write(WriteBench&) { return 1; }

std::string nothing_first(WriteBench&) { return ""; }
std::string put_then_flush(WriteBench& bench) {
  std::string got = bench.put(bench.p);
  return got.empty() ? bench.flush() : got;
}
std::string set_then_flush(WriteBench& bench) {
  std::string got = bench.set(kHeldSeed);
  return got.empty() ? bench.flush() : got;
}
std::string stored_then_cut(WriteBench& bench) {
  std::string got = put_then_flush(bench);
  if (got.empty()) bench.cut_packfiles();
  return got;
}
std::string stored_then_spoiled(WriteBench& bench) {
  std::string got = put_then_flush(bench);
  if (got.empty()) bench.cut_packfiles(true);
  return got;
}
// The group's bucket file left corrupt for a store opened anew, whose remote holds every entry:
// the load that meets it removes it.
std::string bucket_left_corrupt(WriteBench& bench) {
  std::string got = bench.immutable ? put_then_flush(bench) : set_then_flush(bench);
  if (!got.empty()) return got;
  const fs::path bucket = bucket_path(bench.group_dir(), 0);
  if (!fs::exists(bucket)) return "no bucket file " + bucket.string();
  got = bench.reopen();
  write_bytes(bucket, std::string(64, 'x'));
  if (bench.immutable) {
    bench.local().set_remote_holds_every_entry(true);
  } else {
    bench.mstore->set_remote_holds_every_entry(true);
  }
  return got;
}
// The group's level marker gone for a store opened anew: the group's first use writes it again.
std::string marker_removed(WriteBench& bench) {
  std::string got = bench.immutable ? put_then_flush(bench) : set_then_flush(bench);
  if (!got.empty()) return got;
  const fs::path marker = bench.group_dir() / "level";
  if (!fs::exists(marker)) return "no level marker " + marker.string();
  got = bench.reopen();
  fs::remove(marker);
  return got;
}
// The first read of the group: what it found.
std::string immutable_read(WriteBench& bench) {
  auto got = run_coro(bench.istore->get(partition_of(1), bench.p.address));
  return got ? "" : describe(got.error());
}
std::string mutable_read(WriteBench& bench) {
  auto got = run_coro(bench.mstore->get(partition_of(1), mutable_key(kHeldSeed), 1));
  return got ? "" : describe(got.error());
}
// The delayed flush a change started, its delay passed: "" once it wrote the group's files.
std::string immutable_delayed_flush_written(WriteBench& bench) {
  const auto before = folder_state(bench.folder);
  ImmutableGroup& group = bench.local().index().group(0);
  if (!bench.clock->wait_for_waiters(1)) return "no delayed flush waits";
  bench.clock->advance(std::chrono::seconds(10));
  const bool ended = wait_until([&] {
    std::lock_guard hold(group.flush_task_mutex);
    return !group.flush_task_running;
  });
  if (!ended) return "its delayed flush did not end";
  return bench.outcome(!changed_entries(before, folder_state(bench.folder)).empty(), "");
}
std::string mutable_delayed_flush_written(WriteBench& bench) {
  const auto before = folder_state(bench.folder);
  if (!mutable_delayed_flush(bench.mstore, *bench.clock, kHeldSeed)) return "its delayed flush did not end";
  return bench.outcome(!changed_entries(before, folder_state(bench.folder)).empty(), "");
}
// A write whose bytes are the record of damage: "" once the record is written.
std::string record_outcome(WriteBench& bench, const std::string& error) {
  const bool refused = error.find(lost_lock_text(bench.lock())) != std::string::npos;
  return bench.outcome(bench.record_written(), refused ? error : "");
}

// The group's first read (FIRST_READ) after its level marker was removed: "" once the marker
// stands again.
template <std::string (*first_read)(WriteBench&)>
std::string marker_written_again(WriteBench& bench) {
  const std::string read = first_read(bench);
  return bench.outcome(fs::exists(bench.group_dir() / "level"), read);
}
// The group's first read (FIRST_READ) of a corrupt bucket file: "" once the file is gone.
template <std::string (*first_read)(WriteBench&)>
std::string corrupt_bucket_reset(WriteBench& bench) {
  const std::string read = first_read(bench);
  const bool removed = !fs::exists(bucket_path(bench.group_dir(), 0));
  return bench.outcome(removed, removed ? "" : read);
}

const WriteKind kWriteKinds[] = {
    {"immutable: put of a new payload", true, true, &nothing_first,
     [](WriteBench& b) { return b.put(b.p); }, nullptr, &one_write},
    {"immutable: put of a payload it holds", true, false, &put_then_flush,
     [](WriteBench& b) { return b.put(b.p); }, nullptr, &one_write},
    {"immutable: copy to another partition", true, false, &put_then_flush,
     [](WriteBench& b) {
       auto copied = run_coro(b.istore->copy(partition_of(1), b.p.address, partition_of(2), b.p.address.context, false));
       return copied ? std::string() : describe(copied.error());
     },
     nullptr, &one_write},
    {"immutable: synced flush", true, true, [](WriteBench& b) { return b.put(b.p); },
     [](WriteBench& b) { return b.flush(); }, nullptr, &one_write},
    {"immutable: delayed flush", true, true, [](WriteBench& b) { return b.put(b.p); },
     &immutable_delayed_flush_written, nullptr, &one_write},
    {"immutable: obliterate", true, true, &put_then_flush,
     [](WriteBench& b) {
       auto gone = run_coro(b.istore->obliterate(partition_of(1), b.p.address, nullptr));
       return gone ? std::string() : describe(gone.error());
     },
     nullptr, &one_write},
    {"immutable: compaction step", true, true,
     [](WriteBench& b) {
       std::string got = b.put(b.p);
       if (got.empty()) got = b.put(b.q);
       if (got.empty()) got = b.flush();
       if (!got.empty()) return got;
       auto gone = run_coro(b.istore->obliterate(partition_of(1), b.q.address, nullptr));
       return gone ? std::string() : describe(gone.error());
     },
     [](WriteBench& b) {
       auto step = run_coro(b.istore->compact(std::nullopt, 1, true, nullptr));
       if (!step) return b.outcome(false, step.error().display());
       return b.outcome(b.log->count("Packstore compactor finished group") != 0, "");
     },
     nullptr,
     [](WriteBench& b) { return 1 + b.log->count("Packstore compactor running on group"); }},
    {"immutable: check with repair", true, true, &stored_then_cut,
     [](WriteBench& b) {
       auto checked = run_coro(b.istore->verify(true));
       return record_outcome(b, checked ? std::string() : describe(checked.error()));
     },
     nullptr, &one_write},
    {"immutable: check without repair", true, true, &stored_then_cut,
     [](WriteBench& b) {
       auto checked = run_coro(b.istore->verify(false));
       return record_outcome(b, checked ? std::string() : describe(checked.error()));
     },
     nullptr, &one_write},
    {"immutable: fragment check dropping the unservable", true, true, &stored_then_spoiled,
     [](WriteBench& b) {
       auto checked = run_coro(b.local().verify_fragment(b.p.address, partition_of(1), 3, true));
       return record_outcome(b, checked ? std::string() : describe(checked.error()));
     },
     nullptr, &one_write},
    {"immutable: read that finds its payload gone", true, true, &stored_then_cut,
     [](WriteBench& b) {
       (void)immutable_read(b);
       return record_outcome(b, "");
     },
     nullptr, &one_write},
    {"immutable: level marker written again", true, true, &marker_removed, &marker_written_again<&immutable_read>,
     nullptr, &one_write},
    {"immutable: corrupt bucket file reset", true, true, &bucket_left_corrupt, &corrupt_bucket_reset<&immutable_read>,
     "Resetting corrupt immutable bucket", &one_write},
    {"mutable: set", false, false, &nothing_first, [](WriteBench& b) { return b.set(kHeldSeed); }, nullptr,
     &one_write},
    {"mutable: compare and swap", false, false, &nothing_first,
     [](WriteBench& b) {
       auto swapped = run_coro(
           b.mstore->compare_and_swap(partition_of(1), mutable_key(kHeldSeed), MutableValue{}, mutable_value(kHeldSeed), 1));
       return swapped ? std::string() : describe(swapped.error());
     },
     nullptr, &one_write},
    {"mutable: synced flush", false, true, [](WriteBench& b) { return b.set(kHeldSeed); },
     [](WriteBench& b) { return b.flush(); }, nullptr, &one_write},
    {"mutable: delayed flush", false, true, [](WriteBench& b) { return b.set(kHeldSeed); },
     &mutable_delayed_flush_written, nullptr, &one_write},
    {"mutable: level marker written again", false, true, &marker_removed, &marker_written_again<&mutable_read>,
     nullptr, &one_write},
    {"mutable: corrupt bucket file reset", false, true, &bucket_left_corrupt, &corrupt_bucket_reset<&mutable_read>,
     "Resetting corrupt mutable bucket", &one_write},
};

// What stands at the lock path when the write starts (or while it is under way).
struct LockState {
  const char* name;
  bool lost;
  bool link;
  void (*act)(const fs::path& lock, const fs::path& outside);
};
const LockState kLockStates[] = {
    {"lock held", false, false, [](const fs::path&, const fs::path&) {}},
    {"lock file removed", true, false, [](const fs::path& lock, const fs::path&) { fs::remove(lock); }},
    {"replaced by a file", true, false,
     [](const fs::path& lock, const fs::path&) {
       write_bytes(lock.parent_path() / "lock.incoming", "");
       fs::rename(lock.parent_path() / "lock.incoming", lock);
     }},
    {"replaced by a link", true, true,
     [](const fs::path& lock, const fs::path& outside) {
       fs::remove(lock);
       fs::create_symlink(outside, lock);
     }},
};

// A bench for a store of the kind given, with its log watched.
struct LoggedBench {
  LogWatch log;
  WriteBench bench;
  explicit LoggedBench(bool immutable) {
    bench.immutable = immutable;
    bench.log = &log;
  }
};

// A write run once its lock file is in STATE (a link points at a file of the bench's own): the
// looks it took at the lock path, and what it gave.
struct DisturbedWrite {
  std::uint64_t looks;
  std::string written;
};
DisturbedWrite write_under(WriteBench& bench, StoreLockWatch& watch, const LockState& state,
                           std::string (*write)(WriteBench& bench)) {
  const fs::path outside = bench.temp.path() / "outside.lock";
  write_bytes(outside, "");
  const std::uint64_t before = watch.looks();
  state.act(bench.lock(), outside);
  std::string written = write(bench);
  return {watch.looks() - before, std::move(written)};
}

// What a write gave, as a matrix cell: DONE, its refusal naming the lock file, or what failed.
std::string write_outcome(WriteBench& bench, const std::string& written, const std::string& done) {
  if (written.empty()) return done;
  if (written.find(lost_lock_text(bench.lock())) != std::string::npos) return "refused naming the lock file";
  return "failed: " + written;
}

// Every kind of write a store starts, under every state of its lock file: the looks it takes at
// the lock path, and whether it wrote. By the rule, each write looks exactly once (a compaction:
// once for its start and once per packfile it moves), however many steps it has (a packfile made,
// an append, a record written, a bucket's load); it writes while its lock file is the one it
// locked and is refused, naming the lock file, otherwise; and once refused, a later write of the
// store takes no look at all and is refused too.
TEST(StoreLockFile, EveryWriteLooksAtTheLockFileOnce) {
  std::ostringstream matrix;
  for (const WriteKind& kind : kWriteKinds) {
    for (const LockState& state : kLockStates) {
      const std::string row = std::string(kind.name) + " | " + state.name;
      SCOPED_TRACE(row);
      LoggedBench logged(kind.immutable);
      WriteBench& bench = logged.bench;
      ASSERT_EQ(bench.open(), "");
      ASSERT_EQ(kind.prepare(bench), "");
      auto watch = bench.watch();
      ASSERT_TRUE(watch);
      const auto [looks, written] = write_under(bench, *watch, state, kind.write);
      const std::string got = write_outcome(bench, written, "wrote");
      // Once refused, no look more: a later change is refused on the mark alone.
      std::string later = "-";
      if (state.lost) {
        const std::uint64_t again = watch->looks();
        const std::string refused = kind.immutable ? bench.put(bench.q) : bench.set(kNewSeed);
        const bool named = refused.find(lost_lock_text(bench.lock())) != std::string::npos;
        later = fmt::format("{} look(s), {}", watch->looks() - again, named ? "refused" : "not refused: " + refused);
      }
      const std::string expected_got = state.lost ? "refused naming the lock file" : "wrote";
      const std::size_t expected_looks = state.lost ? 1 : kind.writes(bench);
      const std::string expected_later = state.lost ? "0 look(s), refused" : "-";
      EXPECT_EQ(got, expected_got);
      EXPECT_EQ(looks, expected_looks);
      EXPECT_EQ(later, expected_later);
      const bool right = got == expected_got && looks == expected_looks && later == expected_later;
      matrix << std::left << std::setw(52) << kind.name << std::setw(20) << state.name << "looks " << std::setw(3)
             << looks << std::setw(30) << got << " later: " << later
             << (right ? "" : fmt::format("   EXPECTED looks {}, {}, later {}", expected_looks, expected_got,
                                          expected_later))
             << "\n";
    }
  }
  std::cout << matrix.str();
}

// Every write that is the first use of its group, on a store opened anew whose group lost its level
// marker: the group's full step (which writes the marker again) is a step of that write when the
// write meets the group itself (a put's look-up, a copy's or a set's bucket, a fragment check's),
// and takes no look of its own. By the rule each such write looks once (a compaction step: once
// more per packfile it moves). Where the group is met first by a read the write runs before it is
// admitted (an obliteration's walk of what it keeps), or by loads it runs as tasks of their own (a
// compaction step's and a repairing check's load of every bucket), the full step is a write of its
// own: one look more. Under every state of the lock file.
TEST(StoreLockFile, AWriteThatMeetsItsGroupFirstLooksOnce) {
  struct FirstUse {
    const char* name;
    bool immutable;
    std::string (*write)(WriteBench& bench);
    // The writes it is made of while the lock is held.
    std::size_t (*writes)(WriteBench& bench);
  };
  const FirstUse kinds[] = {
      {"immutable: put of a new payload", true, [](WriteBench& b) { return b.put(b.q); }, &one_write},
      {"immutable: put of a payload it holds", true, [](WriteBench& b) { return b.put(b.p); }, &one_write},
      {"immutable: copy to another partition", true,
       [](WriteBench& b) {
         auto copied = run_coro(b.istore->copy(partition_of(1), b.p.address, partition_of(2), b.p.address.context, false));
         return copied ? std::string() : describe(copied.error());
       },
       &one_write},
      {"immutable: obliterate", true,
       [](WriteBench& b) {
         auto gone = run_coro(b.istore->obliterate(partition_of(1), b.p.address, nullptr));
         return gone ? std::string() : describe(gone.error());
       },
       [](WriteBench&) -> std::size_t { return 2; }},
      {"immutable: compaction step", true,
       [](WriteBench& b) {
         auto step = run_coro(b.istore->compact(std::nullopt, 1, true, nullptr));
         return step ? std::string() : step.error().display();
       },
       [](WriteBench& b) -> std::size_t { return 2 + b.log->count("Packstore compactor running on group"); }},
      {"immutable: check with repair", true,
       [](WriteBench& b) {
         auto checked = run_coro(b.istore->verify(true));
         return checked ? std::string() : describe(checked.error());
       },
       [](WriteBench&) -> std::size_t { return 2; }},
      {"immutable: fragment check dropping the unservable", true,
       [](WriteBench& b) {
         auto checked = run_coro(b.local().verify_fragment(b.p.address, partition_of(1), 3, true));
         return checked ? std::string() : describe(checked.error());
       },
       &one_write},
      {"mutable: set", false, [](WriteBench& b) { return b.set(kHeldSeed); }, &one_write},
      {"mutable: compare and swap", false,
       [](WriteBench& b) {
         auto swapped = run_coro(b.mstore->compare_and_swap(partition_of(1), mutable_key(kHeldSeed),
                                                            mutable_value(kHeldSeed), mutable_value(kNewSeed), 1));
         return swapped ? std::string() : describe(swapped.error());
       },
       &one_write},
  };
  std::ostringstream matrix;
  for (const FirstUse& kind : kinds) {
    for (const LockState& state : kLockStates) {
      const std::string row = std::string(kind.name) + " | " + state.name;
      SCOPED_TRACE(row);
      LoggedBench logged(kind.immutable);
      WriteBench& bench = logged.bench;
      ASSERT_EQ(bench.open(), "");
      ASSERT_EQ(kind.immutable ? put_then_flush(bench) : set_then_flush(bench), "");
      ASSERT_EQ(bench.reopen(), "");
      fs::remove(bench.group_dir() / "level");
      auto watch = bench.watch();
      ASSERT_TRUE(watch);
      const auto [looks, written] = write_under(bench, *watch, state, kind.write);
      const std::string got = write_outcome(bench, written, "done");
      const std::string marker = fs::exists(bench.group_dir() / "level") ? "marker written" : "no marker";
      // The oracle: a lost lock file refuses at the one look, before any step writes.
      const std::string expected_got = state.lost ? "refused naming the lock file" : "done";
      const std::size_t expected_looks = state.lost ? 1 : kind.writes(bench);
      const std::string expected_marker = state.lost ? "no marker" : "marker written";
      EXPECT_EQ(got, expected_got);
      EXPECT_EQ(looks, expected_looks);
      EXPECT_EQ(marker, expected_marker);
      const bool right = got == expected_got && looks == expected_looks && marker == expected_marker;
      matrix << std::left << std::setw(52) << kind.name << std::setw(20) << state.name << "looks " << std::setw(3)
             << looks << std::setw(30) << got << marker
             << (right ? "" : fmt::format("   EXPECTED looks {}, {}, {}", expected_looks, expected_got, expected_marker))
             << "\n";
    }
  }
  std::cout << matrix.str();
}

// Every kind of write, stood still at the last moment its bytes are landing (its last changing
// file step, or the log line before a removal), while its lock file is disturbed and the store is
// opened again through the process's cache. By the rule, a write with bytes of its own holds its
// token to its end: an open that finds the lock file lost waits for it, then opens anew (or
// refuses the link); an open that finds the lock held gets the held store at once. A write with no
// bytes of its own (they land with a later flush) changes no file at all.
TEST(StoreCache, ANewStoreWaitsForEveryWriteUnderWayOfTheOldOne) {
  std::ostringstream matrix;
  for (const WriteKind& kind : kWriteKinds) {
    // The changing steps the write takes, counted on a store of its own.
    std::uint64_t steps = 0;
    {
      LoggedBench logged(kind.immutable);
      WriteBench& bench = logged.bench;
      ASSERT_EQ(bench.open(), "");
      ASSERT_EQ(kind.prepare(bench), "");
      auto seen = std::make_shared<std::atomic<std::uint64_t>>(0);
      watch_changing_steps(seen, 0, nullptr);
      ASSERT_EQ(kind.write(bench), "") << kind.name;
      io::faults::reset();
      steps = seen->load();
    }
    const bool stands_still = kind.stall_log != nullptr || steps != 0;
    for (const LockState& state : kLockStates) {
      const std::string row = std::string(kind.name) + " | " + state.name;
      SCOPED_TRACE(row);
      std::string got;
      if (!stands_still) {
        got = "changes no file";
      } else {
        LoggedBench logged(kind.immutable);
        WriteBench& bench = logged.bench;
        ASSERT_EQ(bench.open(), "");
        ASSERT_EQ(kind.prepare(bench), "");
        const fs::path outside = bench.temp.path() / "outside.lock";
        write_bytes(outside, "");
        auto stall = std::make_shared<WriteStall>();
        stall->arm();
        auto seen = std::make_shared<std::atomic<std::uint64_t>>(0);
        if (kind.stall_log) {
          logged.log.stall_on(kind.stall_log, stall);
        } else {
          watch_changing_steps(seen, steps, stall);
        }
        std::string written = "not run";
        std::thread writer([&] { written = kind.write(bench); });
        const bool reached = stall->wait_reached();
        std::atomic<bool> open_done{false};
        Opened next;
        std::thread opener;
        if (reached) {
          state.act(bench.lock(), outside);
          opener = std::thread([&] {
            next = run_coro(bench.immutable ? open_immutable(bench.root, bench.clock) : open_mutable(bench.root, bench.clock));
            open_done.store(true);
          });
        }
        const bool waited = reached && !wait_until_for(open_done, std::chrono::milliseconds(300));
        stall->release();
        writer.join();
        if (opener.joinable()) opener.join();
        io::faults::reset();
        const std::shared_ptr<void> held = bench.immutable ? std::shared_ptr<void>(bench.istore)
                                                           : std::shared_ptr<void>(bench.mstore);
        const std::string link_refusal = "the lock file \"" + bench.lock().string() + "\" is a symbolic link";
        std::string then;
        if (!reached) {
          then = "never stood still";
        } else if (next.store && next.store == held) {
          then = "the held store";
        } else if (next.store) {
          then = "opened anew";
        } else if (next.error.find(link_refusal) != std::string::npos) {
          then = "refused naming the link";
        } else {
          then = "refused: " + next.error;
        }
        got = std::string(waited ? "waited" : "at once") + ", " + then;
      }
      std::string expected;
      if (!kind.bytes) {
        expected = "changes no file";
      } else if (!state.lost) {
        expected = "at once, the held store";
      } else {
        expected = state.link ? "waited, refused naming the link" : "waited, opened anew";
      }
      EXPECT_EQ(got, expected);
      matrix << std::left << std::setw(52) << kind.name << std::setw(20) << state.name << std::setw(8)
             << fmt::format("{} st.", steps) << got << (got == expected ? "" : "   EXPECTED " + expected) << "\n";
    }
  }
  std::cout << matrix.str();
}


// ---------------------------------------------------------------------------
// A check with repair that loses its lock part way.

// The moments of a check, told by its log: the line it gives as it reaches each bucket, and the
// one after its last; with `every_step`, also each unit of work of the steps after its last bucket
// (the lists of a bucket, a fragment list, a group's bucket record, a damaged payload's overlaps,
// its packfile set aside, the record of damage), named by what the line says it reaches. A hook
// runs at the chosen moment on the check's own thread (the check stands still there until the
// hook returns); the moments after it are counted.
class CheckMoments {
 public:
  static constexpr std::string_view kBucketLine = "Verification reaches bucket ";
  static constexpr std::string_view kStepLine = "Verification reaches ";
  static constexpr std::string_view kLastLine = "Verification read its last bucket";

  explicit CheckMoments(std::size_t at, std::function<void()> hook = {}, std::function<void()> later = {},
                        bool every_step = false)
      : at_(at), hook_(std::move(hook)), later_(std::move(later)), every_step_(every_step) {}
  // The moments reached so far, each named by its line ("00/00", ..., "last").
  std::vector<std::string> reached() {
    std::lock_guard hold(mutex_);
    return reached_;
  }

 private:
  void seen(std::string_view line) {
    std::string name;
    if (line.starts_with(kBucketLine)) {
      name = std::string(line.substr(kBucketLine.size()));
    } else if (line == kLastLine) {
      name = "last";
    } else if (every_step_ && line.starts_with(kStepLine)) {
      name = std::string(line.substr(kStepLine.size()));
    } else {
      return;
    }
    std::size_t index = 0;
    {
      std::lock_guard hold(mutex_);
      index = reached_.size();
      reached_.push_back(name);
    }
    if (index == at_ && hook_) hook_();
    if (index > at_ && later_) later_();
  }
  const std::size_t at_;
  const std::function<void()> hook_;
  const std::function<void()> later_;
  const bool every_step_;
  std::mutex mutex_;
  std::vector<std::string> reached_;
  // Last: it hands lines on only while the members above stand.
  testing::TargetLogCapture capture_{std::string(IMMUTABLE_STORE_LOG_TARGET),
                                     [this](std::string_view line) { seen(line); }};
};

// The entries of `folder` changed since `at_loss`, its state when the lock was lost (the lock
// file itself left out).
std::string changed_since_loss(std::map<std::string, std::string> at_loss, const fs::path& folder) {
  std::map<std::string, std::string> after = folder_state(folder);
  at_loss.erase("lock");
  after.erase("lock");
  return changed_entries(at_loss, after);
}

// What a failed check's answer says after its lock was lost (`lost`, the refusal's text): no
// refusal, a stop (where, and the payloads found damaged of those checked by then), or its
// findings at its end; else something other.
struct CheckAnswer {
  enum Shape { WithoutRefusal, Stopped, Found, Other };
  Shape shape = Other;
  std::string where;
  std::size_t found = 0;
  std::size_t of = 0;
};
CheckAnswer read_check_answer(const std::string& text, const std::string& lost) {
  CheckAnswer read;
  const std::string stopped = "store verification stopped ";
  const std::size_t s = text.find(stopped);
  const std::size_t f = text.find("store verification found ");
  if (text.find(lost) == std::string::npos) {
    read.shape = CheckAnswer::WithoutRefusal;
  } else if (s != std::string::npos) {
    read.shape = CheckAnswer::Stopped;
    const std::size_t having = text.find(", having found ", s);
    read.where = text.substr(s + stopped.size(), having - s - stopped.size());
    (void)std::sscanf(text.c_str() + having, ", having found %zu damaged payload(s) in %zu checked", &read.found,
                      &read.of);
  } else if (f != std::string::npos) {
    read.shape = CheckAnswer::Found;
    (void)std::sscanf(text.c_str() + f, "store verification found %zu damaged payload(s) in %zu checked", &read.found,
                      &read.of);
  }
  return read;
}

// A check's rows, one a moment at which its lock was lost: a run of moments alike (the same text
// and kind, each as expected) is shown once, under the first one's name.
class AlikeMoments {
 public:
  void add(const std::string& name, const std::string& text, const std::string& kind, bool as_expected) {
    if (as_expected && text == last_text_ && kind == last_kind_) {
      ++repeats_;
      return;
    }
    flush();
    last_text_ = text;
    last_kind_ = kind;
    last_name_ = name;
    repeats_ = 1;
  }
  std::string shown() {
    flush();
    last_text_.clear();
    return matrix_.str();
  }

 private:
  void flush() {
    if (last_text_.empty()) return;
    matrix_ << last_name_ << (repeats_ > 1 ? fmt::format(" (and {} moments more alike)", repeats_ - 1) : "") << "\n"
            << "    " << last_text_ << "\n";
  }
  std::ostringstream matrix_;
  std::string last_text_;
  std::string last_kind_;
  std::string last_name_;
  std::size_t repeats_ = 0;
};

// The lock file removed or replaced at every moment of a check (while it waits for maintenance to
// let it start, as it reaches each bucket, after its last), with repair and without. By the rule,
// a check with repair holds its write from its start and asks, taking no look, whether the lock was
// lost after the wait and at each bucket: it stops at the first moment after the loss, its write
// ended there (the reopen waits for it only while it stands at that moment, and no bucket is read
// while the reopen waits), and answers with the refusal, where it stopped and what it had found
// before. A check without repair holds no write while it reads: it reads on to its end, and its
// answer names the record of damage it could not write and why. Neither changes a file of the
// store after the loss. The moments come from a check run to its end on the same payloads: three
// in groups 00, 80 and ff, the one in 80 damaged.
void check_losing_its_lock(bool heal) {
  const std::uint8_t groups[] = {0x00, 0x80, 0xff};
  constexpr std::uint8_t kDamaged = 0x80;
  // A store holding the payloads, the damaged one's packfile cut short: made once, and copied
  // for each case (each opens its own copy).
  TempFolder made;
  const fs::path model_root = made.path() / "repo";
  {
    WriteBench bench;
    bench.root = model_root;
    ASSERT_EQ(bench.open(), "");
    for (std::uint8_t g : groups) ASSERT_EQ(bench.put(payload_in_group(g, 0x700 + g)), "");
    ASSERT_EQ(bench.flush(), "");
    for (const auto& entry : fs::recursive_directory_iterator(group_folder(bench.folder, kDamaged))) {
      if (entry.path().parent_path().filename() == "pack" && entry.is_regular_file()) fs::resize_file(entry.path(), 0);
    }
  }
  auto make = [&](WriteBench& bench) {
    fs::copy(model_root, bench.root, fs::copy_options::recursive);
    EXPECT_EQ(bench.open(), "");
  };
  std::vector<std::string> moments;
  {
    WriteBench bench;
    make(bench);
    CheckMoments all(SIZE_MAX);
    auto checked = run_coro(bench.istore->verify(false));
    ASSERT_FALSE(checked);
    moments = all.reached();
  }
  ASSERT_GE(moments.size(), 2u);
  ASSERT_EQ(moments.back(), "last");
  // The payloads of a group are read at the group's buckets: all of them before moment `i` when
  // its last bucket comes before `i`.
  auto read_before = [&](std::size_t i, bool damaged_only) {
    std::size_t n = 0;
    for (std::uint8_t g : groups) {
      if (damaged_only && g != kDamaged) continue;
      const std::string prefix = fmt::format("{:02x}/", g);
      std::size_t last = 0;
      for (std::size_t k = 0; k < moments.size(); ++k) {
        if (moments[k].starts_with(prefix)) last = k;
      }
      n += last < i ? 1 : 0;
    }
    return n;
  };
  constexpr std::size_t kWhileWaiting = SIZE_MAX;

  AlikeMoments rows;
  std::vector<std::size_t> at;
  at.push_back(kWhileWaiting);
  for (std::size_t i = 0; i < moments.size(); ++i) at.push_back(i);
  {
    for (const LockState& state : kLockStates) {
      if (!state.lost) continue;
      for (std::size_t moment : at) {
        const std::string name = moment == kWhileWaiting ? "while waiting to start"
                                 : moments[moment] == "last" ? "after the last bucket"
                                                             : "at bucket " + moments[moment];
        const std::string row = fmt::format("{} | {} | {}", heal ? "repair" : "no repair", state.name, name);
        SCOPED_TRACE(row);
        WriteBench bench;
        make(bench);
        const fs::path outside = bench.temp.path() / "outside.lock";
        write_bytes(outside, "");
        auto watch = bench.watch();
        std::atomic<bool> reopened{false};
        Opened next;
        std::thread opener;
        std::map<std::string, std::string> at_loss;
        bool held_at_loss = false;
        std::atomic<bool> read_while_waiting{false};
        // The loss: the lock file disturbed and the store opened again, which marks the lock lost
        // and waits for the writes under way.
        auto lose = [&] {
          state.act(bench.lock(), outside);
          at_loss = folder_state(bench.folder);
          opener = std::thread([&] {
            next = run_coro(open_immutable(bench.root, bench.clock));
            reopened.store(true);
          });
          ASSERT_TRUE(wait_until([&] { return watch->lost(); }));
          // While waiting to start, the first check's write is under way beside the checked one's.
          held_at_loss = watch->writes_under_way() > (moment == kWhileWaiting ? 1u : 0u);
        };
        // A bucket read after the loss while a write of the store is still under way (the reopen
        // waits for it) gives the reopen its time first; one read while it still waits is noted
        // (once: it waits for the check's end then).
        auto later = [&] {
          if (reopened.load() || read_while_waiting.load() || watch->writes_under_way() == 0) return;
          if (!wait_until_for(reopened, std::chrono::milliseconds(200))) read_while_waiting.store(true);
        };
        StoreResult<VerifyReport> checked = std::unexpected(index_error("not run"));
        if (moment == kWhileWaiting) {
          // A first check with repair stands at its first bucket holding maintenance off; the
          // checked one waits behind it when the lock is lost.
          auto first_stall = std::make_shared<WriteStall>();
          first_stall->arm();
          CheckMoments seen(0, [&] { first_stall->stall_here(); }, later);
          std::thread first([&] { (void)run_coro(bench.istore->verify(true)); });
          ASSERT_TRUE(first_stall->wait_reached());
          std::thread second([&] { checked = run_coro(bench.istore->verify(heal)); });
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          lose();
          first_stall->release();
          first.join();
          second.join();
        } else {
          CheckMoments seen(moment, lose, later);
          checked = run_coro(bench.istore->verify(heal));
        }
        if (opener.joinable()) opener.join();
        // What the answer says: how it ended, its counts, and the payloads its findings name.
        const std::string lost = lost_lock_text(bench.lock());
        std::string answer;
        auto naming = [&](const std::string& text) {
          std::vector<std::string> named;
          for (std::uint8_t g : groups) {
            const std::string address = base::fmt_address(payload_in_group(g, 0x700 + g).address) + ": ";
            if (text.find(address) != std::string::npos) named.push_back(fmt::format("{:02x}", g));
          }
          return named.empty() ? std::string("none") : fmt::format("{}", fmt::join(named, " "));
        };
        if (checked) {
          answer = fmt::format("success, {} checked", checked->entries_checked);
        } else {
          const std::string text = describe(checked.error());
          const CheckAnswer read = read_check_answer(text, lost);
          const std::size_t found = read.found, of = read.of;
          if (read.shape == CheckAnswer::WithoutRefusal) {
            answer = "without the refusal: " + text;
          } else if (read.shape == CheckAnswer::Stopped) {
            answer = fmt::format("refused, stopped {}, found {} of {}, naming {}", read.where, found, of, naming(text));
          } else if (read.shape == CheckAnswer::Found) {
            const bool unwritten = text.find("change(s) to the record of damaged payloads not written: kept in memory only: " +
                                             lost) != std::string::npos;
            answer = fmt::format("found {} of {}, naming {}, {}", found, of, naming(text),
                                 unwritten ? "record not written: lost lock" : "record said written");
          } else {
            answer = "other: " + text;
          }
        }
        const std::string changed = changed_since_loss(at_loss, bench.folder);
        const std::string link_refusal = "the lock file \"" + bench.lock().string() + "\" is a symbolic link";
        const std::string reopen = next.store ? "opened anew"
                                   : next.error.find(link_refusal) != std::string::npos ? "refused naming the link"
                                                                                         : "refused: " + next.error;
        const std::string got =
            fmt::format("{}; write held at the loss: {}; buckets read while the reopen waited: {}; changed after: {}; "
                        "reopen {}",
                        answer, held_at_loss ? "yes" : "no", read_while_waiting.load() ? "some" : "none",
                        changed.empty() ? "none" : changed, reopen);
        // The rule.
        std::string expected_answer;
        if (!heal) {
          expected_answer = fmt::format("found {} of {}, naming {:02x}, record not written: lost lock", 1,
                                        std::size(groups), kDamaged);
        } else if (moment == kWhileWaiting) {
          expected_answer = "refused, stopped before its first bucket, found 0 of 0, naming none";
        } else {
          std::string where;
          if (moments[moment] == "last") {
            where = "after its last bucket";
          } else {
            unsigned g = 0, b = 0;
            (void)std::sscanf(moments[moment].c_str(), "%x/%x", &g, &b);
            where = "before bucket " + fan_out_index_path(bench.folder, g, b).string();
          }
          const std::size_t damaged_found = read_before(moment, true);
          expected_answer = fmt::format("refused, stopped {}, found {} of {}, naming {}", where, damaged_found,
                                        read_before(moment, false),
                                        damaged_found == 0 ? std::string("none") : fmt::format("{:02x}", kDamaged));
        }
        const std::string expected =
            fmt::format("{}; write held at the loss: {}; buckets read while the reopen waited: none; changed after: "
                        "none; reopen {}",
                        expected_answer, heal ? "yes" : "no", state.link ? "refused naming the link" : "opened anew");
        EXPECT_EQ(got, expected);
        // A run of moments alike but for the bucket named is shown once.
        std::string shown = got;
        if (moment != kWhileWaiting && moments[moment] != "last") {
          if (const std::size_t p = shown.find(bench.folder.string()); p != std::string::npos) {
            const std::size_t e = shown.find(',', p);
            shown.replace(p, e - p, "<the bucket reached>");
          }
        }
        if (got != expected) shown += "   EXPECTED " + expected;
        const std::string kind = fmt::format("{} {}", heal, state.name);
        rows.add(row, shown, kind, got == expected);
      }
    }
  }
  std::cout << rows.shown();
}

TEST(StoreLockCheck, WithRepairItStopsAtTheFirstMomentAfterTheLoss) { check_losing_its_lock(true); }
TEST(StoreLockCheck, WithoutRepairItReadsOnAndSaysTheRecordWasNotWritten) { check_losing_its_lock(false); }

// The packfiles of a group: their bytes, to cut and put back.
std::map<fs::path, std::string> group_packfiles(const fs::path& group) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(group)) {
    if (entry.path().parent_path().filename() == "pack" && entry.is_regular_file()) {
      files[entry.path()] = read_bytes(entry.path());
    }
  }
  return files;
}

// Two payloads stored and flushed, each in a group of its own, with their packfiles' bytes.
struct TwoStoredPayloads {
  testing::Payload p = payload_in_group(0x00, 0x300);
  testing::Payload q = payload_in_group(0x80, 0x300);
  std::map<fs::path, std::string> p_files;
  std::map<fs::path, std::string> q_files;
};
// "" once both are stored in a newly opened `bench`, else what failed.
std::string store_two_payloads(WriteBench& bench, TwoStoredPayloads& two) {
  if (std::string got = bench.open(); !got.empty()) return got;
  if (std::string got = bench.put(two.p); !got.empty()) return got;
  if (std::string got = bench.put(two.q); !got.empty()) return got;
  if (std::string got = bench.flush(); !got.empty()) return got;
  two.p_files = group_packfiles(group_folder(bench.folder, 0x00));
  two.q_files = group_packfiles(group_folder(bench.folder, 0x80));
  if (two.p_files.empty() || two.q_files.empty()) return "a payload's group holds no packfile";
  return "";
}

// The changes a check makes to the record of damage (a damaged copy noted, a copy on record found
// whole again taken off), each failing to be written in each way (its bytes, its rename, the lock
// lost before the check), with repair and without. By the rule a check never answers as a plain
// success when a change was not written: its answer names how many were not and why, after what
// it found; a check with repair whose lock was lost before it began is refused as any write is.
TEST(StoreLockCheck, ACheckWhoseRecordOfDamageWasNotWrittenSaysSo) {
  struct Scene {
    const char* name;
    bool damaged;       // a copy is damaged (noted)
    bool whole_again;   // a copy on record is whole again (taken off)
  };
  const Scene scenes[] = {
      {"a damaged copy", true, false},
      {"a damaged copy, another whole again", true, true},
      {"a copy whole again, nothing damaged", false, true},
  };
  enum class Cause { None, Bytes, Rename, LockLost };
  const std::pair<Cause, const char*> causes[] = {
      {Cause::None, "written"}, {Cause::Bytes, "its bytes fail"}, {Cause::Rename, "its rename fails"},
      {Cause::LockLost, "lock file removed"}};
  std::ostringstream matrix;
  for (const Scene& scene : scenes) {
    for (const auto& [cause, cause_name] : causes) {
      for (bool heal : {true, false}) {
        const std::string row = fmt::format("{} | {} | {}", scene.name, cause_name, heal ? "repair" : "no repair");
        SCOPED_TRACE(row);
        WriteBench bench;
        TwoStoredPayloads two;
        ASSERT_EQ(store_two_payloads(bench, two), "");
        const auto& p_files = two.p_files;
        const auto& q_files = two.q_files;
        ASSERT_FALSE(p_files.empty());
        ASSERT_FALSE(q_files.empty());
        if (scene.whole_again) {
          // p on record: found damaged by a check, then its packfile put back.
          for (const auto& [path, bytes] : p_files) fs::resize_file(path, 0);
          ASSERT_FALSE(run_coro(bench.istore->verify(false)));
          ASSERT_TRUE(bench.record_written());
          for (const auto& [path, bytes] : p_files) write_bytes(path, bytes);
        }
        if (scene.damaged) {
          for (const auto& [path, bytes] : (scene.whole_again ? q_files : p_files)) fs::resize_file(path, 0);
        }
        io::faults::reset();
        if (cause == Cause::Bytes) io::faults::fail_nth(io::faults::FileStep::Write, 1, EIO, true);
        if (cause == Cause::Rename) io::faults::fail_nth(io::faults::FileStep::Rename, 1, EIO, true);
        if (cause == Cause::LockLost) fs::remove(bench.lock());
        auto checked = run_coro(bench.istore->verify(heal));
        io::faults::reset();
        const std::string lost = lost_lock_text(bench.lock());
        std::string got;
        if (checked) {
          got = fmt::format("success, {} checked", checked->entries_checked);
        } else {
          const std::string text = describe(checked.error());
          const std::string not_written = " change(s) to the record of damaged payloads not written: ";
          std::size_t found = 0, of = 0;
          if (text.find("store verification checked ") != std::string::npos) {
            (void)std::sscanf(text.c_str() + text.find("store verification checked "),
                              "store verification checked %zu payload(s), none damaged", &of);
          } else if (text.find("store verification found ") != std::string::npos) {
            (void)std::sscanf(text.c_str() + text.find("store verification found"),
                              "store verification found %zu damaged payload(s) in %zu checked", &found, &of);
          } else if (text.find(lost) != std::string::npos) {
            got = "refused at its start";
          }
          if (got.empty()) {
            got = fmt::format("found {} of {}", found, of);
            const std::size_t at = text.find(not_written);
            if (at != std::string::npos) {
              const std::size_t semicolon = text.rfind("; ", at);
              const std::string count = text.substr(semicolon + 2, at - semicolon - 2);
              const std::string reason = text.substr(at + not_written.size());
              // The reason comes before the findings: told by how it begins.
              const std::string why = reason.starts_with("write: ")                        ? "its bytes"
                                      : reason.starts_with("rename: ")                     ? "its rename"
                                      : reason.starts_with("kept in memory only: " + lost) ? "the lost lock"
                                                                                           : reason;
              got += fmt::format(", {} not written ({})", count, why);
            }
          }
        }
        // The rule: the changes the check makes, and which of them fail. Taking the last copy off
        // the record removes its file (no bytes, no rename).
        std::string expected;
        const std::size_t changes = (scene.damaged ? 1 : 0) + (scene.whole_again ? 1 : 0);
        std::size_t unwritten = 0;
        std::string why;
        if (cause == Cause::LockLost) {
          unwritten = changes;
          why = "the lost lock";
        } else if (cause != Cause::None) {
          unwritten = scene.damaged ? changes : 0;
          why = cause == Cause::Bytes ? "its bytes" : "its rename";
        }
        if (cause == Cause::LockLost && heal) {
          expected = "refused at its start";
        } else if (!scene.damaged && unwritten == 0) {
          expected = "success, 2 checked";
        } else {
          expected = fmt::format("found {} of 2", scene.damaged ? 1 : 0);
          if (unwritten != 0) expected += fmt::format(", {} not written ({})", unwritten, why);
        }
        EXPECT_EQ(got, expected);
        matrix << std::left << std::setw(40) << scene.name << std::setw(20) << cause_name << std::setw(11)
               << (heal ? "repair" : "no repair") << got << (got == expected ? "" : "   EXPECTED " + expected) << "\n";
      }
    }
  }
  std::cout << matrix.str();
}


// A check after one whose record of damage was not written: the file then lacks what the record
// holds in memory, though this check changes nothing in it (the damaged copy noted already, the
// copy whole again taken off already). Each way the earlier write fails (its bytes, its rename, the
// lock lost), with repair and without, and a later check on a disk that writes again (the lost lock
// stays lost). The model: what the file should hold is what the checks found so far; a check
// whose answer says nothing of the record leaves the file holding exactly that.
TEST(StoreLockCheck, ACheckAfterAnUnwrittenRecordWritesItOrSaysSo) {
  enum class Cause { Bytes, Rename, LockLost };
  const std::pair<Cause, const char*> causes[] = {
      {Cause::Bytes, "its bytes fail"}, {Cause::Rename, "its rename fails"}, {Cause::LockLost, "lock file removed"}};
  struct Scene {
    const char* name;
    bool q_damaged;  // besides p (on record, then whole again), q stays damaged
  };
  const Scene scenes[] = {{"p whole again, q damaged", true}, {"p whole again, nothing damaged", false}};
  std::ostringstream matrix;
  for (const Scene& scene : scenes) {
    for (const auto& [cause, cause_name] : causes) {
      // Taking the last copy off the record removes the file: neither its bytes nor its rename.
      if (!scene.q_damaged && cause != Cause::LockLost) continue;
      for (bool heal : {false, true}) {
        const std::string row = fmt::format("{} | {} | {}", scene.name, cause_name, heal ? "repair" : "no repair");
        SCOPED_TRACE(row);
        WriteBench bench;
        TwoStoredPayloads two;
        ASSERT_EQ(store_two_payloads(bench, two), "");
        const testing::Payload& p = two.p;
        const testing::Payload& q = two.q;
        const auto& p_files = two.p_files;
        const auto& q_files = two.q_files;
        for (const auto& [path, bytes] : p_files) fs::resize_file(path, 0);
        if (scene.q_damaged) {
          for (const auto& [path, bytes] : q_files) fs::resize_file(path, 0);
        }
        ASSERT_FALSE(run_coro(bench.istore->verify(false)));
        for (const auto& [path, bytes] : p_files) write_bytes(path, bytes);
        const std::string lost = lost_lock_text(bench.lock());
        // What the file holds: the hashes on record, in order.
        auto on_file = [&] {
          std::vector<std::string> names;
          const fs::path file = bench.folder / std::string(KNOWN_DAMAGE_FILE);
          if (!fs::exists(file)) return names;
          for (const auto& entry : KnownDamage::decode(read_bytes(file))) {
            names.push_back(entry.address.hash == p.address.hash   ? "p"
                            : entry.address.hash == q.address.hash ? "q"
                                                                   : "?");
          }
          return names;
        };
        const std::vector<std::string> found_so_far =
            scene.q_damaged ? std::vector<std::string>{"q"} : std::vector<std::string>{};
        // One check: its answer in short, and whether the file holds what was found so far.
        auto check = [&] {
          auto checked = run_coro(bench.istore->verify(heal));
          std::string got;
          bool unwritten = false;
          if (checked) {
            got = "success";
          } else {
            const std::string text = describe(checked.error());
            const std::string not_written = " change(s) to the record of damaged payloads not written: ";
            if (text == lost) {
              got = "refused at its start";
            } else if (text.starts_with("store verification found 1 damaged payload(s) in 2 checked")) {
              got = "found q";
            } else if (text.starts_with("store verification checked 2 payload(s), none damaged")) {
              got = "none damaged";
            } else {
              got = "other: " + text;
            }
            if (const std::size_t at = text.find(not_written); at != std::string::npos) {
              unwritten = true;
              const std::string reason = text.substr(at + not_written.size());
              got += reason.starts_with("write: ")                        ? ", not written (its bytes)"
                     : reason.starts_with("rename: ")                     ? ", not written (its rename)"
                     : reason.starts_with("kept in memory only: " + lost) ? ", not written (the lost lock)"
                                                                          : ", not written: " + reason;
            }
          }
          const bool file_right = on_file() == found_so_far;
          return std::pair{got, file_right || unwritten || got == "refused at its start"};
        };
        io::faults::reset();
        if (cause == Cause::Bytes) io::faults::fail_nth(io::faults::FileStep::Write, 1, EIO, true);
        if (cause == Cause::Rename) io::faults::fail_nth(io::faults::FileStep::Rename, 1, EIO, true);
        if (cause == Cause::LockLost) fs::remove(bench.lock());
        const auto [failing, failing_told] = check();
        io::faults::reset();
        const auto [after, after_told] = check();
        const auto [again, again_told] = check();
        // The rule: a lost lock stays lost (each check refused with repair, each naming the record
        // unwritten without); once the disk writes again, the next check writes the record.
        const std::string found = scene.q_damaged ? "found q" : "none damaged";
        const std::string why = cause == Cause::Bytes    ? "its bytes"
                                : cause == Cause::Rename ? "its rename"
                                                         : "the lost lock";
        const std::string refused_or_unwritten =
            heal && cause == Cause::LockLost ? "refused at its start" : found + ", not written (" + why + ")";
        const std::string settled =
            cause == Cause::LockLost ? refused_or_unwritten : (scene.q_damaged ? "found q" : "success");
        const std::string got = fmt::format("{} / {} / {}", failing, after, again);
        const std::string expected = fmt::format("{} / {} / {}", refused_or_unwritten, settled, settled);
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(failing_told && after_told && again_told) << "a check said nothing of a file that lacks the record";
        matrix << std::left << std::setw(34) << scene.name << std::setw(20) << cause_name << std::setw(11)
               << (heal ? "repair" : "no repair") << got
               << (failing_told && after_told && again_told ? "" : "   FILE NOT AS FOUND, UNTOLD")
               << (got == expected ? "" : "   EXPECTED " + expected) << "\n";
      }
    }
  }
  std::cout << matrix.str();
}

// ---------------------------------------------------------------------------
// The steps of a check after its last bucket.

// A list of `children` as the store keeps one: each child's hash and 8 bytes more (`salt`, then
// zeros), its content the sum of theirs.
testing::Payload list_payload(const std::vector<const testing::Payload*>& children, std::uint8_t salt) {
  testing::Payload list;
  std::uint64_t content = 0;
  for (const testing::Payload* child : children) {
    list.bytes.insert(list.bytes.end(), child->address.hash.bytes.begin(), child->address.hash.bytes.end());
    list.bytes.push_back(salt);
    list.bytes.insert(list.bytes.end(), 7, 0);
    content += child->fragment.size_content;
  }
  list.address.hash = payload_hash(list.bytes);
  list.fragment = base::Fragment{FRAGMENT_FLAG_FRAGMENTED, static_cast<std::uint32_t>(list.bytes.size()), content};
  return list;
}

// The lock file removed at every unit of work of a check after its last bucket: the lists of each
// bucket read again for obliterated children, the one live list read, the bucket record of each
// group, the damaged payload's overlaps and its packfile set aside, the record of damage; with
// repair and without. The store: a payload in group 80 whose packfile is cut short, and a live list
// z over d and e, e obliterated on its own. The model: the check finds the damaged payload in its
// buckets and z at z's list; with repair, it holds its write and asks before each unit, so it stops
// at the first one after the loss (before the record of damage, which asks per change and keeps
// what it could not write in memory), its write ended there, naming where and what it found; its
// answer at the record of damage, and every answer without repair, names both findings and the
// record not written. Nothing of the store changes after the loss, and no unit of work runs while
// the reopen waits. The moments come from a check run to its end on the same store.
TEST(StoreCheckAfterBuckets, EachStepAfterTheLastBucketStopsOnALostLock) {
  WriteBench bench;
  ASSERT_EQ(bench.open(), "");
  constexpr std::uint8_t kDamaged = 0x80;
  const testing::Payload damaged = payload_in_group(kDamaged, 0x1000);
  const testing::Payload d = payload_in_group(0x10, 0x2000);
  const testing::Payload e = payload_in_group(0x20, 0x3000);
  testing::Payload z;
  for (std::uint8_t salt = 0;; ++salt) {
    z = list_payload({&d, &e}, salt);
    if (z.address.hash.bytes[0] != kDamaged) break;
  }
  for (const testing::Payload* p : std::vector<const testing::Payload*>{&damaged, &d, &e, &z}) ASSERT_EQ(bench.put(*p), "");
  ASSERT_EQ(bench.flush(), "");
  {
    auto gone = run_coro(bench.istore->obliterate(partition_of(1), e.address, nullptr));
    ASSERT_TRUE(gone) << describe(gone.error());
  }
  ASSERT_EQ(bench.flush(), "");
  for (const auto& [path, bytes] : group_packfiles(group_folder(bench.folder, kDamaged))) fs::resize_file(path, 0);
  const std::string damaged_name = base::fmt_address(damaged.address);
  const std::string z_name = base::fmt_address(z.address);
  constexpr std::size_t kChecked = 3;  // the damaged payload, d and z: e is obliterated
  // The store as made, put back after the run that tells the moments (its record of damage written).
  const fs::path kept = bench.temp.path() / "kept";
  {
    const std::weak_ptr<void> old(bench.istore);
    bench.istore.reset();
    ASSERT_TRUE(wait_until([&] { return old.expired(); }));
    fs::copy(bench.root, kept, fs::copy_options::recursive);
  }
  std::vector<std::string> moments;
  {
    ASSERT_EQ(bench.open(), "");
    CheckMoments all(SIZE_MAX, {}, {}, true);
    auto checked = run_coro(bench.istore->verify(false));
    ASSERT_FALSE(checked);
    moments = all.reached();
    const std::weak_ptr<void> old(bench.istore);
    bench.istore.reset();
    ASSERT_TRUE(wait_until([&] { return old.expired(); }));
    fs::remove_all(bench.root);
    fs::copy(kept, bench.root, fs::copy_options::recursive);
    ASSERT_EQ(bench.open(), "");
  }
  const auto last = std::find(moments.begin(), moments.end(), "last");
  ASSERT_NE(last, moments.end());
  const std::size_t first_after = static_cast<std::size_t>(last - moments.begin());
  const std::string z_moment = "fragment list " + z_name;
  const auto z_at = std::find(moments.begin(), moments.end(), z_moment);
  ASSERT_NE(z_at, moments.end()) << "the check read no fragment list";
  ASSERT_EQ(moments.back(), "the record of damaged payloads");
  // The oracle: where a check with repair that lost its lock at moment `k` stops (none: it goes
  // on to its end), and what it has found by then.
  auto stopped_at = [&](const std::string& moment) -> std::optional<std::string> {
    unsigned g = 0, b = 0;
    if (moment == "last") return std::string("after its last bucket");
    if (std::sscanf(moment.c_str(), "the lists of bucket %x/%x", &g, &b) == 2) {
      return "before the fragment lists of bucket " + fan_out_index_path(bench.folder, g, b).string();
    }
    if (moment.starts_with("fragment list ")) return "before " + moment;
    if (std::sscanf(moment.c_str(), "the bucket record of group %x", &g) == 1) {
      return "before the bucket record of group " + group_folder(bench.folder, g).string();
    }
    if (moment == "the overlaps of " + damaged_name) return "before the overlaps of damaged payload " + damaged_name;
    const std::string packfile_line = "packfile ";
    const std::string aside = " to set it aside";
    if (moment.starts_with(packfile_line) && moment.ends_with(aside)) {
      return "before setting packfile " + moment.substr(packfile_line.size(),
                                                        moment.size() - packfile_line.size() - aside.size()) + " aside";
    }
    if (moment == "the record of damaged payloads") return std::nullopt;
    return "an unknown moment: " + moment;
  };
  auto found_before = [&](std::size_t k) {
    return k > static_cast<std::size_t>(z_at - moments.begin()) ? std::string("damaged z") : std::string("damaged");
  };

  AlikeMoments rows;
  // The kind of a moment: what it reaches, without the bucket or group it names.
  auto kind_of = [](bool heal, std::string moment) {
    for (const std::string_view many : {"the lists of bucket ", "the bucket record of group "}) {
      if (moment.starts_with(many)) moment = many;
    }
    return fmt::format("{} {}", heal, moment);
  };
  // Past three failures of a kind its other moments are skipped (a broken check fails them all).
  std::map<std::string, std::size_t> failures;
  for (bool heal : {true, false}) {
    for (std::size_t k = first_after; k < moments.size(); ++k) {
      const std::string kind = kind_of(heal, moments[k]);
      if (failures[kind] >= 3) continue;
      const std::string row = fmt::format("{} | lock file removed at {}", heal ? "repair" : "no repair", moments[k]);
      SCOPED_TRACE(row);
      auto watch = bench.watch();
      ASSERT_TRUE(watch);
      std::atomic<bool> reopened{false};
      Opened next;
      std::thread opener;
      std::map<std::string, std::string> at_loss;
      bool held_at_loss = false;
      std::atomic<bool> ran_while_waiting{false};
      auto lose = [&] {
        fs::remove(bench.lock());
        at_loss = folder_state(bench.folder);
        opener = std::thread([&] {
          next = run_coro(open_immutable(bench.root, bench.clock));
          reopened.store(true);
        });
        ASSERT_TRUE(wait_until([&] { return watch->lost(); }));
        held_at_loss = watch->writes_under_way() > 0;
      };
      // A unit of work reached while the reopen still waits for a write of the store gives the
      // reopen its time first, and is noted.
      auto later = [&] {
        if (reopened.load() || ran_while_waiting.load() || watch->writes_under_way() == 0) return;
        if (!wait_until_for(reopened, std::chrono::milliseconds(200))) ran_while_waiting.store(true);
      };
      StoreResult<VerifyReport> checked = std::unexpected(index_error("not run"));
      {
        CheckMoments seen(k, lose, later, true);
        checked = run_coro(bench.istore->verify(heal));
      }
      if (opener.joinable()) opener.join();
      const std::string lost = lost_lock_text(bench.lock());
      std::string answer;
      if (checked) {
        answer = fmt::format("success, {} checked", checked->entries_checked);
      } else {
        const std::string text = describe(checked.error());
        std::vector<std::string> named;
        if (text.find(damaged_name + ": ") != std::string::npos) named.push_back("damaged");
        if (text.find(z_name + ": ") != std::string::npos) named.push_back("z");
        const std::string names = named.empty() ? std::string("none") : fmt::format("{}", fmt::join(named, " "));
        const CheckAnswer read = read_check_answer(text, lost);
        const std::size_t found = read.found, of = read.of;
        if (read.shape == CheckAnswer::WithoutRefusal) {
          answer = "without the refusal: " + text;
        } else if (read.shape == CheckAnswer::Stopped) {
          answer = fmt::format("stopped {}, found {} of {}: {}", read.where, found, of, names);
        } else if (read.shape == CheckAnswer::Found) {
          const bool unwritten =
              text.find(fmt::format("{} change(s) to the record of damaged payloads not written: kept in memory only: {}",
                                    found, lost)) != std::string::npos;
          answer = fmt::format("found {} of {}: {}, {}", found, of, names,
                               unwritten ? "record not written: lost lock" : "record said written");
        } else {
          answer = "other: " + text;
        }
      }
      const std::string changed = changed_since_loss(at_loss, bench.folder);
      const std::string got = fmt::format(
          "{}; write held at the loss: {}; work done while the reopen waited: {}; changed after: {}; reopen {}", answer,
          held_at_loss ? "yes" : "no", ran_while_waiting.load() ? "some" : "none", changed.empty() ? "none" : changed,
          next.store ? "opened anew" : "refused: " + next.error);
      const std::optional<std::string> where = heal ? stopped_at(moments[k]) : std::nullopt;
      const std::string found = found_before(k);
      const std::string expected_answer =
          where ? fmt::format("stopped {}, found {} of {}: {}", *where, found == "damaged" ? 1 : 2, kChecked, found)
                : fmt::format("found 2 of {}: damaged z, record not written: lost lock", kChecked);
      // The record's changes hold a write of their own without repair, from before their moment.
      const bool held = heal || moments[k] == "the record of damaged payloads";
      const std::string expected = fmt::format(
          "{}; write held at the loss: {}; work done while the reopen waited: none; changed after: none; reopen opened "
          "anew",
          expected_answer, held ? "yes" : "no");
      EXPECT_EQ(got, expected);
      if (got != expected) ++failures[kind];
      // The next case checks the store opened anew (its files as the loss left them).
      if (next.store) bench.istore = std::static_pointer_cast<ImmutableStore>(next.store);
      // A run of moments alike but for the unit named is shown once.
      std::string shown = got;
      if (const std::size_t p = shown.find(bench.folder.string()); p != std::string::npos) {
        shown.replace(p, shown.find(',', p) - p, "<the unit reached>");
      }
      if (got != expected) shown += "   EXPECTED " + expected;
      rows.add(row, shown, kind, got == expected);
    }
  }
  std::cout << rows.shown();
}

// Puts `n` payloads in group 0x40 through `bench`, flushes them and cuts the group's packfiles to
// nothing: every one of `damaged` fails its read once the store is opened anew.
void put_cut_short(WriteBench& bench, std::size_t n, std::vector<testing::Payload>& damaged) {
  for (std::size_t i = 0; i < n; ++i) {
    damaged.push_back(payload_in_group(0x40, 0x100000 * (i + 1)));
    ASSERT_EQ(bench.put(damaged.back()), "");
  }
  ASSERT_EQ(bench.flush(), "");
  for (const auto& [path, bytes] : group_packfiles(group_folder(bench.folder, 0x40))) fs::resize_file(path, 0);
}

// The record step of a check whose lock is lost as it begins stops writing at once: every change
// it had to make is kept in memory only and told as not written, and no write of the record's
// file is tried after the loss (a reopen waits for none). Each count of damaged payloads 1, 2, 3,
// 8 and 17, with repair and without. The model: n findings, n changes not written, no write tried,
// the record's file as the loss left it, the store opened anew.
TEST(StoreCheckAfterBuckets, TheRecordStepStopsAtOnceOnALostLock) {
  constexpr std::string_view kRecordLine = "Verification reaches the record of damaged payloads";
  constexpr std::string_view kRefusedWrite = "Failed to write the record of damaged payloads";
  std::ostringstream matrix;
  for (const std::size_t n : {1, 2, 3, 8, 17}) {
    for (const bool heal : {true, false}) {
      const std::string row = fmt::format("{} damaged | {}", n, heal ? "repair" : "no repair");
      SCOPED_TRACE(row);
      WriteBench bench;
      ASSERT_EQ(bench.open(), "");
      std::vector<testing::Payload> damaged;
      ASSERT_NO_FATAL_FAILURE(put_cut_short(bench, n, damaged));
      ASSERT_EQ(bench.reopen(), "");
      auto watch = bench.watch();
      ASSERT_TRUE(watch);
      Opened next;
      std::thread opener;
      std::atomic<bool> lost{false};
      std::atomic<std::size_t> tried_after{0};
      std::map<std::string, std::string> at_loss;
      {
        testing::TargetLogCapture capture(std::string(IMMUTABLE_STORE_LOG_TARGET), [&](std::string_view line) {
          if (line.starts_with(kRefusedWrite) && lost.load()) ++tried_after;
          if (line != kRecordLine) return;
          fs::remove(bench.lock());
          at_loss = folder_state(bench.folder);
          opener = std::thread([&] { next = run_coro(open_immutable(bench.root, bench.clock)); });
          ASSERT_TRUE(wait_until([&] { return watch->lost(); }));
          lost.store(true);
        });
        auto checked = run_coro(bench.istore->verify(heal));
        if (opener.joinable()) opener.join();
        ASSERT_FALSE(checked);
        const std::string text = describe(checked.error());
        const bool told = text.find(fmt::format("{} change(s) to the record of damaged payloads not written: kept in "
                                                "memory only: {}",
                                                n, lost_lock_text(bench.lock()))) != std::string::npos;
        const std::string changed = changed_since_loss(at_loss, bench.folder);
        auto kept = run_coro(bench.istore->damage_on_record());
        const std::string got =
            fmt::format("{} not written{}, {} write(s) tried after the loss, changed after: {}, kept in memory: {}, "
                        "reopen {}",
                        told ? std::to_string(n) : std::string("NOT TOLD"), told ? "" : " (" + text + ")",
                        tried_after.load(), changed.empty() ? "none" : changed, kept ? "yes" : "no",
                        next.store ? "opened anew" : "refused: " + next.error);
        const std::string expected = fmt::format(
            "{} not written, 0 write(s) tried after the loss, changed after: none, kept in memory: yes, reopen opened "
            "anew",
            n);
        EXPECT_EQ(got, expected);
        matrix << std::left << std::setw(24) << row << got << (got == expected ? "" : "   EXPECTED " + expected) << "\n";
      }
    }
  }
  std::cout << matrix.str();
}

// A check with repair that stops after it read some groups' bucket records still names what it
// found wrong in them. The store: a payload in group 80 whose packfile is cut short, and one in
// group 10 whose bucket record is damaged. The lock file is removed at every unit of work after
// the last bucket, with repair; the model: the answer names the record's damage exactly when the
// check read group 10's record before it stopped, or went on to its end. The moments come from a
// check run to its end.
TEST(StoreCheckAfterBuckets, AStoppedCheckNamesTheIndexFilesItFoundWrong) {
  WriteBench bench;
  ASSERT_EQ(bench.open(), "");
  constexpr std::uint8_t kDamaged = 0x80;
  constexpr std::uint8_t kRecordDamaged = 0x10;
  const testing::Payload damaged = payload_in_group(kDamaged, 0x1000);
  const testing::Payload d = payload_in_group(kRecordDamaged, 0x2000);
  for (const testing::Payload* p : std::vector<const testing::Payload*>{&damaged, &d}) ASSERT_EQ(bench.put(*p), "");
  ASSERT_EQ(bench.flush(), "");
  for (const auto& [path, bytes] : group_packfiles(group_folder(bench.folder, kDamaged))) fs::resize_file(path, 0);
  const fs::path record = bucket_record_path(group_folder(bench.folder, kRecordDamaged));
  ASSERT_TRUE(fs::exists(record));
  {
    std::ofstream out(record, std::ios::binary | std::ios::trunc);
    out << "not a record";
  }
  const std::string record_problem = "bucket record " + record.string() + " is damaged";
  ASSERT_EQ(bench.reopen(), "");
  std::vector<std::string> moments;
  {
    CheckMoments all(SIZE_MAX, {}, {}, true);
    auto checked = run_coro(bench.istore->verify(false));
    ASSERT_FALSE(checked);
    ASSERT_NE(describe(checked.error()).find(record_problem), std::string::npos) << describe(checked.error());
    moments = all.reached();
  }
  const auto last = std::find(moments.begin(), moments.end(), "last");
  ASSERT_NE(last, moments.end());
  const std::string record_moment = fmt::format("the bucket record of group {:02x}", kRecordDamaged);
  const auto record_at = std::find(moments.begin(), moments.end(), record_moment);
  ASSERT_NE(record_at, moments.end());
  std::ostringstream matrix;
  std::string run_first, run_shown;
  std::size_t run_length = 0;
  auto flush_run = [&] {
    if (run_length == 0) return;
    matrix << run_first << (run_length > 1 ? fmt::format(" (and {} moments more)", run_length - 1) : "") << " | "
           << run_shown << "\n";
  };
  std::size_t failures = 0;
  for (std::size_t k = static_cast<std::size_t>(last - moments.begin()); k < moments.size() && failures < 3; ++k) {
    SCOPED_TRACE(moments[k]);
    auto watch = bench.watch();
    ASSERT_TRUE(watch);
    Opened next;
    std::thread opener;
    auto lose = [&] {
      fs::remove(bench.lock());
      opener = std::thread([&] { next = run_coro(open_immutable(bench.root, bench.clock)); });
      ASSERT_TRUE(wait_until([&] { return watch->lost(); }));
    };
    StoreResult<VerifyReport> checked = std::unexpected(index_error("not run"));
    {
      CheckMoments seen(k, lose, {}, true);
      checked = run_coro(bench.istore->verify(true));
    }
    if (opener.joinable()) opener.join();
    const std::string text = checked ? std::string("success") : describe(checked.error());
    const bool stopped = text.find("store verification stopped ") != std::string::npos;
    const bool named = text.find(record_problem) != std::string::npos;
    const std::string got = fmt::format("{}, record damage {}", stopped ? "stopped" : "ran to its end",
                                        named ? "named" : "not named");
    const bool read_record = k > static_cast<std::size_t>(record_at - moments.begin());
    const bool ends = moments[k] == "the record of damaged payloads";
    const std::string expected = fmt::format("{}, record damage {}", ends ? "ran to its end" : "stopped",
                                             read_record ? "named" : "not named");
    // A run of moments alike in their outcome is shown by its first and its count.
    const std::string shown = got + (got == expected ? "" : "   EXPECTED " + expected);
    if (shown == run_shown) {
      ++run_length;
    } else {
      flush_run();
      run_first = moments[k];
      run_shown = shown;
      run_length = 1;
    }
    EXPECT_EQ(got, expected) << text;
    if (got != expected) ++failures;
    ASSERT_TRUE(next.store) << next.error;
    bench.istore = std::static_pointer_cast<ImmutableStore>(next.store);
  }
  flush_run();
  std::cout << matrix.str();
}

// An outgoing error report keeps the first 1,000 bytes of a check's answer. However many payloads
// a check finds damaged, the fact that its changes to the record of damage were not written (how
// many, and why) falls within those bytes, and the whole answer still names every damaged payload.
// Each count of damaged payloads from 1 to 8 (each finding names two files: a few fill the
// bytes), each way the record fails to be written, with repair and without.
TEST(StoreCheckAnswer, ARecordNotWrittenIsToldWithinTheBytesAReportKeeps) {
  constexpr std::size_t kReportKeeps = 1000;
  enum class Cause { Bytes, LockLost };
  const std::pair<Cause, const char*> causes[] = {{Cause::Bytes, "its bytes fail"}, {Cause::LockLost, "lock file removed"}};
  std::ostringstream matrix;
  for (std::size_t n = 1; n <= 8; ++n) {
    for (const auto& [cause, cause_name] : causes) {
      for (bool heal : {false, true}) {
        // With repair, a check whose lock was lost before it began is refused as any write is.
        if (heal && cause == Cause::LockLost) continue;
        const std::string row = fmt::format("{} damaged | {} | {}", n, cause_name, heal ? "repair" : "no repair");
        SCOPED_TRACE(row);
        WriteBench bench;
        ASSERT_EQ(bench.open(), "");
        std::vector<testing::Payload> damaged;
        ASSERT_NO_FATAL_FAILURE(put_cut_short(bench, n, damaged));
        io::faults::reset();
        if (cause == Cause::Bytes) io::faults::fail_nth(io::faults::FileStep::Write, 1, EIO, true);
        if (cause == Cause::LockLost) fs::remove(bench.lock());
        auto checked = run_coro(bench.istore->verify(heal));
        io::faults::reset();
        std::string got;
        if (checked) {
          got = "success";
        } else {
          const std::string text = describe(checked.error());
          const std::string kept = text.substr(0, kReportKeeps);
          const std::string told_prefix =
              fmt::format("store verification found {} damaged payload(s) in {} checked; ", n, n);
          const std::string reason = cause == Cause::Bytes ? "write: " : "kept in memory only: " + lost_lock_text(bench.lock());
          const bool told = kept.starts_with(told_prefix) &&
                            kept.find(fmt::format("; {} change(s) to the record of damaged payloads not written: {}", n,
                                                  reason)) != std::string::npos;
          std::size_t named = 0;
          for (const testing::Payload& p : damaged) named += text.find(base::fmt_address(p.address) + ": ") != std::string::npos;
          got = fmt::format("{} within {} of {} bytes, the whole names {} of {}", told ? "not written told" : "NOT TOLD",
                            std::min(text.size(), kReportKeeps), text.size(), named, n);
        }
        const std::string expected_end = fmt::format("the whole names {} of {}", n, n);
        EXPECT_TRUE(got.starts_with("not written told") && got.ends_with(expected_end)) << got;
        matrix << std::left << std::setw(44) << row << got << "\n";
      }
    }
  }
  std::cout << matrix.str();
}

// A flush of a store that lost its lock file, after every kind of earlier work: nothing, a change
// flushed and synced, a change flushed unsynced, a change left to the delayed flush (its clock
// never advanced), each flushed with and without sync, under every state of the lock file. A
// flush with nothing to write (the write-out after a call that only read, its folder put back by
// a sync client meanwhile) answers success: it loses nothing. One with a change or unsynced
// writes waiting is refused, naming the lock file, as every write is.
TEST(StoreLockFile, AFlushWithNothingToWriteAnswersSuccessWhateverTheLockFile) {
  struct Before {
    const char* name;
    bool waiting;  // the store holds something a flush would write or sync
    std::string (*make)(const StoreKind& kind, const std::shared_ptr<void>& store);
  };
  auto flush_of = [](const StoreKind& kind, const std::shared_ptr<void>& store, bool sync) -> std::string {
    if (std::string(kind.folder) == "immutable") {
      auto flushed = run_coro(std::static_pointer_cast<ImmutableStore>(store)->flush(sync));
      return flushed ? "" : describe(flushed.error());
    }
    auto flushed = run_coro(std::static_pointer_cast<MutableStore>(store)->flush(sync));
    return flushed ? "" : describe(flushed.error());
  };
  const Before befores[] = {
      {"nothing done", false, [](const StoreKind&, const std::shared_ptr<void>&) { return std::string(); }},
      {"a change flushed and synced", false,
       [](const StoreKind& kind, const std::shared_ptr<void>& store) { return kind.write(store, kHeldSeed); }},
      {"a change flushed unsynced", true,
       [](const StoreKind& kind, const std::shared_ptr<void>& store) {
         std::string got = kind.change(store, kHeldSeed);
         if (!got.empty()) return got;
         if (std::string(kind.folder) == "immutable") {
           auto flushed = run_coro(std::static_pointer_cast<ImmutableStore>(store)->flush(false));
           return flushed ? std::string() : describe(flushed.error());
         }
         auto flushed = run_coro(std::static_pointer_cast<MutableStore>(store)->flush(false));
         return flushed ? std::string() : describe(flushed.error());
       }},
      {"a change not flushed", true,
       [](const StoreKind& kind, const std::shared_ptr<void>& store) { return kind.change(store, kHeldSeed); }},
  };
  std::ostringstream matrix;
  std::size_t rows = 0;
  for (const StoreKind& kind : kStoreKinds) {
    for (const Before& before : befores) {
      for (const LockState& state : kLockStates) {
        for (const bool sync : {false, true}) {
          const std::string row = std::string(kind.name) + " | " + before.name + " | " + state.name +
                                  (sync ? " | synced flush" : " | unsynced flush");
          SCOPED_TRACE(row);
          TempFolder temp;
          const fs::path root = temp.path() / "repo";
          auto clock = std::make_shared<ManualClock>();
          Opened held = run_coro(kind.open(root, clock));
          ASSERT_TRUE(held.store) << held.error;
          ASSERT_EQ(before.make(kind, held.store), "");
          const fs::path lock = fs::canonical(root / kind.folder) / "lock";
          const fs::path outside = temp.path() / "outside.lock";
          write_bytes(outside, "");
          state.act(lock, outside);
          const std::string flushed = flush_of(kind, held.store, sync);
          const bool refused = flushed.find(lost_lock_text(lock)) != std::string::npos;
          const std::string got = flushed.empty() ? "flushed"
                                  : refused       ? "refused naming the lock file"
                                                  : "failed: " + flushed;
          const std::string expected = state.lost && before.waiting ? "refused naming the lock file" : "flushed";
          EXPECT_EQ(got, expected);
          ++rows;
          matrix << std::left << std::setw(78) << row << got << (got == expected ? "" : "   EXPECTED " + expected)
                 << "\n";
        }
      }
    }
  }
  std::cout << matrix.str() << rows << " rows\n";
}

}  // namespace
}  // namespace kestrine::storage

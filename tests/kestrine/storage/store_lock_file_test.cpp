// The process's store cache hands out an open store only while the entry at its lock path is the
// very file the store locked. Every disturbance of that entry made of one or two steps (removed,
// moved aside and back, a file made or renamed over it, a folder, links of each kind) is walked
// for both stores; a small model of the entries says what the next opener must get.
#include "kestrine/storage/store_cache.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/async/async_test_support.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/log_capture.h"
#include "tests/kestrine/storage/quiet_store.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
using testing::write_bytes;

// What an open through the cache gave: the store (type-erased) and the lock file it holds, or the
// refusal's text.
struct Opened {
  std::shared_ptr<void> store;
  std::optional<io::LockedFile> locked;
  std::string error;
};

boost::asio::awaitable<Opened> open_immutable(fs::path root) {
  auto opening = get_or_create_immutable_store(root, testing::quiet_options());
  auto opened = co_await std::move(opening);
  if (!opened) co_return Opened{nullptr, std::nullopt, describe(opened.error())};
  std::optional<io::LockedFile> locked = (*opened)->locked_file();
  co_return Opened{std::shared_ptr<void>(*opened), std::move(locked), ""};
}

boost::asio::awaitable<Opened> open_mutable(fs::path root) {
  auto opening = get_or_create_mutable_store(root);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Opened{nullptr, std::nullopt, describe(opened.error())};
  std::optional<io::LockedFile> locked = (*opened)->locked_file();
  co_return Opened{std::shared_ptr<void>(*opened), std::move(locked), ""};
}

struct StoreKind {
  const char* name;
  const char* folder;  // the store's own folder below the root
  boost::asio::awaitable<Opened> (*open)(fs::path root);
};
const StoreKind kStoreKinds[] = {{"immutable", "immutable", &open_immutable}, {"mutable", "mutable", &open_mutable}};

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

// A child process that makes the file at `path` (never through a link) and holds its lock until
// it is killed.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& path) {
    const std::string text = path.string();
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(text.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool got = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!got) throw std::runtime_error("the lock holder did not start");
  }
  ~LockHolder() { kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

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
      Opened held = run_coro(kind.open(root));
      ASSERT_TRUE(held.store) << held.error;
      ASSERT_TRUE(held.locked);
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
      Opened next = run_coro(kind.open(root));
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
        Opened again = run_coro(kind.open(root));
        EXPECT_EQ(again.store, next.store) << again.error;
        EXPECT_EQ(lock_file_warnings(capture, place.lock), 1u);
      }
      if (got == kRefused) {
        // Each later open is refused too (the held store is not handed out over the link), the
        // link left as it is and nothing taken through it.
        Opened again = run_coro(kind.open(root));
        EXPECT_FALSE(again.store);
        EXPECT_EQ(lock_file_warnings(capture, place.lock), 2u);
        EXPECT_TRUE(fs::is_symlink(place.lock));
        EXPECT_EQ(fs::read_symlink(place.lock).string(), model.lock.target);
        EXPECT_EQ(lock_attempt_in_child(place.outside), "taken");
      }
      matrix << std::left << std::setw(10) << kind.name << std::setw(62) << name_of(sequence) << std::setw(34) << got
             << " other opener: " << child << " / " << here << (got == expected ? "" : "   EXPECTED " + expected)
             << "\n";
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
      Opened held = run_coro(kind.open(root));
      ASSERT_TRUE(held.store) << held.error;
      const fs::path lock = fs::canonical(root / kind.folder) / "lock";
      disturbance.act(lock);
      LockHolder holder(lock);
      boost::asio::io_context io;
      auto future = vellumo::common::async::testing::start_on(io, kind.open(root));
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

}  // namespace
}  // namespace kestrine::storage

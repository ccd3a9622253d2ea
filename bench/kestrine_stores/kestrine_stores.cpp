// The local immutable store beside two plain ways of keeping payloads by hash,
// each in a child process of its own (so that its peak memory is its own):
//   kestrine: `put` of every payload, `flush(true)`, then `get` of every one
//             in a random order (`in flight` calls at a time);
//   files:    one file per payload, named by its hash in 256 folders (by the
//             hash's first byte), `syncfs` once at the end; reads open, read
//             and close each file;
//   sqlite:   one blob table (hash primary key) in WAL mode, 1,000 inserts a
//             transaction; reads by a prepared look-up.
// Payloads are random (SplitMix64), made on the fly from their index, so none
// of the three holds them all in memory; each is hashed with BLAKE3 for its
// name, by every store alike. Every read is checked for its length, and every
// 1,000th for its bytes. Prints payloads/s and MB/s (10^6 bytes) of both
// phases, the disk use after the puts and the peak resident memory, and for
// kestrine the time per put and the looks its puts took at the store's lock
// file (each write takes one). The data
// lives under a temporary folder that each run removes.
//
//   kestrine_stores [folder] [payloads] [payload bytes] [in flight]
//   (defaults: $TMPDIR or /tmp, 100000, 65536, 8)
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task_set.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/local_immutable_store.h"

namespace fs = std::filesystem;
namespace base = kestrine::base;
namespace storage = kestrine::storage;
using Clock = std::chrono::steady_clock;

namespace {

// `in_flight` reaches just the kestrine run; the files and sqlite runs make one call at a time.
struct Settings {
  fs::path folder;
  std::uint64_t count = 100000;
  std::uint64_t size = 65536;
  std::uint64_t in_flight = 8;
};

// What a child writes back through its pipe.
struct Figures {
  // The record holds plain numbers and no pointers, so run_child can send its raw bytes through a
  // pipe between two processes of the same program.
  double put_seconds = 0;
  double get_seconds = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t failures = 0;
  std::uint64_t lock_looks = 0;  // kestrine: the looks its puts took at the lock file
};

// The bytes depend on `index` and the buffer's size alone, so the read phase can make a payload
// again to compare it, with no copy kept. The loop writes whole 8-byte words and would leave a
// shorter tail as it was, which is why main rounds the size to a multiple of 8.
void fill_payload(std::uint64_t index, std::vector<std::uint8_t>& out) {
  std::uint64_t state = index * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, 8);
  }
}

// A fixed seed gives the three stores the same read order for the same count. The order is a
// permutation, so each payload is read once.
std::vector<std::uint64_t> random_order(std::uint64_t count) {
  std::vector<std::uint64_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937_64 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sums allocated space, not file lengths: st_blocks counts units of 512 bytes whatever the file
// system's block size, so a 1-byte file held in a 4,096-byte block adds 8 * 512 = 4,096. Folders
// below the root count too. An error while walking ends the loop with the sum so far instead of
// throwing.
std::uint64_t disk_use(const fs::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Writes the high four bits first, so the byte 0x3f becomes "3f" and the first two characters of
// the result name the folder that run_files puts the payload in.
std::string hex(const base::Hash& hash) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : hash.bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Kestrine.

boost::asio::awaitable<void> kestrine_run(const Settings& s, const fs::path& root, Figures& figures) {
  storage::ImmutableStoreOptions options;
  auto open_awaitable = storage::LocalImmutableStore::open(root, options);
  auto opened = co_await std::move(open_awaitable);
  // A store that can't open counts every payload as failed and returns normally, so the child
  // still sends its figures and the table shows the failures.
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", storage::describe(opened.error()).c_str());
    figures.failures = s.count;
    co_return;
  }
  std::shared_ptr<storage::LocalImmutableStore> store = *opened;
  // Sized up front so that the putters can fill separate slots without a lock; the getters read
  // them after the putters have been joined.
  std::vector<base::Hash> hashes(s.count);
  // The workers share `next`, and fetch_add gives an index to one worker alone. With 3 payloads
  // and 2 workers, 0, 1 and 2 are handed out, then 3 and 4 end the two loops.
  std::atomic<std::uint64_t> next{0}, failures{0};

  // The coroutines reach the captured variables through this closure, so it must outlive them; it
  // does, as the tasks are joined while it is still in scope.
  auto putter = [&]() -> boost::asio::awaitable<void> {
    // One buffer per worker, refilled only after the awaited put has returned, since the put is
    // given a span over it and not a copy.
    std::vector<std::uint8_t> bytes(s.size);
    for (std::uint64_t i = next.fetch_add(1); i < s.count; i = next.fetch_add(1)) {
      fill_payload(i, bytes);
      base::Address address;
      address.hash = storage::payload_hash(bytes);
      hashes[i] = address.hash;
      base::Fragment fragment{0, static_cast<std::uint32_t>(s.size), s.size};
      const base::AddressContext partition{};
      auto put = co_await store->put(partition, address, fragment, std::span<const std::uint8_t>(bytes), false);
      if (!put) failures.fetch_add(1);
    }
  };
  const auto watch = store->lock_watch();
  // Looks taken while the store was opening are left out by subtracting this count. A store
  // without a watch reports 0.
  const std::uint64_t looks_before = watch ? watch->looks() : 0;
  auto start = Clock::now();
  {
    vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
    for (std::uint64_t t = 0; t < s.in_flight; ++t) tasks.spawn(putter());
    co_await tasks.join();
  }
  // Read before the flush, so that the flush's own looks don't count towards the puts.
  figures.lock_looks = watch ? watch->looks() - looks_before : 0;
  // The flush belongs to the timed phase, as syncfs and the last COMMIT do for the other two
  // stores.
  if (!co_await store->flush(true)) failures.fetch_add(1);
  figures.put_seconds = seconds_since(start);
  // Taken after the clock has been read, so the walk over the folder costs the put phase nothing.
  figures.disk_bytes = disk_use(root);

  const std::vector<std::uint64_t> order = random_order(s.count);
  // Starting the counter again is sound here because the putters have all been joined.
  next = 0;
  auto getter = [&]() -> boost::asio::awaitable<void> {
    std::vector<std::uint8_t> expected(s.size);
    for (std::uint64_t n = next.fetch_add(1); n < s.count; n = next.fetch_add(1)) {
      const std::uint64_t i = order[n];
      const base::AddressContext partition{};
      const base::Address wanted{hashes[i], partition};
      auto get_awaitable = store->get(partition, wanted);
      auto got = co_await std::move(get_awaitable);
      // A failed or wrongly sized read counts once and skips the byte check, which would otherwise
      // count it again. A payload whose put failed can still count a second time here, so the
      // failures may exceed the payload count.
      if (!got || got->payload.size() != s.size) {
        failures.fetch_add(1);
        continue;
      }
      // Chosen by payload index, not by place in the order, so the checks fall at random moments
      // of the phase: 100 of them for 100,000 payloads. Making the expected bytes is part of the
      // timed work, in all three stores.
      if (i % 1000 == 0) {
        fill_payload(i, expected);
        if (got->payload != expected) failures.fetch_add(1);
      }
    }
  };
  start = Clock::now();
  {
    vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
    for (std::uint64_t t = 0; t < s.in_flight; ++t) tasks.spawn(getter());
    co_await tasks.join();
  }
  figures.get_seconds = seconds_since(start);
  figures.failures = failures.load();
}

// The runtime is built here, in the child, because fork carries over just the calling thread:
// worker threads started in the parent would not exist on this side. `figures` is declared before
// it and so outlives it.
Figures run_kestrine(const Settings& s, const fs::path& root) {
  Figures figures;
  base::RuntimeOptions options;
  options.name = "bench";
  options.thread_prefix = "bench-";
  base::Runtime runtime(options);
  runtime.handle().block_on(kestrine_run(s, root, figures));
  return figures;
}

// ---------------------------------------------------------------------------
// One file per payload.

Figures run_files(const Settings& s, const fs::path& root) {
  Figures figures;
  // The 256 folders are made before the clock starts; "%02x" gives two digits for 0 to 255, which
  // with the closing null fills `name`.
  for (int b = 0; b < 256; ++b) {
    char name[3];
    std::snprintf(name, sizeof name, "%02x", b);
    fs::create_directories(root / name);
  }
  // Keeping the paths spares the read phase the hashing and the building of names.
  std::vector<std::string> names(s.count);
  std::vector<std::uint8_t> bytes(s.size);
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < s.count; ++i) {
    fill_payload(i, bytes);
    const std::string h = hex(storage::payload_hash(bytes));
    names[i] = (root / h.substr(0, 2) / h).string();
    int fd = ::open(names[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed open skips the write, and a short write counts as a failure just as an error does.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ++figures.failures;
    if (fd >= 0) ::close(fd);
  }
  // syncfs takes any descriptor on the file system, here the root folder's, and writes out that
  // whole file system, so other programs' unsaved data there adds to the time.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::syncfs(dir) != 0) ++figures.failures;
  if (dir >= 0) ::close(dir);
  figures.put_seconds = seconds_since(start);
  figures.disk_bytes = disk_use(root);

  const std::vector<std::uint64_t> order = random_order(s.count);
  std::vector<std::uint8_t> got, expected(s.size);
  start = Clock::now();
  for (std::uint64_t i : order) {
    int fd = ::open(names[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++figures.failures;
      continue;
    }
    struct stat st;
    ::fstat(fd, &st);
    got.resize(static_cast<std::size_t>(st.st_size));
    // Compared with the expected size and not with the file's own, so a file that is too short or
    // too long is a failure.
    if (::read(fd, got.data(), got.size()) != static_cast<ssize_t>(s.size)) ++figures.failures;
    ::close(fd);
    if (i % 1000 == 0) {
      fill_payload(i, expected);
      if (got != expected) ++figures.failures;
    }
  }
  figures.get_seconds = seconds_since(start);
  return figures;
}

// ---------------------------------------------------------------------------
// SQLite.

Figures run_sqlite(const Settings& s, const fs::path& root) {
  Figures figures;
  sqlite3* db = nullptr;
  if (sqlite3_open((root / "blobs.db").c_str(), &db) != SQLITE_OK) {
    figures.failures = s.count;
    return figures;
  }
  // With synchronous=FULL the log is synced at each commit, so a finished transaction is on disk.
  // WITHOUT ROWID keeps the rows in the primary key's own tree, so a look-up by hash is one search
  // instead of an index search followed by a table search.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE blobs(hash BLOB PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // OR IGNORE makes a repeated hash a quiet no-op: the step still ends in SQLITE_DONE and counts
  // as a success.
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO blobs(hash, data) VALUES(?, ?)", -1, &insert, nullptr);
  std::vector<base::Hash> hashes(s.count);
  std::vector<std::uint8_t> bytes(s.size);
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < s.count; ++i) {
    if (i % 1000 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    fill_payload(i, bytes);
    hashes[i] = storage::payload_hash(bytes);
    // SQLITE_STATIC tells SQLite to use these bytes in place, so neither buffer may change before
    // the step has run; `bytes` is refilled in the next turn, after the reset.
    sqlite3_bind_blob(insert, 1, hashes[i].bytes.data(), 32, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) ++figures.failures;
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(insert);
    // The second test closes a last, partial batch: 2,500 payloads begin at 0, 1,000 and 2,000 and
    // commit after 999, 1,999 and 2,499.
    if (i % 1000 == 999 || i + 1 == s.count) {
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ++figures.failures;
    }
  }
  figures.put_seconds = seconds_since(start);
  sqlite3_finalize(insert);
  // The connection is still open, so the write-ahead log beside the database is counted too.
  figures.disk_bytes = disk_use(root);

  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT data FROM blobs WHERE hash = ?", -1, &select, nullptr);
  const std::vector<std::uint64_t> order = random_order(s.count);
  std::vector<std::uint8_t> got, expected(s.size);
  start = Clock::now();
  for (std::uint64_t i : order) {
    sqlite3_bind_blob(select, 1, hashes[i].bytes.data(), 32, SQLITE_STATIC);
    // A hash that isn't in the table ends in SQLITE_DONE and counts as a failure.
    if (sqlite3_step(select) != SQLITE_ROW) {
      ++figures.failures;
    } else {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 0));
      // The copy must come before the reset below, which ends the life of the pointer SQLite
      // returned.
      got.assign(data, data + sqlite3_column_bytes(select, 0));
      if (got.size() != s.size) ++figures.failures;
      if (i % 1000 == 0) {
        fill_payload(i, expected);
        if (got != expected) ++figures.failures;
      }
    }
    sqlite3_reset(select);
  }
  figures.get_seconds = seconds_since(start);
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(select);
  sqlite3_close(db);
  return figures;
}

// ---------------------------------------------------------------------------

struct Result {
  const char* name;
  Figures figures;
  long peak_rss_kib = 0;
  // True when the whole record arrived and the child exited with 0. Failed puts and gets don't
  // clear it; main looks at `figures.failures` as well.
  bool ok = false;
};

// Runs one store in a child process under a fresh folder, removed after.
Result run_child(const char* name, Figures (*body)(const Settings&, const fs::path&), const Settings& s) {
  Result result{name, {}, 0, false};
  // mkdtemp replaces the six X's in place, so the name has to be in a writable buffer, and the
  // root is taken from it only after the call.
  std::string pattern = (s.folder / (std::string("kestrine-stores-") + name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return result;
  }
  const fs::path root = pattern;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Figures figures = body(s, root);
    // The child leaves through _exit, so it doesn't flush stdio buffers inherited from the parent
    // or run the parent's exit handlers.
    ssize_t written = ::write(fds[1], &figures, sizeof figures);
    ::_exit(written == sizeof figures ? 0 : 1);
  }
  ::close(fds[1]);
  Figures figures;
  // The parent has closed its own writing end first; otherwise a child that died without writing
  // would leave this read waiting for ever instead of returning 0.
  const bool read_all = ::read(fds[0], &figures, sizeof figures) == sizeof figures;
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  std::error_code ec;
  fs::remove_all(root, ec);
  result.figures = figures;
  // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would give the largest of all
  // children so far. Linux counts ru_maxrss in KiB.
  result.peak_rss_kib = usage.ru_maxrss;
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
  // ended by a signal is not ok.
  result.ok = read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  const char* tmp = std::getenv("TMPDIR");
  s.folder = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/tmp");
  if (argc > 2) s.count = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) s.size = std::strtoull(argv[3], nullptr, 10);
  // At least one worker, since with none nothing would be put or read and no failure would be
  // counted.
  if (argc > 4) s.in_flight = std::max<std::uint64_t>(1, std::strtoull(argv[4], nullptr, 10));
  // Rounds down to whole 8-byte words, with 8 as the least: 100 becomes 96, and 5 becomes 0 and
  // then 8.
  s.size = std::max<std::uint64_t>(8, s.size / 8 * 8);

  std::printf("%llu payloads of %llu bytes (%.2f GB) under %s, kestrine with %llu calls in flight\n",
              static_cast<unsigned long long>(s.count), static_cast<unsigned long long>(s.size),
              static_cast<double>(s.count * s.size) / 1e9, s.folder.c_str(), static_cast<unsigned long long>(s.in_flight));
  // Shows the heading before the long runs start, even when the output goes to a file or pipe.
  std::fflush(stdout);
  std::vector<Result> results;
  // The children run one after another, so the stores don't compete for the disk or the
  // processors.
  results.push_back(run_child("kestrine", run_kestrine, s));
  results.push_back(run_child("files", run_files, s));
  results.push_back(run_child("sqlite", run_sqlite, s));

  const double mb = static_cast<double>(s.count * s.size) / 1e6;
  std::printf("%-9s %12s %10s %12s %10s %10s %10s %s\n", "store", "put/s", "put MB/s", "get/s", "get MB/s",
              "disk MB", "peak MiB", "failures");
  for (const auto& r : results) {
    const Figures& f = r.figures;
    // The tests for zero cover a store that didn't open or a child that sent nothing, whose times
    // are still 0.
    std::printf("%-9s %12.0f %10.1f %12.0f %10.1f %10.1f %10.1f %llu%s\n", r.name,
                f.put_seconds > 0 ? static_cast<double>(s.count) / f.put_seconds : 0,
                f.put_seconds > 0 ? mb / f.put_seconds : 0,
                f.get_seconds > 0 ? static_cast<double>(s.count) / f.get_seconds : 0,
                f.get_seconds > 0 ? mb / f.get_seconds : 0, static_cast<double>(f.disk_bytes) / 1e6,
                static_cast<double>(r.peak_rss_kib) / 1024.0, static_cast<unsigned long long>(f.failures),
                r.ok ? "" : " (child failed)");
  }
  for (const auto& r : results) {
    if (std::string_view(r.name) != "kestrine" || s.count == 0) continue;
    // This is elapsed time shared among the puts, not the length of one call: 100,000 puts in 5 s
    // print 50 us, though with 8 in flight a single call may take several times that.
    std::printf("kestrine: %.2f us per put (with its share of the flush), %llu looks at the lock file for %llu puts "
                "(%.2f per put)\n",
                r.figures.put_seconds * 1e6 / static_cast<double>(s.count),
                static_cast<unsigned long long>(r.figures.lock_looks), static_cast<unsigned long long>(s.count),
                static_cast<double>(r.figures.lock_looks) / static_cast<double>(s.count));
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  bool ok = true;
  // The exit status is 0 only if all three children finished and counted no failures.
  for (const auto& r : results) ok = ok && r.ok && r.figures.failures == 0;
  return ok ? 0 : 1;
}

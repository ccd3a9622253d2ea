// Every operation entry releases each text and list of its global arguments
// and of its argument record exactly once, whatever route the call takes:
// the program's release entry points are watched for the buffers a test hands
// in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tests/kestrine/api/call/operation_calls.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace {

// Slot i of the three arrays below describes one watched buffer, and only the first g_watched
// slots are in use. The storage is fixed because it is read from inside operator new and delete,
// where a growing container would call back into the same operators.
constexpr std::size_t WATCH_SLOTS = 256;
std::atomic<bool> g_watching{false};
std::atomic<void*> g_blocks[WATCH_SLOTS];
std::atomic<int> g_releases[WATCH_SLOTS];
// Set once a released address has been handed out again. Without it, a buffer released correctly
// and then reused by malloc for an unrelated object would count a second release when that object
// is freed.
std::atomic<bool> g_reused[WATCH_SLOTS];
std::atomic<std::size_t> g_watched{0};

void note_allocation(void* block) {
  if (!g_watching.load(std::memory_order_relaxed) || block == nullptr) return;
  const std::size_t count = g_watched.load();
  for (std::size_t i = 0; i < count; ++i) {
    // A released block handed out again is no longer the test's.
    if (g_blocks[i].load() == block && g_releases[i].load() > 0) g_reused[i].store(true);
  }
}

// Counts a release for the slot holding this address. Two releases with no reuse in between give
// 2, which the final check rejects just as it rejects 0.
void note_release(void* block) {
  if (!g_watching.load(std::memory_order_relaxed) || block == nullptr) return;
  const std::size_t count = g_watched.load();
  for (std::size_t i = 0; i < count; ++i) {
    if (g_blocks[i].load() == block && !g_reused[i].load()) g_releases[i].fetch_add(1);
  }
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which operator new would take for exhausted memory, so an empty
  // request asks for one byte.
  void* block = std::malloc(size == 0 ? 1 : size);
  note_allocation(block);
  return block;
}

void release(void* block) {
  // The release has to be recorded before the free: afterwards another thread could receive the
  // same address, and its allocation would be noted while the count was still 0, leaving the slot
  // unmarked as reused.
  note_release(block);
  std::free(block);
}

}  // namespace

// These definitions replace the global operators for the whole program, so releases made inside
// the operations pass through the watch too. Allocation and release must be replaced together,
// since release hands its block to std::free and therefore needs one that came from std::malloc.
void* operator new(std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
// The nothrow forms report failure by returning the null from allocate instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace kestrine::testing {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

// The buffers handed to one call.
class ReleaseWatch {
 public:
  // Resetting the count is enough to forget the previous call, because add() clears each slot as
  // it takes it. The state is global, so only one watch may be alive at a time.
  ReleaseWatch() {
    g_watched.store(0);
    g_watching.store(true);
  }
  ~ReleaseWatch() { g_watching.store(false); }

  // Makes a text and watches its buffer. An empty text needs a non-null buffer as well: releases
  // of null are not counted, so its slot would stay at 0 and fail the check.
  base::KestrineString text(std::string_view value) {
    base::KestrineString made = testing::text(value);
    add(const_cast<char*>(made.pointer));
    return made;
  }
  // Watches every element's buffer as well as the list's own, so {"a", "b"} takes three slots and
  // a release that frees the list but forgets its texts is noticed.
  base::KestrineArray<base::KestrineString> texts(std::initializer_list<std::string_view> values) {
    std::vector<base::KestrineString> list;
    for (std::string_view value : values) list.push_back(text(value));
    auto made = base::KestrineArray<base::KestrineString>::from_vec(std::move(list));
    add(made.pointer);
    return made;
  }
  // Fills five watched texts in either case. When absolute is false the repository path stays
  // zeroed and the working directory is relative, which is how a test reaches the route where no
  // folder can be named.
  api::KestrineGlobalArgs globals(const stdfs::path& repository, bool absolute = true) {
    api::KestrineGlobalArgs made{};
    if (absolute) {
      made.repository_path = text(repository.string());
    } else {
      made.working_directory = text("not/absolute");
    }
    made.correlation_id = text("0b6d1b3c-6b43-4e4f-9c1e-3d6f2a1b0c9d");
    made.identity = text("artist@example.test");
    made.identity_token = text("identity token");
    made.access_token = text("access token");
    made.offline = 1;
    made.local = 1;
    return made;
  }

  // Each buffer handed in was released exactly once.
  void expect_each_released_once() {
    // Watching stops before the counts are read, so allocations made by the assertions themselves
    // cannot alter them. The check for a non-zero count keeps a watch that was handed nothing from
    // passing.
    g_watching.store(false);
    const std::size_t count = g_watched.load();
    ASSERT_GT(count, 0u);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(g_releases[i].load(), 1) << "buffer " << i << " of " << count;
    }
  }

 private:
  // A slot is filled completely before g_watched moves past it, since the hooks scan up to that
  // count and must not meet a stale address or an old release count. When the table is full the
  // test fails and the buffer is left unwatched, rather than writing past the arrays.
  void add(void* block) {
    const std::size_t slot = g_watched.load();
    if (slot >= WATCH_SLOTS) {
      ADD_FAILURE() << "too many buffers watched";
      return;
    }
    g_blocks[slot].store(block);
    g_releases[slot].store(0);
    g_reused[slot].store(false);
    g_watched.store(slot + 1);
  }
};

// The call builds its argument record itself, while the watch is on. Records cannot be prepared
// once and shared between routes, because the operation releases their buffers.
struct Entry {
  std::string name;
  std::function<OperationStatus(ReleaseWatch&, const api::KestrineGlobalArgs&, const stdfs::path&)> call;
};

// The entries vary the shape of the records: single texts, empty texts, a malformed address, and
// lists of texts. verify_state appears twice so that the run with heal set is covered as well.
std::vector<Entry> entries() {
  using Globals = const api::KestrineGlobalArgs&;
  return {
      {"verify_state",
       [](ReleaseWatch& w, Globals g, const stdfs::path&) {
         api::KestrineRepositoryVerifyStateArgs args{};
         args.path = w.text("scene.blend");
         return run_call(repository::verify_state(g, args, nullptr, nullptr));
       }},
      {"verify_state heal",
       [](ReleaseWatch& w, Globals g, const stdfs::path&) {
         api::KestrineRepositoryVerifyStateArgs args{};
         args.path = w.text("");
         args.heal = 1;
         return run_call(repository::verify_state(g, args, nullptr, nullptr));
       }},
      {"verify_fragment",
       [](ReleaseWatch& w, Globals g, const stdfs::path&) {
         api::KestrineRepositoryVerifyFragmentArgs args{};
         args.hash = w.text(std::string(64, 'a'));
         args.context = w.text(std::string(32, 'b'));
         return run_call(repository::verify_fragment(g, args, nullptr, nullptr));
       }},
      {"flush", [](ReleaseWatch&, Globals g, const stdfs::path&) {
         // An empty argument record leaves only the five texts of the global arguments to be
         // watched.
         return run_call(repository::flush(g, {}, nullptr, nullptr));
       }},
      {"gc", [](ReleaseWatch&, Globals g, const stdfs::path&) {
         return run_call(repository::gc(g, {}, nullptr, nullptr));
       }},
      {"obliterate",
       [](ReleaseWatch& w, Globals g, const stdfs::path&) {
         api::KestrineFileObliterateArgs args{};
         args.address = w.text("not-an-address");
         args.path = w.text("scene.blend");
         return run_call(file::obliterate(g, args, nullptr, nullptr));
       }},
      {"file info",
       [](ReleaseWatch& w, Globals g, const stdfs::path& folder) {
         api::KestrineFileInfoArgs args{};
         args.paths = w.texts({(folder / "scene.blend").string(), "other"});
         args.revision = w.text("latest");
         return run_call(file::info(g, args, nullptr, nullptr));
       }},
      {"stage",
       [](ReleaseWatch& w, Globals g, const stdfs::path& folder) {
         api::KestrineFileStageArgs args{};
         args.paths = w.texts({folder.string()});
         args.scan = 1;
         return run_call(file::stage(g, args, nullptr, nullptr));
       }},
      {"write",
       [](ReleaseWatch& w, Globals g, const stdfs::path& folder) {
         api::KestrineFileWriteArgs args{};
         args.address = w.text("");
         args.path = w.text((folder / "scene.blend").string());
         args.revision = w.text("latest");
         args.output = w.text((folder.parent_path() / "out.blend").string());
         return run_call(file::write(g, args, nullptr, nullptr));
       }},
      {"revision info",
       [](ReleaseWatch& w, Globals g, const stdfs::path&) {
         api::KestrineRevisionInfoArgs args{};
         args.revision = w.text("latest");
         return run_call(revision::info(g, args, nullptr, nullptr));
       }},
      {"history",
       [](ReleaseWatch& w, Globals g, const stdfs::path&) {
         api::KestrineRevisionHistoryArgs args{};
         args.revision = w.text("latest");
         args.branch = w.text("main");
         return run_call(revision::history(g, args, nullptr, nullptr));
       }},
      {"commit",
       [](ReleaseWatch& w, Globals g, const stdfs::path&) {
         api::KestrineRevisionCommitArgs args{};
         args.message = w.text("a checkpoint");
         // Two paths are paired with one message, so the lists differ in length, and all their
         // texts must still be released. This record takes ten slots: one for the message, three
         // for link_paths and two for each other list; with the global arguments that makes
         // fifteen.
         args.link_paths = w.texts({"a", "b"});
         args.link_messages = w.texts({"one"});
         args.layer_paths = w.texts({"c"});
         args.layer_messages = w.texts({"two"});
         return run_call(revision::commit(g, args, nullptr, nullptr));
       }},
      {"sync",
       [](ReleaseWatch& w, Globals g, const stdfs::path&) {
         api::KestrineRevisionSyncArgs args{};
         args.revision = w.text("latest");
         args.root_files = w.texts({"scene.blend"});
         args.dependency_tags = w.texts({"tag"});
         return run_call(revision::sync(g, args, nullptr, nullptr));
       }},
  };
}

// Turns the folder into a repository for the second route, and is itself a watched call, with four
// texts of its own and five global ones.
OperationStatus create_in(ReleaseWatch& watch, const stdfs::path& folder) {
  api::KestrineRepositoryCreateArgs args{};
  args.repository_url = watch.text("00112233445566778899aabbccddeeff");
  args.description = watch.text("the project's checkpoints");
  args.id = watch.text("");
  args.shared_store_path = watch.text("");
  return run_call(repository::create(watch.globals(folder), args, nullptr, nullptr));
}

TEST(ArgumentRelease, EveryEntryReleasesItsRecordsOnceOnEveryRoute) {
  TempFolder temp;
  const stdfs::path bare = temp.path() / "bare";
  const stdfs::path project = temp.path() / "project";
  stdfs::create_directories(bare);
  stdfs::create_directories(project);
  write_bytes(project / "scene.blend", "scene");
  {
    SCOPED_TRACE("create");
    ReleaseWatch watch;
    // A failed creation stops the test here, since the route that needs a repository would
    // otherwise run without one.
    ASSERT_EQ(create_in(watch, project), 0);
    watch.expect_each_released_once();
  }
  struct Route {
    std::string name;
    stdfs::path folder;
    bool absolute;
  };
  const std::vector<Route> routes = {
      {"no repository there", bare, true},
      {"a repository", project, true},
      {"no folder can be named", bare, false},
  };
  for (const Route& route : routes) {
    // All entries of a route share its folder and run in the listed order, so a later one may see
    // what an earlier one did there.
    for (const Entry& entry : entries()) {
      SCOPED_TRACE(route.name + ": " + entry.name);
      ReleaseWatch watch;
      // Global arguments are made afresh for each call because the previous call released theirs.
      const api::KestrineGlobalArgs globals = watch.globals(route.folder, route.absolute);
      const OperationStatus status = entry.call(watch, globals, route.folder);
      // The statuses confirm that a call really took the route it was sent on: 89 where there is
      // no repository, 4 where no folder can be named. flush is exempt from both, and on the
      // repository route no status is checked, only the releases.
      if (route.name == "no repository there" && entry.name != "flush") { EXPECT_EQ(status, 89); }
      if (route.name == "no folder can be named" && entry.name != "flush") { EXPECT_EQ(status, 4); }
      watch.expect_each_released_once();
    }
  }
}

}  // namespace
}  // namespace kestrine::testing

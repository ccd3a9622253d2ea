#include <errno.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/scan/working_scan.h"
#include "kestrine/storage/fragment_list_rules.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/payload_file.h"
#include "tests/kestrine/revision/stage/stage_fixture.h"

namespace kestrine::revision::realize {
namespace {

using stage::testing::ok;
using stage::testing::P;
using stage::testing::WorkingTree;
using storage::testing::read_bytes;
using storage::testing::write_bytes;
namespace stdfs = std::filesystem;

// Advances a manual clock quickly from another thread, so that waits on it
// (retries, the progress reporter) pass at once.
class RunningClock {
 public:
  RunningClock() {
    thread_ = std::thread([this] {
      while (!stop_) {
        clock.advance(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~RunningClock() {
    stop_ = true;
    thread_.join();
  }
  vellumo::common::ManualClock clock;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// State A as committed; the working copy and state B hold edits on top of it.
struct TwoStates {
  WorkingTree tree;
  state::RevisionStateHandle a;
  state::RevisionStateHandle b;
  RunningClock running;

  TwoStates() {
    tree.commit_file("a.txt", "alpha");
    tree.commit_file("d/b.txt", "beta");
    tree.commit_file("d/c.txt", "gamma");
    tree.commit_file("x/m.txt", "moving content");
    const base::Hash address = ok(run_coro(state::serialize_state(tree.state)));
    a = tree.state;
    b = ok(run_coro(state::read_state_data(*tree.context, address)));
    // B: a.txt edited, d/b.txt deleted, n/new.txt added, x/m.txt moved to y/m.txt.
    const std::uint32_t edited = ok(run_coro(state::lookup_node(*b, 0, P("a.txt"))));
    ok(run_coro(state::update_node_content(*b, edited, 6, tree.store("ALPHA2"))));
    ok(run_coro(state::remove_node(*b, ok(run_coro(state::lookup_node(*b, 0, P("d/b.txt")))))));
    node::Node folder;
    folder.name_hash = fsutil::folded_name_hash("n");
    const std::uint32_t n = ok(run_coro(state::add_child_node(*b, 0, "n", folder)));
    node::Node file;
    file.flags = node::flags::File;
    file.name_hash = fsutil::folded_name_hash("new.txt");
    file.size = 3;
    file.address = tree.store("new");
    ok(run_coro(state::add_child_node(*b, n, "new.txt", file)));
    const node::Node moved = ok(run_coro(state::get_node(*b, ok(run_coro(state::lookup_node(*b, 0, P("x/m.txt")))))));
    ok(run_coro(state::remove_node(*b, ok(run_coro(state::lookup_node(*b, 0, P("x/m.txt")))))));
    ok(run_coro(state::remove_node(*b, ok(run_coro(state::lookup_node(*b, 0, P("x")))))));
    folder.name_hash = fsutil::folded_name_hash("y");
    const std::uint32_t y = ok(run_coro(state::add_child_node(*b, 0, "y", folder)));
    node::Node moved_record = moved;
    ok(run_coro(state::add_child_node(*b, y, "m.txt", moved_record)));
    // The working copy as B.
    tree.write("a.txt", "ALPHA2");
    stdfs::remove(tree.work / "d/b.txt");
    tree.write("n/new.txt", "new");
    stdfs::create_directories(tree.work / "y");
    stdfs::rename(tree.work / "x/m.txt", tree.work / "y/m.txt");
    stdfs::remove(tree.work / "x");
  }

  stream::NodeChangeState side(state::RevisionStateHandle state, std::string_view path) {
    stream::NodeChangeState side;
    side.mapping.repository = tree.context;
    side.mapping.state = state;
    side.mapping.path = P(path);
    auto id = run_coro(state::lookup_node(*state, 0, P(path)));
    side.mapping.node = id ? *id : node::NO_NODE;
    if (id) {
      const node::Node record = ok(run_coro(state::get_node(*state, *id)));
      side.flags = record.flags;
      side.address = record.address;
      side.mode = record.mode;
    }
    return side;
  }
  stream::NodeChange change(stream::NodeChangeAction action, std::string_view from, std::string_view to) {
    stream::NodeChange c;
    c.action = action;
    c.from = side(b, from);
    c.to = side(a, to);
    return c;
  }
  // The changes that take the working copy from B back to A, as a diff gives them.
  ChangeList changes_back_to_a() {
    using A = stream::NodeChangeAction;
    std::vector<stream::NodeChange> changes;
    changes.push_back(change(A::Keep, "a.txt", "a.txt"));
    changes.push_back(change(A::Add, "d/b.txt", "d/b.txt"));
    changes.push_back(change(A::Delete, "n", "n"));
    changes.push_back(change(A::Delete, "n/new.txt", "n/new.txt"));
    changes.push_back(change(A::Add, "x", "x"));
    changes.push_back(change(A::Move, "y/m.txt", "x/m.txt"));
    changes.push_back(change(A::Delete, "y", "y"));
    return std::make_shared<const std::vector<stream::NodeChange>>(std::move(changes));
  }

  RealizeSettings settings() {
    RealizeSettings s;
    s.context = tree.context;
    s.provider = tree.provider;
    s.staged = b;
    s.clock = &running.clock;
    return s;
  }
};

TEST(Realize, EveryPathComesBack) {
  TwoStates states;
  ChangeList changes = states.changes_back_to_a();
  RealizeSettings settings = states.settings();
  auto progress = settings.progress;
  auto result = run_coro(realize_changes(settings, changes));
  ASSERT_TRUE(result) << result.error().debug();
  const stdfs::path& work = states.tree.work;
  EXPECT_EQ(read_bytes(work / "a.txt"), "alpha");
  EXPECT_EQ(read_bytes(work / "d/b.txt"), "beta");
  EXPECT_EQ(read_bytes(work / "d/c.txt"), "gamma");
  EXPECT_EQ(read_bytes(work / "x/m.txt"), "moving content");
  EXPECT_FALSE(stdfs::exists(work / "n"));
  EXPECT_FALSE(stdfs::exists(work / "y/m.txt"));
  const SyncProgressSnapshot done = snapshot_sync_progress(*progress);
  EXPECT_TRUE(done.discovery_complete);
  EXPECT_EQ(done.file_update_total, 3u);  // a.txt, d/b.txt and the moved x/m.txt
  EXPECT_EQ(done.file_update, 2u);        // the unchanged move is a rename, not a write
  EXPECT_EQ(done.file_delete, done.file_delete_total);
  EXPECT_GE(done.file_delete, 1u);
  // The staged state follows: the added file is there again, the one realize removed is staged deleted.
  WorkingTree& tree = states.tree;
  EXPECT_TRUE(run_coro(state::lookup_node(*states.b, 0, P("d/b.txt"))));
  EXPECT_EQ(ok(run_coro(state::get_node(*states.b, ok(run_coro(state::lookup_node(*states.b, 0, P("n/new.txt"))))))).flags &
                0x0090,
            0x0090);
  // The move was relinked in place.
  EXPECT_TRUE(run_coro(state::lookup_node(*states.b, 0, P("x/m.txt"))));
  EXPECT_FALSE(run_coro(state::lookup_node(*states.b, 0, P("y/m.txt"))));
  // Written files have their times queued.
  EXPECT_GT(tree.provider->pending_mtimes.size(), 0u);
}

// A failed move rename writes the content at the new path from the store,
// and the file leaves its old path: a move never leaves a copy behind.
TEST(Realize, FailedMoveRenameWritesTheContent) {
  TwoStates states;
  states.tree.calls->failing_renames.insert(states.tree.work / "y/m.txt");
  auto result = run_coro(realize_changes(states.settings(), states.changes_back_to_a()));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(read_bytes(states.tree.work / "x/m.txt"), "moving content");
  EXPECT_FALSE(stdfs::exists(states.tree.work / "y/m.txt"));
}

// A move whose rename fails removes nothing the revision does not hold at
// its new path: an empty folder goes and the move is done; a folder with
// entries refuses the change, named as the user's untracked folder or as one
// the rules ignore; a file or a link there, which the rename would have
// replaced, is no obstacle: the rename's own failure (another device, an I/O
// error, a refused access) is the answer, naming both paths; a folder whose
// listing fails is told as that failure, never as the user's. Every such
// thing × the rename done or failing with each error. The model: the
// user's entry stays, save where the rename itself replaces a file or a link
// (the check before the run guards those); ok only with the file moved; a
// refusal names the path and tells what it is.
TEST(Realize, AFailedMoveNeverRemovesWhatStandsAtItsNewPath) {
  enum class Told { Nothing, Untracked, Ignored, RenameFailure, ListingFailure };
  struct Standing {
    const char* name;
    bool replaced_by_a_rename;  // a file or a link the rename itself replaces
    bool ignored;               // the rules ignore x/m.txt
    Told when_failing;          // what a failing rename is told as, by the model
    std::function<void(const stdfs::path&)> place;
    bool listing_fails = false;  // every listing of a folder's names fails
  };
  const auto folder_with_file = [](const stdfs::path& at) {
    stdfs::create_directories(at);
    write_bytes(at / "notes.txt", "the user's notes");
  };
  const std::vector<Standing> standing{
      {"nothing", false, false, Told::Nothing, [](const stdfs::path&) {}},
      {"an empty folder", false, false, Told::Nothing, [](const stdfs::path& at) { stdfs::create_directories(at); }},
      {"a folder with the user's file", false, false, Told::Untracked, folder_with_file},
      {"an ignored folder with a file", false, true, Told::Ignored, folder_with_file},
      {"the user's file", true, false, Told::RenameFailure, [](const stdfs::path& at) { write_bytes(at, "the user's own"); }},
      {"a link", true, false, Told::RenameFailure, [](const stdfs::path& at) { stdfs::create_symlink("nowhere", at); }},
      {"an empty folder whose listing fails", false, false, Told::ListingFailure,
       [](const stdfs::path& at) { stdfs::create_directories(at); }, true},
  };
  const std::vector<std::pair<int, const char*>> failures{{0, "done"}, {EXDEV, "failing (EXDEV)"},
                                                          {EIO, "failing (EIO)"}, {EACCES, "failing (EACCES)"}};
  std::string matrix;
  for (const Standing& there : standing) {
    for (const auto& [error, failure] : failures) {
      const bool fails = error != 0;
      const std::string name = std::string(there.name) + " at x/m.txt, the rename " + failure;
      SCOPED_TRACE(name);
      TwoStates states;
      const stdfs::path& work = states.tree.work;
      const stdfs::path at = work / "x/m.txt";
      stdfs::create_directories(work / "x");
      there.place(at);
      if (there.ignored) states.tree.context->excluded.insert("x/m.txt");
      // The user's entries, as placed.
      std::map<std::string, std::string> users;
      if (stdfs::is_symlink(at)) users["x/m.txt"] = "-> " + stdfs::read_symlink(at).string();
      else if (stdfs::is_regular_file(at)) users["x/m.txt"] = read_bytes(at);
      else if (stdfs::exists(at / "notes.txt")) users["x/m.txt/notes.txt"] = read_bytes(at / "notes.txt");
      if (fails) {
        states.tree.calls->failing_renames.insert(work / "y/m.txt");
        states.tree.calls->rename_error = error;
      }
      if (there.listing_fails) io::faults::fail_nth(io::faults::FileStep::NameList, 1, EIO, true);
      auto result = run_coro(realize_changes(states.settings(), states.changes_back_to_a()));
      io::faults::reset();
      std::string wrong;
      const bool may_be_replaced = there.replaced_by_a_rename && !fails;
      for (const auto& [path, bytes] : users) {
        const stdfs::path p = work / path;
        const std::string now = stdfs::is_symlink(p)        ? "-> " + stdfs::read_symlink(p).string()
                                : stdfs::is_regular_file(p) ? read_bytes(p)
                                                            : std::string("(gone)");
        if (now != bytes && !may_be_replaced) wrong += " the user's " + path + " lost;";
      }
      // The model's answer.
      // A folder with entries is in the way of any rename of a file onto it.
      // A folder that cannot be listed is never taken for empty.
      const bool in_the_way = there.when_failing == Told::Untracked || there.when_failing == Told::Ignored ||
                              there.when_failing == Told::ListingFailure;
      const Told expected = fails || in_the_way ? there.when_failing : Told::Nothing;
      std::string told;
      if (result) {
        if (expected != Told::Nothing) wrong += " ok where the model refuses;";
        if (!stdfs::is_regular_file(at) || stdfs::is_symlink(at) || read_bytes(at) != "moving content") {
          wrong += " ok but x/m.txt is not the moved file;";
        }
        if (stdfs::exists(work / "y/m.txt")) wrong += " ok but the source stays;";
      } else {
        told = result.error().debug();
        if (expected == Told::Nothing) wrong += " refused with nothing to lose;";
        if (told.find("x/m.txt") == std::string::npos) wrong += " the refusal does not name x/m.txt;";
        const bool says_untracked = told.find("untracked") != std::string::npos;
        const bool says_ignored = told.find("An ignored folder") != std::string::npos;
        const bool says_listing = told.find("Failed to move y/m.txt to x/m.txt: the folder there could not be listed") !=
                                  std::string::npos;
        const bool says_failure = !says_listing && told.find("Failed to move y/m.txt to x/m.txt") != std::string::npos &&
                                  told.find(io::IoError::from_errno(error).to_string()) != std::string::npos;
        if ((expected == Told::Untracked) != says_untracked) wrong += " untracked told wrongly;";
        if ((expected == Told::Ignored) != says_ignored) wrong += " ignored told wrongly;";
        if ((expected == Told::RenameFailure) != says_failure) wrong += " the rename's failure told wrongly;";
        if ((expected == Told::ListingFailure) != says_listing) wrong += " the failed listing told wrongly;";
      }
      EXPECT_EQ(wrong, "") << told;
      matrix += name + ": " + (result ? "ok" : "refused") + (wrong.empty() ? "" : "  WRONG:" + wrong) + "\n";
    }
  }
  std::printf("a move onto what stands at its new path\n%s", matrix.c_str());
}

TEST(Realize, BusyDeletesAreRetriedThenFail) {
  {
    TwoStates states;
    states.tree.calls->remove_failures[states.tree.work / "n/new.txt"] = 3;
    auto result = run_coro(realize_changes(states.settings(), states.changes_back_to_a()));
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_FALSE(stdfs::exists(states.tree.work / "n/new.txt"));
  }
  {
    TwoStates states;
    // Each removal tries twice (the second after clearing the read-only bit).
    states.tree.calls->remove_failures[states.tree.work / "n/new.txt"] = 1000;
    auto result = run_coro(realize_changes(states.settings(), states.changes_back_to_a()));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().debug().find("Failed to remove file or directory from local file system n/new.txt"),
              std::string::npos);
    // 11 attempts of two removals each, after the folder y (still holding
    // m.txt, which moves later) was tried twice and kept.
    EXPECT_EQ(states.tree.calls->removals.load(), 2 + 22);
    EXPECT_TRUE(stdfs::exists(states.tree.work / "n/new.txt"));
  }
}

TEST(Realize, AFailingWriteFailsTheRun) {
  TwoStates states;
  states.tree.calls->failing_writes.insert(states.tree.work / "d/b.txt");
  auto result = run_coro(realize_changes(states.settings(), states.changes_back_to_a()));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().debug().find("Failed to sync file d/b.txt"), std::string::npos);
}

// A link planted in the working copy is never written through.
TEST(Realize, PlantedLinkIsNotWrittenThrough) {
  TwoStates states;
  const stdfs::path outside = states.tree.temp.path() / "outside";
  stdfs::create_directories(outside);
  stdfs::remove_all(states.tree.work / "d");
  stdfs::create_directory_symlink(outside, states.tree.work / "d");
  auto result = run_coro(realize_changes(states.settings(), states.changes_back_to_a()));
  EXPECT_FALSE(result);
  EXPECT_TRUE(stdfs::is_empty(outside));
}

// A state built by hand may name what no checked join lets through: ".."
// and names that are not one plain component. Each is refused InvalidPath,
// at once (a deletion is not retried), and nothing outside the working tree
// is written or removed.
TEST(Realize, UnsafeNamesInAStateAreRefused) {
  using A = stream::NodeChangeAction;
  struct Case {
    const char* name;
    A action;
    const char* side;  // the node the change is about
    const char* path;  // the path the state gives it
  };
  const Case cases[] = {
      {"file above the root", A::Add, "d/b.txt", "../escape.txt"},
      {"file through a parent step", A::Add, "d/b.txt", "d/../../escape.txt"},
      {"name holding a backslash", A::Add, "d/b.txt", "d/..\\..\\escape.txt"},
      {"name holding a control byte", A::Add, "d/b.txt", "d/esc\x01" "ape.txt"},
      {"folder above the root", A::Add, "x", "../escape"},
      {"deletion above the root", A::Delete, "a.txt", "../victim.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStates states;
    const stdfs::path above = states.tree.work.parent_path();
    storage::testing::write_bytes(above / "victim.txt", "not the working copy's");
    stream::NodeChange change = c.action == A::Delete ? states.change(c.action, c.side, c.side)
                                                       : states.change(c.action, "zz-none", c.side);
    if (c.action == A::Delete) {
      change.from.mapping.path = P(c.path);
    } else {
      change.to.mapping.path = P(c.path);
    }
    RealizeSettings settings = states.settings();
    settings.staged = nullptr;
    auto result = run_coro(realize_changes(
        settings, std::make_shared<const std::vector<stream::NodeChange>>(std::vector<stream::NodeChange>{change})));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().holds<error_set::InvalidPath>()) << result.error().debug();
    EXPECT_FALSE(stdfs::exists(above / "escape.txt"));
    EXPECT_FALSE(stdfs::exists(above / "escape"));
    EXPECT_EQ(read_bytes(above / "victim.txt"), "not the working copy's");
    EXPECT_EQ(states.tree.calls->removals.load(), 0);
  }
}

// A state entry that names the repository's own folder is refused as a path
// through "." or ".." is: before anything on disk changes, whatever the
// action, the side or the letter case.
TEST(Realize, TheRepositorysOwnFolderIsRefused) {
  using A = stream::NodeChangeAction;
  struct Case {
    const char* name;
    A action;
    const char* side;  // the node the change is about
    const char* path;  // the path the state gives it
    bool from_side = false;
  };
  const Case cases[] = {
      {"file in the folder", A::Add, "d/b.txt", ".kestrine/config"},
      {"the folder itself", A::Add, "x", ".kestrine"},
      {"another spelling", A::Add, "d/b.txt", ".Kestrine/config"},
      {"a nested repository's folder", A::Add, "d/b.txt", "d/.kestrine/config"},
      {"deletion of the folder", A::Delete, "a.txt", ".kestrine"},
      {"move out of the folder", A::Move, "a.txt", ".kestrine/config", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStates states;
    const stdfs::path own = states.tree.work / ".kestrine";
    storage::testing::write_bytes(own / "config", "the repository's own");
    stream::NodeChange change = c.action == A::Add ? states.change(c.action, "zz-none", c.side)
                                                   : states.change(c.action, c.side, c.side);
    if (c.action == A::Delete || c.from_side) {
      change.from.mapping.path = P(c.path);
    } else {
      change.to.mapping.path = P(c.path);
    }
    std::vector<stream::NodeChange> changes{states.change(A::Keep, "a.txt", "a.txt"), change};
    auto result = run_coro(realize_changes(states.settings(),
                                           std::make_shared<const std::vector<stream::NodeChange>>(std::move(changes))));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().holds<error_set::InvalidPath>()) << result.error().debug();
    EXPECT_EQ(read_bytes(own / "config"), "the repository's own");
    EXPECT_EQ(read_bytes(states.tree.work / "a.txt"), "ALPHA2") << "nothing of the list was realized";
    EXPECT_FALSE(stdfs::exists(states.tree.work / "d/.kestrine"));
    EXPECT_EQ(states.tree.calls->removals.load(), 0);
  }
}

// The dispatch task's own error is the run's, not the "Recursion task
// failed" of a discovery cut off by it: with more changes than the channel
// holds, discovery is still sending when the first change fails (an added
// link whose repository has no remote to fetch it from) and the dispatcher
// stops taking.
TEST(Realize, DispatchErrorWinsOverTheCutOffDiscovery) {
  WorkingTree tree;
  RunningClock running;
  node::Node link;
  link.flags = node::flags::Link;
  link.name_hash = fsutil::folded_name_hash("linked");
  const std::uint32_t id = ok(run_coro(state::add_child_node(*tree.state, 0, "linked", link)));
  constexpr std::size_t CHANGES = CHANGE_CHANNEL_CAPACITY + 10;
  std::vector<stream::NodeChange> changes(CHANGES);
  for (std::size_t i = 0; i < CHANGES; ++i) {
    changes[i].action = stream::NodeChangeAction::Add;
    changes[i].to.mapping.repository = tree.context;
    changes[i].to.mapping.state = tree.state;
    changes[i].to.mapping.path = P("linked" + std::to_string(i));
    changes[i].to.mapping.node = id;
    changes[i].from.mapping.node = node::NO_NODE;
  }
  RealizeSettings settings;
  settings.context = tree.context;
  settings.provider = tree.provider;
  settings.clock = &running.clock;
  auto result =
      run_coro(realize_changes(settings, std::make_shared<const std::vector<stream::NodeChange>>(std::move(changes))));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().debug().find("Failed to connect to link remote"), std::string::npos) << result.error().debug();
  EXPECT_EQ(result.error().debug().find(std::string(RECURSION_TASK_FAILED)), std::string::npos)
      << result.error().debug();
}

// Many small files edited in a few folders, more in one folder than one
// batch takes, and one file too large for a batch: each ends holding the
// target content, each is counted once, and the time recorded for each is the
// one on disk.
TEST(Realize, SmallFilesOfManyChangesEndWrittenWithTheirTimesRecorded) {
  RunningClock running;
  WorkingTree tree;
  struct Folder {
    std::string name;
    int files;
  };
  const std::vector<Folder> folders = {{"big", 150}, {"one", 1}, {"some/deep", 7}, {"", 3}};
  std::vector<std::string> paths;
  for (const Folder& f : folders) {
    for (int i = 0; i < f.files; ++i) {
      paths.push_back((f.name.empty() ? "" : f.name + "/") + "f" + std::to_string(1000 + i) + ".bin");
    }
  }
  paths.push_back("large.bin");  // past the batch's size limit: written alone
  auto content_of = [](const std::string& path, char side) {
    const std::size_t size = path == "large.bin" ? (std::size_t{1} << 20) + 17 : 100 + path.size() * 37;
    std::string content(size, side);
    content.replace(0, path.size(), path);
    return content;
  };
  for (const std::string& path : paths) tree.commit_file(path, content_of(path, 'a'));
  const base::Hash address = ok(run_coro(state::serialize_state(tree.state)));
  state::RevisionStateHandle a = tree.state;
  state::RevisionStateHandle b = ok(run_coro(state::read_state_data(*tree.context, address)));
  std::vector<stream::NodeChange> changes;
  for (const std::string& path : paths) {
    const std::string edited = content_of(path, 'b');
    const std::uint32_t id = ok(run_coro(state::lookup_node(*b, 0, P(path))));
    ok(run_coro(state::update_node_content(*b, id, edited.size(), tree.store(edited))));
    tree.write(path, edited);
    stream::NodeChange change;
    change.action = stream::NodeChangeAction::Keep;
    for (auto [side, state] : {std::pair{&change.from, b}, std::pair{&change.to, a}}) {
      side->mapping.repository = tree.context;
      side->mapping.state = state;
      side->mapping.path = P(path);
      side->mapping.node = ok(run_coro(state::lookup_node(*state, 0, P(path))));
      const node::Node record = ok(run_coro(state::get_node(*state, side->mapping.node)));
      side->flags = record.flags;
      side->address = record.address;
    }
    changes.push_back(std::move(change));
  }
  std::sort(changes.begin(), changes.end(), [](const stream::NodeChange& l, const stream::NodeChange& r) {
    return l.to.mapping.path.text() < r.to.mapping.path.text();
  });

  RealizeSettings settings;
  settings.context = tree.context;
  settings.provider = fs::FilesystemProvider::make_os(tree.work);
  ASSERT_TRUE(settings.provider->folds_file_steps());
  settings.staged = b;
  settings.clock = &running.clock;
  auto realized =
      run_coro(realize_changes(settings, std::make_shared<const std::vector<stream::NodeChange>>(std::move(changes))));
  ASSERT_TRUE(realized) << realized.error().debug();

  EXPECT_EQ(settings.progress->file_update.load(), paths.size());
  std::map<base::Hash, std::uint64_t> recorded;
  for (const auto& record : settings.provider->pending_mtimes.take_all()) {
    EXPECT_TRUE(recorded.emplace(record.key, record.time).second) << "one record per file";
  }
  EXPECT_EQ(recorded.size(), paths.size());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_bytes(tree.work / path), content_of(path, 'a'));
    auto on_disk = run_coro(settings.provider->node_file_info(P(path)));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(recorded[repository::mutable_key_file_mtime(tree.context->id(), path)], on_disk->modified);
  }
  for (const auto& entry : stdfs::recursive_directory_iterator(tree.work)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(storage::TEMPORARY_FILE_SUFFIX)) << entry.path();
  }
}

// The times of the files a realize wrote reach the repository's store at the
// end of the operation: a scan afterwards settles those files by their time
// and compares only the ones realize did not write.
TEST(Realize, WrittenFilesAreSettledByTimeAfterTheOperation) {
  TwoStates states;
  WorkingTree& tree = states.tree;
  fs::ProviderHandle used;
  auto realized = run_coro(fs::with_filesystem_operation<bool>(
      fs::filesystem_source_of(*tree.context),
      [&](fs::ProviderHandle provider) -> boost::asio::awaitable<fs::FsResult<bool>> {
        used = provider;
        RealizeSettings settings = states.settings();
        settings.provider = provider;
        auto op = realize_changes(settings, states.changes_back_to_a());
        auto done = co_await std::move(op);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return true;
      }));
  ASSERT_TRUE(realized) << realized.error().debug();
  // a.txt and d/b.txt were written; the three deletions clear their records.
  EXPECT_EQ(tree.context->file_time_queue().size(), 5u);
  EXPECT_EQ(used->pending_mtimes.size(), 0u);  // handed over before the operation finished
  const auto flushed = run_coro(file_times::flush_file_times(*tree.context, false));
  EXPECT_EQ(flushed.records, 5u);

  const base::Hash a = states.a->state_address();
  auto working = ok(run_coro(state::read_state_data(*tree.context, a)));
  auto base = ok(run_coro(state::read_state_data(*tree.context, a)));
  auto settings = run_coro(scan::os_scan_settings(tree.context, working, base, scan::MarkingParameters{}));
  ASSERT_TRUE(settings) << settings.error().debug();
  auto counts = std::make_shared<scan::ScanCounts>();
  scan::WorkingPathRequest request;
  request.path = paths::empty_path();
  request.node = 0;
  request.base_node = 0;
  auto collected = run_coro([&]() -> boost::asio::awaitable<stream::StreamResult<std::vector<stream::NodeChange>>> {
    auto changes = scan::working_diff_stream(*settings, request, counts);
    co_return co_await changes.collect();
  }());
  ASSERT_TRUE(collected) << collected.error().debug();
  EXPECT_EQ(counts->values().mtime_matches, 2u);  // a.txt, d/b.txt
  EXPECT_EQ(counts->values().hash_checks, 2u);    // d/c.txt and the renamed x/m.txt
}

TEST(Realize, EmptyListAndScratchPathGuard) {
  TwoStates states;
  RealizeSettings settings = states.settings();
  auto result = run_coro(realize_changes(settings, std::make_shared<const std::vector<stream::NodeChange>>()));
  ASSERT_TRUE(result);
  EXPECT_TRUE(settings.progress->discovery_complete.load());
  const stdfs::path tree = states.tree.work;
  EXPECT_TRUE(path_is_inside_working_tree(*states.tree.context, tree));
  EXPECT_TRUE(path_is_inside_working_tree(*states.tree.context, tree / "a" / "b"));
  EXPECT_FALSE(path_is_inside_working_tree(*states.tree.context, stdfs::path(tree.string() + "-sibling")));
}

VerifyRequest verify_request(TwoStates& states) {
  VerifyRequest request;
  request.changes = states.changes_back_to_a();
  request.context = states.tree.context;
  request.provider = states.tree.provider;
  request.current = states.b;
  return request;
}

TEST(Verify, UnchangedWorkingCopyKeepsEveryChange) {
  TwoStates states;
  auto kept = run_coro(verify_changes(verify_request(states)));
  ASSERT_TRUE(kept) << kept.error().debug();
  EXPECT_EQ(kept->size(), 7u);
  for (std::size_t i = 1; i < kept->size(); ++i) {
    EXPECT_LE(change_path((*kept)[i - 1]).text(), change_path((*kept)[i]).text());
  }
}

TEST(Verify, LocalEditRefusesTheRunOrIsKept) {
  TwoStates states;
  states.tree.write("a.txt", "LOCAL!");
  auto refused = run_coro(verify_changes(verify_request(states)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::LocalModifications>());
  VerifyRequest forward = verify_request(states);
  forward.options.forward_changes = true;
  auto kept = run_coro(verify_changes(forward));
  ASSERT_TRUE(kept) << kept.error().debug();
  // Forwarding also drops the deleted folders and the move whose new path is
  // not on disk yet; what stays: d/b.txt, n/new.txt and x.
  EXPECT_EQ(kept->size(), 3u);
  for (const auto& change : *kept) EXPECT_NE(change_path(change).text(), "a.txt");
}

// The folder tex (holding a.png) moved to textures, where the user has put
// something beforehand: the check before anything is written refuses the
// move where the rename could not take what stands there (a folder with any
// entry, the user's or one the rules ignore, named as such; a file), and
// lets it through onto nothing or an empty folder, which realize then moves.
// The model: refused exactly where an entry stands at or below textures,
// naming textures and telling ignored from untracked; a folder whose
// listing fails refused as that I/O error, never as the user's entry; the
// tree as before after a refusal; after a pass the realized move leaves
// a.png in textures.
TEST(Verify, AFolderMovedOntoAFolderWithEntriesIsRefusedBeforeAnythingIsWritten) {
  struct Standing {
    const char* name;
    bool ignored;
    std::function<void(const stdfs::path&)> place;
    bool listing_fails = false;
  };
  const std::vector<Standing> standing{
      {"nothing", false, [](const stdfs::path&) {}},
      {"an empty folder", false, [](const stdfs::path& at) { stdfs::create_directories(at); }},
      {"a folder with the user's file", false, [](const stdfs::path& at) { write_bytes(at / "notes.txt", "notes"); }},
      {"a folder with an empty folder", false, [](const stdfs::path& at) { stdfs::create_directories(at / "e"); }},
      {"an ignored folder with a file", true, [](const stdfs::path& at) { write_bytes(at / "build.log", "log"); }},
      {"the user's file", false, [](const stdfs::path& at) { write_bytes(at, "the user's own"); }},
      {"an empty folder whose listing fails", false, [](const stdfs::path& at) { stdfs::create_directories(at); },
       true},
  };
  const auto tree_text = [](const stdfs::path& root) {
    std::string out;
    std::vector<std::string> names;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().lexically_relative(root).string();
      if (name.starts_with(".kestrine")) continue;
      names.push_back(name + (it->is_directory() ? "/" : "=" + read_bytes(it->path())));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) out += name + " ";
    return out;
  };
  std::string matrix;
  int wrong = 0;
  for (const Standing& there : standing) {
    SCOPED_TRACE(there.name);
    WorkingTree tree;
    RunningClock running;
    tree.commit_file("tex/a.png", "texture");
    const base::Hash address = ok(run_coro(state::serialize_state(tree.state)));
    auto moved = ok(run_coro(state::read_state_data(*tree.context, address)));
    ok(run_coro(state::rename_node(*moved, ok(run_coro(state::lookup_node(*moved, 0, P("tex")))), "textures")));
    const auto side = [&](const state::RevisionStateHandle& st, std::string_view path) {
      stream::NodeChangeState s;
      s.mapping.repository = tree.context;
      s.mapping.state = st;
      s.mapping.path = P(path);
      s.mapping.node = ok(run_coro(state::lookup_node(*st, 0, P(path))));
      const node::Node record = ok(run_coro(state::get_node(*st, s.mapping.node)));
      s.flags = record.flags;
      s.address = record.address;
      return s;
    };
    stream::NodeChange change;
    change.action = stream::NodeChangeAction::Move;
    change.from = side(tree.state, "tex");
    change.to = side(moved, "textures");
    const stdfs::path at = tree.work / "textures";
    there.place(at);
    if (there.ignored) tree.context->excluded.insert("textures");
    const std::string before = tree_text(tree.work);
    VerifyRequest request;
    request.changes = std::make_shared<const std::vector<stream::NodeChange>>(std::vector<stream::NodeChange>{change});
    request.context = tree.context;
    request.provider = tree.provider;
    request.current = tree.state;
    if (there.listing_fails) io::faults::fail_nth(io::faults::FileStep::NameList, 1, EIO, true);
    auto verified = run_coro(verify_changes(request));
    io::faults::reset();
    // The model.
    bool entries = stdfs::is_regular_file(at) || (stdfs::is_directory(at) && !stdfs::is_empty(at));
    std::string fault;
    std::string answer;
    if (verified) {
      answer = "passes";
      if (entries) fault += " passed with an entry in the way;";
      if (there.listing_fails) fault += " passed though textures could not be listed;";
      RealizeSettings settings;
      settings.context = tree.context;
      settings.provider = tree.provider;
      settings.staged = tree.state;
      settings.clock = &running.clock;
      auto realized = run_coro(realize_changes(settings, std::make_shared<const std::vector<stream::NodeChange>>(*verified)));
      if (!realized) fault += " the move then failed: " + realized.error().debug() + ";";
      if (tree_text(tree.work) != "textures/ textures/a.png=texture ") fault += " moved to " + tree_text(tree.work) + ";";
    } else {
      const std::string told = verified.error().debug();
      answer = "refused";
      if (told.find("textures") == std::string::npos) fault += " textures not named;";
      if (there.listing_fails) {
        if (verified.error().holds<error_set::LocalModifications>()) fault += " the failed listing told as an entry;";
        if (told.find("Failed to list textures") == std::string::npos) fault += " not told as the failed listing: " + told + ";";
      } else {
        if (!entries) fault += " refused with nothing in the way: " + told + ";";
        if (!verified.error().holds<error_set::LocalModifications>()) fault += " not LocalModifications;";
        const std::string what = stdfs::is_regular_file(at) ? "An untracked file"
                                 : there.ignored           ? "An ignored folder"
                                                           : "An untracked folder";
        if (told.find(what) == std::string::npos) fault += " not told as " + what + ": " + told + ";";
      }
      if (tree_text(tree.work) != before) fault += " the tree changed;";
    }
    EXPECT_EQ(fault, "");
    wrong += fault.empty() ? 0 : 1;
    matrix += std::string("  ") + there.name + " at textures -> " + answer + (fault.empty() ? "" : "  WRONG:" + fault) + "\n";
  }
  std::printf("a folder moved onto what stands at its new path (%zu rows, %d wrong)\n%s", standing.size(), wrong,
              matrix.c_str());
}

// The folder tex (holding a.png) moved onto textures, a folder the current
// revision holds (textures/old.png, textures/sub/old2.png), which the target
// no longer has: its tracked entries go before the rename, and whatever else
// stands in it would be left behind and refuse the rename part-way. Every
// shape of textures on disk (its own files only, beside them an untracked
// file, an ignored one, an untracked folder, an empty folder, a link, an
// untracked file one level down) × listings working or failing. The model:
// with nothing but its own files and listings working, the check passes and
// realize leaves exactly textures/a.png; with an entry of the user's, the
// check refuses as LocalModifications naming that entry; a failing listing
// is the I/O error naming textures, never an untracked folder; a refusal
// leaves the tree byte for byte as it was.
TEST(Verify, AFolderMovedOntoATrackedFolderWithOtherEntriesIsRefusedBeforeAnythingIsWritten) {
  struct Shape {
    const char* name;
    const char* extra;  // the user's entry below textures, none for its own files only
    bool ignored;
    std::function<void(const stdfs::path&)> place;
  };
  const std::vector<Shape> shapes{
      {"its own files only", nullptr, false, [](const stdfs::path&) {}},
      {"an untracked file", "textures/notes.txt", false,
       [](const stdfs::path& at) { write_bytes(at / "notes.txt", "notes"); }},
      {"an ignored file", "textures/build.log", true, [](const stdfs::path& at) { write_bytes(at / "build.log", "log"); }},
      {"an untracked folder", "textures/mine", false,
       [](const stdfs::path& at) { write_bytes(at / "mine" / "x.txt", "mine"); }},
      {"an empty folder", "textures/e", false, [](const stdfs::path& at) { stdfs::create_directories(at / "e"); }},
      {"a link", "textures/ln", false, [](const stdfs::path& at) { stdfs::create_symlink("nowhere", at / "ln"); }},
      {"an untracked file one level down", "textures/sub/notes.txt", false,
       [](const stdfs::path& at) { write_bytes(at / "sub" / "notes.txt", "notes below"); }},
  };
  const auto tree_text = [](const stdfs::path& root) {
    std::vector<std::string> names;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().lexically_relative(root).string();
      if (name.starts_with(".kestrine")) continue;
      if (it->is_symlink()) {
        names.push_back(name + "->" + stdfs::read_symlink(it->path()).string());
        it.disable_recursion_pending();
      } else {
        names.push_back(name + (it->is_directory() ? "/" : "=" + read_bytes(it->path())));
      }
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) out += name + " ";
    return out;
  };
  std::string matrix;
  int wrong = 0;
  int rows = 0;
  for (const Shape& shape : shapes) {
    for (const bool listing_fails : {false, true}) {
      const std::string row = std::string(shape.name) + (listing_fails ? ", listings failing" : "");
      SCOPED_TRACE(row);
      WorkingTree tree;
      RunningClock running;
      tree.commit_file("tex/a.png", "texture");
      tree.commit_file("textures/old.png", "old texture");
      tree.commit_file("textures/sub/old2.png", "older texture");
      const base::Hash address = ok(run_coro(state::serialize_state(tree.state)));
      auto moved = ok(run_coro(state::read_state_data(*tree.context, address)));
      ok(run_coro(state::remove_node(*moved, ok(run_coro(state::lookup_node(*moved, 0, P("textures/sub/old2.png")))))));
      ok(run_coro(state::remove_node(*moved, ok(run_coro(state::lookup_node(*moved, 0, P("textures/sub")))))));
      ok(run_coro(state::remove_node(*moved, ok(run_coro(state::lookup_node(*moved, 0, P("textures/old.png")))))));
      ok(run_coro(state::remove_node(*moved, ok(run_coro(state::lookup_node(*moved, 0, P("textures")))))));
      ok(run_coro(state::rename_node(*moved, ok(run_coro(state::lookup_node(*moved, 0, P("tex")))), "textures")));
      const auto side = [&](const state::RevisionStateHandle& st, std::string_view path) {
        stream::NodeChangeState s;
        s.mapping.repository = tree.context;
        s.mapping.state = st;
        s.mapping.path = P(path);
        auto id = run_coro(state::lookup_node(*st, 0, P(path)));
        s.mapping.node = id ? *id : node::NO_NODE;
        if (id) {
          const node::Node record = ok(run_coro(state::get_node(*st, *id)));
          s.flags = record.flags;
          s.address = record.address;
        }
        return s;
      };
      const auto change = [&](stream::NodeChangeAction action, std::string_view from, std::string_view to) {
        stream::NodeChange c;
        c.action = action;
        c.from = side(tree.state, from);
        c.to = side(moved, to);
        return c;
      };
      using A = stream::NodeChangeAction;
      // The tracked folder's entries go, then the folder moves in its place.
      const std::vector<stream::NodeChange> changes{
          change(A::Delete, "textures/old.png", "textures/old.png"),
          change(A::Delete, "textures/sub/old2.png", "textures/sub/old2.png"),
          change(A::Delete, "textures/sub", "textures/sub"),
          change(A::Move, "tex", "textures"),
      };
      const stdfs::path at = tree.work / "textures";
      shape.place(at);
      if (shape.ignored) tree.context->excluded.insert(shape.extra);
      const std::string before = tree_text(tree.work);
      VerifyRequest request;
      request.changes = std::make_shared<const std::vector<stream::NodeChange>>(changes);
      request.context = tree.context;
      request.provider = tree.provider;
      request.current = tree.state;
      if (listing_fails) io::faults::fail_nth(io::faults::FileStep::NameList, 1, EIO, true);
      auto verified = run_coro(verify_changes(request));
      io::faults::reset();
      std::string fault;
      std::string answer;
      if (verified) {
        answer = "passes";
        if (shape.extra != nullptr) fault += std::string(" passed with ") + shape.extra + " in the way;";
        if (listing_fails) fault += " passed though no listing could be read;";
        RealizeSettings settings;
        settings.context = tree.context;
        settings.provider = tree.provider;
        settings.staged = tree.state;
        settings.clock = &running.clock;
        auto realized =
            run_coro(realize_changes(settings, std::make_shared<const std::vector<stream::NodeChange>>(*verified)));
        if (!realized) fault += " realize then failed part-way: " + realized.error().debug() + ";";
        if (tree_text(tree.work) != "textures/ textures/a.png=texture ") fault += " left " + tree_text(tree.work) + ";";
      } else {
        const std::string told = verified.error().debug();
        answer = "refused: " + told.substr(0, told.find('\n'));
        if (listing_fails) {
          if (verified.error().holds<error_set::LocalModifications>()) fault += " a failed listing told as the user's entry;";
          if (told.find("Failed to list") == std::string::npos || told.find("textures") == std::string::npos) {
            fault += " not told as the failed listing of textures: " + told + ";";
          }
        } else {
          if (shape.extra == nullptr) fault += " refused with nothing of the user's there: " + told + ";";
          if (!verified.error().holds<error_set::LocalModifications>()) fault += " not LocalModifications;";
          if (shape.extra != nullptr && told.find(shape.extra) == std::string::npos) {
            fault += std::string(" ") + shape.extra + " not named: " + told + ";";
          }
          if (shape.ignored && told.find("An ignored entry") == std::string::npos) fault += " not told as ignored;";
        }
        if (tree_text(tree.work) != before) fault += " the tree changed: " + tree_text(tree.work) + ";";
      }
      EXPECT_EQ(fault, "");
      ++rows;
      wrong += fault.empty() ? 0 : 1;
      matrix += "  " + row + " -> " + answer + (fault.empty() ? "" : "  WRONG:" + fault) + "\n";
    }
  }
  std::printf("a folder moved onto a tracked folder holding more (%d rows, %d wrong)\n%s", rows, wrong, matrix.c_str());
}

// A working file whose content cannot be judged is never taken for
// unchanged: the change that would overwrite it does not pass.
TEST(Verify, UnreadableComparisonCountsAsModified) {
  TwoStates states;
  states.tree.calls->metadata_errors_from[states.tree.work / "a.txt"] = 2;
  auto result = run_coro(verify_changes(verify_request(states)));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().holds<error_set::LocalModifications>() ||
              result.error().debug().find("Failed to read a.txt to compare it") != std::string::npos)
      << result.error().debug();
}

// One operation hashes a file once, however many comparisons it makes of
// it: here verify's three (the file against the current revision's node, the
// incoming node and the node the change starts from) and staging's, after it.
TEST(Verify, EachFileIsHashedOncePerOperation) {
  WorkingTree tree;
  tree.commit_file("f.txt", "RRRR");  // the current revision
  const base::Hash current_address = ok(run_coro(state::serialize_state(tree.state)));
  auto other = ok(run_coro(state::read_state_data(*tree.context, current_address)));
  ok(run_coro(state::update_node_content(*other, ok(run_coro(state::lookup_node(*other, 0, P("f.txt")))), 4,
                                         tree.store("BBBB"))));
  const base::Hash other_address = ok(run_coro(state::serialize_state(other)));
  other = ok(run_coro(state::read_state_data(*tree.context, other_address)));
  tree.write("f.txt", "WWWW");  // edited: neither side's content
  auto side = [&](const state::RevisionStateHandle& st) {
    stream::NodeChangeState s;
    s.mapping.repository = tree.context;
    s.mapping.state = st;
    s.mapping.path = P("f.txt");
    s.mapping.node = ok(run_coro(state::lookup_node(*st, 0, P("f.txt"))));
    const node::Node record = ok(run_coro(state::get_node(*st, s.mapping.node)));
    s.flags = record.flags;
    s.address = record.address;
    return s;
  };
  stream::NodeChange change;
  change.action = stream::NodeChangeAction::Keep;
  change.from = side(other);
  change.to = side(other);
  VerifyRequest request;
  request.changes = std::make_shared<const std::vector<stream::NodeChange>>(std::vector<stream::NodeChange>{change});
  request.context = tree.context;
  request.provider = tree.provider;
  request.current = tree.state;
  auto result = run_coro(verify_changes(request));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().holds<error_set::LocalModifications>()) << result.error().debug();
  EXPECT_EQ(tree.calls->comparisons.load(), 3);
  EXPECT_EQ(tree.calls->hashings_of(tree.work / "f.txt"), 1);
  // Staging the file in the same operation reuses the hash.
  auto staged = run_coro(stage::stage_path(tree.request("f.txt")));
  ASSERT_TRUE(staged) << staged.error().debug();
  EXPECT_EQ(tree.node_at("f.txt").flags & 0x0030, 0x0030);
  EXPECT_EQ(tree.calls->comparisons.load(), 4);
  EXPECT_EQ(tree.calls->hashings_of(tree.work / "f.txt"), 1);
  // Another operation hashes it afresh.
  auto fresh = fs::FilesystemProvider::make_os(tree.work, tree.calls);
  request.provider = fresh;
  ASSERT_FALSE(run_coro(verify_changes(request)));
  EXPECT_EQ(tree.calls->hashings_of(tree.work / "f.txt"), 2);
}

// Over the system's own calls a small working file is looked at and read in
// one job (a look that finds no small file to read is made without the
// job), and the folders above the changed paths are looked at together
// before the checks; what the check decides is what the step-by-step look
// decides: the same changes kept, the same local modifications refused.
TEST(Verify, OneLookAtASmallFileDecidesAsTheStepByStepLookDoes) {
  struct Case {
    const char* name;
    const char* content;  // what a.txt holds; null: left as B has it
    bool link = false;    // a.txt is a link to a file holding `content`
    void (*plant)(TwoStates&) = nullptr;  // what else stands in the tree
  };
  const Case cases[] = {
      {"unchanged", nullptr},
      {"edited at the same size", "ALPHA3"},
      {"edited to another size", "LOCAL!!"},
      {"already restored", "alpha"},
      {"a link to the incoming content", "alpha", true},
      {"a.txt gone", nullptr, false, [](TwoStates& states) { stdfs::remove(states.tree.work / "a.txt"); }},
      {"a folder where a.txt stands", nullptr, false,
       [](TwoStates& states) {
         stdfs::remove(states.tree.work / "a.txt");
         stdfs::create_directories(states.tree.work / "a.txt");
       }},
      {"a link to a folder in place of d", nullptr, false,
       [](TwoStates& states) {
         const stdfs::path outside = states.tree.temp.path() / "outside";
         stdfs::create_directories(outside);
         stdfs::copy(states.tree.work / "d", outside);
         stdfs::remove_all(states.tree.work / "d");
         stdfs::create_directory_symlink(outside, states.tree.work / "d");
       }},
      {"a file in place of the folder n", nullptr, false,
       [](TwoStates& states) {
         stdfs::remove_all(states.tree.work / "n");
         states.tree.write("n", "not a folder");
       }},
      {"a file in place of the folder x", nullptr, false, [](TwoStates& states) { states.tree.write("x", "in the way"); }},
  };
  const auto outcome = [](const RealizeResult<std::vector<stream::NodeChange>>& kept) {
    if (!kept) return std::string(kept.error().holds<error_set::LocalModifications>() ? "modified" : "error");
    std::string paths;
    for (const auto& change : *kept) paths += std::string(change_path(change).text()) + " ";
    return paths;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStates states;
    if (c.link) {
      states.tree.write("elsewhere.txt", c.content);
      stdfs::remove(states.tree.work / "a.txt");
      stdfs::create_symlink(states.tree.work / "elsewhere.txt", states.tree.work / "a.txt");
    } else if (c.content) {
      states.tree.write("a.txt", c.content);
    }
    if (c.plant) c.plant(states);
    VerifyRequest by_steps = verify_request(states);
    ASSERT_FALSE(by_steps.provider->folds_file_steps());
    const std::string expected = outcome(run_coro(verify_changes(by_steps)));
    VerifyRequest in_one_job = verify_request(states);
    in_one_job.provider = fs::FilesystemProvider::make_os(states.tree.work);
    ASSERT_TRUE(in_one_job.provider->folds_file_steps());
    const std::string found = outcome(run_coro(verify_changes(in_one_job)));
    std::printf("  %-36s %s\n", c.name, expected.c_str());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(in_one_job.counters->modified.load(), by_steps.counters->modified.load());
  }
}

// The verify of a restore looks recorded times up in the table read ahead
// instead of asking the store file by file: on random trees it keeps the same
// changes and counts the same files, kept or refused, as the store's answers
// give; with the table read, it answers so even while the store refuses
// every look-up (the table is what it consults). Among the files: some whose
// recorded time is their time, some edited at the same size behind it (the
// time put back: the recorded time settles them as unchanged), some edited
// with no time recorded, some with a stale time, some at another size.
TEST(Verify, TheTableReadAheadDecidesAsTheStoreOnRandomTrees) {
  enum Kind { Untouched, Recorded, RecordedStale, EditedBehindRecord, EditedUnrecorded, Resized, KindCount };
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    WorkingTree tree;
    RunningClock running;
    const std::size_t files = 20 + rng() % 40;
    std::vector<std::string> paths;
    std::vector<std::string> a_content;
    for (std::size_t i = 0; i < files; ++i) {
      paths.push_back("d" + std::to_string(rng() % 4) + "/f" + std::to_string(i) + ".bin");
      std::string content(1 + rng() % 300, 'a');
      for (char& c : content) c = static_cast<char>('a' + rng() % 26);
      a_content.push_back(content);
      tree.commit_file(paths.back(), content);
    }
    const base::Hash a_address = ok(run_coro(state::serialize_state(tree.state)));
    state::RevisionStateHandle a = ok(run_coro(state::read_state_data(*tree.context, a_address)));
    // B: about half the files hold other bytes; the working copy holds B.
    std::vector<bool> changed(files);
    for (std::size_t i = 0; i < files; ++i) {
      changed[i] = rng() % 2 == 0;
      if (!changed[i]) continue;
      std::string content = a_content[i];
      for (char& c : content) c = static_cast<char>('A' + rng() % 26);
      const std::uint32_t id = ok(run_coro(state::lookup_node(*tree.state, 0, P(paths[i]))));
      ok(run_coro(state::update_node_content(*tree.state, id, content.size(), tree.store(content))));
      tree.write(paths[i], content);
    }
    const base::Hash b_address = ok(run_coro(state::serialize_state(tree.state)));
    state::RevisionStateHandle b = ok(run_coro(state::read_state_data(*tree.context, b_address)));
    auto side = [&](const state::RevisionStateHandle& st, const std::string& path) {
      stream::NodeChangeState out;
      out.mapping.repository = tree.context;
      out.mapping.state = st;
      out.mapping.path = P(path);
      out.mapping.node = ok(run_coro(state::lookup_node(*st, 0, P(path))));
      const node::Node record = ok(run_coro(state::get_node(*st, out.mapping.node)));
      out.flags = record.flags;
      out.address = record.address;
      return out;
    };
    std::vector<stream::NodeChange> changes;
    for (std::size_t i = 0; i < files; ++i) {
      if (!changed[i]) continue;
      stream::NodeChange change;
      change.action = stream::NodeChangeAction::Keep;
      change.from = side(b, paths[i]);
      change.to = side(a, paths[i]);
      changes.push_back(std::move(change));
    }
    // Each working file's kind, and the recorded times.
    for (std::size_t i = 0; i < files; ++i) {
      const stdfs::path at = tree.work / paths[i];
      const std::uint64_t time = ok(run_coro(tree.provider->node_file_info(P(paths[i])))).modified;
      auto record = [&](std::uint64_t t) {
        tree.context->file_time_queue().push(
            repository::FileTimeRecord{repository::mutable_key_file_mtime(tree.context->id(), paths[i]), t});
      };
      struct stat seen {};
      ASSERT_EQ(::lstat(at.c_str(), &seen), 0);
      std::string bytes = read_bytes(at);
      switch (static_cast<Kind>(rng() % KindCount)) {
        case Untouched:
        case KindCount:
          break;
        case Recorded:
          record(time);
          break;
        case RecordedStale:
          record(time - 1 - rng() % 1000);
          break;
        case EditedBehindRecord: {
          record(time);
          bytes[rng() % bytes.size()] ^= 1;
          tree.write(paths[i], bytes);
          const struct timespec times[2] = {seen.st_atim, seen.st_mtim};
          ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
          break;
        }
        case EditedUnrecorded:
          bytes[rng() % bytes.size()] ^= 1;
          tree.write(paths[i], bytes);
          break;
        case Resized:
          record(time);
          tree.write(paths[i], bytes + "+");
          break;
      }
    }
    (void)run_coro(file_times::flush_file_times(*tree.context, false, running.clock));
    auto list = std::make_shared<const std::vector<stream::NodeChange>>(std::move(changes));
    // What was kept, or "refused"; keeping local changes, also the counts
    // (a refused run stops at its first modified file: its counts vary).
    auto verify = [&](std::shared_ptr<const file_times::RecordedTimesSlot> table, bool forward) {
      VerifyRequest request;
      request.changes = list;
      request.context = tree.context;
      request.provider = fs::FilesystemProvider::make_os(tree.work, tree.calls);  // hashes of its own
      request.current = b;
      request.options.forward_changes = forward;
      request.recorded_times = std::move(table);
      auto kept = run_coro(verify_changes(request));
      if (!kept) return kept.error().holds<error_set::LocalModifications>() ? std::string("refused") : kept.error().debug();
      std::string outcome;
      for (const auto& change : *kept) outcome += std::string(change_path(change).text()) + " ";
      return outcome + "unchanged " + std::to_string(request.counters->unchanged.load()) + " modified " +
             std::to_string(request.counters->modified.load());
    };
    auto slot = std::make_shared<file_times::RecordedTimesSlot>(tree.context->id());
    auto reading = run_coro([&]() -> boost::asio::awaitable<vellumo::common::async::OneShotReceiver<bool>> {
      co_return file_times::spawn_recorded_times_read(tree.context->mutable_store(), slot, tree.context->id(), 4);
    }());
    (void)run_coro(reading.wait());
    ASSERT_NE(slot->get(), nullptr);
    for (bool forward : {false, true}) {
      SCOPED_TRACE(forward ? "keeping local changes" : "refusing local changes");
      const std::string by_store = verify(nullptr, forward);
      EXPECT_EQ(verify(slot, forward), by_store);
      file_times::fail_mutable_handle_calls(storage::StoreError(error_set::traced_error("refused by the test")));
      const std::string while_refused = verify(slot, forward);
      file_times::fail_mutable_handle_calls(std::nullopt);
      EXPECT_EQ(while_refused, by_store);
    }
  }
}

// The check before a deletion settles a file by its size and recorded time,
// as the commit's scan does, and reads it only where they do not: every
// combination of a recorded time (none, the file's, another), the racy window
// (the time not older than the clock's reading at the start) and the file's
// content (as committed, edited at its size with its time put back, resized)
// is deleted over a seam that counts the comparisons that read the file. The
// model: the file is settled when its size is the node's and its recorded
// time is its own and older than the reading; it is read when its size is the
// node's and it is not settled; it stands in the way when it is read and
// differs, or differs in size; a time is recorded only for a file read and
// found unchanged outside the racy window. The same outcome over the
// system's own calls (the look that reads in one job).
TEST(Verify, TheDeletionCheckReadsOnlyWhereTheSizeOrTheRecordedTimeDoNotSettleTheFile) {
  enum class Recorded { None, Own, Other };
  enum class Content { Committed, EditedAtItsSize, Resized };
  constexpr std::uint64_t file_time = 1'700'000'000'123;  // milliseconds since 1970
  std::vector<std::string> matrix;
  for (Recorded recorded : {Recorded::None, Recorded::Own, Recorded::Other}) {
    for (bool racy : {false, true}) {
      for (Content content : {Content::Committed, Content::EditedAtItsSize, Content::Resized}) {
        const std::string name = std::string(recorded == Recorded::None  ? "no time"
                                             : recorded == Recorded::Own ? "its time"
                                                                         : "another time") +
                                 (racy ? ", racy" : "") +
                                 (content == Content::Committed         ? ", as committed"
                                  : content == Content::EditedAtItsSize ? ", edited at its size"
                                                                        : ", resized");
        SCOPED_TRACE(name);
        // The model.
        const bool same_size = content != Content::Resized;
        const bool settled = same_size && recorded == Recorded::Own && !racy;
        const int reads = same_size && !settled ? 1 : 0;
        const bool kept = settled || content == Content::Committed;
        const bool records = reads == 1 && content == Content::Committed && !racy;

        const std::string committed(300, 'c');
        std::string on_disk = committed;
        if (content == Content::EditedAtItsSize) on_disk[150] = 'E';
        if (content == Content::Resized) on_disk += "+";
        std::string outcomes;
        for (bool system_calls : {false, true}) {
          WorkingTree tree;
          tree.commit_file("d/f.bin", committed);
          const base::Hash address = ok(run_coro(state::serialize_state(tree.state)));
          auto current = ok(run_coro(state::read_state_data(*tree.context, address)));
          auto target = ok(run_coro(state::read_state_data(*tree.context, address)));
          ok(run_coro(state::remove_node(*target, ok(run_coro(state::lookup_node(*target, 0, P("d/f.bin")))))));
          tree.write("d/f.bin", on_disk);
          const struct timespec times[2] = {{static_cast<time_t>(file_time / 1000), 0},
                                            {static_cast<time_t>(file_time / 1000),
                                             static_cast<long>(file_time % 1000) * 1'000'000}};
          ASSERT_EQ(::utimensat(AT_FDCWD, (tree.work / "d/f.bin").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
          if (recorded != Recorded::None) {
            tree.context->file_time_queue().push(repository::FileTimeRecord{
                repository::mutable_key_file_mtime(tree.context->id(), "d/f.bin"),
                recorded == Recorded::Own ? file_time : file_time - 5000});
            (void)run_coro(file_times::flush_file_times(*tree.context, false));
          }
          stream::NodeChange change;
          change.action = stream::NodeChangeAction::Delete;
          change.from.mapping.repository = tree.context;
          change.from.mapping.state = current;
          change.from.mapping.path = P("d/f.bin");
          change.from.mapping.node = ok(run_coro(state::lookup_node(*current, 0, P("d/f.bin"))));
          const node::Node record = ok(run_coro(state::get_node(*current, change.from.mapping.node)));
          change.from.flags = record.flags;
          change.from.address = record.address;
          change.to.mapping.repository = tree.context;
          change.to.mapping.state = target;
          change.to.mapping.path = P("d/f.bin");
          change.to.mapping.node = node::NO_NODE;
          VerifyRequest request;
          request.changes = std::make_shared<const std::vector<stream::NodeChange>>(1, change);
          request.context = tree.context;
          request.provider = system_calls ? fs::FilesystemProvider::make_os(tree.work)
                                          : fs::FilesystemProvider::make_os(tree.work, tree.calls);
          request.current = current;
          request.record_before = racy ? file_time : file_time + 1000;
          auto verified = run_coro(verify_changes(request));
          const bool stood_in_way = !verified && verified.error().holds<error_set::LocalModifications>();
          ASSERT_TRUE(verified || stood_in_way) << verified.error().debug();
          EXPECT_EQ(!stood_in_way, kept);
          if (!system_calls) { EXPECT_EQ(tree.calls->comparisons.load(), reads); }
          EXPECT_EQ(tree.context->file_time_queue().size(), records ? 1u : 0u);
          outcomes += std::string(system_calls ? " system calls: " : "by the seam: ") +
                      (stood_in_way ? "in the way" : "deleted") +
                      (system_calls ? "" : ", read " + std::to_string(tree.calls->comparisons.load()) + "x") +
                      (tree.context->file_time_queue().size() != 0 ? ", time recorded" : "");
        }
        matrix.push_back(name + ": " + outcomes);
      }
    }
  }
  std::printf("the check before a deletion:\n");
  for (const std::string& row : matrix) std::printf("  %s\n", row.c_str());
}

// A file that already holds what the change leads to (a restore stopped
// after writing it) is done: the change is dropped, nothing counts as
// modified, and the temporary the stopped restore left beside it is removed.
// A file holding neither side's content still stands in the way.
TEST(Verify, AFileAlreadyHoldingTheTargetIsDoneNotModified) {
  struct Case {
    const char* name;
    std::string content;
    bool done;
  };
  const Case cases[] = {
      {"already restored", "alpha", true},
      {"edited locally", "LOCAL!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStates states;
    states.tree.write("a.txt", c.content);
    states.tree.write("a.txt.~kestrinetemp", "alp");
    VerifyRequest request = verify_request(states);
    auto kept = run_coro(verify_changes(request));
    if (!c.done) {
      ASSERT_FALSE(kept);
      EXPECT_TRUE(kept.error().holds<error_set::LocalModifications>()) << kept.error().debug();
      EXPECT_EQ(request.counters->modified.load(), 1u);
      continue;
    }
    ASSERT_TRUE(kept) << kept.error().debug();
    EXPECT_EQ(kept->size(), 6u);
    for (const auto& change : *kept) EXPECT_NE(change_path(change).text(), "a.txt");
    EXPECT_EQ(request.counters->modified.load(), 0u);
    // A file under a temporary-looking name that no record names is not the restore's to remove.
    EXPECT_TRUE(stdfs::exists(states.tree.work / "a.txt.~kestrinetemp"));
    auto realized = run_coro(realize_changes(states.settings(), std::make_shared<const std::vector<stream::NodeChange>>(
                                                                     std::move(*kept))));
    ASSERT_TRUE(realized) << realized.error().debug();
    EXPECT_EQ(read_bytes(states.tree.work / "a.txt"), "alpha");
  }
}

// A folder that the restore turns into a file: a stopped restore that has
// already put the file there is run again without a local modification.
TEST(Verify, AFolderAlreadyTurnedIntoItsFileIsDone) {
  WorkingTree tree;
  RunningClock running;
  tree.commit_file("k/x", "inside");
  const state::RevisionStateHandle b = tree.state;  // the working copy's revision: a folder k
  auto a = ok(run_coro(state::read_state_data(*tree.context, ok(run_coro(state::serialize_state(b))))));
  ok(run_coro(state::remove_node(*a, ok(run_coro(state::lookup_node(*a, 0, P("k/x")))))));
  ok(run_coro(state::remove_node(*a, ok(run_coro(state::lookup_node(*a, 0, P("k")))))));
  node::Node file;
  file.flags = node::flags::File;
  file.name_hash = fsutil::folded_name_hash("k");
  file.size = 2;
  file.address = tree.store("KK");
  ok(run_coro(state::add_child_node(*a, 0, "k", file)));
  // What the stopped restore left: the folder gone, the file written.
  stdfs::remove_all(tree.work / "k");
  tree.write("k", "KK");

  auto side = [&](const state::RevisionStateHandle& st, std::string_view path, bool with_node) {
    stream::NodeChangeState s;
    s.mapping.repository = tree.context;
    s.mapping.state = st;
    s.mapping.path = P(path);
    if (!with_node) return s;
    s.mapping.node = ok(run_coro(state::lookup_node(*st, 0, P(path))));
    const node::Node record = ok(run_coro(state::get_node(*st, s.mapping.node)));
    s.flags = record.flags;
    s.address = record.address;
    return s;
  };
  auto change = [&](stream::NodeChangeAction action, std::string_view path, bool from_node, bool to_node) {
    stream::NodeChange c;
    c.action = action;
    c.from = side(b, path, from_node);
    c.to = side(a, path, to_node);
    return c;
  };
  using A = stream::NodeChangeAction;
  VerifyRequest request;
  request.changes = std::make_shared<const std::vector<stream::NodeChange>>(std::vector<stream::NodeChange>{
      change(A::Delete, "k/x", true, false), change(A::Delete, "k", true, false), change(A::Add, "k", false, true)});
  request.context = tree.context;
  request.provider = tree.provider;
  request.current = b;
  auto kept = run_coro(verify_changes(request));
  ASSERT_TRUE(kept) << kept.error().debug();
  EXPECT_EQ(request.counters->modified.load(), 0u);
  for (const auto& c : *kept) EXPECT_NE(change_path(c).text(), "k");
  RealizeSettings settings;
  settings.context = tree.context;
  settings.provider = tree.provider;
  settings.clock = &running.clock;
  auto realized =
      run_coro(realize_changes(settings, std::make_shared<const std::vector<stream::NodeChange>>(std::move(*kept))));
  ASSERT_TRUE(realized) << realized.error().debug();
  EXPECT_EQ(read_bytes(tree.work / "k"), "KK");
}

// A deleted folder still on disk is checked by the working-copy scan below
// it: a file of the tree that changed refuses the run; a file only on disk
// and a file already gone do not. The check leaves the stored tree unmarked.
TEST(Verify, DeletedFolderOnDiskIsCheckedBelowIt) {
  struct Case {
    const char* name;
    std::function<void(WorkingTree&)> edit;
    bool refused;
  };
  const Case cases[] = {
      {"unchanged", [](WorkingTree&) {}, false},
      {"file edited", [](WorkingTree& t) { t.write("n/new.txt", "NEW!"); }, true},
      {"file added", [](WorkingTree& t) { t.write("n/extra.txt", "extra"); }, false},
      {"file gone", [](WorkingTree& t) { stdfs::remove(t.work / "n/new.txt"); }, false},
      {"folder in place of the file",
       [](WorkingTree& t) {
         stdfs::remove(t.work / "n/new.txt");
         stdfs::create_directories(t.work / "n/new.txt/inner");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStates states;
    const base::Hash stored = ok(run_coro(state::serialize_state(states.b)));
    ASSERT_FALSE(states.b->is_modified());
    c.edit(states.tree);
    VerifyRequest request = verify_request(states);
    request.changes = std::make_shared<const std::vector<stream::NodeChange>>(
        std::vector<stream::NodeChange>{states.change(stream::NodeChangeAction::Delete, "n", "n")});
    auto kept = run_coro(verify_changes(request));
    if (c.refused) {
      ASSERT_FALSE(kept);
      EXPECT_TRUE(kept.error().holds<error_set::LocalModifications>()) << kept.error().debug();
    } else {
      ASSERT_TRUE(kept) << kept.error().debug();
      EXPECT_EQ(kept->size(), 1u);
    }
    EXPECT_FALSE(states.b->is_modified());
    EXPECT_EQ(states.b->state_address(), stored);
    const std::uint32_t file = ok(run_coro(state::lookup_node(*states.b, 0, P("n/new.txt"))));
    EXPECT_EQ(ok(run_coro(state::get_node(*states.b, file))).flags & 0x3F8, 0);
  }
}

// The events a call's caller receives.
struct SyncEvents {
  std::mutex mutex;
  std::vector<std::string> files;
  std::vector<SyncProgressSnapshot> progress;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<SyncEvents*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* file = api::event_payload<api::KestrineRevisionSyncFileEventData>(*event)) {
      self->files.emplace_back(file->path.view());
    }
    if (auto* p = api::event_payload<api::KestrineRevisionSyncProgressEventData>(*event)) {
      self->progress.push_back(SyncProgressSnapshot{p->fileUpdate, p->fileUpdateTotal, p->fileDelete,
                                                    p->fileDeleteTotal, p->fileAutomerge, p->fileConflict,
                                                    p->bytesUpdate, p->bytesUpdateTotal, p->discoveryComplete});
    }
  }
};

TEST(RealizeEvents, OneFileEventPerPathAndAFinalProgress) {
  TwoStates states;
  boost::asio::io_context io;
  SyncEvents events;
  {
    auto relay = api::EventRelay::create(&SyncEvents::callback, &events, io.get_executor());
    auto context = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    base::TaskContextScope scope(context);
    auto result = run_coro(realize_changes(states.settings(), states.changes_back_to_a()));
    ASSERT_TRUE(result) << result.error().debug();
    relay->close();
  }
  io.run();
  std::vector<std::string> files = events.files;
  std::sort(files.begin(), files.end());
  // Deletions that emptied a folder report the file, not the kept folder y.
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "d/b.txt", "n", "n/new.txt", "x", "x/m.txt"}));
  ASSERT_FALSE(events.progress.empty());
  EXPECT_TRUE(events.progress.back().discovery_complete);
  EXPECT_EQ(events.progress.back().file_update, 2u);
}

TEST(RealizeEvents, ReporterTicksEveryHundredMillisecondsOfItsClock) {
  vellumo::common::ManualClock clock;
  boost::asio::io_context io;
  SyncEvents events;
  {
    auto relay = api::EventRelay::create(&SyncEvents::callback, &events, io.get_executor());
    auto context = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    base::TaskContextScope scope(context);
    auto counters = std::make_shared<SyncProgressCounters>();
    ProgressReporter reporter(counters, clock);
    ASSERT_TRUE(clock.wait_for_waiters(1));  // the event at 0 ms went out, the reporter waits
    counters->file_update = 1;
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(clock.wait_for_waiters(1));
    counters->file_update = 2;
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(clock.wait_for_waiters(1));
    run_coro(reporter.stop());
    clock.advance(std::chrono::milliseconds(500));  // nothing more once stopped
    relay->close();
  }
  io.run();
  ASSERT_EQ(events.progress.size(), 3u);
  EXPECT_EQ(events.progress[0].file_update, 0u);
  EXPECT_EQ(events.progress[1].file_update, 1u);
  EXPECT_EQ(events.progress[2].file_update, 2u);
}

TEST(ChangeRecord, NodeAccess) {
  TwoStates states;
  auto edit = states.change(stream::NodeChangeAction::Keep, "a.txt", "a.txt");
  EXPECT_EQ(ok(run_coro(change_from_node(edit))).size, 6u);
  EXPECT_FALSE(ok(run_coro(change_is_directory(edit))));
  EXPECT_EQ(new_address_if_changed(edit), edit.to.address.hash);
  auto folder = states.change(stream::NodeChangeAction::Delete, "n", "n");  // no node on the to side
  EXPECT_TRUE(ok(run_coro(change_is_directory(folder))));
  EXPECT_EQ(new_address_if_changed(folder), std::nullopt);
  edit.to.address = edit.from.address;
  EXPECT_EQ(new_address_if_changed(edit), std::nullopt);
}

// Holds every content write until no new one has started for a while: with
// the bound kept, 10,001 are then in flight (the dispatcher starts another
// only after one has finished); without it, all of them would be.
class HeldWrites : public fs::testing::FaultyCalls {
 public:
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::shared_ptr<vellumo::common::async::Channel<bool>> gate =
      std::make_shared<vellumo::common::async::Channel<bool>>(1);
  boost::asio::awaitable<immutable::ImmutableResult<void>> write_stored_content(const immutable::StoreHandle&,
                                                                               const immutable::ReadOptions&,
                                                                               base::Address,
                                                                               std::filesystem::path) override {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    (void)co_await gate->receive();
    --in_flight;
    co_return std::unexpected(error_set::traced_error_in<immutable::StoreError>("held write"));
  }
};

TEST(RealizeBounds, AtMostTenThousandAndOneFileWritesAtOnce) {
  WorkingTree tree;
  RunningClock running;
  constexpr int FILES = 10050;
  node::Node file;
  file.flags = node::flags::File;
  file.size = 1;
  std::vector<stream::NodeChange> changes;
  changes.reserve(FILES);
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(i);
    file.name_hash = fsutil::folded_name_hash(name);
    const std::uint32_t id = ok(run_coro(state::add_child_node(*tree.state, 0, name, file)));
    stream::NodeChange change;
    change.action = stream::NodeChangeAction::Add;
    change.to.mapping.repository = tree.context;
    change.to.mapping.state = tree.state;
    change.to.mapping.path = P(name);
    change.to.mapping.node = id;
    change.from.mapping.node = node::NO_NODE;
    changes.push_back(std::move(change));
  }
  auto held = std::make_shared<HeldWrites>();
  RealizeSettings settings;
  settings.context = tree.context;
  settings.provider = fs::FilesystemProvider::make_os(tree.work, held);
  settings.clock = &running.clock;
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    // Waits until the count reached the bound, then a while longer: a dispatcher that overran it
    // would show a larger count. A count that stays short of it (a loaded machine, or a bound
    // lower than promised) is released after ten minutes and fails the count below.
    int last = -1;
    int steady = 0;
    for (int round = 0; !finished && steady < 10 && round < 30000; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int now = held->in_flight.load();
      steady = now >= static_cast<int>(MAX_OUTSTANDING_FILE_TASKS) + 1 && now == last ? steady + 1 : 0;
      last = now;
    }
    held->gate->close();
  });
  auto result =
      run_coro(realize_changes(settings, std::make_shared<const std::vector<stream::NodeChange>>(std::move(changes))));
  finished = true;
  watcher.join();
  ASSERT_FALSE(result);  // every held write fails once released
  EXPECT_EQ(held->most.load(), static_cast<int>(MAX_OUTSTANDING_FILE_TASKS) + 1);
  EXPECT_EQ(held->in_flight.load(), 0);
}

// With every file write held, the dispatcher stops taking changes once
// 10,001 writes are in flight; discovery then fills the channel (200,000) and
// waits with one more change read. Discovery counts each change it reads, so
// the count stops there; without the bound it would reach every change.
TEST(RealizeBounds, AtMostTwoHundredThousandChangesQueued) {
  WorkingTree tree;
  RunningClock running;
  constexpr std::size_t HELD = MAX_OUTSTANDING_FILE_TASKS + 1 + CHANGE_CHANNEL_CAPACITY + 1;
  constexpr std::size_t CHANGES = HELD + 5000;
  // Every change adds a path from the one file node.
  node::Node file;
  file.flags = node::flags::File;
  file.size = 1;
  file.name_hash = fsutil::folded_name_hash("f");
  const std::uint32_t id = ok(run_coro(state::add_child_node(*tree.state, 0, "f", file)));
  std::vector<stream::NodeChange> changes(CHANGES);
  for (std::size_t i = 0; i < CHANGES; ++i) {
    changes[i].action = stream::NodeChangeAction::Add;
    changes[i].to.mapping.repository = tree.context;
    changes[i].to.mapping.state = tree.state;
    changes[i].to.mapping.path = P("f" + std::to_string(i));
    changes[i].to.mapping.node = id;
    changes[i].from.mapping.node = node::NO_NODE;
  }
  auto held = std::make_shared<HeldWrites>();
  RealizeSettings settings;
  settings.context = tree.context;
  settings.provider = fs::FilesystemProvider::make_os(tree.work, held);
  settings.clock = &running.clock;
  auto progress = settings.progress;
  std::atomic<bool> finished{false};
  std::atomic<std::uint64_t> queued{0};
  std::thread watcher([&] {
    // Waits until the count reached the bound, then a while longer: a
    // discovery that overran it would show a larger count.
    std::uint64_t last = 0;
    int steady = 0;
    for (int round = 0; !finished && steady < 10 && round < 30000; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::uint64_t now = progress->file_update_total.load();
      steady = now >= HELD && now == last ? steady + 1 : 0;
      last = now;
    }
    queued = progress->file_update_total.load();
    held->gate->close();
  });
  auto result =
      run_coro(realize_changes(settings, std::make_shared<const std::vector<stream::NodeChange>>(std::move(changes))));
  finished = true;
  watcher.join();
  ASSERT_FALSE(result);  // every held write fails once released
  EXPECT_EQ(held->most.load(), static_cast<int>(MAX_OUTSTANDING_FILE_TASKS) + 1);
  EXPECT_EQ(queued.load(), HELD);
  EXPECT_LT(progress->file_update_total.load(), CHANGES);  // the rest was never read
}

// Holds every metadata query (the first step of each comparison) until no new
// one has started for a while.
class HeldQueries : public fs::testing::FaultyCalls {
 public:
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::shared_ptr<vellumo::common::async::Channel<bool>> gate =
      std::make_shared<vellumo::common::async::Channel<bool>>(1);
  io::IoTask<io::FileInfo> symlink_metadata(std::filesystem::path path) override {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    (void)co_await gate->receive();
    --in_flight;
    auto symlink_metadata_awaitable = WorkingFileCalls::symlink_metadata(std::move(path));
    co_return co_await std::move(symlink_metadata_awaitable);
  }
};

TEST(RealizeBounds, AtMostOneThousandAndOneComparisonsAtOnce) {
  WorkingTree tree;
  std::vector<stream::NodeChange> changes(5000);
  for (int i = 0; i < 5000; ++i) {
    changes[i].action = stream::NodeChangeAction::Add;
    changes[i].to.mapping.path = P("missing" + std::to_string(i));
  }
  auto held = std::make_shared<HeldQueries>();
  VerifyRequest request;
  request.changes = std::make_shared<const std::vector<stream::NodeChange>>(std::move(changes));
  request.context = tree.context;
  request.provider = fs::FilesystemProvider::make_os(tree.work, held);
  request.current = tree.state;
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    // Waits until the count reached the bound, then a while longer: a dispatcher that overran it
    // would show a larger count. A count that stays short of it (a loaded machine, or a bound
    // lower than promised) is released after ten minutes and fails the count below.
    int last = -1;
    int steady = 0;
    for (int round = 0; !finished && steady < 10 && round < 30000; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int now = held->in_flight.load();
      steady = now >= static_cast<int>(MAX_OUTSTANDING_CHECK_TASKS) + 1 && now == last ? steady + 1 : 0;
      last = now;
    }
    held->gate->close();
  });
  auto kept = run_coro(verify_changes(request));
  finished = true;
  watcher.join();
  ASSERT_TRUE(kept) << kept.error().debug();
  EXPECT_EQ(kept->size(), 5000u);  // additions of paths with nothing on disk are kept
  EXPECT_EQ(held->most.load(), static_cast<int>(MAX_OUTSTANDING_CHECK_TASKS) + 1);
}

TEST(Realize, RelinkMovesAndRenamesInPlace) {
  WorkingTree tree;
  tree.commit_file("a/x", "1", false);
  tree.commit_file("a/first", "2", false);  // linked in front of x
  tree.folder("b");
  const std::uint32_t x = tree.id_at("a/x");
  ok(run_coro(relink_moved_node(tree.state, P("a/x"), P("a/y"), false)));
  EXPECT_EQ(tree.id_at("a/y"), x);
  ok(run_coro(relink_moved_node(tree.state, P("a/y"), P("b/Y"), true)));
  EXPECT_EQ(tree.id_at("b/y"), x);
  EXPECT_EQ(ok(run_coro(state::node_name_by_id(*tree.state, x))), "Y");
  EXPECT_FALSE(run_coro(state::lookup_node(*tree.state, 0, P("a/y"))));
  EXPECT_TRUE(run_coro(state::lookup_node(*tree.state, 0, P("a/first"))));
  EXPECT_EQ(tree.node_at("b/Y").flags & 0x0510, 0x0510);
}

// A large file edited in place, realized back: the pieces whose fragments
// agree are reused from the file, the others come from the store, and the
// new content replaces the file whole by a rename.
struct LargeFile {
  WorkingTree tree;
  RunningClock running;
  std::string a_bytes;
  std::string b_bytes;
  base::Address a_address;
  base::Address b_address;
  state::RevisionStateHandle a;
  state::RevisionStateHandle b;
  stdfs::path path = tree.work / "big.bin";

  // `chunk` 0: content-defined chunks; a small fixed chunk gives a tree with
  // lists of lists. `tail`: bytes B has beyond A's end. `edits`: 4 KiB spots
  // B rewrote; `rewrite_all`: B is new bytes through and through;
  // `inserted`: bytes B has inserted at a tenth of its length, which moves
  // everything after them.
  LargeFile(std::uint64_t chunk, std::size_t tail, std::size_t size = 4 << 20, bool rewrite_all = false,
            std::size_t inserted = 0) {
    std::mt19937_64 random(24);
    a_bytes.resize(size);
    for (char& c : a_bytes) c = static_cast<char>(random());
    b_bytes = a_bytes;
    if (rewrite_all) {
      for (char& c : b_bytes) c = static_cast<char>(random());
    }
    for (std::size_t spot = 0; spot < 6; ++spot) {
      const std::size_t at = spot * (b_bytes.size() / 6) + 1000 * spot;
      for (std::size_t i = 0; i < 4096; ++i) b_bytes[at + i] = static_cast<char>(random());
    }
    for (std::size_t i = 0; i < tail; ++i) b_bytes.push_back(static_cast<char>(random()));
    std::string insertion(inserted, '\0');
    for (char& c : insertion) c = static_cast<char>(random());
    b_bytes.insert(b_bytes.size() / 10, insertion);
    immutable::WriteOptions options = tree.context->make_write_options();
    options.fixed_size_chunk = chunk;
    const base::AddressContext identity = base::new_time_ordered_id();
    a_address = store(a_bytes, options, identity);
    b_address = store(b_bytes, options, identity);
    node::Node record;
    record.flags = node::flags::File;
    record.name_hash = fsutil::folded_name_hash("big.bin");
    record.size = a_bytes.size();
    record.address = a_address;
    ok(run_coro(state::add_child_node(*tree.state, 0, "big.bin", record)));
    const base::Hash serialized = ok(run_coro(state::serialize_state(tree.state)));
    a = tree.state;
    b = ok(run_coro(state::read_state_data(*tree.context, serialized)));
    ok(run_coro(state::update_node_content(*b, ok(run_coro(state::lookup_node(*b, 0, P("big.bin")))),
                                           b_bytes.size(), b_address)));
    tree.write("big.bin", b_bytes);
  }
  ~LargeFile() { io::faults::reset(); }

  base::Address store(const std::string& bytes, const immutable::WriteOptions& options,
                      const base::AddressContext& identity) {
    auto address = run_coro(immutable::write_immutable_content(tree.context->revision_store(), options,
                                                               io::SharedBytes::copy_of(std::string_view(bytes)), identity));
    if (!address) throw std::runtime_error("content not stored");
    return *address;
  }
  stream::NodeChangeState side(const state::RevisionStateHandle& state) {
    stream::NodeChangeState side;
    side.mapping.repository = tree.context;
    side.mapping.state = state;
    side.mapping.path = P("big.bin");
    side.mapping.node = ok(run_coro(state::lookup_node(*state, 0, P("big.bin"))));
    const node::Node record = ok(run_coro(state::get_node(*state, side.mapping.node)));
    side.flags = record.flags;
    side.address = record.address;
    return side;
  }
  ChangeList between(const state::RevisionStateHandle& from, const state::RevisionStateHandle& to) {
    stream::NodeChange change;
    change.action = stream::NodeChangeAction::Keep;
    change.flags = stream::change_flags::Modify;
    change.from = side(from);
    change.to = side(to);
    return std::make_shared<const std::vector<stream::NodeChange>>(std::vector<stream::NodeChange>{change});
  }
  ChangeList back_to_a() { return between(b, a); }
  RealizeResult<void> realize(ChangeList changes) {
    RealizeSettings settings;
    settings.context = tree.context;
    settings.provider = tree.provider;
    settings.clock = &running.clock;
    return run_coro(realize_changes(settings, std::move(changes)));
  }
  RealizeResult<void> realize_back_to_a() { return realize(back_to_a()); }
  // The same inside a call that asks for its data to be synced.
  RealizeResult<void> realize_back_to_a_synced() {
    api::KestrineGlobalArgs globals{};
    globals.sync_data = 1;
    base::TaskContextScope scope(api::make_call_context(globals, nullptr, "", false));
    return realize(back_to_a());
  }
  // The restore as the application runs it: the working copy checked to hold
  // B (the current revision), then what is still to do realized.
  struct Restored {
    RealizeResult<void> result;
    std::uint64_t modified = 0;
    std::size_t realized = 0;
  };
  Restored verify_and_realize(bool compare_content = false) {
    return verify_and_realize(back_to_a(), b, tree.provider, compare_content);
  }
  // The same for any change, from the working copy at `current`, through `provider`.
  Restored verify_and_realize(ChangeList changes, state::RevisionStateHandle current, fs::ProviderHandle provider,
                              bool compare_content = false) {
    VerifyRequest request;
    request.changes = std::move(changes);
    request.context = tree.context;
    request.provider = provider;
    request.current = std::move(current);
    request.options.compare_content = compare_content;
    auto kept = run_coro(verify_changes(request));
    if (!kept) return Restored{std::unexpected(std::move(kept.error())), request.counters->modified.load(), 0};
    const std::size_t count = kept->size();
    RealizeSettings settings;
    settings.context = tree.context;
    settings.provider = std::move(provider);
    settings.clock = &running.clock;
    auto realized = run_coro(realize_changes(settings, std::make_shared<const std::vector<stream::NodeChange>>(std::move(*kept))));
    return Restored{std::move(realized), request.counters->modified.load(), count};
  }
  // The patch alone, over the tree's seam.
  immutable::ImmutableResult<bool> patch(std::optional<fs::ContentStamp> checked = std::nullopt, bool synced = false) {
    immutable::ReadOptions options = tree.context->make_read_options();
    options.flush_file = synced;
    return run_coro(fs::patch_stored_content(*tree.calls, tree.context->revision_store(), options, b_address,
                                             a_address, path, checked));
  }
  fs::ContentStamp stamp() const {
    return fs::ContentStamp{stdfs::file_size(path), fsutil::file_time_to_unix_ms(last_write_of(path))};
  }
  static std::uint64_t last_write_of(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return io::file_time_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  static ino_t inode_of(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  stdfs::path aside() const { return storage::temporary_path_for(path); }
};

using Clone = fs::testing::FaultyCalls::Clone;

// A few pieces differ: the file is cloned (or, where it cannot be, its
// unchanged pieces copied) and only the changed pieces are written from the
// store; the new file replaces the old one by a rename, no temporary left.
TEST(RealizeLargeFile, OnlyChangedPiecesComeFromTheStore) {
  struct Case {
    const char* name;
    std::uint64_t chunk;
    std::size_t tail;
    std::size_t size;
    Clone clone;
    std::uint64_t max_writes;
  };
  // Six 4 KiB edits: a few content-defined chunks each (of about 64 in the
  // file), or 33 chunks of 128 bytes each (of 12,288, in two lists of lists).
  // A copy adds a write per MiB of unchanged bytes and per run of them.
  const Case cases[] = {
      {"content-defined chunks, cloned", 0, 0, 4 << 20, Clone::ByCopy, 20},
      {"content-defined chunks, copied", 0, 0, 4 << 20, Clone::Unsupported, 40},
      {"lists of lists, file shrinks, cloned", 128, 70000, 3 << 19, Clone::ByCopy, 250},
      {"lists of lists, file shrinks, copied", 128, 70000, 3 << 19, Clone::Unsupported, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeFile file(c.chunk, c.tail, c.size);
    file.tree.calls->clone = c.clone;
    const ino_t before = LargeFile::inode_of(file.path);
    io::faults::fail_nth(io::faults::FileStep::Write, 1000000);  // counts the writes, fails none
    auto result = file.realize_back_to_a();
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_TRUE(read_bytes(file.path) == file.a_bytes);
    EXPECT_NE(LargeFile::inode_of(file.path), before);
    EXPECT_FALSE(stdfs::exists(file.aside()));
    EXPECT_EQ(file.tree.calls->writes.load(), 0);  // never written whole
    EXPECT_EQ(file.tree.calls->clones.load(), c.clone == Clone::ByCopy ? 1 : 0);
    EXPECT_GT(io::faults::steps_seen(io::faults::FileStep::Write), 0u);
    EXPECT_LE(io::faults::steps_seen(io::faults::FileStep::Write), c.max_writes);
    EXPECT_EQ(file.tree.provider->pending_mtimes.size(), 1u);
  }
}

// Bytes inserted before most of the file move its pieces: found by their
// hashes wherever they stand now, they are still carried from the file (read
// where they stand, written where they go), and only what differs comes from
// the store. Carried unchecked when verify vouched for the file; checked
// otherwise, so that a moved piece the file no longer holds makes the patch
// give up, the file untouched.
TEST(RealizeLargeFile, PiecesMovedByAnInsertionAreCarriedFromTheFile) {
  struct Case {
    const char* name;
    std::uint64_t chunk;
    Clone clone;
    bool vouched;        // patched with verify's note of the file as it is
    bool spoiled;        // a byte of a moved piece changed behind the note
    std::uint64_t max_writes;
  };
  const Case cases[] = {
      {"content-defined chunks, copied", 0, Clone::Unsupported, false, false, 60},
      {"content-defined chunks, cloned", 0, Clone::ByCopy, false, false, 60},
      {"content-defined chunks, copied, vouched", 0, Clone::Unsupported, true, false, 60},
      {"content-defined chunks, cloned, vouched", 0, Clone::ByCopy, true, false, 60},
      {"lists of lists, copied", 128, Clone::Unsupported, false, false, 400},
      {"lists of lists, cloned, vouched", 128, Clone::ByCopy, true, false, 400},
      {"a moved piece spoiled, copied", 0, Clone::Unsupported, false, true, 1000000},
      {"a moved piece spoiled, cloned", 0, Clone::ByCopy, false, true, 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeFile file(c.chunk, 0, 4 << 20, false, 4096);
    file.tree.calls->clone = c.clone;
    std::string held = file.b_bytes;
    if (c.spoiled) {
      held[held.size() / 4] ^= 1;  // after the insertion, halfway between two edits
      file.tree.write("big.bin", held);
    }
    io::faults::fail_nth(io::faults::FileStep::Write, 1000000);  // counts the writes, fails none
    auto patched = file.patch(c.vouched ? std::optional<fs::ContentStamp>(file.stamp()) : std::nullopt);
    ASSERT_TRUE(patched) << patched.error().debug();
    EXPECT_EQ(*patched, !c.spoiled);
    EXPECT_TRUE(read_bytes(file.path) == (c.spoiled ? held : file.a_bytes));
    EXPECT_FALSE(stdfs::exists(file.aside()));
    EXPECT_EQ(file.tree.calls->writes.load(), 0);  // the patch alone: nothing written whole
    EXPECT_LE(io::faults::steps_seen(io::faults::FileStep::Write), c.max_writes);
    io::faults::reset();
  }
  // Realized from the edited state, the restore patches too.
  LargeFile file(0, 0, 4 << 20, false, 4096);
  file.tree.calls->clone = Clone::Unsupported;
  auto restored = file.verify_and_realize();
  ASSERT_TRUE(restored.result) << restored.result.error().debug();
  EXPECT_TRUE(read_bytes(file.path) == file.a_bytes);
  EXPECT_EQ(file.tree.calls->writes.load(), 0);
}

// The old file, held open over the rename so that the rename only unlinks a
// name, is closed afterwards: no descriptor of this process is left on it
// once the I/O pool has run the close.
TEST(RealizeLargeFile, TheReplacedFileIsClosedAfterTheRename) {
  const auto descriptors_on = [](const stdfs::path& path) {
    std::size_t count = 0;
    for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const stdfs::path target = stdfs::read_symlink(entry.path(), error);
      if (!error && target.string().rfind(path.string(), 0) == 0) ++count;
    }
    return count;
  };
  for (const Clone clone : {Clone::Unsupported, Clone::ByCopy}) {
    LargeFile file(0, 0, 4 << 20, false, 4096);
    file.tree.calls->clone = clone;
    auto patched = file.patch(clone == Clone::Unsupported ? std::optional<fs::ContentStamp>(file.stamp()) : std::nullopt);
    ASSERT_TRUE(patched && *patched);
    EXPECT_TRUE(read_bytes(file.path) == file.a_bytes);
    // The close runs on a pool thread as soon as the rename is done.
    for (int waited = 0; waited < 10000 && descriptors_on(file.path) != 0; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(descriptors_on(file.path), 0u);
  }
}

// A file cut short by another program after the patch looked at it, while
// its unchanged pieces are carried over unchecked (verify vouched for it):
// the bytes past its new end are gone, so the patch fails (never the process)
// and leaves the file as it found it with nothing beside it, the restore
// writes the file whole.
TEST(RealizeLargeFile, AFileCutWhileItsPiecesAreCarriedFailsThePatchNotTheProcess) {
  {
    LargeFile file(0, 0, 4 << 20, false, 4096);
    file.tree.calls->clone = Clone::CutsSource;
    auto patched = file.patch(file.stamp());
    EXPECT_FALSE(patched && *patched);
    EXPECT_EQ(stdfs::file_size(file.path), file.b_bytes.size() / 2);
    EXPECT_TRUE(read_bytes(file.path) == file.b_bytes.substr(0, file.b_bytes.size() / 2));
    EXPECT_FALSE(stdfs::exists(file.aside()));
  }
  LargeFile file(0, 0, 4 << 20, false, 4096);
  file.tree.calls->clone = Clone::CutsSource;
  auto restored = file.verify_and_realize();
  ASSERT_TRUE(restored.result) << restored.result.error().debug();
  EXPECT_TRUE(read_bytes(file.path) == file.a_bytes);
  EXPECT_EQ(file.tree.calls->writes.load(), 1);
  EXPECT_FALSE(stdfs::exists(file.aside()));
}

// The new file and the folder it is renamed in reach the disk before the
// restore returns only when the call asks for synced data, as for a file
// written whole; either way the file at its path is the old or the new one.
TEST(RealizeLargeFile, ThePatchFlushesOnlyWhenTheCallAsksForSyncedData) {
  struct Case {
    const char* name;
    bool synced;
    std::uint64_t flushes;  // the new file, then its folder after the rename
  };
  for (const Case& c : {Case{"no call", false, 0}, Case{"call with synced data", true, 2}}) {
    SCOPED_TRACE(c.name);
    LargeFile file(0, 0);
    file.tree.calls->clone = Clone::Unsupported;
    io::faults::fail_nth(io::faults::FileStep::Sync, 1000000);  // counts the flushes, fails none
    auto result = c.synced ? file.realize_back_to_a_synced() : file.realize_back_to_a();
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(io::faults::steps_seen(io::faults::FileStep::Sync), c.flushes);
    EXPECT_EQ(file.tree.calls->writes.load(), 0);  // patched, not written whole
    EXPECT_TRUE(read_bytes(file.path) == file.a_bytes);
    io::faults::reset();
  }
}

// Whatever the patch cannot vouch for, or that most of the file replaces, is
// written whole, and the result is the same bytes: a file that no longer
// holds the edited content, a save that rewrote nearly everything, a write,
// length change, flush or rename of the new file failing part-way. A second
// name of the file keeps the old bytes.
TEST(RealizeLargeFile, WrittenWholeWhenThePatchCannotBeTrusted) {
  struct Case {
    const char* name;
    std::function<void(LargeFile&)> before;
    bool rewrite_all;
    bool synced = false;  // the call asks for synced data
  };
  const Case cases[] = {
      {"edited again where both contents agree",
       [](LargeFile& f) {
         std::string edited = f.b_bytes;
         edited[edited.size() / 12] ^= 1;
         f.tree.write("big.bin", edited);
       },
       false},
      {"nearly every piece differs", [](LargeFile&) {}, true},
      {"second name", [](LargeFile& f) { stdfs::create_hard_link(f.path, f.tree.work / "other.bin"); }, false},
      {"first write fails", [](LargeFile&) { io::faults::fail_nth(io::faults::FileStep::Write, 1); }, false},
      {"length change fails", [](LargeFile&) { io::faults::fail_nth(io::faults::FileStep::Truncate, 1); }, false},
      {"flush fails", [](LargeFile&) { io::faults::fail_nth(io::faults::FileStep::Sync, 1); }, false, true},
      {"rename over the file fails", [](LargeFile&) { io::faults::fail_nth(io::faults::FileStep::Rename, 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeFile file(0, 0, 4 << 20, c.rewrite_all);
    file.tree.calls->clone = Clone::Unsupported;
    c.before(file);
    const ino_t before = LargeFile::inode_of(file.path);
    auto result = c.synced ? file.realize_back_to_a_synced() : file.realize_back_to_a();
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_TRUE(read_bytes(file.path) == file.a_bytes);
    EXPECT_NE(LargeFile::inode_of(file.path), before);
    EXPECT_FALSE(stdfs::exists(file.aside()));
    if (stdfs::exists(file.tree.work / "other.bin")) {
      EXPECT_TRUE(read_bytes(file.tree.work / "other.bin") == file.b_bytes);
    } else {
      EXPECT_EQ(file.tree.calls->writes.load(), 1);  // the patch gave up, the whole write took over
    }
    io::faults::reset();
  }
}

// A changed piece whose local copy no longer matches its address is never
// written into the file: the restore fails and says so, and the old file
// stays whole at its path with no temporary beside it.
TEST(RealizeLargeFile, AChangedPieceThatFailsItsCheckIsNeverWritten) {
  LargeFile file(0, 0);
  file.tree.calls->clone = Clone::Unsupported;
  const immutable::StoreHandle store = file.tree.context->revision_store();
  storage::ReadOptions read;
  auto pieces_of = [&](const base::Address& address) {
    auto list = run_coro(storage::read_fragment(read, store.store, store.partition, address, nullptr));
    EXPECT_TRUE(list && (list->fragment.flags & 1) != 0);
    std::vector<base::Hash> hashes;
    const storage::FragmentListView view(list->payload.span());
    for (std::size_t i = 0; i < view.count(); ++i) hashes.push_back(view.entry(i).hash);
    return hashes;
  };
  const std::vector<base::Hash> old_pieces = pieces_of(file.b_address);
  std::size_t spoiled = 0;
  for (const base::Hash& hash : pieces_of(file.a_address)) {
    if (std::find(old_pieces.begin(), old_pieces.end(), hash) != old_pieces.end()) continue;
    const base::Address piece{hash, file.a_address.context};
    auto stored = run_coro(store.store->get(store.partition, piece));
    ASSERT_TRUE(stored);
    std::vector<std::uint8_t> bad = stored->payload;
    bad[bad.size() / 2] ^= 0x10;
    ASSERT_TRUE(run_coro(store.store->put(store.partition, piece, stored->fragment, bad, true)));
    ++spoiled;
  }
  ASSERT_GT(spoiled, 0u);
  auto result = file.realize_back_to_a();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().debug().find("failed its check"), std::string::npos) << result.error().debug();
  EXPECT_TRUE(read_bytes(file.path) == file.b_bytes);
  EXPECT_FALSE(stdfs::exists(file.aside()));
}

// An edit made after the state was taken where the restore writes the
// stored bytes anyway does not matter: the patch still yields the content.
TEST(RealizeLargeFile, AnEditWhereTheRestoreWritesIsOverwritten) {
  LargeFile file(0, 0);
  file.tree.calls->clone = Clone::Unsupported;
  std::string edited = file.b_bytes;
  edited[2] ^= 1;  // inside the first edit of B
  file.tree.write("big.bin", edited);
  auto result = file.realize_back_to_a();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_TRUE(read_bytes(file.path) == file.a_bytes);
  EXPECT_EQ(file.tree.calls->writes.load(), 0);
}

// A restore stopped at any step (the step failing, and every later one)
// leaves the old file whole at its path and no temporary beside it; run
// again, it restores the file.
TEST(RealizeLargeFile, AStoppedRestoreLeavesTheOldFileWholeAndRunsAgain) {
  struct Step {
    const char* name;
    io::faults::FileStep step;
    std::uint64_t n;
  };
  const Step steps[] = {
      {"first write", io::faults::FileStep::Write, 1},
      {"a later write", io::faults::FileStep::Write, 4},
      {"length change", io::faults::FileStep::Truncate, 1},
      {"flush", io::faults::FileStep::Sync, 1},
      {"rename over the file", io::faults::FileStep::Rename, 1},
  };
  for (const Clone clone : {Clone::ByCopy, Clone::Unsupported}) {
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(s.name) + (clone == Clone::ByCopy ? ", cloned" : ", copied"));
      LargeFile file(0, 0);
      file.tree.calls->clone = clone;
      io::faults::fail_nth(s.step, s.n, 5, true);
      auto patched = file.patch(std::nullopt, s.step == io::faults::FileStep::Sync);
      EXPECT_FALSE(patched && *patched);
      EXPECT_TRUE(read_bytes(file.path) == file.b_bytes);
      EXPECT_FALSE(stdfs::exists(file.aside()));
      io::faults::reset();
      auto again = file.verify_and_realize();
      ASSERT_TRUE(again.result) << again.result.error().debug();
      EXPECT_EQ(again.modified, 0u);
      EXPECT_TRUE(read_bytes(file.path) == file.a_bytes);
      EXPECT_FALSE(stdfs::exists(file.aside()));
    }
  }
}

// What a killed restore leaves (a half-written new file beside the old one,
// or the new file renamed into place before the working copy's revision
// moved) is no local modification: run again, the restore succeeds. A file
// at the temporary name that no record names (the take-back of the restore's
// own record removes the one it noted) is not the restore's: it stays, and
// a write that must go through that name is refused, naming it.
TEST(RealizeLargeFile, AKilledRestoreRunsAgain) {
  struct Case {
    const char* name;
    bool restored;  // the new file was renamed into place
    bool stray;     // a half-written temporary is left beside it
    std::size_t realized;
  };
  const Case cases[] = {
      {"killed while writing the new file", false, true, 1},
      {"killed after the rename", true, false, 0},
      {"killed after the rename, a stray of an earlier attempt left", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeFile file(0, 0);
    if (c.restored) file.tree.write("big.bin", file.a_bytes);
    if (c.stray) {
      file.tree.write(storage::temporary_name_for("big.bin"), file.a_bytes.substr(0, file.a_bytes.size() / 3));
    }
    auto again = file.verify_and_realize();
    if (c.stray && c.realized != 0) {
      ASSERT_FALSE(again.result);
      EXPECT_NE(again.result.error().debug().find(file.aside().filename().string()), std::string::npos)
          << again.result.error().debug();
      EXPECT_TRUE(read_bytes(file.aside()) == file.a_bytes.substr(0, file.a_bytes.size() / 3));
      continue;
    }
    ASSERT_TRUE(again.result) << again.result.error().debug();
    EXPECT_EQ(again.modified, 0u);
    EXPECT_EQ(again.realized, c.realized);
    EXPECT_TRUE(read_bytes(file.path) == file.a_bytes);
    EXPECT_EQ(stdfs::exists(file.aside()), c.stray);
  }
}

// A file that verify read whole and found holding the edited content is not
// read again by the restore while its size and time hold: the comparison
// notes it, and the patch then trusts the unchanged pieces (a byte changed
// behind a kept stamp shows it). Any other stamp gets them checked.
TEST(RealizeLargeFile, VerifyReadsTheFileTheRestoreTrusts) {
  LargeFile file(0, 0);
  file.tree.calls->clone = Clone::Unsupported;
  VerifyRequest request;
  request.changes = file.back_to_a();
  request.context = file.tree.context;
  request.provider = file.tree.provider;
  request.current = file.b;
  request.options.compare_content = true;
  ASSERT_EQ(ok(run_coro(verify_changes(request))).size(), 1u);
  const auto noted = file.tree.provider->checked_content(P("big.bin"), file.b_address);
  ASSERT_TRUE(noted);
  EXPECT_EQ(*noted, file.stamp());

  // A byte between the first two edits, in a piece both contents share,
  // changed behind the stamp (the time put back to the nanosecond).
  const fs::ContentStamp stamp = file.stamp();
  struct stat seen {};
  ASSERT_EQ(::lstat(file.path.c_str(), &seen), 0);
  const std::size_t at = file.b_bytes.size() / 12;
  std::string behind = file.b_bytes;
  behind[at] ^= 1;
  auto write_behind = [&] {
    file.tree.write("big.bin", behind);
    const struct timespec times[2] = {seen.st_atim, seen.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(file.stamp(), stamp);
  };

  struct Case {
    const char* name;
    std::optional<fs::ContentStamp> checked;
    bool trusted;
  };
  const Case cases[] = {
      {"no note", std::nullopt, false},
      {"a note of another time", fs::ContentStamp{stamp.size, stamp.modified + 1}, false},
      {"a note of this stamp", stamp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_behind();
    auto patched = file.patch(c.checked);
    ASSERT_TRUE(patched) << patched.error().debug();
    EXPECT_EQ(*patched, c.trusted);
    std::string expected = c.trusted ? file.a_bytes : behind;
    if (c.trusted) expected[at] = behind[at];
    EXPECT_TRUE(read_bytes(file.path) == expected);
  }
}

// A file that the time recorded for it settles (the library wrote or took
// it, and its size and time are still those) is not refused by the restore,
// but the patch does not take the time's word for its bytes: other bytes of
// the same size with the time put back (a copy that keeps times, an unpacked
// archive) make it give up, and the file is written whole. The restore ends
// exactly at the target, never with the foreign bytes patched around.
TEST(RealizeLargeFile, AFileItsRecordedTimeSettlesIsCheckedByThePatch) {
  struct Case {
    const char* name;
    std::function<std::string(const LargeFile&)> behind;  // what stands at the path, same size, time put back
  };
  const Case cases[] = {
      {"a byte changed in a piece both contents share",
       [](const LargeFile& f) {
         std::string bytes = f.b_bytes;
         bytes[bytes.size() / 12] ^= 1;  // between the first two edits
         return bytes;
       }},
      {"other bytes of the same size",
       [](const LargeFile& f) {
         std::string bytes = f.b_bytes;
         for (char& c : bytes) c = static_cast<char>(~c);
         return bytes;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeFile file(0, 0);
    file.tree.calls->clone = Clone::Unsupported;
    struct stat seen {};
    ASSERT_EQ(::lstat(file.path.c_str(), &seen), 0);
    file.tree.context->shared_file_time_queue()->push(repository::FileTimeRecord{
        repository::mutable_key_file_mtime(file.tree.context->id(), "big.bin"), file.stamp().modified});
    (void)run_coro(file_times::flush_file_times(*file.tree.context, false));

    const std::string behind = c.behind(file);
    ASSERT_EQ(behind.size(), file.b_bytes.size());
    file.tree.write("big.bin", behind);
    const struct timespec times[2] = {seen.st_atim, seen.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    auto restored = file.verify_and_realize();
    ASSERT_TRUE(restored.result) << restored.result.error().debug();
    EXPECT_EQ(restored.modified, 0u);
    EXPECT_EQ(restored.realized, 1u);
    EXPECT_TRUE(read_bytes(file.path) == file.a_bytes) << "the restore ends at the target";
    EXPECT_EQ(file.tree.calls->writes.load(), 1) << "the patch gave up, the whole write took over";
    EXPECT_FALSE(stdfs::exists(file.aside()));
  }
}

// A restore takes the working copy to another revision and back while a
// second name keeps the file it left there. Put back at its path, that file
// is known on the way back by what it held when the first sync replaced it:
// not read, not written. One rewritten since (its time moved on) is read as
// ever, and one whose bytes changed stands in the way, also when other bytes
// were saved in its place with its size and its time put back.
TEST(RealizeLargeFile, AReplacedFilePutBackIsKnownByWhatItHeld) {
  struct Case {
    const char* name;
    bool recorded;  // the file's time recorded before the first sync
    enum class Since { Nothing, RewrittenAlike, Edited, SwappedTimeKept } since;
  };
  const Case cases[] = {
      {"checked by its content", false, Case::Since::Nothing},
      {"settled by its recorded time", true, Case::Since::Nothing},
      {"rewritten with the same bytes", false, Case::Since::RewrittenAlike},
      {"edited", false, Case::Since::Edited},
      {"swapped for other bytes, its size and time kept", false, Case::Since::SwappedTimeKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeFile file(0, 0, 4 << 20, false, 4096);
    file.tree.calls->clone = Clone::Unsupported;
    // B's file is older than anything written below, by the file-system clock too.
    struct timespec past[2] = {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &past[0]), 0);
    past[0].tv_sec -= 5;
    past[1] = past[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, file.path.c_str(), past, AT_SYMLINK_NOFOLLOW), 0);
    if (c.recorded) {
      file.tree.context->shared_file_time_queue()->push(repository::FileTimeRecord{
          repository::mutable_key_file_mtime(file.tree.context->id(), "big.bin"), file.stamp().modified});
      (void)run_coro(file_times::flush_file_times(*file.tree.context, false));
    }
    const stdfs::path kept = file.path.string() + ".kept";
    ASSERT_EQ(::link(file.path.c_str(), kept.c_str()), 0);

    auto there = file.verify_and_realize(file.between(file.b, file.a), file.b, file.tree.provider);
    ASSERT_TRUE(there.result) << there.result.error().debug();
    ASSERT_TRUE(read_bytes(file.path) == file.a_bytes);
    ASSERT_EQ(::rename(kept.c_str(), file.path.c_str()), 0);
    std::string held = file.b_bytes;
    if (c.since == Case::Since::Edited || c.since == Case::Since::SwappedTimeKept) held[held.size() / 2] ^= 1;
    if (c.since == Case::Since::SwappedTimeKept) {
      // Saved through a new file renamed over the old one, the old one's times put back on it.
      struct stat old_file {};
      ASSERT_EQ(::lstat(file.path.c_str(), &old_file), 0);
      const stdfs::path saved = file.path.string() + ".saving";
      storage::testing::write_bytes(saved, held);
      const struct timespec times[2] = {old_file.st_atim, old_file.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, saved.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      ASSERT_EQ(::rename(saved.c_str(), file.path.c_str()), 0);
      ASSERT_EQ(stdfs::file_size(file.path), file.b_bytes.size());
    } else if (c.since != Case::Since::Nothing) {
      file.tree.write("big.bin", held);
    }

    // The way back is an operation of its own, with a provider of its own.
    const int comparisons = file.tree.calls->comparisons.load();
    const int writes = file.tree.calls->writes.load();
    const ino_t put_back = LargeFile::inode_of(file.path);
    auto back = file.verify_and_realize(file.between(file.a, file.b), file.a,
                                        fs::FilesystemProvider::make_os(file.tree.work, file.tree.calls));
    if (c.since == Case::Since::Edited || c.since == Case::Since::SwappedTimeKept) {
      ASSERT_FALSE(back.result);
      EXPECT_TRUE(back.result.error().holds<error_set::LocalModifications>()) << back.result.error().debug();
      EXPECT_GT(file.tree.calls->comparisons.load(), comparisons);
      EXPECT_TRUE(read_bytes(file.path) == held) << "the edit stays";
      continue;
    }
    ASSERT_TRUE(back.result) << back.result.error().debug();
    EXPECT_EQ(back.realized, 0u) << "already done";
    EXPECT_EQ(back.modified, 0u);
    // A file the first sync found only by its recorded time is not vouched
    // for by it: the way back reads it.
    EXPECT_EQ(file.tree.calls->comparisons.load() - comparisons,
              c.since == Case::Since::Nothing && !c.recorded ? 0 : 1);
    EXPECT_EQ(file.tree.calls->writes.load(), writes);
    EXPECT_EQ(LargeFile::inode_of(file.path), put_back);
    EXPECT_TRUE(read_bytes(file.path) == file.b_bytes);
  }
}

}  // namespace
}  // namespace kestrine::revision::realize

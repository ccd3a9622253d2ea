/*
 * Scans a real temporary folder against stored revision states and checks the reported changes,
 * the marks left in the working state, the counts and the errors. The usual path is to write
 * files, store them as a state, edit the folder, open the state as both working and base, scan,
 * and compare. A rescan settles files by time only after flush_times has written out the times the
 * earlier scan queued. Substitutes for the listing and the content comparison supply failures and
 * counts. The tests at the end edit nodes directly, without a scan.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/async/one_shot.h"
#include "common/clock/clock.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/dir.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/layer/layer.h"
#include "kestrine/revision/scan/node_marks.h"
#include "kestrine/revision/scan/working_scan.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/file_writing.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/revision/warning_records.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::scan {
namespace {

namespace fs = std::filesystem;
using revision::testing::FolderContext;
using revision::testing::FolderRepository;
using state::RevisionState;
using state::RevisionStateHandle;
using stream::NodeChange;
using stream::NodeChangeAction;

std::string text_of(const error_set::LibraryErrorKind& error) {
  std::string text = error.display();
  for (const auto& location : error.trace().locations) {
    if (location.context) text += " | " + *location.context;
  }
  return text;
}

// Throws instead of asserting, because a fatal assertion can only be used in a function that
// returns void, and this one hands a value on. GoogleTest reports the exception as a failure of
// the test. For an expected without a value the return is compiled out.
template <class T>
T ok(std::expected<T, error_set::LibraryErrorKind> result) {
  if (!result) throw std::runtime_error(text_of(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// What a reader sees of one change: its action and its path (the from path of
// a deletion, else the to path).
using Seen = std::pair<NodeChangeAction, std::string>;

std::string action_name(NodeChangeAction action) {
  switch (action) {
    case NodeChangeAction::Keep:
      return "keep";
    case NodeChangeAction::Add:
      return "add";
    case NodeChangeAction::Delete:
      return "delete";
    case NodeChangeAction::Move:
      return "move";
    default:
      return "other";
  }
}

std::string describe(const std::vector<Seen>& seen) {
  std::string text;
  for (const auto& [action, path] : seen) text += action_name(action) + " " + path + "\n";
  return text;
}

// A move shows under its new path: a rename from d02 to D02 is seen as a move of "D02".
Seen seen_of(const NodeChange& change) {
  const auto& side = change.action == NodeChangeAction::Delete ? change.from : change.to;
  return {change.action, std::string(side.mapping.path.text())};
}

// Answers the content comparison from a test's table, or fails.
class ScriptedComparer : public file_times::FileContentComparer {
 public:
  // An empty answer makes each comparison fail; the default says that the content is the same.
  std::optional<file_times::ContentComparison> answer = file_times::ContentComparison::Same;
  std::atomic<int> reads{0};
  boost::asio::awaitable<file_times::FileTimeResult<file_times::ContentComparison>> compare_file_with_stored(
      const paths::RepoPath&, const base::Address&, std::uint64_t, const file_times::ContentProbe&,
      storage::FileHashes&) override {
    ++reads;
    if (!answer) co_return std::unexpected(LibraryErrorKind(error_set::traced_error("read failed: disk gone")));
    co_return *answer;
  }
};

// The operating-system listing with one folder whose listing fails, and a
// count of listings.
class FailingListing : public WorkingFileSystem {
 public:
  std::string failing_folder;
  // Atomic, because folders may be listed from several threads of the runtime at once. A refused
  // listing is counted too, as the count comes before the refusal.
  std::atomic<int> listings{0};
  boost::asio::awaitable<std::expected<std::optional<std::vector<WorkingEntry>>, LibraryErrorKind>> list_directory(
      fs::path folder) override {
    ++listings;
    // Only the last part of the path is compared, so a folder of this name is refused at any
    // depth, and an empty name refuses none.
    if (!failing_folder.empty() && folder.filename() == failing_folder) {
      co_return std::unexpected(LibraryErrorKind(error_set::traced_error("listing refused by the test")));
    }
    auto list_directory_awaitable = os_.list_directory(folder);
    co_return co_await std::move(list_directory_awaitable);
  }
  boost::asio::awaitable<std::expected<PathFacts, LibraryErrorKind>> path_facts(fs::path path) override {
    if (facts_fail) {
      co_return std::unexpected(LibraryErrorKind(error_set::traced_error("metadata refused by the test")));
    }
    auto path_facts_awaitable = os_.path_facts(path);
    co_return co_await std::move(path_facts_awaitable);
  }
  // While set, questions about a single path fail but listings go on working, which separates the
  // scan of one path from the scan of a folder.
  bool facts_fail = false;
  boost::asio::awaitable<bool> is_repository_root(fs::path folder) override { return os_.is_repository_root(folder); }

 private:
  OsWorkingFileSystem os_;
};

// On a failed scan the changes stay empty and the result holds the error. The counts are filled in
// both cases.
struct ScanOutcome {
  ScanResult<void> result;
  std::vector<NodeChange> changes;
  ScanCountValues counts;
  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (const auto& change : changes) out.push_back(seen_of(change));
    return out;
  }
};

class WorkingScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repository_ = FolderRepository::open(folder_.path());
    base::AddressContext id;
    // A fixed id, the same in each run. LinkedScanTest opens a second context of the same
    // repository with other bytes, and the two must stay different.
    id.bytes.fill(0x42);
    context_ = repository_->root_context(id);
    // Only named here. The first write below it makes the folder.
    work_ = folder_.path() / "work";
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.handle().block_on(std::move(task));
  }

  // Writes a file and sets its time `age` back from now.
  void write(const std::string& path, const std::string& bytes,
             std::chrono::seconds age = std::chrono::seconds(10)) {
    storage::testing::write_bytes(work_ / path, bytes);
    // The age matters twice. A time is recorded only if it is older than the scan's start, so a
    // file left at the present moment might not settle by time later. And an edit written with
    // another age, such as 5 seconds instead of 10, gets a time that differs from the recorded
    // one.
    fs::last_write_time(work_ / path, fs::file_time_type::clock::now() - age);
  }

  // Stores every file below the working tree and a state naming them (the
  // dot folder left out); returns the state's address.
  base::Hash store_tree() { return store_tree_of(*context_, work_); }

  // The same for the files below `top` in the stores of `owner`; a folder
  // named in `links` is not stored but becomes a link node to that state.
  base::Hash store_tree_of(FolderContext& owner, const fs::path& top,
                           const std::map<std::string, std::pair<base::AddressContext, base::Hash>>& links = {}) {
    auto st = RevisionState::new_empty(state::state_storage(owner));
    // Maps a folder's relative path to its node. The root is entered under the empty path, which
    // is also what parent_path() gives for "readme.txt", so files at the top need no special case.
    std::map<std::string, std::uint32_t> folders{{"", 0}};
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      const std::string relative = fs::relative(it->path(), top).generic_string();
      if (it->path().filename() == ".kestrine") {
        // Keeps the iterator from going down into the dot folder; skipping the entry alone would
        // still store what lies below it.
        it.disable_recursion_pending();
        continue;
      }
      // The link node goes directly below the root, with the relative path as its name, so a
      // linked folder has to be a direct child of `top`. Its files are not walked, as they belong
      // to the linked state.
      if (auto link = links.find(relative); link != links.end()) {
        it.disable_recursion_pending();
        node::Node record;
        record.flags = node::flags::Link;
        record.name_hash = fsutil::folded_name_hash(relative);
        record.address.context = link->second.first;
        record.address.hash = link->second.second;
        (void)ok(run(state::add_child_node(*st, 0, relative, record)));
        continue;
      }
      entries.push_back(it->path());
    }
    // A folder sorts before what lies in it ("docs" before "docs/a.txt"), so folders.at() finds
    // the parent's node already made. It also makes the order of these nodes independent of the
    // order in which the system lists a folder.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& path : entries) {
      const std::string relative = fs::relative(path, top).generic_string();
      const std::string parent = fs::path(relative).parent_path().generic_string();
      const std::string name = fs::path(relative).filename().string();
      node::Node record;
      record.name_hash = fsutil::folded_name_hash(name);
      if (fs::is_directory(path)) {
        folders[relative] = ok(run(state::add_child_node(*st, folders.at(parent), name, record)));
        continue;
      }
      storage::StoreContext target;
      target.store = owner.immutable_store();
      target.partition = owner.partition();
      // The content is stored before the node is added, because the node takes its address from
      // the result.
      auto stored = run(storage::write_file_content(target, storage::WriteOptions{}, path, owner.id()));
      if (!stored) throw std::runtime_error(stored.error().display());
      record.flags = node::flags::File;
      record.size = fs::file_size(path);
      record.address = stored->address;
      (void)ok(run(state::add_child_node(*st, folders.at(parent), name, record)));
    }
    return ok(run(state::serialize_state(st)));
  }

  RevisionStateHandle open_state(const base::Hash& address) {
    return ok(run(state::read_state_data(*context_, address)));
  }

  // The scan marks `working` and compares with `base`. Callers open a handle for each, and a test
  // may pass a null base. The tests use mode 0 for a scan that records its findings in the working
  // state and mode 2 for one that only reads.
  std::shared_ptr<WorkingScanSettings> settings(RevisionStateHandle working, RevisionStateHandle base,
                                                std::uint8_t mode) {
    MarkingParameters marking;
    marking.mode = mode;
    auto made = ok(run(os_scan_settings(context_, std::move(working), std::move(base), marking)));
    return made;
  }

  // A whole-tree scan in `mode` with `stored` as base and working state, through a listing that
  // counts the folders it lists into `listed`.
  ScanOutcome scan_counting_listings(const base::Hash& stored, std::uint8_t mode, int& listed) {
    auto s = settings(open_state(stored), open_state(stored), mode);
    auto listing = std::make_shared<FailingListing>();
    s->files = listing;
    ScanOutcome outcome = scan(s);
    listed = listing->listings.load();
    return outcome;
  }

  // The defaults scan the whole tree from the root, node 0. A scan of one path needs its node in
  // both states as well, as in scan(s, "docs/a.txt", id, id).
  ScanOutcome scan(std::shared_ptr<const WorkingScanSettings> s, std::string path = "", std::uint32_t node = 0,
                   std::uint32_t base_node = 0) {
    auto counts = std::make_shared<ScanCounts>();
    WorkingPathRequest request;
    request.path = paths::path_from_str(path);
    request.node = node;
    request.base_node = base_node;
    auto task = [&]() -> boost::asio::awaitable<ScanOutcome> {
      auto changes = working_diff_stream(std::move(s), request, counts);
      // The stream is drained first and the counts are read afterwards; before that they could
      // still be growing.
      auto collected = co_await changes.collect();
      ScanOutcome outcome;
      if (!collected) {
        outcome.result = std::unexpected(std::move(collected.error()));
      } else {
        outcome.changes = std::move(*collected);
      }
      outcome.counts = counts->values();
      co_return outcome;
    };
    return run(task());
  }

  // Compares two states from their roots without looking at the disk, which gives the tests a
  // second answer to hold against what the scan reported.
  std::vector<Seen> diff(const RevisionStateHandle& from, const RevisionStateHandle& to) {
    auto task = [&]() -> boost::asio::awaitable<stream::StreamResult<std::vector<NodeChange>>> {
      stream::NodeChangeState a;
      a.mapping.repository = context_;
      a.mapping.state = from;
      a.mapping.node = 0;
      stream::NodeChangeState b = a;
      b.mapping.state = to;
      auto changes = diff::diff_state_stream(a, b, paths::empty_path(), context_, filter::kConsultIgnore);
      co_return co_await changes.collect();
    };
    std::vector<Seen> out;
    for (const auto& change : ok(run(task()))) out.push_back(seen_of(change));
    return out;
  }

  // The result is dropped on purpose: one test flushes while the mutable store refuses its calls,
  // and looks at the recorded times instead.
  void flush_times() { (void)run(file_times::flush_file_times(*context_, false)); }

  // Throws when the path has no node, so a missing node ends the test with the look-up's error and
  // is not mistaken for a node without flags.
  std::uint16_t flags_at(RevisionState& st, const std::string& path) {
    const auto id = ok(run(state::lookup_node(st, 0, paths::path_from_str(path))));
    return ok(run(state::get_node(st, id))).flags;
  }

  storage::testing::TempFolder folder_;
  std::shared_ptr<FolderRepository> repository_;
  std::shared_ptr<FolderContext> context_;
  fs::path work_;
  // Declared last and therefore destroyed first, while the contexts, the repository and the folder
  // its tasks may use still exist.
  base::Runtime runtime_{base::RuntimeOptions{"scan-test", "scan-test-", 4, 1}};
};

// Sorts by path and then by action, because one path can occur twice: a file replaced by a folder
// is both a deletion and an addition.
std::vector<Seen> sorted(std::vector<Seen> seen) {
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  });
  return seen;
}

// The index of the first change at `path` with `action`; the size when none.
std::size_t position_of(const std::vector<Seen>& seen, NodeChangeAction action, const std::string& path) {
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == Seen{action, path}) return i;
  }
  // The size lies past each valid index, so in a check that a parent comes before its child, a
  // missing parent fails the comparison.
  return seen.size();
}

TEST_F(WorkingScanTest, ScanReportsEachEditMarksTheStateAndEqualsTheDiffOfTheWrittenStates) {
  write("readme.txt", "hello world");
  write("docs/a.txt", "alpha");
  write("docs/b.txt", "beta");
  write("models/chair.blend", std::string(70000, 'c'));
  write("gone.txt", "soon gone");
  write("old/x.txt", "old file");
  write("shape", "a file that becomes a folder");
  const base::Hash stored = store_tree();
  // Counts files only, since folders are neither read nor settled by time.
  const std::uint64_t files = 7;

  // An unchanged tree: the first scan reads every file and records its time,
  // a rescan settles every file by its time.
  {
    auto first = scan(settings(open_state(stored), open_state(stored), 0));
    // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(first.result) << text_of(first.result.error());
    EXPECT_TRUE(first.changes.empty()) << describe(first.seen());
    EXPECT_EQ(first.counts.hash_checks, files);
    // Without the flush the first scan's times would still be in the queue, and the rescan could
    // not find them.
    flush_times();
    auto again = scan(settings(open_state(stored), open_state(stored), 0));
    ASSERT_TRUE(again.result);
    EXPECT_TRUE(again.changes.empty()) << describe(again.seen());
    EXPECT_EQ(again.counts.mtime_matches, files);
    EXPECT_EQ(again.counts.hash_checks, 0u);
  }

  // A same-size edit, a deleted file and folder, a new file, a new folder of
  // two files and a file replaced by a folder.
  write("readme.txt", "HELLO WORLD", std::chrono::seconds(5));
  fs::remove(work_ / "gone.txt");
  fs::remove_all(work_ / "old");
  write("new.txt", "brand new");
  write("fresh/one.txt", "1");
  write("fresh/two.txt", "2");
  // The file has to go before a folder can take its name.
  fs::remove(work_ / "shape");
  write("shape/inner.txt", "inside");

  // Kept in a variable because the marks the scan leaves in it are read below and then written as
  // a new state.
  auto working = open_state(stored);
  auto recording = scan(settings(working, open_state(stored), 0));
  ASSERT_TRUE(recording.result) << text_of(recording.result.error());
  const auto seen = recording.seen();
  // "shape" stands here twice, once deleted as a file and once added as a folder. An edited file
  // is a Keep, because its node stays where it was.
  const std::vector<Seen> expected = sorted({
      {NodeChangeAction::Keep, "readme.txt"},
      {NodeChangeAction::Delete, "gone.txt"},
      {NodeChangeAction::Delete, "old"},
      {NodeChangeAction::Delete, "old/x.txt"},
      {NodeChangeAction::Add, "new.txt"},
      {NodeChangeAction::Add, "fresh"},
      {NodeChangeAction::Add, "fresh/one.txt"},
      {NodeChangeAction::Add, "fresh/two.txt"},
      {NodeChangeAction::Delete, "shape"},
      {NodeChangeAction::Add, "shape"},
      {NodeChangeAction::Add, "shape/inner.txt"},
  });
  EXPECT_EQ(sorted(seen), expected) << describe(seen);
  // Parents first.
  EXPECT_LT(position_of(seen, NodeChangeAction::Delete, "old"), position_of(seen, NodeChangeAction::Delete, "old/x.txt"));
  EXPECT_LT(position_of(seen, NodeChangeAction::Add, "fresh"), position_of(seen, NodeChangeAction::Add, "fresh/one.txt"));
  EXPECT_LT(position_of(seen, NodeChangeAction::Add, "shape"),
            position_of(seen, NodeChangeAction::Add, "shape/inner.txt"));
  // The action alone does not tell an edited file from an untouched one; the Modify flag does.
  const auto& edit = recording.changes[position_of(seen, NodeChangeAction::Keep, "readme.txt")];
  EXPECT_NE(edit.flags & stream::change_flags::Modify, 0);

  // The marks in the state.
  EXPECT_TRUE(node::has_all(flags_at(*working, "readme.txt"), node::flags::StagedModify));
  EXPECT_TRUE(node::has_all(flags_at(*working, "fresh/one.txt"), node::flags::StagedAdd | node::flags::File));
  EXPECT_TRUE(node::has_all(flags_at(*working, "fresh"), node::flags::Staged));

  // Written, the diff of the two states is the scan's changes.
  const base::Hash written = ok(run(state::serialize_state(working)));
  EXPECT_EQ(sorted(diff(open_state(stored), open_state(written))), expected);

  // Over the written state a rescan finds nothing: the recorded changes are
  // staged, and every other file settles by its recorded time.
  flush_times();
  auto rescan = scan(settings(open_state(written), open_state(stored), 0));
  ASSERT_TRUE(rescan.result) << text_of(rescan.result.error());
  EXPECT_TRUE(rescan.changes.empty()) << describe(rescan.seen());
  // Of the 7 stored files, two were removed, one became a folder and readme.txt is staged, which
  // leaves three to settle by time.
  EXPECT_EQ(rescan.counts.mtime_matches, 3u) << "docs/a.txt, docs/b.txt, models/chair.blend";
  EXPECT_EQ(rescan.counts.hash_checks, 0u);
}

TEST_F(WorkingScanTest, ScanEqualsTheDiffOverRandomEdits) {
  // With a fixed seed the edits are the same in each run, so a failure can be repeated.
  std::mt19937 random(20261218);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 5; ++f) {
      // Sizes run from 10 to 59 bytes and the content is one letter from a to e, so the edit that
      // fills a file with z differs from the stored content.
      write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin", std::string(10 + pick(50), 'a' + f));
    }
  }
  const base::Hash stored = store_tree();
  for (int edit = 0; edit < 12; ++edit) {
    const std::string folder = "d" + std::to_string(pick(6));
    const std::string file = folder + "/f" + std::to_string(pick(5)) + ".bin";
    switch (pick(5)) {
      case 0:
        // Keeps the size, so the edit can be found only by the content. A file that an earlier
        // round removed is left alone.
        if (fs::exists(work_ / file)) write(file, std::string(fs::file_size(work_ / file), 'z'), std::chrono::seconds(3));
        break;
      case 1:
        // Removing a file that is already gone is no error, so this case needs no check.
        fs::remove(work_ / file);
        break;
      case 2:
        write(folder + "/added" + std::to_string(edit) + ".bin", "added");
        break;
      case 3:
        // Only rounds 3, 7 and 11 can remove a folder, so at least three of the six stay for the
        // other edits.
        if (edit % 4 == 3) fs::remove_all(work_ / folder);
        break;
      case 4:
        write("n" + std::to_string(edit) + "/inner.bin", "inner");
        break;
    }
  }
  auto working = open_state(stored);
  auto recording = scan(settings(working, open_state(stored), 0));
  ASSERT_TRUE(recording.result) << text_of(recording.result.error());
  const base::Hash written = ok(run(state::serialize_state(working)));
  auto from_diff = sorted(diff(open_state(stored), open_state(written)));
  auto from_scan = recording.seen();
  // A same-size edit is a Keep in both; compare sets of what changed.
  EXPECT_EQ(sorted(from_scan), from_diff) << "scan:\n" << describe(sorted(from_scan)) << "diff:\n"
                                          << describe(from_diff);
  // Two empty lists would agree as well, so the edits must have shown up at all.
  EXPECT_FALSE(from_scan.empty());
}

// A folder's subfolders are scanned as soon as their nodes are read, before
// the folder's child list is whole (the root's children here lie in two node
// blocks): over a stored state with staged folders, a folder renamed in letter
// case, one replaced by a file, one removed and one added, each mode (plain
// and forced, recording and read-only) reports what the scan that pairs the
// whole list first reports, and a recording leaves the same changes in the state.
TEST_F(WorkingScanTest, SubfoldersScannedBeforeTheirParentsListIsWholeReportWhatTheWholeListPairs) {
  constexpr int kFolders = 14;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < 45; ++f) {
      write(fmt::format("d{:02}/f{:02}.bin", d, f), fmt::format("file {} {}", d, f));
    }
  }
  write("top.txt", "top");
  const base::Hash plain = store_tree();
  // The tree has 14 folders, 630 files in them and top.txt. Should these ever fit into one node
  // block, the root's child list would no longer span two blocks and the case under test would not
  // arise.
  ASSERT_GE(ok(run(open_state(plain)->read_tree())).node_block_count, 2u);
  // Stored with a staged deletion of d03 (back on disk), a staged addition of
  // d04 and a staged edit inside d05.
  base::Hash stored;
  {
    auto st = open_state(plain);
    const auto node_at = [&](const std::string& path) {
      return ok(run(state::lookup_node(*st, 0, paths::path_from_str(path))));
    };
    ok(run(state::update_node_flags(*st, node_at("d03"), node::flags::StagedDelete, true)));
    ok(run(state::update_node_flags(*st, node_at("d04"), node::flags::StagedAdd, true)));
    ok(run(state::update_node_flags(*st, node_at("d05/f01.bin"), node::flags::StagedModify, true)));
    // Written out, so that the staged marks belong to the base as well as to the working state
    // when both are opened from this address.
    stored = ok(run(state::serialize_state(st)));
  }
  // "file 1 7" and "FILE 1 7" have the same size, so this edit needs the content comparison, while
  // the one in d08 already shows by its size.
  write("d01/f07.bin", "FILE 1 7", std::chrono::seconds(5));
  fs::rename(work_ / "d02", work_ / "D02");
  fs::remove_all(work_ / "d06");
  write("d06", "a file where a folder was");
  fs::remove_all(work_ / "d07");
  write("d08/f03.bin", "changed size here", std::chrono::seconds(5));
  write("d09/new.bin", "new");
  write("n00/inner.bin", "inner");

  for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{2}}) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(fmt::format("mode {} force {}", mode, force));
      std::vector<std::vector<Seen>> outcomes;
      std::vector<ScanCountValues> counts;
      std::vector<std::vector<Seen>> written;  // the diff of the stored state and the one left
      for (const bool early : {true, false}) {
        // Opened anew for each scan, because a recording scan marks its working state and the
        // second of the pair must not start from the marks of the first.
        auto working = open_state(stored);
        auto s = settings(working, open_state(stored), mode);
        s->force = force;
        s->early_subfolders = early;
        auto outcome = scan(s);
        ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
        outcomes.push_back(sorted(outcome.seen()));
        counts.push_back(outcome.counts);
        const base::Hash left = ok(run(state::serialize_state(working)));
        written.push_back(sorted(diff(open_state(stored), open_state(left))));
      }
      EXPECT_EQ(outcomes[0], outcomes[1]) << "early:\n" << describe(outcomes[0]) << "whole list first:\n"
                                          << describe(outcomes[1]);
      // Equal reports could still hide extra work; equal counts show that both ways compared the
      // same number of files by content and by time.
      EXPECT_EQ(counts[0], counts[1]);
      EXPECT_EQ(written[0], written[1]) << describe(written[0]) << "whole list first:\n" << describe(written[1]);
      // The two runs could agree by both missing something, so a move and a deletion that must be
      // there are looked for as well.
      EXPECT_NE(position_of(outcomes[0], NodeChangeAction::Move, "D02"), outcomes[0].size())
          << describe(outcomes[0]);
      EXPECT_NE(position_of(outcomes[0], NodeChangeAction::Delete, "d07/f00.bin"), outcomes[0].size())
          << describe(outcomes[0]);
    }
  }
}

// A tree large enough that the scan reads the recorded times into a table,
// group by group while it lists: a rescan settles every untouched file by its
// time and finds each same-size edit by its content, whichever groups were
// read when the file was looked at.
TEST_F(WorkingScanTest, ARescanOfALargeTreeSettlesByTimeOnlyTheUntouchedFiles) {
  constexpr int kFolders = 30;
  constexpr int kPerFolder = 140;  // 4,200 files: more than eight node blocks
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kPerFolder; ++f) {
      // d * 1000 + f is unique, as f stays below 140, so no two files hold the same text.
      write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin", "file " + std::to_string(d * 1000 + f));
    }
  }
  const std::uint64_t files = kFolders * kPerFolder;
  const base::Hash stored = store_tree();
  auto first = scan(settings(open_state(stored), open_state(stored), 0));
  ASSERT_TRUE(first.result) << text_of(first.result.error());
  EXPECT_EQ(first.counts.hash_checks, files);
  flush_times();
  std::vector<Seen> edited;
  for (int d = 0; d < kFolders; d += 3) {
    // Ten folders (0, 3, ... 27) are edited, four files in each: the start is at most 6, and steps
    // of 37 reach start + 111, which is below 140. That makes 40 edits and leaves 4,160 files to
    // settle by time.
    for (int f = d % 7; f < kPerFolder; f += 37) {
      const std::string path = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin";
      // Changes letters only, so the size stays and the new time is the one hint that the content
      // must be read.
      write(path, "FILE " + std::to_string(d * 1000 + f), std::chrono::seconds(5));
      edited.emplace_back(NodeChangeAction::Keep, path);
    }
  }
  for (const std::uint8_t mode : {std::uint8_t{2}, std::uint8_t{0}}) {
    SCOPED_TRACE(mode == 0 ? "recording" : "read-only");
    auto again = scan(settings(open_state(stored), open_state(stored), mode));
    ASSERT_TRUE(again.result) << text_of(again.result.error());
    EXPECT_EQ(sorted(again.seen()), sorted(edited)) << describe(sorted(again.seen()));
    EXPECT_EQ(again.counts.mtime_matches, files - edited.size());
    EXPECT_EQ(again.counts.hash_checks, edited.size());
  }
}

// Subfolders are listed ahead of their own scans: each folder the scan
// enters is listed once all the same (the listing read ahead is the one its
// scan takes), in the recording and the read-only modes, and the outcome is
// that of the folders' own listings.
TEST_F(WorkingScanTest, EachFolderIsListedOnceWhenItsListingIsReadAhead) {
  for (const std::string folder : {"a", "a/x", "a/y", "b", "b/z", "c", "d", "e/f/g"}) {
    write(folder + "/file.txt", "in " + folder);
  }
  const base::Hash stored = store_tree();
  const int folders = 11;  // the root, a, a/x, a/y, b, b/z, c, d, e, e/f, e/f/g
  write("c/file.txt", "IN c", std::chrono::seconds(5));
  write("new/inner/file.txt", "new");
  for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{2}}) {
    SCOPED_TRACE(mode == 0 ? "recording" : "read-only");
    int listed = 0;
    auto outcome = scan_counting_listings(stored, mode, listed);
    ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
    // The stored tree has 11 folders and the new branch adds two, so 13 listings. A higher number
    // would mean that a listing read ahead was thrown away and made again.
    EXPECT_EQ(listed, folders + 2) << "new, new/inner";
    const std::vector<Seen> seen = outcome.seen();
    EXPECT_NE(position_of(seen, NodeChangeAction::Keep, "c/file.txt"), seen.size()) << describe(seen);
    EXPECT_NE(position_of(seen, NodeChangeAction::Add, "new/inner/file.txt"), seen.size()) << describe(seen);
  }
}

// A folder with many subfolders has their listings read ahead by several
// tasks, a share each: every folder is still listed once, and each folder's
// outcome is its own.
TEST_F(WorkingScanTest, ManySubfoldersListedAheadBySeveralTasksAreEachListedOnce) {
  constexpr int subfolders = 60;  // two tasks or more from 4 processors on (8 folders a task at least)
  for (int i = 0; i < subfolders; ++i) write("d" + std::to_string(i) + "/file.txt", "in " + std::to_string(i));
  const base::Hash stored = store_tree();
  // Two edits far apart in the list; a listing given to the wrong folder would show up as more
  // changes than these two.
  write("d7/file.txt", "IN 7", std::chrono::seconds(5));
  write("d41/file.txt", "IN 41", std::chrono::seconds(5));
  for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{2}}) {
    SCOPED_TRACE(mode == 0 ? "recording" : "read-only");
    int listed = 0;
    auto outcome = scan_counting_listings(stored, mode, listed);
    ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
    EXPECT_EQ(listed, subfolders + 1) << "the root and each subfolder once";
    const std::vector<Seen> seen = outcome.seen();
    EXPECT_EQ(seen.size(), 2u) << describe(seen);
    EXPECT_NE(position_of(seen, NodeChangeAction::Keep, "d7/file.txt"), seen.size()) << describe(seen);
    EXPECT_NE(position_of(seen, NodeChangeAction::Keep, "d41/file.txt"), seen.size()) << describe(seen);
  }
}

// The operating-system listing, counted by folder name; the first listing of
// a subfolder waits until another subfolder's listing is asked for.
class HeldListing : public WorkingFileSystem {
 public:
  // Takes the root's name so that the root is exempt from the hold. Its subfolders become known
  // only through its listing, so holding it would leave no other listing to wait for.
  explicit HeldListing(std::string root) : root_(std::move(root)) {}
  std::map<std::string, int> listings;
  // Set when the wait ends without a signal. The time limit turns a scan that waits for the held
  // listing into a failed check instead of a test that hangs.
  bool held_too_long = false;
  boost::asio::awaitable<std::expected<std::optional<std::vector<WorkingEntry>>, LibraryErrorKind>> list_directory(
      fs::path folder) override {
    const std::string name = folder.filename().string();
    bool hold = false;
    {
      // Guards the counts and the choice of the held folder. The lock ends with this block, before
      // the wait, or the other listing that is to give the signal could not get in.
      std::lock_guard lock(mutex_);
      ++listings[name];
      if (name != root_) {
        // The first subfolder asked for becomes the held one, and a call for a different name lets
        // it go. Which one that is depends on the scan, so no name is fixed here.
        if (held_.empty()) {
          held_ = name;
          hold = true;
        } else if (name != held_) {
          release_.send(true);
        }
      }
    }
    if (hold) {
      auto waited = gate_.wait_for(vellumo::common::system_clock(), std::chrono::seconds(20));
      held_too_long = !(co_await std::move(waited));
    }
    auto list_directory_awaitable = os_.list_directory(folder);
    co_return co_await std::move(list_directory_awaitable);
  }
  boost::asio::awaitable<std::expected<PathFacts, LibraryErrorKind>> path_facts(fs::path path) override {
    auto path_facts_awaitable = os_.path_facts(path);
    co_return co_await std::move(path_facts_awaitable);
  }
  boost::asio::awaitable<bool> is_repository_root(fs::path folder) override { return os_.is_repository_root(folder); }

 private:
  std::string root_;
  std::mutex mutex_;
  std::string held_;
  std::pair<vellumo::common::async::OneShotSender<bool>, vellumo::common::async::OneShotReceiver<bool>> pair_ =
      vellumo::common::async::make_one_shot<bool>();
  // These two refer to parts of pair_, so pair_ has to be declared before them.
  vellumo::common::async::OneShotSender<bool>& release_ = pair_.first;
  vellumo::common::async::OneShotReceiver<bool>& gate_ = pair_.second;
  OsWorkingFileSystem os_;
};

// A folder whose listing read ahead has not begun is listed by its own scan
// rather than waited for, and the listing ahead then passes it over: while
// the listing ahead is held at one folder, the other folders' scans go on,
// and every folder is listed once.
TEST_F(WorkingScanTest, AFolderNotYetListedAheadIsListedByItsOwnScanOnce) {
  for (const std::string folder : {"a", "m", "z"}) write(folder + "/file.txt", "in " + folder);
  const base::Hash stored = store_tree();
  write("m/file.txt", "IN m", std::chrono::seconds(5));
  for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{2}}) {
    SCOPED_TRACE(mode == 0 ? "recording" : "read-only");
    auto s = settings(open_state(stored), open_state(stored), mode);
    // The listing counts by the last part of the path, so the root appears under the working
    // folder's own name.
    auto listing = std::make_shared<HeldListing>(work_.filename().string());
    s->files = listing;
    auto outcome = scan(s);
    ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
    EXPECT_FALSE(listing->held_too_long);
    EXPECT_EQ(listing->listings, (std::map<std::string, int>{{work_.filename().string(), 1}, {"a", 1}, {"m", 1}, {"z", 1}}));
    EXPECT_EQ(outcome.seen(), (std::vector<Seen>{{NodeChangeAction::Keep, "m/file.txt"}})) << describe(outcome.seen());
  }
}

// A read-only scan reports a new folder's files, not the folder (it has no node).
TEST_F(WorkingScanTest, ReadOnlyScanChangesNothingAndReportsTheSame) {
  write("keep.txt", "keep");
  write("edit.txt", "12345");
  write("gone/inner.txt", "x");
  const base::Hash stored = store_tree();
  write("edit.txt", "54321", std::chrono::seconds(3));
  fs::remove_all(work_ / "gone");
  write("fresh/a.txt", "a");

  // Kept in a variable so that the checks at the end can ask this very state whether the scan
  // changed it.
  auto working = open_state(stored);
  auto outcome = scan(settings(working, open_state(stored), 2));
  ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
  EXPECT_EQ(sorted(outcome.seen()), sorted({{NodeChangeAction::Keep, "edit.txt"},
                                            {NodeChangeAction::Delete, "gone"},
                                            {NodeChangeAction::Delete, "gone/inner.txt"},
                                            {NodeChangeAction::Add, "fresh/a.txt"}}))
      << describe(outcome.seen());
  // Both are checked: the state as a whole and its node blocks, since a mark set on a single node
  // would show in a block.
  EXPECT_FALSE(working->is_modified());
  EXPECT_EQ(working->modified_node_block_count(), 0u);
}

// Entries the scan never reports, by marking mode.
TEST_F(WorkingScanTest, PassedOverEntries) {
  write("plain.txt", "p");
  // Stored while the tree holds plain.txt alone, so anything written after this line would be an
  // addition if the scan reported it.
  const base::Hash stored = store_tree();
  write(".quorvil/state", "s");
  write("sub/.kestrine/x", "k");  // a nested repository
  // This file is ordinary in itself; it goes unreported because the folder around it holds a
  // repository of its own.
  write("sub/file.txt", "f");
  write("merge.txt~theirs", "t");
  write("merge.txt~base", "b");
  write("scratch.~kestrinetemp", "t");
  fs::create_symlink(work_ / "plain.txt", work_ / "link.txt");
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0644), 0);  // never listed, never opened
  struct Row {
    std::uint8_t mode;
    std::vector<Seen> expected;
  };
  // The modes differ only in the merge side files and the temporary file: a recording scan passes
  // them over, and a read-only scan reports them as additions.
  const std::vector<Row> rows = {
      {0, {}},
      {2,
       sorted({{NodeChangeAction::Add, "merge.txt~theirs"},
               {NodeChangeAction::Add, "merge.txt~base"},
               {NodeChangeAction::Add, "scratch.~kestrinetemp"}})},
  };
  for (const Row& row : rows) {
    auto outcome = scan(settings(open_state(stored), open_state(stored), row.mode));
    ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
    EXPECT_EQ(sorted(outcome.seen()), row.expected) << "mode " << int(row.mode) << "\n" << describe(outcome.seen());
  }
}

// A stored file replaced by a FIFO is gone for the scan: reported deleted,
// the FIFO never opened.
TEST_F(WorkingScanTest, AFileReplacedByAFifoIsDeleted) {
  write("keep.txt", "k");
  write("was-file", "f");
  const base::Hash stored = store_tree();
  fs::remove(work_ / "was-file");
  ASSERT_EQ(::mkfifo((work_ / "was-file").c_str(), 0644), 0);
  for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{2}}) {
    auto outcome = scan(settings(open_state(stored), open_state(stored), mode));
    ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
    EXPECT_EQ(outcome.seen(), (std::vector<Seen>{{NodeChangeAction::Delete, "was-file"}}))
        << "mode " << int(mode) << "\n" << describe(outcome.seen());
  }
  // The node's number is taken from one handle and used with others; all of them read the same
  // stored state, in which the number is the same.
  const auto id = ok(run(state::lookup_node(*open_state(stored), 0, paths::path_from_str("was-file"))));
  // Asks for the one path instead of listing its folder. Both ways must treat the FIFO as a
  // missing file.
  auto direct = scan(settings(open_state(stored), open_state(stored), 2), "was-file", id, id);
  ASSERT_TRUE(direct.result) << text_of(direct.result.error());
  EXPECT_EQ(direct.seen(), (std::vector<Seen>{{NodeChangeAction::Delete, "was-file"}}));
}

// A name a revision cannot keep (not UTF-8, a backslash, a control byte) is
// left out of the scan with a warning naming it; the rest is compared, and a
// node holding such a name is not taken for deleted.
TEST_F(WorkingScanTest, NamesARevisionCannotKeepAreLeftOutOfTheScan) {
  write("good.txt", "g");
  // Written before the tree is stored, so this name has a node, unlike the two below. Its file is
  // left out of the scan and the node must not look deleted for that reason.
  write("held\x01.txt", "h");
  const base::Hash stored = store_tree();
  write("bad\xff\xfe.txt", "b");
  write("back\\slash.txt", "s");
  write("new.txt", "n");
  // take() hands out the records and empties them. It is called before each scan too, so that
  // warnings from storing the tree or from the other mode are not counted.
  auto& warnings = revision::testing::WarningRecords::installed();
  for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{2}}) {
    SCOPED_TRACE(::testing::Message() << "mode " << int(mode));
    (void)warnings.take();
    auto outcome = scan(settings(open_state(stored), open_state(stored), mode));
    ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
    EXPECT_EQ(outcome.seen(), (std::vector<Seen>{{NodeChangeAction::Add, "new.txt"}})) << describe(outcome.seen());
    std::vector<std::string> texts = warnings.take();
    // The order of the warnings follows the listing, which has no fixed order.
    std::sort(texts.begin(), texts.end());
    // The offending bytes appear as \x and two hex digits, so the message itself is plain text:
    // byte 0xff is written as \xff.
    EXPECT_EQ(texts, (std::vector<std::string>{"back\\x5cslash.txt is left out: its name holds a backslash",
                                               "bad\\xff\\xfe.txt is left out: its name is not UTF-8 text",
                                               "held\\x01.txt is left out: its name holds a control character"}));
  }
}

// A time is recorded only when it is older than the file-system clock read
// at the scan's start: a file written in that very millisecond could be
// edited again within it, and the record would hide the edit.
TEST_F(WorkingScanTest, ATimeFromTheScansStartOnIsNotRecorded) {
  write("old.txt", "o");
  write("now.txt", "n");
  const base::Hash stored = store_tree();
  auto set_time = [&](const std::string& path, std::uint64_t millis) {
    // Splits milliseconds into seconds and nanoseconds: 1'600'000'000'123 gives 1'600'000'000 s
    // and 123'000'000 ns. The first entry is the access time, the second the modification time.
    const struct timespec times[2] = {
        {static_cast<time_t>(millis / 1000), static_cast<long>((millis % 1000) * 1'000'000)},
        {static_cast<time_t>(millis / 1000), static_cast<long>((millis % 1000) * 1'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (work_ / path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  auto first_settings = settings(open_state(stored), open_state(stored), 0);
  // The limit is fixed when the settings are made, not when the scan runs, so the test can still
  // give a file exactly this time before it scans.
  const std::uint64_t start = first_settings->record_before;
  ASSERT_GT(start, 1'600'000'000'000u) << "the file-system clock, in milliseconds";
  // A time equal to the limit is not older than it, so this is the first value that must not be
  // recorded.
  set_time("now.txt", start);
  auto first = scan(first_settings);
  ASSERT_TRUE(first.result) << text_of(first.result.error());
  EXPECT_EQ(first.counts.hash_checks, 2u);
  flush_times();
  EXPECT_NE(run(file_times::load_recorded_file_mtime(*context_, paths::path_from_str("old.txt"))), 0u);
  // 0 means that no time is recorded for the path.
  EXPECT_EQ(run(file_times::load_recorded_file_mtime(*context_, paths::path_from_str("now.txt"))), 0u);

  // A same-size edit within that millisecond is still found.
  storage::testing::write_bytes(work_ / "now.txt", "N");
  // Writing moved the time, so it is put back. Size and time are now what the first scan saw, and
  // only the content differs.
  set_time("now.txt", start);
  auto again = scan(settings(open_state(stored), open_state(stored), 0));
  ASSERT_TRUE(again.result) << text_of(again.result.error());
  EXPECT_EQ(again.seen(), (std::vector<Seen>{{NodeChangeAction::Keep, "now.txt"}})) << describe(again.seen());
  EXPECT_EQ(again.counts.mtime_matches, 1u) << "old.txt";
  EXPECT_EQ(again.counts.hash_checks, 1u);
}

TEST_F(WorkingScanTest, FolderThatBecameARepositoryCountsAsMissing) {
  write("lib/a.txt", "a");
  const base::Hash stored = store_tree();
  // The dot folder alone, with nothing in it, makes "lib" count as a repository.
  fs::create_directories(work_ / "lib" / ".kestrine");
  auto working = open_state(stored);
  // Present in the base: the folder is entered like any other (its dot folder skipped).
  auto outcome = scan(settings(working, open_state(stored), 0));
  ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
  EXPECT_TRUE(outcome.changes.empty()) << describe(outcome.seen());
  // Without a base node it is someone else's repository: the working node goes.
  auto no_base = scan(settings(working, nullptr, 0));
  ASSERT_TRUE(no_base.result) << text_of(no_base.result.error());
  EXPECT_FALSE(run(state::find_child_by_hash(*working, 0, fsutil::folded_name_hash("lib"))));
}

TEST_F(WorkingScanTest, StagedNodesAreComparedOnlyWhenForced) {
  write("staged.txt", "same size");
  const base::Hash stored = store_tree();
  write("staged.txt", "SAME SIZE", std::chrono::seconds(3));
  auto working = open_state(stored);
  const auto id = ok(run(state::lookup_node(*working, 0, paths::path_from_str("staged.txt"))));
  // The mark is set by hand and stands for an edit that an earlier scan has already recorded.
  ok(run(state::update_node_flags(*working, id, node::flags::StagedModify, true)));

  auto unforced = scan(settings(working, open_state(stored), 0));
  ASSERT_TRUE(unforced.result);
  EXPECT_TRUE(unforced.changes.empty()) << describe(unforced.seen());
  // The staged file is not even read, which is what makes a scan over many staged files cheap.
  EXPECT_EQ(unforced.counts.hash_checks, 0u);

  auto s = settings(working, open_state(stored), 0);
  // The working state still holds the same mark, so the difference between the two outcomes comes
  // from this setting alone.
  s->force = true;
  auto forced = scan(s);
  ASSERT_TRUE(forced.result);
  EXPECT_EQ(forced.seen(), (std::vector<Seen>{{NodeChangeAction::Keep, "staged.txt"}}));
  EXPECT_EQ(forced.counts.hash_checks, 1u);
}

TEST_F(WorkingScanTest, AStagedDeletionOfAFileThatIsBackIsWithdrawn) {
  write("back.txt", "b");
  const base::Hash stored = store_tree();
  auto working = open_state(stored);
  const auto id = ok(run(state::lookup_node(*working, 0, paths::path_from_str("back.txt"))));
  ok(run(state::update_node_flags(*working, id, node::flags::StagedDelete, true)));
  auto outcome = scan(settings(working, open_state(stored), 0));
  ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
  // The working state had the file as deleted, so its return is reported as an addition although
  // the base has had it throughout.
  EXPECT_EQ(outcome.seen(), (std::vector<Seen>{{NodeChangeAction::Add, "back.txt"}}));
  EXPECT_FALSE(node::has_all(flags_at(*working, "back.txt"), node::flags::StagedDelete));
}

// Of names that differ only in letter case one is compared (the node's
// spelling, else the first in byte order) and the others are left out with a
// warning naming both: two files are never compared with one node.
TEST_F(WorkingScanTest, OfNamesDifferingOnlyInCaseOneIsCompared) {
  write("Report.txt", "a");
  const base::Hash stored = store_tree();
  // The size differs from the stored file's. If this spelling were compared with the node by
  // mistake, an edit would be reported.
  write("report.txt", "b, another size");
  write("new.txt", "n");
  // Capital letters come before small ones in byte order, so NEW.txt is the one that is kept. The
  // test needs a file system that holds both spellings as separate files.
  write("NEW.txt", "N");
  auto& warnings = revision::testing::WarningRecords::installed();
  (void)warnings.take();
  auto outcome = scan(settings(open_state(stored), open_state(stored), 0));
  ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
  EXPECT_EQ(outcome.seen(), (std::vector<Seen>{{NodeChangeAction::Add, "NEW.txt"}})) << describe(outcome.seen());
  std::vector<std::string> texts = warnings.take();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"new.txt is left out: its name differs only in letter case from NEW.txt",
                                             "report.txt is left out: its name differs only in letter case from "
                                             "Report.txt"}));
}

TEST_F(WorkingScanTest, ALetterCaseRenameIsAMove) {
  write("Readme.md", "r");
  write("Docs/a.txt", "a");
  const base::Hash stored = store_tree();
  fs::rename(work_ / "Readme.md", work_ / "README.md");
  fs::rename(work_ / "Docs", work_ / "docs");
  auto outcome = scan(settings(open_state(stored), open_state(stored), 0));
  ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
  // Exactly two: docs/a.txt lies under a renamed folder, but its own name did not change, so it is
  // not reported.
  ASSERT_EQ(outcome.changes.size(), 2u) << describe(outcome.seen());
  for (const auto& change : outcome.changes) EXPECT_EQ(change.action, NodeChangeAction::Move);
  // A set, because the order of the two moves is left open. Both sides are compared, since a Seen
  // would show the new path alone.
  std::set<std::pair<std::string, std::string>> moves;
  for (const auto& change : outcome.changes) {
    moves.emplace(std::string(change.from.mapping.path.text()), std::string(change.to.mapping.path.text()));
  }
  EXPECT_EQ(moves, (std::set<std::pair<std::string, std::string>>{{"Readme.md", "README.md"}, {"Docs", "docs"}}));
}

TEST_F(WorkingScanTest, FailuresOfTheFileLayerEndTheScanWithTheirText) {
  write("a/one.txt", "1");
  write("b/two.txt", "2");
  const base::Hash stored = store_tree();
  {
    auto s = settings(open_state(stored), open_state(stored), 0);
    auto listing = std::make_shared<FailingListing>();
    // The root and "a" are listed normally; one failing subfolder is enough to fail the whole
    // scan, whatever the others found.
    listing->failing_folder = "b";
    s->files = listing;
    auto outcome = scan(s);
    ASSERT_FALSE(outcome.result);
    const std::string text = text_of(outcome.result.error());
    EXPECT_NE(text.find("Failed to list the path"), std::string::npos) << text;
  }
  {
    auto working = open_state(stored);
    const auto id = ok(run(state::lookup_node(*working, 0, paths::path_from_str("a/one.txt"))));
    auto s = settings(working, open_state(stored), 0);
    auto listing = std::make_shared<FailingListing>();
    // The scan below names one file, so it asks for the facts of that path. The error must carry
    // both the scan's own words and the cause given by the file layer.
    listing->facts_fail = true;
    s->files = listing;
    auto outcome = scan(s, "a/one.txt", id, id);
    ASSERT_FALSE(outcome.result);
    const std::string text = text_of(outcome.result.error());
    EXPECT_NE(text.find("Failed to list the path"), std::string::npos) << text;
    EXPECT_NE(text.find("metadata refused by the test"), std::string::npos) << text;
  }
  {
    auto s = settings(open_state(stored), open_state(stored), 0);
    auto comparer = std::make_shared<ScriptedComparer>();
    // No scan of this test has finished and no times were flushed, so the files can only be
    // settled by content and the comparer is bound to be asked.
    comparer->answer.reset();
    s->comparer = comparer;
    auto outcome = scan(s);
    ASSERT_FALSE(outcome.result);
    const std::string text = text_of(outcome.result.error());
    EXPECT_NE(text.find("Failed to compare the file to the node"), std::string::npos) << text;
  }
}

// Arms the mutable-store handle's fault for one scope.
struct FailingMutableStore {
  // The fault lies outside this object and outlasts a single call. The destructor takes it away
  // even when a failed assertion leaves the test early, so it does not reach later tests.
  explicit FailingMutableStore(storage::StoreError error) { file_times::fail_mutable_handle_calls(std::move(error)); }
  ~FailingMutableStore() { file_times::fail_mutable_handle_calls(std::nullopt); }
};

storage::StoreError store_refusal() {
  return storage::StoreError(error_set::traced_error("mutable store refused by the test"));
}

TEST_F(WorkingScanTest, AFailingMutableStoreMeansContentComparisonsAndNothingRecorded) {
  write("a.txt", "a");
  write("b.txt", "b");
  const base::Hash stored = store_tree();
  // Opens the stored state anew each time, so a rescan can differ from the one before only through
  // the recorded times, the files on disk and the armed fault.
  auto rescan = [&] {
    auto outcome = scan(settings(open_state(stored), open_state(stored), 0));
    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.changes.empty()) << describe(outcome.seen());
    return outcome.counts;
  };
  EXPECT_EQ(rescan().hash_checks, 2u);
  flush_times();
  EXPECT_EQ(rescan().mtime_matches, 2u);
  const std::uint64_t recorded = run(file_times::load_recorded_file_mtime(*context_, paths::path_from_str("a.txt")));
  ASSERT_NE(recorded, 0u);

  // Moves the time without touching the content. The record for a.txt is now out of date, so a
  // scan has to read the file and would then want to record the new time.
  fs::last_write_time(work_ / "a.txt", fs::file_time_type::clock::now() - std::chrono::seconds(20));
  {
    FailingMutableStore failing(store_refusal());
    // Every recorded time is unreadable: each file's content is compared.
    const ScanCountValues counts = rescan();
    EXPECT_EQ(counts.hash_checks, 2u);
    EXPECT_EQ(counts.mtime_matches, 0u);
    // The handle answers the store's error unchanged, and the flush's
    // writes fail: nothing is recorded.
    storage::MutableValue value{};
    auto stored_value = run(file_times::mutable_handle_store(*repository_->mutable_store, context_->id(),
                                                             base::Hash{}, value, 0));
    ASSERT_FALSE(stored_value);
    EXPECT_EQ(stored_value.error().display(), store_refusal().display());
    // The scan did queue times to record. The check makes sure that the flush below has something
    // to fail on.
    EXPECT_GT(context_->file_time_queue().size(), 0u);
    flush_times();
  }
  // Read after the fault is gone: the old time is still there, neither replaced by the new one nor
  // lost.
  EXPECT_EQ(run(file_times::load_recorded_file_mtime(*context_, paths::path_from_str("a.txt"))), recorded);
  const ScanCountValues after = rescan();
  EXPECT_EQ(after.mtime_matches, 1u) << "b.txt still settles by its time";
  EXPECT_EQ(after.hash_checks, 1u) << "a.txt's new time was never recorded";
}

// ---------------------------------------------------------------------------
// Linked repositories and layers.

class LinkedScanTest : public WorkingScanTest {
 protected:
  void SetUp() override {
    // Runs first because it opens the repository from which the second context is made.
    WorkingScanTest::SetUp();
    linked_id_.bytes.fill(0x17);
    linked_ = repository_->root_context(linked_id_);
  }

  // A tree with a linked folder "lib" (two files) beside a file of its own.
  base::Hash store_linked_tree() {
    write("top.txt", "top");
    write("lib/x.txt", "abc");
    write("lib/y.txt", "def");
    // The linked state comes first, since the link node needs its address. Its two files go into
    // the linked context, and the outer tree holds just the link in their place.
    linked_state_ = store_tree_of(*linked_, work_ / "lib");
    return store_tree_of(*context_, work_, {{"lib", {linked_id_, linked_state_}}});
  }

  base::AddressContext linked_id_;
  std::shared_ptr<FolderContext> linked_;
  base::Hash linked_state_;
};

TEST_F(LinkedScanTest, ALinkedRepositoryIsEnteredWhenTheCallerMaySeeIt) {
  const base::Hash stored = store_linked_tree();
  // Same size as "abc", so the edit must be found by its content, read through the linked
  // repository.
  write("lib/x.txt", "abd", std::chrono::seconds(5));
  write("lib/sub/new.txt", "new");
  fs::remove(work_ / "lib/y.txt");

  {
    // Not authorized: the link stays as it is.
    auto outcome = scan(settings(open_state(stored), open_state(stored), 0));
    ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
    EXPECT_TRUE(outcome.changes.empty()) << describe(outcome.seen());
  }

  // From here on the context allows the linked repository. The stored states and the files are
  // those of the scan above.
  context_->authorized.push_back(linked_id_);
  for (const std::uint8_t mode : {0, 2}) {
    auto outcome = scan(settings(open_state(stored), open_state(stored), mode));
    ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
    const auto seen = outcome.seen();
    std::vector<Seen> expected{{NodeChangeAction::Keep, "lib/x.txt"},
                               {NodeChangeAction::Delete, "lib/y.txt"},
                               {NodeChangeAction::Add, "lib/sub/new.txt"}};
    // A recording scan makes a node for the new folder and reports it; a read-only scan has no
    // node to report.
    if (mode == 0) expected.push_back({NodeChangeAction::Add, "lib/sub"});
    EXPECT_EQ(sorted(seen), sorted(expected)) << "mode " << int(mode) << "\n" << describe(seen);
    for (const auto& change : outcome.changes) {
      const auto& side = change.action == NodeChangeAction::Delete ? change.from : change.to;
      ASSERT_TRUE(side.mapping.repository);
      // A change has to name the repository that owns it. With the outer one, whoever reads the
      // change would look up the node in the wrong state.
      EXPECT_EQ(side.mapping.repository->id(), linked_id_) << seen_of(change).second;
    }
    if (mode != 0) continue;
    // The new nodes were made in the linked state, below its own root.
    const auto added = position_of(seen, NodeChangeAction::Add, "lib/sub/new.txt");
    ASSERT_LT(added, seen.size());
    const auto& to = outcome.changes[added].to.mapping;
    auto linked_state = std::dynamic_pointer_cast<RevisionState>(to.state);
    ASSERT_TRUE(linked_state);
    // The change's path starts at the working tree ("lib/sub/new.txt"), but the node's path starts
    // at the root of the linked state and has no "lib".
    EXPECT_EQ(ok(run(state::node_path_text(*linked_state, to.node, 0))), "sub/new.txt");
  }
}

TEST_F(LinkedScanTest, ALinkToAStateThatCannotBeReadIsALinkError) {
  write("top.txt", "top");
  write("lib/x.txt", "abc");
  base::Hash missing;
  // Nothing was stored under this address. Storing the outer tree does not notice, because it
  // copies the address into the link node without reading it.
  missing.bytes.fill(0x99);
  const base::Hash stored = store_tree_of(*context_, work_, {{"lib", {linked_id_, missing}}});
  context_->authorized.push_back(linked_id_);
  auto outcome = scan(settings(open_state(stored), open_state(stored), 0));
  ASSERT_FALSE(outcome.result);
  EXPECT_NE(text_of(outcome.result.error()).find("Link error"), std::string::npos)
      << text_of(outcome.result.error());
}

TEST_F(LinkedScanTest, ALayerFolderIsPassedOverWhenRecordingAndComparedWithItsSourceWhenReading) {
  write("top.txt", "top");
  write("ext/x.txt", "abc");
  write("ext/y.txt", "def");
  const base::Hash source = store_tree_of(*linked_, work_ / "ext");
  // Moved out of the way while the outer tree is stored, so that tree has no node for "ext" and
  // only the layer file connects the folder with its source.
  fs::rename(work_ / "ext", folder_.path() / "ext-aside");
  const base::Hash stored = store_tree();
  fs::rename(folder_.path() / "ext-aside", work_ / "ext");
  // Edited after both states were stored, so the folder differs from its source in this one file.
  write("ext/x.txt", "abd", std::chrono::seconds(5));

  auto write_layers = [&](const base::Hash& address) {
    // Writes a file with a single layer: its folder in the working tree, the id of the source
    // repository and the address of the source state. A second call replaces the first layer, as
    // the configuration starts out empty.
    layer::LayerConfig config;
    layer::Layer entry;
    entry.target_path = "ext";
    std::copy(linked_id_.bytes.begin(), linked_id_.bytes.end(), entry.repository.begin());
    std::copy(address.bytes.begin(), address.bytes.end(), entry.current.begin());
    config.layers.push_back(entry);
    (void)run(layer::save_layer_file(config, work_ / ".kestrine" / "layer.toml"));
  };
  write_layers(source);
  {
    auto outcome = scan(settings(open_state(stored), open_state(stored), 0));
    ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
    EXPECT_TRUE(outcome.changes.empty()) << describe(outcome.seen());
  }
  {
    // The linked id is not put on the authorized list in this test; the layer is compared without
    // it.
    auto outcome = scan(settings(open_state(stored), open_state(stored), 2));
    ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
    EXPECT_EQ(outcome.seen(), (std::vector<Seen>{{NodeChangeAction::Keep, "ext/x.txt"}})) << describe(outcome.seen());
  }
  base::Hash missing;
  missing.bytes.fill(0x99);
  // Now the source cannot be read. A scan that only passes the folder over does not need it, so
  // only the reading scan may fail.
  write_layers(missing);
  {
    auto recording = scan(settings(open_state(stored), open_state(stored), 0));
    EXPECT_TRUE(recording.result) << "a recording scan only passes the layer's folder over";
    auto reading = scan(settings(open_state(stored), open_state(stored), 2));
    ASSERT_FALSE(reading.result);
    EXPECT_NE(text_of(reading.result.error()).find("Link error"), std::string::npos)
        << text_of(reading.result.error());
  }
}

// The listing as the scan read it before folders were read in one pass: the
// driver's batched folder reader with one look-up per entry, links and items
// it could not read passed over, then FIFOs, sockets and devices.
std::optional<std::vector<WorkingEntry>> listing_one_entry_at_a_time(base::Runtime& runtime, const fs::path& folder) {
  auto task = [&]() -> boost::asio::awaitable<std::optional<std::vector<WorkingEntry>>> {
    auto read_dir_awaitable = io::read_dir(folder);
    auto opened = co_await std::move(read_dir_awaitable);
    // A path that does not open as a folder gives an empty optional, which is different from a
    // folder without entries.
    if (!opened) co_return std::nullopt;
    std::vector<WorkingEntry> entries;
    for (;;) {
      auto item = co_await opened->next_entry();
      // The outer level is empty at the end of the folder; the inner one is empty for an item that
      // could not be read, which is passed over.
      if (!item) break;
      if (!*item) continue;
      const io::DirEntry& listed = **item;
      if (!listed.info || listed.is_link || listed.info->is_link()) continue;
      if (listed.info->is_special()) continue;
      WorkingEntry entry;
      entry.name = listed.name;
      entry.name_hash = fsutil::folded_name_hash(listed.name);
      // A folder keeps the default size, time and execute bit. The one-pass listing must leave
      // them alone too, or the texts would differ.
      if (listed.info->is_dir()) {
        entry.kind = WorkingEntryKind::Directory;
      } else {
        entry.size = listed.info->size;
        entry.mtime = fsutil::file_time_to_unix_ms(listed.info->last_write_time);
        entry.executable = listed.info->executable;
      }
      entries.push_back(std::move(entry));
    }
    co_return entries;
  };
  return runtime.handle().block_on(task());
}

std::string describe_listing(std::optional<std::vector<WorkingEntry>> entries) {
  if (!entries) return "not a folder\n";
  // The two listings may give their entries in different orders, so they are sorted by name. The
  // parameter is a copy, which leaves the caller's list as it was.
  std::sort(entries->begin(), entries->end(),
            [](const WorkingEntry& a, const WorkingEntry& b) { return a.name < b.name; });
  std::string text;
  for (const auto& e : *entries) {
    text += fmt::format("{} {:x} {} {} {} {}\n", e.name, e.name_hash, e.kind == WorkingEntryKind::Directory ? "d" : "f",
                        e.size, e.mtime, e.executable);
  }
  return text;
}

// The one-pass listing gives what the entry-at-a-time listing gave, on random
// folders of files (sizes, times, execute bits), folders, links to files, to
// folders and to nothing, FIFOs and names that are not text, a folder larger
// than one batch of the raw listing and of the look-up ring included.
TEST(FolderListing, OnePassListingEqualsTheEntryAtATimeListingOnRandomFolders) {
  storage::testing::TempFolder folder;
  base::Runtime runtime{base::RuntimeOptions{"listing-test", "listing-test-", 2, 1}};
  std::mt19937 random(36);
  for (int round = 0; round < 6; ++round) {
    const fs::path top = folder.path() / ("round" + std::to_string(round));
    fs::create_directories(top);
    // The first five rounds have 0 to 59 entries, so an empty folder is possible; the last has
    // 1500 to go beyond one batch.
    const int count = round == 5 ? 1500 : static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) {
      // Each eleventh name, from 0 on, ends in a byte that is not valid in UTF-8. Both listings
      // must return it unchanged, as leaving such names out is the scan's task and not the
      // listing's.
      const std::string name = (random() % 3 == 0 ? "Name-" : "f") + std::to_string(i) + (i % 11 == 0 ? "\xff" : "");
      const fs::path path = top / name;
      switch (random() % 8) {
        case 0:
          fs::create_directories(path);
          break;
        case 1:
          fs::create_symlink(top / "f0", path);
          break;
        case 2:
          fs::create_directory_symlink(folder.path(), path);
          break;
        case 3:
          fs::create_symlink(top / "missing", path);
          break;
        case 4:
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          break;
        // Takes 5, 6 and 7 of the eight draws, so about three in eight entries are files, with 0
        // to 4999 bytes and a time up to 100 seconds back.
        default: {
          storage::testing::write_bytes(path, std::string(random() % 5000, 'x'));
          fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::milliseconds(random() % 100000));
          if (random() % 2 == 0) fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
          break;
        }
      }
    }
    EXPECT_EQ(describe_listing(ok(list_working_folder(top))), describe_listing(listing_one_entry_at_a_time(runtime, top)))
        << "round " << round;
  }
  // Not a folder: a file, a missing path, a link to a folder is followed as before.
  for (const fs::path& path : {folder.path() / "round0" / "nothing", folder.path() / "round5" / "f0"}) {
    EXPECT_EQ(describe_listing(ok(list_working_folder(path))), describe_listing(listing_one_entry_at_a_time(runtime, path)));
  }
}

TEST(FolderListing, AFolderAboveTheLimitFailsItsListing) {
  storage::testing::TempFolder folder;
  for (int i = 0; i < 5; ++i) storage::testing::write_bytes(folder.path() / std::to_string(i), "x");
  fs::create_directories(folder.path() / "sub");
  // Five files and one folder make six entries. The limit is the highest count allowed: 6 passes,
  // and 5 fails the listing instead of cutting it short.
  auto within = io::list_folder_blocking(folder.path(), 6);
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(within->size(), 6u);
  auto above = io::list_folder_blocking(folder.path(), 5);
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(above.error().kind(), io::IoErrorKind::InvalidData);
  EXPECT_FALSE(io::list_folder_blocking(folder.path() / "0", 10).has_value()) << "a file is no folder";
}

// A listing that breaks off after the folder opened fails whole: the entries
// read before the break are not taken for the folder, or the scan would count
// every file after it as deleted.
TEST(FolderListing, AListingThatBreaksOffFailsWhole) {
  storage::testing::TempFolder folder;
  // Long names, so that the listing takes several reads of the raw listing.
  for (int i = 0; i < 1500; ++i) {
    storage::testing::write_bytes(folder.path() / fmt::format("file-with-a-rather-long-name-{:04}", i), "x");
  }
  // Shows that the folder can be listed whole before a fault is armed, so the failures below come
  // from the fault.
  ASSERT_EQ(ok(list_working_folder(folder.path()))->size(), 1500u);
  // A break at the second read is the harder case, because entries from the first are already at
  // hand and must be dropped.
  for (std::uint64_t failing_read : {1u, 2u}) {
    io::faults::fail_nth(io::faults::FileStep::ListRead, failing_read);
    auto listed = io::list_folder_blocking(folder.path(), 10'000);
    // Armed again for the second listing, so that both meet the fault at the same read.
    io::faults::fail_nth(io::faults::FileStep::ListRead, failing_read);
    auto working = list_working_folder(folder.path());
    // Reset before the assertions, since a failed one leaves the test and would leave the fault
    // armed for the next.
    io::faults::reset();
    ASSERT_FALSE(listed.has_value()) << "read " << failing_read;
    EXPECT_EQ(listed.error().kind(), io::IoErrorKind::Other);
    EXPECT_FALSE(listed.error().has_os_error());
    EXPECT_NE(listed.error().to_string().find(io::kFolderReadFailedText), std::string::npos);
    ASSERT_FALSE(working.has_value()) << "read " << failing_read;
    EXPECT_NE(working.error().display().find("Failed to read directory entry"), std::string::npos)
        << working.error().display();
  }
  // A folder that cannot be opened is still no folder to the scan.
  EXPECT_FALSE(ok(list_working_folder(folder.path() / "missing")).has_value());
}

TEST(SwfsAnswers, HandlesAndCallsWithoutTheFeature) {
  SwfsHandle<int> handle;
  handle.state = SwfsHandle<int>::State::Open;
  handle.value = 7;
  EXPECT_EQ(swfs_handle_value(handle).value(), 7);
  // Only the state changes; the value 7 is still in the handle and must be refused all the same.
  handle.state = SwfsHandle<int>::State::Closed;
  auto closed = swfs_handle_value(handle);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "Accessing SWFS handle after closing");
  auto argument = std::make_shared<int>(1);
  // A weak pointer does not keep the object alive, so it shows whether the disabled call let go of
  // the argument it was given.
  std::weak_ptr<int> watch = argument;
  EXPECT_EQ(swfs_disabled_call(std::move(argument)).display(), "SWFS feature not enabled");
  EXPECT_TRUE(watch.expired()) << "the argument is released";
}

TEST_F(WorkingScanTest, AFileAtThePathIsComparedDirectly) {
  write("docs/a.txt", "aaaa");
  const base::Hash stored = store_tree();
  write("docs/a.txt", "bbbb", std::chrono::seconds(3));
  auto working = open_state(stored);
  const auto id = ok(run(state::lookup_node(*working, 0, paths::path_from_str("docs/a.txt"))));
  // The node has the same number in both states, as both were opened from one address. The path
  // names a file, so the scan compares it without going through its folder.
  auto outcome = scan(settings(working, open_state(stored), 0), "docs/a.txt", id, id);
  ASSERT_TRUE(outcome.result) << text_of(outcome.result.error());
  EXPECT_EQ(outcome.seen(), (std::vector<Seen>{{NodeChangeAction::Keep, "docs/a.txt"}}));
  fs::remove(work_ / "docs/a.txt");
  // The working state still carries the mark of the edit found above; the missing file must be
  // reported and marked as deleted in spite of it.
  auto missing = scan(settings(working, open_state(stored), 0), "docs/a.txt", id, id);
  ASSERT_TRUE(missing.result);
  EXPECT_EQ(missing.seen(), (std::vector<Seen>{{NodeChangeAction::Delete, "docs/a.txt"}}));
  EXPECT_TRUE(node::has_all(flags_at(*working, "docs/a.txt"), node::flags::StagedDelete));
}

// ---------------------------------------------------------------------------
// State edits.

class NodeMarksTest : public WorkingScanTest {};

TEST_F(NodeMarksTest, EnsureDirectoryNodesCreatesTheMissingOnesOnce) {
  auto st = RevisionState::new_empty(state::state_storage(*context_));
  node::Node dir;
  dir.name_hash = fsutil::folded_name_hash("a");
  const auto a = ok(run(state::add_child_node(*st, 0, "a", dir)));
  // "a" exists, so only "b" and "c" are made, each below the one before. The call returns the
  // deepest node.
  const auto c = ok(run(ensure_directory_nodes(*st, paths::path_from_str("a/b/c"))));
  const auto b = ok(run(state::lookup_node(*st, 0, paths::path_from_str("a/b"))));
  EXPECT_EQ(ok(run(state::get_node(*st, b))).parent, a);
  EXPECT_EQ(ok(run(state::get_node(*st, c))).parent, b);
  EXPECT_EQ(ok(run(state::get_node(*st, c))).flags, node::flags::DirtyAdd);
  // Names are found by their folded hash, so another letter case leads to the same nodes and makes
  // no second chain.
  EXPECT_EQ(ok(run(ensure_directory_nodes(*st, paths::path_from_str("A/B/C")))), c) << "found, not made again";
  // The empty path is the root itself, for which nothing has to be made.
  EXPECT_EQ(ok(run(ensure_directory_nodes(*st, paths::empty_path()))), 0u);
}

TEST_F(NodeMarksTest, EnsureDirectoryNodesReturnsALookUpFailureInsteadOfMakingADuplicate) {
  auto st = RevisionState::new_empty(state::state_storage(*context_));
  node::Node dir;
  dir.name_hash = fsutil::folded_name_hash("a");
  const auto a = ok(run(state::add_child_node(*st, 0, "a", dir)));
  node::Node child;
  child.name_hash = fsutil::folded_name_hash("b");
  const auto b = ok(run(state::add_child_node(*st, a, "b", child)));
  // Break the chain: b names another parent, so walking a's children fails.
  auto item = ok(run(st->load_node_block(node::node_block_index(b))));
  {
    // The guard holds the block only inside these braces; it has to be released before the call
    // below walks the same block.
    node::NodeBlockWriteGuard guard(*item->entry);
    node::node_slot_mut(guard, node::node_slot_index(b)).parent = 12345;
  }
  auto result = run(ensure_directory_nodes(*st, paths::path_from_str("a/b")));
  ASSERT_FALSE(result);
  // Only "not found" may lead to a new node. Another error says nothing about whether the folder
  // exists, and creating one then could give the parent two children of the same name.
  EXPECT_FALSE(result.error().holds<error_set::NodeNotFound>());
  EXPECT_EQ(ok(run(state::list_child_ids(*st, 0))).size(), 1u) << "no second folder a";
}

TEST_F(NodeMarksTest, DirtyAddParentsAreCreatedOnceAndMarkedDirtyUpward) {
  auto st = RevisionState::new_empty(state::state_storage(*context_));
  node::Node dir;
  dir.name_hash = fsutil::folded_name_hash("art");
  const auto art = ok(run(state::add_child_node(*st, 0, "art", dir)));
  // An absent path and an empty one both mean that there is nothing to create, so the start node
  // comes back.
  EXPECT_EQ(ok(run(dirty_add_parent_directories(*st, std::nullopt, art))), art);
  EXPECT_EQ(ok(run(dirty_add_parent_directories(*st, "", art))), art);
  // Empty parts are skipped: "/art//props/" is read as art and then props. Only props is new, and
  // the mark is carried up from it to art.
  const auto deepest = ok(run(dirty_add_parent_directories(*st, "/art//props/", 0)));
  const auto props = ok(run(state::lookup_node(*st, 0, paths::path_from_str("art/props"))));
  EXPECT_EQ(deepest, props);
  EXPECT_EQ(ok(run(state::get_node(*st, props))).flags, node::flags::Dirty);
  EXPECT_EQ(ok(run(state::get_node(*st, art))).flags, node::flags::Dirty) << "carried up to the existing folder";
  const std::size_t children = ok(run(state::list_child_ids(*st, 0))).size();
  EXPECT_EQ(ok(run(dirty_add_parent_directories(*st, "art/props", 0))), props);
  EXPECT_EQ(ok(run(state::list_child_ids(*st, 0))).size(), children);
}

TEST_F(NodeMarksTest, AddNodeAtPathReturnsAFailedCreation) {
  auto st = RevisionState::new_empty(state::state_storage(*context_));
  MarkingParameters marking;
  marking.mode = 0;
  stream::ObservedEntry file = stream::ObservedFile{std::nullopt, 5, 1000};
  // A name the state refuses.
  auto refused = run(add_node_at_path(*st, paths::path_from_str(std::string(1200, 'n')), file, marking));
  ASSERT_FALSE(refused);
  EXPECT_NE(text_of(refused.error()).find("scan add: failed to add new node"), std::string::npos);
  // The function does not make missing folders. A caller that adds below a new folder has to
  // create the folder's node first.
  auto missing_parent = run(add_node_at_path(*st, paths::path_from_str("no/such.txt"), file, marking));
  ASSERT_FALSE(missing_parent);
  EXPECT_NE(text_of(missing_parent.error()).find("scan add: parent directory node missing for nested add"),
            std::string::npos);
  const auto made = ok(run(add_node_at_path(*st, paths::path_from_str("ok.txt"), file, marking)));
  const auto n = ok(run(state::get_node(*st, made)));
  EXPECT_TRUE(node::has_all(n.flags, node::flags::StagedAdd | node::flags::File));
  EXPECT_EQ(n.size, 5u);
  // In a UUID the upper four bits of byte 6 hold the version. The new node has an identity at once
  // but no content hash yet, because no content was stored for it.
  EXPECT_EQ(n.address.context.bytes[6] >> 4, 7) << "a version 7 identity";
  EXPECT_TRUE(base::is_zero_hash(n.address.hash));
}

TEST_F(NodeMarksTest, CheckStagedStateByFlags) {
  auto st = RevisionState::new_empty(state::state_storage(*context_));
  node::Node file;
  file.flags = node::flags::File;
  file.name_hash = fsutil::folded_name_hash("f");
  const auto id = ok(run(state::add_child_node(*st, 0, "f", file)));
  MarkingParameters marking;
  marking.mode = 0;
  struct Row {
    std::uint16_t flags;
    bool recheck;
    StagedKind expected;
  };
  // A staged file counts as settled unless a recheck is asked for. A merge conflict is compared
  // again even without that request, while a resolved one is settled. A staged deletion is
  // withdrawn, because the check is made for a file that is there.
  const std::vector<Row> rows = {
      {node::flags::File, false, StagedKind::NotStaged},
      {node::flags::File | node::flags::StagedModify, false, StagedKind::Staged},
      {node::flags::File | node::flags::StagedModify, true, StagedKind::Recheck},
      {node::flags::File | node::flags::StagedMergeConflict, false, StagedKind::Recheck},
      {node::flags::File | node::flags::StagedMergeResolved, false, StagedKind::Staged},
      {node::flags::File | node::flags::StagedDelete, false, StagedKind::DeletionWithdrawn},
  };
  for (const Row& row : rows) {
    // The flags are passed by hand and differ from the node's own in most rows, so one node serves
    // for the whole table.
    EXPECT_EQ(ok(run(check_staged_state(*st, id, row.flags, marking, row.recheck))), row.expected)
        << std::hex << row.flags;
  }
}

TEST_F(NodeMarksTest, RemovingTwoThousandNodesInAHundredFolders) {
  auto st = RevisionState::new_empty(state::state_storage(*context_));
  node::Node top_record;
  top_record.name_hash = fsutil::folded_name_hash("top");
  const auto top = ok(run(state::add_child_node(*st, 0, "top", top_record)));
  std::vector<std::uint32_t> all;
  for (int f = 0; f < 100; ++f) {
    const std::string name = "folder" + std::to_string(f);
    node::Node dir;
    dir.name_hash = fsutil::folded_name_hash(name);
    const auto folder = ok(run(state::add_child_node(*st, top, name, dir)));
    all.push_back(folder);
    // 19 files and their folder make 20 nodes, so a hundred folders give the 2000 of the check
    // below.
    for (int i = 0; i < 19; ++i) {
      const std::string file_name = "f" + std::to_string(i);
      node::Node file;
      file.flags = node::flags::File;
      file.name_hash = fsutil::folded_name_hash(file_name);
      all.push_back(ok(run(state::add_child_node(*st, folder, file_name, file))));
    }
  }
  ASSERT_EQ(all.size(), 2000u);
  // Written and read back, so that only the discard modifies blocks.
  auto read_back = open_state(ok(run(state::serialize_state(st))));
  ASSERT_EQ(read_back->modified_node_block_count(), 0u);
  const auto top_node = ok(run(state::get_node(*read_back, top)));
  // Starts at the first child of `top` and takes in all that lies below; `top` itself is neither
  // discarded nor counted. The result gives files first, then folders: 100 times 19 is 1900.
  const auto counts = ok(run(discard_children(*read_back, top, top_node.child, true)));
  EXPECT_EQ(counts, (DiscardCounts{1900, 100}));
  for (const auto id : all) EXPECT_EQ(ok(run(state::get_node(*read_back, id))).flags, node::flags::Discarded);
  std::set<std::uint32_t> touched;
  for (const auto id : all) touched.insert(node::node_block_index(id));
  // With a single block the count below would be 1 however often the block was listed as modified.
  ASSERT_GT(touched.size(), 1u);
  EXPECT_EQ(read_back->modified_node_block_count(), touched.size()) << "each block listed once";
}

// top/ (d/ (a, b), x): the sink form records every node of a subtree, its
// children before it; the commit's form releases one node alone.
TEST_F(NodeMarksTest, DiscardFormsRecordEveryReleasedNode) {
  auto st = RevisionState::new_empty(state::state_storage(*context_));
  auto add = [&](std::uint32_t parent, const std::string& name, bool file) {
    node::Node record;
    record.flags = file ? node::flags::File : 0;
    record.name_hash = fsutil::folded_name_hash(name);
    return ok(run(state::add_child_node(*st, parent, name, record)));
  };
  const auto top = add(0, "top", false);
  const auto d = add(top, "d", false);
  const auto a = add(d, "a", true);
  const auto b = add(d, "b", true);
  const auto x = add(top, "x", true);

  DiscardSinks sinks{std::make_shared<DiscardRecordBuffer>(), std::make_shared<DiscardIdList>(),
                     std::make_shared<CommitStatistics>()};
  // The start node is included, so the two folders are d and top. With these arguments the nodes
  // are only recorded in the sinks and keep their flags.
  EXPECT_EQ(ok(run(discard_node(*st, top, true, false, sinks))), (DiscardCounts{3, 2}));
  std::vector<std::uint32_t> ids = sinks.ids->ids;
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids.back(), top);
  // Gives a node's place in the list. The order of a and b between themselves is left open; a
  // child only has to come before its folder.
  const auto at = [&](std::uint32_t id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(at(a), at(d));
  EXPECT_LT(at(b), at(d));
  EXPECT_LT(at(x), at(top));
  ASSERT_EQ(sinks.records->records.size(), 5u);
  EXPECT_EQ(sinks.records->records.back(), (DiscardedRecord{top, 0}));
  // Index 0 counts files and index 1 folders. Nothing was freed, so the discarded counts stay at
  // 0.
  EXPECT_EQ(sinks.statistics->changed[0].load(), 3u);
  EXPECT_EQ(sinks.statistics->changed[1].load(), 2u);
  EXPECT_EQ(sinks.statistics->discarded[0].load(), 0u);
  EXPECT_EQ(ok(run(state::get_node(*st, a))).flags, node::flags::File) << "not freed";

  auto statistics = std::make_shared<CommitStatistics>();
  EXPECT_EQ(ok(run(discard_staged_delete_node(*st, x, statistics))), (DiscardCounts{1, 0}));
  // d still has children, and the call frees d without them. A caller who wants them gone has to
  // discard each one itself.
  EXPECT_EQ(ok(run(discard_staged_delete_node(*st, d, statistics))), (DiscardCounts{0, 1}));
  EXPECT_EQ(ok(run(state::get_node(*st, x))).flags, node::flags::Discarded);
  EXPECT_EQ(ok(run(state::get_node(*st, d))).flags, node::flags::Discarded);
  EXPECT_EQ(ok(run(state::get_node(*st, a))).flags, node::flags::File) << "the subtree stays";
  for (std::size_t kind : {0u, 1u}) {
    EXPECT_EQ(statistics->discarded[kind].load(), 1u);
    EXPECT_EQ(statistics->changed[kind].load(), 1u);
  }

  // The state has no node with this number. The failure must come before the statistics are
  // touched, so the total stays at the two nodes freed above.
  auto failed = run(discard_staged_delete_node(*st, 0x00FFFF00u, statistics));
  ASSERT_FALSE(failed);
  EXPECT_NE(text_of(failed.error()).find("Failed discarding node staged for delete"), std::string::npos)
      << text_of(failed.error());
  EXPECT_EQ(statistics->discarded[0].load() + statistics->discarded[1].load(), 2u);
}

TEST_F(NodeMarksTest, RemoveStateNodesUnlinksAndReportsABrokenChain) {
  auto st = RevisionState::new_empty(state::state_storage(*context_));
  std::vector<std::uint32_t> ids;
  for (const char* name : {"a", "b", "c"}) {
    node::Node file;
    file.flags = node::flags::File | node::flags::DirtyAdd;
    file.name_hash = fsutil::folded_name_hash(name);
    ids.push_back(ok(run(state::add_child_node(*st, 0, name, file))));
  }
  // Removed once although listed twice; the first and a middle child.
  ok(run(remove_state_nodes(*st, {ids[2], ids[0], ids[2]})));
  EXPECT_EQ(ok(run(state::list_child_ids(*st, 0))), (std::vector<std::uint32_t>{ids[1]}));

  // A node its parent no longer lists.
  {
    // Block 0 holds the root. Clearing the root's first child leaves b naming the root as its
    // parent while the root lists nothing.
    auto item = ok(run(st->load_node_block(0)));
    node::NodeBlockWriteGuard guard(*item->entry);
    node::node_slot_mut(guard, 0).child = 0;
  }
  // b cannot be found among its parent's children, so it cannot be unlinked. The error names the
  // node, which tells a maintainer where the tree is damaged.
  auto broken = run(detach_node(*st, ids[1]));
  ASSERT_FALSE(broken);
  EXPECT_NE(text_of(broken.error()).find("Discard hierarchy broken: node " + std::to_string(ids[1])),
            std::string::npos)
      << text_of(broken.error());
}

}  // namespace
}  // namespace kestrine::revision::scan

// Working-copy rows through kestrine-probe: the execute bit round trip, odd
// names that the stand-in for a case-insensitive, UTF-8 file system cannot
// hold (left out of the commit with a warning naming them, the rest
// committed), a state that names the dot directory, which restoring
// must refuse without touching the repository, and the staged state a commit
// killed after anchoring it leaves behind, which verifies and commits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/probe/probe_runner.h"
#include "tests/kestrine/revision/local_working_copy.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::probe {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::ProbeRun;

struct Probe {
  TempFolder temp;
  stdfs::path work = temp.path() / "w";

  ProbeRun run(std::vector<std::string> args) { return testing::run_probe(args, temp.path()); }
  nlohmann::json must(std::vector<std::string> args) {
    ProbeRun r = run(args);
    EXPECT_TRUE(r.ok()) << args[0] << ": " << r.story();
    return r.line;
  }
  std::string commit(const std::string& message) {
    return must({"commit", work.string(), "-m", message}).value("revision", "");
  }
  // The paths of the files a revision holds.
  std::vector<std::string> files(const std::string& revision) {
    std::vector<std::string> out;
    const nlohmann::json listed = must({"files", work.string(), "--rev", revision});
    for (const auto& f : listed["files"]) {
      if (!f.contains("folder")) out.push_back(f["path"]);
    }
    return out;
  }
};

bool executable(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

void set_executable(const stdfs::path& path, bool on) {
  stdfs::permissions(path, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                     on ? stdfs::perm_options::add : stdfs::perm_options::remove);
}

// ---------------------------------------------------------------------------
// The execute bit.

struct ExecuteRow {
  const char* name;
  bool first;   // the bit in the first revision
  bool second;  // the bit in the second, the content unchanged
};

class ExecuteBit : public ::testing::TestWithParam<ExecuteRow> {};

TEST_P(ExecuteBit, ABitOnlyChangeIsACommitAndRestoreAppliesIt) {
  const ExecuteRow& row = GetParam();
  Probe p;
  p.must({"init", p.work.string()});
  write_bytes(p.work / "tools/run.sh", "#!/bin/sh\necho run\n");
  write_bytes(p.work / "plain.txt", "plain");
  set_executable(p.work / "tools/run.sh", row.first);
  const std::string r1 = p.commit("first");

  set_executable(p.work / "tools/run.sh", row.second);
  const ProbeRun second = p.run({"commit", p.work.string(), "-m", "mode only"});
  ASSERT_TRUE(second.ok()) << "a change of the execute bit alone must be a commit: " << second.story();
  const std::string r2 = second.line["revision"];

  p.must({"restore", p.work.string(), r1});
  EXPECT_EQ(executable(p.work / "tools/run.sh"), row.first) << "restored to the first revision";
  EXPECT_FALSE(executable(p.work / "plain.txt"));
  p.must({"restore", p.work.string(), r2});
  EXPECT_EQ(executable(p.work / "tools/run.sh"), row.second) << "restored to the second revision";
  EXPECT_EQ(read_bytes(p.work / "tools/run.sh"), "#!/bin/sh\necho run\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, ExecuteBit,
                         ::testing::Values(ExecuteRow{"Set", false, true}, ExecuteRow{"Cleared", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Odd names.

struct OddNameRow {
  const char* name;
  std::vector<std::string> odd;  // the files written besides the ordinary ones
  std::string warned;            // a part of the name the warning must carry
  std::size_t kept_of_odd;       // how many of the odd files the commit keeps
};

class OddNames : public ::testing::TestWithParam<OddNameRow> {};

TEST_P(OddNames, AreLeftOutWithAWarningAndTheRestIsCommitted) {
  const OddNameRow& row = GetParam();
  Probe p;
  p.must({"init", p.work.string()});
  write_bytes(p.work / "ordinary.txt", "ordinary");
  write_bytes(p.work / "d/also.txt", "also");
  for (const std::string& odd : row.odd) write_bytes(p.work / odd, "odd " + odd);

  const ProbeRun committed = p.run({"commit", p.work.string(), "-m", "with odd names"});
  ASSERT_TRUE(committed.ok()) << "one odd file never stops a commit: " << committed.story();
  const std::vector<std::string> files = p.files(committed.line["revision"]);
  EXPECT_TRUE(std::count(files.begin(), files.end(), "ordinary.txt")) << committed.story();
  EXPECT_TRUE(std::count(files.begin(), files.end(), "d/also.txt")) << committed.story();
  EXPECT_EQ(files.size(), 2 + row.kept_of_odd) << committed.out;
  std::string warnings;
  for (const auto& w : committed.line.value("warnings", nlohmann::json::array())) {
    warnings += w.get<std::string>() + "\n";
  }
  EXPECT_NE(warnings.find(row.warned), std::string::npos) << "no warning names " << row.warned << ": " << committed.out;
  p.must({"verify", p.work.string()});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OddNames,
    ::testing::Values(OddNameRow{"NotUtf8", {"latin1-\xe9t\xe9.txt"}, "latin1-", 0},
                      OddNameRow{"Backslash", {"back\\slash.txt"}, "slash.txt", 0},
                      OddNameRow{"ControlByte", {"bell\x07.txt"}, "bell", 0},
                      OddNameRow{"CaseOnlyPair", {"Scene.txt", "scene.txt"}, "cene.txt", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A state that names the dot directory.

struct DotRow {
  const char* name;
  bool as_folder;    // a folder holding one file, else a file
  const char* file;  // the folder's file
};

class DotDirectoryInState : public ::testing::TestWithParam<DotRow> {};

TEST_P(DotDirectoryInState, IsRefusedByRestoreAndTheRepositoryStaysWhole) {
  using namespace kestrine::revision;
  using revision::testing::ok;
  const DotRow& row = GetParam();
  std::optional<revision::testing::LocalWorkingCopy> wc(std::in_place);
  const stdfs::path work = wc->work;
  const std::string dot(local_repository::DOT_DIRECTORY);
  wc->write("a.txt", "alpha");
  wc->stage();
  ok(run_coro(commit::commit(wc->context, commit::CommitRequest{.message = "first"})));
  // A state of the tree with an entry named like the dot directory at its
  // root, made in a block so that nothing of the repository stays open.
  std::string target;
  {
    auto staged = wc->state_at(wc->current_anchor());
    const std::string payload = "not the repository's own";
    const base::Address address = ok(run_coro(immutable::write_immutable_content(
        wc->context->revision_store(), wc->context->make_write_options(),
        io::SharedBytes::copy_of(std::string_view(payload)), wc->context->id())));
    node::Node file;
    file.flags = node::flags::File;
    file.size = payload.size();
    file.address = address;
    if (row.as_folder) {
      node::Node folder;
      folder.name_hash = fsutil::folded_name_hash(dot);
      const std::uint32_t id = ok(run_coro(state::add_child_node(*staged, 0, dot, folder)));
      file.name_hash = fsutil::folded_name_hash(row.file);
      ok(run_coro(state::add_child_node(*staged, id, row.file, file)));
    } else {
      file.name_hash = fsutil::folded_name_hash(dot);
      ok(run_coro(state::add_child_node(*staged, 0, dot, file)));
    }
    target = base::fmt_hash(ok(run_coro(state::serialize_state(staged))));
    ok(run_coro(repository::flush_stores(*wc->context)));
  }
  wc->context.reset();
  const std::string id_before = read_bytes(work / dot / "id");

  TempFolder scratch;
  const ProbeRun restored = testing::run_probe({"restore", work.string(), target}, scratch.path());
  EXPECT_FALSE(restored.ok()) << "restoring a state that names the dot directory must fail: " << restored.story();
  EXPECT_EQ(restored.exit_code, 1) << restored.story();
  EXPECT_NE(restored.line.value("error", "").find(dot), std::string::npos)
      << "the refusal names the entry: " << restored.story();
  EXPECT_TRUE(stdfs::is_directory(work / dot));
  EXPECT_EQ(read_bytes(work / dot / "id"), id_before);
  if (row.as_folder && std::string_view(row.file) != "id") {
    EXPECT_FALSE(stdfs::exists(work / dot / row.file)) << "written into the dot directory";
  }
  for (const auto& entry : stdfs::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == dot || name == "a.txt") << "left behind: " << name;
  }
  EXPECT_EQ(read_bytes(work / "a.txt"), "alpha");
  const ProbeRun verified = testing::run_probe({"verify", work.string()}, scratch.path());
  EXPECT_TRUE(verified.ok()) << verified.story();
}

INSTANTIATE_TEST_SUITE_P(Rows, DotDirectoryInState,
                         ::testing::Values(DotRow{"FolderWithANewFile", true, "planted.txt"},
                                           DotRow{"FolderOverTheId", true, "id"}, DotRow{"File", false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The staged state a killed commit leaves behind.
//
// A commit first anchors the staged state, whose staged nodes carry the size
// the stage saw and still the address of the content they replace (the
// content is read from the working file when the commit stores it). A kill
// after that anchor reached the disk, and before the commit made its
// revision current, leaves exactly such a state anchored: the rows below make
// it in process, at the two steps a kill can leave it, and hand the folder to
// the probe.

std::string letters(std::size_t size, char first) {
  std::string out(size, first);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 23);
  return out;
}

struct LeftStagedRow {
  const char* name;
  std::size_t committed_size;  // small.txt in the head
  std::size_t staged_size;     // small.txt as the killed commit staged it
  bool add_and_delete;         // new.txt added and gone.txt deleted besides
  bool journal;                // the commit's journal reached the disk too (its head never moved)
};

class LeftStagedState : public ::testing::TestWithParam<LeftStagedRow> {};

TEST_P(LeftStagedState, VerifiesAndTheNextCommitStoresTheWorkingFiles) {
  using namespace kestrine::revision;
  using revision::testing::ok;
  const LeftStagedRow& row = GetParam();
  std::optional<revision::testing::LocalWorkingCopy> wc(std::in_place);
  const stdfs::path work = wc->work;
  wc->write("small.txt", letters(row.committed_size, 'a'));
  wc->write("gone.txt", "to be deleted");
  wc->stage();
  ok(run_coro(commit::commit(wc->context, commit::CommitRequest{.message = "first"})));

  const std::string staged_content = letters(row.staged_size, 'b');
  wc->write("small.txt", staged_content);
  if (row.add_and_delete) {
    wc->write("new.txt", "added");
    stdfs::remove(work / "gone.txt");
  }
  wc->stage();
  const std::optional<base::Hash> staged = wc->staged_anchor();
  ASSERT_TRUE(staged.has_value());
  if (row.journal) {
    commit::CommitJournal journal;
    const base::Address current = ok(run_coro(anchor::load_current_anchor(*wc->context)));
    journal.branch = current.context;
    journal.previous_head = wc->head(current.context);
    journal.current_before = current.hash;
    journal.revision = *staged;  // never made current: the value only has to differ
    journal.staged_before = *staged;
    ok(run_coro(commit::write_commit_journal(*wc->context, journal)));
  } else {
    wc->sync();
  }
  wc->context.reset();

  TempFolder scratch;
  const ProbeRun verified = testing::run_probe({"verify", work.string()}, scratch.path());
  ASSERT_TRUE(verified.ok()) << "a staged state is not a corrupt one: " << verified.story();
  EXPECT_EQ(verified.line.value("staged", ""), base::fmt_hash(*staged)) << verified.story();

  const ProbeRun committed = testing::run_probe({"commit", work.string(), "-m", "second"}, scratch.path());
  ASSERT_TRUE(committed.ok()) << committed.story();
  const ProbeRun again = testing::run_probe({"verify", work.string()}, scratch.path());
  EXPECT_TRUE(again.ok()) << again.story();
  const ProbeRun listed =
      testing::run_probe({"files", work.string(), "--rev", committed.line["revision"]}, scratch.path());
  ASSERT_TRUE(listed.ok()) << listed.story();
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& f : listed.line["files"]) {
    if (!f.contains("folder")) sizes[f["path"]] = f["size"];
  }
  EXPECT_EQ(sizes["small.txt"], row.staged_size) << listed.out;
  EXPECT_EQ(sizes.count("new.txt"), row.add_and_delete ? 1u : 0u) << listed.out;
  EXPECT_EQ(sizes.count("gone.txt"), row.add_and_delete ? 0u : 1u) << listed.out;
  // The second revision holds what the working file held: away and back again.
  const std::string second = committed.line["revision"];
  const ProbeRun log = testing::run_probe({"log", work.string(), "--limit", "2"}, scratch.path());
  ASSERT_TRUE(log.ok()) << log.story();
  const std::string first = log.line["revisions"][1]["revision"];
  ASSERT_TRUE(testing::run_probe({"restore", work.string(), first}, scratch.path()).ok());
  EXPECT_EQ(read_bytes(work / "small.txt"), letters(row.committed_size, 'a'));
  const ProbeRun back = testing::run_probe({"restore", work.string(), second}, scratch.path());
  ASSERT_TRUE(back.ok()) << back.story();
  EXPECT_EQ(read_bytes(work / "small.txt"), staged_content);
}

INSTANTIATE_TEST_SUITE_P(Rows, LeftStagedState,
                         ::testing::Values(LeftStagedRow{"Grown", 1365, 8193, false, false},
                                           LeftStagedRow{"Shrunk", 8193, 1365, false, false},
                                           LeftStagedRow{"AddedAndDeleted", 1365, 8193, true, false},
                                           LeftStagedRow{"JournalDropped", 1365, 8193, false, true},
                                           LeftStagedRow{"JournalDroppedAddedAndDeleted", 8193, 1365, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrine::probe

// kestrine-probe driven as a program: its command line, its JSON line and
// exit status, and the round trips it exists for (commit, log, restore,
// branch, switch, merge, verify; store put, get, obliterate and verify).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/probe/probe.h"
#include "tests/kestrine/probe/probe_runner.h"
#include "tests/kestrine/storage/temp_folder.h"
#include "tests/support/lock_holder.h"

namespace kestrine::probe {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::ProbeRun;

// ---------------------------------------------------------------------------
// The command line.

struct CommandRow {
  std::vector<std::string> args;
  bool valid;
  Verb verb = Verb::Init;
  std::string folder, message, name, revision, address, file, path;
};

class ProbeCommandLine : public ::testing::TestWithParam<CommandRow> {};

TEST_P(ProbeCommandLine, ParsesOrRefuses) {
  const CommandRow& row = GetParam();
  auto parsed = parse_probe_command(row.args);
  ASSERT_EQ(parsed.has_value(), row.valid) << (parsed ? std::string("parsed") : parsed.error().text);
  if (!row.valid) {
    EXPECT_FALSE(parsed.error().text.empty());
    return;
  }
  EXPECT_EQ(parsed->verb, row.verb);
  EXPECT_EQ(parsed->folder, row.folder);
  EXPECT_EQ(parsed->message, row.message);
  EXPECT_EQ(parsed->name, row.name);
  EXPECT_EQ(parsed->revision.value_or(""), row.revision);
  EXPECT_EQ(parsed->address, row.address);
  EXPECT_EQ(parsed->file, row.file);
  EXPECT_EQ(parsed->path, row.path);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProbeCommandLine,
    ::testing::Values(
        CommandRow{{"init", "w"}, true, Verb::Init, "w"},
        CommandRow{{"commit", "w", "-m", "first"}, true, Verb::Commit, "w", "first"},
        CommandRow{{"commit", "-m", "first", "w"}, true, Verb::Commit, "w", "first"},
        CommandRow{{"restore", "w", "abc"}, true, Verb::Restore, "w", "", "", "abc"},
        CommandRow{{"branch", "w", "side", "--from", "abc"}, true, Verb::Branch, "w", "", "side", "abc"},
        CommandRow{{"checkout", "w", "side"}, true, Verb::Switch, "w", "", "side"},
        CommandRow{{"merge", "w", "side", "-m", "m"}, true, Verb::Merge, "w", "m", "side"},
        CommandRow{{"store-get", "s", "addr", "out"}, true, Verb::StoreGet, "s", "", "", "", "addr", "out"},
        CommandRow{{"store-obliterate", "s", "addr"}, true, Verb::StoreObliterate, "s", "", "", "", "addr"},
        CommandRow{{"stage", "w", "d/a.txt"}, true, Verb::Stage, "w", "", "", "", "", "", "d/a.txt"},
        CommandRow{{"stage", "w"}, false},
        CommandRow{{}, false},
        CommandRow{{"frobnicate", "w"}, false},
        CommandRow{{"init"}, false},
        CommandRow{{"init", "w", "extra"}, false},
        CommandRow{{"init", ""}, false},
        CommandRow{{"commit", "w", "-m"}, false},
        CommandRow{{"init", "w", "-m", "x"}, false},
        CommandRow{{"log", "w", "--limit", "0"}, false},
        CommandRow{{"log", "w", "--limit", "12x"}, false},
        CommandRow{{"log", "w", "--limit", "100001"}, false},
        CommandRow{{"restore", "w"}, false},
        CommandRow{{"store-get", "s", "addr"}, false}));

TEST(ProbeOutcomeLine, FailureCarriesTextAndCodeAndStaysUtf8) {
  ProbeOutcome outcome;
  outcome.ok = false;
  outcome.error = "reading odd\xff name";
  outcome.code = "NotFound";
  const nlohmann::json line = nlohmann::json::parse(outcome_line(outcome));
  EXPECT_EQ(line["ok"], false);
  EXPECT_EQ(line["code"], "NotFound");
  EXPECT_NE(line["error"].get<std::string>().find("reading odd"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Round trips through the program.

struct Probe {
  TempFolder temp;
  stdfs::path work = temp.path() / "w";
  stdfs::path scratch = temp.path();

  ProbeRun run(std::vector<std::string> args) { return testing::run_probe(args, scratch); }
  // Runs an operation that must succeed and gives its line.
  nlohmann::json must(std::vector<std::string> args) {
    ProbeRun r = run(args);
    EXPECT_TRUE(r.ok()) << r.story();
    EXPECT_EQ(r.exit_code, EXIT_OK);
    return r.line;
  }
  void write(const std::string& path, const std::string& bytes) { write_bytes(work / path, bytes); }
  std::string read(const std::string& path) { return read_bytes(work / path); }
  std::string commit(const std::string& message) {
    return must({"commit", work.string(), "-m", message}).value("revision", "");
  }
};

TEST(ProbeRoundTrip, CommitLogRestoreAndVerify) {
  Probe p;
  ASSERT_TRUE(p.must({"init", p.work.string()}).is_object());
  p.write("a.txt", "alpha");
  p.write("d/b.txt", "beta");
  const std::string r1 = p.commit("first");
  ASSERT_EQ(r1.size(), 64u);
  p.write("a.txt", "alpha, edited");
  stdfs::remove(p.work / "d/b.txt");
  p.write("n/new.txt", "new");
  const std::string r2 = p.commit("second");
  ASSERT_NE(r1, r2);

  const nlohmann::json log = p.must({"log", p.work.string()});
  EXPECT_EQ(log["head"], r2);
  ASSERT_GE(log["revisions"].size(), 2u);
  EXPECT_EQ(log["revisions"][0]["revision"], r2);
  EXPECT_EQ(log["revisions"][0]["message"], "second");
  EXPECT_EQ(log["revisions"][0]["parent"], r1);
  EXPECT_EQ(log["revisions"][1]["revision"], r1);
  EXPECT_TRUE(log["staged"].is_null());

  // Back to the first revision: the files are its own and the working copy
  // stands on it below the branch's head, which stays; the next commit
  // records the files on top of the head.
  const nlohmann::json restored = p.must({"restore", p.work.string(), r1});
  EXPECT_EQ(restored["revision"], r1);
  EXPECT_EQ(restored["head"], r2);
  EXPECT_EQ(p.read("a.txt"), "alpha");
  EXPECT_EQ(p.read("d/b.txt"), "beta");
  EXPECT_FALSE(stdfs::exists(p.work / "n/new.txt"));
  EXPECT_TRUE(stdfs::is_directory(p.work / ".kestrine"));
  const nlohmann::json below = p.must({"log", p.work.string()});
  EXPECT_EQ(below["head"], r1);
  EXPECT_EQ(below["branch_head"], r2);
  const nlohmann::json verified = p.must({"verify", p.work.string()});
  EXPECT_EQ(verified["head"], r1);
  EXPECT_EQ(verified["healed_staged_state"], std::string(64, '0'));
  const nlohmann::json back = p.must({"commit", p.work.string(), "-m", "back to the first"});
  std::string r3 = back.value("revision", "");
  EXPECT_EQ(back["parent"], r2);
  const nlohmann::json files = p.must({"files", p.work.string(), "--rev", r3});
  std::vector<std::string> paths;
  for (const auto& f : files["files"]) {
    if (!f.contains("folder")) paths.push_back(f["path"]);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "d/b.txt"}));

  // A path staged while the working copy stands below the head is committed
  // on top of the head with the rest of the tree.
  p.must({"restore", p.work.string(), r1});
  p.write("staged.txt", "staged below the head");
  p.must({"stage", p.work.string(), "staged.txt"});
  const nlohmann::json over = p.must({"commit", p.work.string(), "-m", "staged below the head"});
  EXPECT_EQ(over["parent"], r3);
  std::vector<std::string> over_paths;
  const nlohmann::json over_files = p.must({"files", p.work.string(), "--rev", over.value("revision", "")});
  for (const auto& f : over_files["files"]) {
    if (!f.contains("folder")) over_paths.push_back(f["path"]);
  }
  EXPECT_EQ(over_paths, (std::vector<std::string>{"a.txt", "d/b.txt", "staged.txt"}));
  stdfs::remove(p.work / "staged.txt");
  r3 = p.commit("without the staged file");

  // Restoring the head itself leaves nothing staged.
  p.must({"restore", p.work.string(), r3});
  EXPECT_TRUE(p.must({"log", p.work.string()})["staged"].is_null());
  const ProbeRun nothing = p.run({"commit", p.work.string(), "-m", "again"});
  EXPECT_EQ(nothing.exit_code, EXIT_FAILED) << nothing.story();
  EXPECT_EQ(nothing.line.value("ok", true), false);
  EXPECT_EQ(nothing.line.value("code", ""), "NothingStaged") << nothing.story();
}

// Names tell letter case apart here: a committed file or folder renamed in
// case only is a rename. The commit records it (never "nothing staged", never
// an error that stops the commits after it), the files list shows the new
// spelling, later commits succeed, and so does a rename back.
TEST(ProbeRoundTrip, ACaseOnlyRenameIsCommitted) {
  struct Row {
    const char* name;
    const char* from;  // renamed on disk
    const char* to;
    const char* file_before;  // a file below, as listed before and after
    const char* file_after;
  };
  const Row rows[] = {
      {"a file", "Scene.txt", "scene.txt", "Scene.txt", "scene.txt"},
      {"a folder", "Assets", "assets", "Assets/tex.txt", "assets/tex.txt"},
      {"a folder below a folder", "d/Sub", "d/sub", "d/Sub/x.txt", "d/sub/x.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Probe p;
    ASSERT_TRUE(p.must({"init", p.work.string()}).is_object());
    p.write(row.file_before, "content");
    p.write("other.txt", "other");
    const std::string r1 = p.commit("first");
    stdfs::rename(p.work / row.from, p.work / row.to);
    const std::string r2 = p.commit("renamed");
    ASSERT_EQ(r2.size(), 64u) << "the rename is committed";
    ASSERT_NE(r2, r1);
    std::vector<std::string> paths;
    const nlohmann::json listed = p.must({"files", p.work.string(), "--rev", r2});
    for (const auto& f : listed["files"]) {
      if (!f.contains("folder")) paths.push_back(f["path"]);
    }
    std::vector<std::string> expected{row.file_after, "other.txt"};
    std::sort(paths.begin(), paths.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
    p.write("other.txt", "other, edited");
    EXPECT_EQ(p.commit("after the rename").size(), 64u) << "later commits succeed";
    stdfs::rename(p.work / row.to, p.work / row.from);
    EXPECT_EQ(p.commit("the old spelling back").size(), 64u);
    const nlohmann::json back = p.must({"files", p.work.string()});
    EXPECT_NE(back.dump().find(std::string("\"") + row.file_before + "\""), std::string::npos) << back.dump();
  }
}

// Everything in the working tree but the repository's folder: each path
// (folders with a trailing slash) and each file's bytes, spelled as on disk.
std::map<std::string, std::string> working_tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string path = stdfs::relative(it->path(), root).generic_string();
    if (path == ".kestrine") {
      it.disable_recursion_pending();
      continue;
    }
    out[it->is_directory() ? path + "/" : path] = it->is_directory() ? "" : read_bytes(it->path());
  }
  return out;
}

// Two revisions that differ in the letter case of a name: a sync or a
// restore to either one ends with that revision's spelling on disk, the
// file's bytes as they were, no trace of the other spelling, and nothing
// left to commit once the working copy stands on a revision. Each rename
// runs alone and with files the second revision adds to and removes from
// the folder the file stands in (each is a deletion on one way of the
// round trip, below a folder whose spelling the same sync changes).
TEST(ProbeRoundTrip, SyncAndRestoreTakeANameChangedInCaseOnly) {
  struct Row {
    const char* name;
    const char* file_before;  // the file as the first revision holds it
    // What the second revision renames, in this order.
    std::vector<std::pair<const char*, const char*>> renames;
    const char* edited = nullptr;  // a file the second revision also changes, by its new path
  };
  const Row rows[] = {
      {"a file", "Scene.txt", {{"Scene.txt", "scene.txt"}}},
      {"a file in a folder", "d/e/Tex.png", {{"d/e/Tex.png", "d/e/tex.png"}}},
      {"a folder", "Assets/tex.txt", {{"Assets", "assets"}}},
      {"a folder below folders", "d/e/Sub/x.txt", {{"d/e/Sub", "d/e/sub"}}},
      {"a folder and the file in it", "d/Sub/X.txt", {{"d/Sub/X.txt", "d/Sub/x.txt"}, {"d/Sub", "d/sub"}}},
      {"a folder whose file changes", "d/Sub/x.txt", {{"d/Sub", "d/sub"}}, "d/sub/x.txt"},
      {"a folder and the one in it", "Top/Sub/x.txt", {{"Top/Sub", "Top/sub"}, {"Top", "top"}}},
  };
  const char* const beside_kinds[] = {"alone", "a file added beside", "a file removed beside", "both"};
  std::string matrix;
  for (const Row& row : rows) for (const char* beside : beside_kinds) {
    SCOPED_TRACE(std::string(row.name) + ", " + beside);
    const std::string kind = beside;
    const bool adds = kind == "a file added beside" || kind == "both";
    const bool removes = kind == "a file removed beside" || kind == "both";
    // The folder the file stands in, before and after the renames.
    const std::string old_file = row.file_before;
    std::string new_file = old_file;
    for (const auto& [from, to] : row.renames) {
      const std::string f = from;
      if (new_file == f || new_file.rfind(f + "/", 0) == 0) new_file = std::string(to) + new_file.substr(f.size());
    }
    const std::string old_folder = old_file.find('/') == std::string::npos ? "" : old_file.substr(0, old_file.rfind('/') + 1);
    const std::string new_folder = new_file.find('/') == std::string::npos ? "" : new_file.substr(0, new_file.rfind('/') + 1);
    Probe p;
    ASSERT_TRUE(p.must({"init", p.work.string()}).is_object());
    p.write(row.file_before, std::string("bytes of ") + row.file_before);
    p.write("d/other.txt", "other");
    if (removes) p.write(old_folder + "gone.txt", "only in the first revision");
    const std::string r1 = p.commit("first");
    const auto first = working_tree(p.work);
    for (const auto& [from, to] : row.renames) stdfs::rename(p.work / from, p.work / to);
    if (row.edited) p.write(row.edited, "changed with the rename");
    if (adds) p.write(new_folder + "added.txt", "only in the second revision");
    if (removes) stdfs::remove(p.work / (new_folder + "gone.txt"));
    const std::string r2 = p.commit("renamed");
    ASSERT_EQ(r2.size(), 64u);
    const auto second = working_tree(p.work);
    ASSERT_NE(first, second);
    for (const char* verb : {"sync", "restore"}) {
      SCOPED_TRACE(verb);
      p.must({verb, p.work.string(), r1});
      const bool back = working_tree(p.work) == first;
      EXPECT_EQ(working_tree(p.work), first);
      if (std::string(verb) == "sync") {
        const nlohmann::json log = p.must({"log", p.work.string(), "--limit", "1"});
        EXPECT_EQ(log["head"], r1);
        EXPECT_TRUE(log["staged"].is_null()) << log.dump();
      }
      p.must({verb, p.work.string(), r2});
      const bool forth = working_tree(p.work) == second;
      EXPECT_EQ(working_tree(p.work), second);
      const ProbeRun clean = p.run({"commit", p.work.string(), "-m", "none"});
      EXPECT_EQ(clean.line.value("code", ""), "NothingStaged") << clean.story();
      char line[200];
      std::snprintf(line, sizeof line, "%-28s %-22s %-8s back %-5s forth %-5s\n", row.name, beside, verb,
                    back ? "whole" : "WRONG", forth ? "whole" : "WRONG");
      matrix += line;
    }
    // A restore of the first revision, committed, records the old spelling.
    p.must({"restore", p.work.string(), r1});
    const std::string r3 = p.commit("the old spelling back");
    p.must({"sync", p.work.string(), r2});
    p.must({"sync", p.work.string(), r3});
    EXPECT_EQ(working_tree(p.work), first);
    p.must({"verify", p.work.string()});
  }
  std::printf("a name re-cased between two revisions, a sync or restore there and back\n%s", matrix.c_str());
}

// A bucket of the store's index gone (the entries of a group's first bucket
// lost with it) leaves content the current revision needs out of reach: the
// repository's verification says so, naming the content's file or the bucket's,
// and says nothing once the bucket is back.
TEST(ProbeRoundTrip, VerifyReportsContentAMissingIndexBucketTakes) {
  Probe p;
  ASSERT_TRUE(p.must({"init", p.work.string()}).is_object());
  for (int i = 0; i < 6; ++i) p.write("f" + std::to_string(i) + ".txt", "content of file " + std::to_string(i));
  const std::string r1 = p.commit("first");
  p.must({"verify", p.work.string()});
  std::size_t named = 0;
  std::size_t checked = 0;
  const nlohmann::json listed = p.must({"files", p.work.string(), "--rev", r1});
  for (const auto& f : listed["files"]) {
    if (f.contains("folder")) continue;
    const std::string hash = f["hash"];
    const stdfs::path bucket = p.work / ".kestrine/immutable/index" / hash.substr(0, 2) / "index_00";
    ASSERT_TRUE(stdfs::exists(bucket)) << bucket;
    const stdfs::path kept = p.temp.path() / "kept_bucket";
    stdfs::copy_file(bucket, kept, stdfs::copy_options::overwrite_existing);
    stdfs::remove(bucket);
    const ProbeRun verified = p.run({"verify", p.work.string()});
    EXPECT_EQ(verified.exit_code, EXIT_FAILED) << f["path"] << ": " << verified.story();
    // Named by the content it takes, or by the bucket file itself (refused as missing where the
    // group's marker records every bucket's file).
    const std::string told = verified.line.value("error", "");
    if (told.find("Stored content of " + f["path"].get<std::string>()) != std::string::npos ||
        told.find(bucket.string()) != std::string::npos) {
      ++named;
    }
    stdfs::rename(kept, bucket);
    p.must({"verify", p.work.string()});
    ++checked;
  }
  EXPECT_EQ(checked, 6u);
  EXPECT_GE(named, 1u) << "the verification names the file whose content is gone";
}

// A restore over a restore: the second one starts from what the first
// staged, in a folder as well as at the root.
TEST(ProbeRoundTrip, RestoreOverARestoreReachesItsTarget) {
  Probe p;
  p.must({"init", p.work.string()});
  p.write("top.txt", "top 1");
  p.write("d/deep.txt", "deep 1");
  const std::string r1 = p.commit("first");
  p.write("top.txt", "top 2");
  p.write("d/deep.txt", "deep 2");
  const std::string r2 = p.commit("second");
  p.must({"restore", p.work.string(), r1});
  ASSERT_EQ(p.read("d/deep.txt"), "deep 1");
  const nlohmann::json back = p.must({"restore", p.work.string(), r2});
  EXPECT_EQ(p.read("top.txt"), "top 2");
  EXPECT_EQ(p.read("d/deep.txt"), "deep 2") << back.dump();
  // The working copy holds the head with nothing staged: nothing to commit.
  const ProbeRun nothing = p.run({"commit", p.work.string(), "-m", "none"});
  EXPECT_EQ(nothing.line.value("code", ""), "NothingStaged") << nothing.story();
}

// A restore records the times of the large files it wrote, so the next
// command trusts them by time; an edit made right after the restore, at the
// same size, still counts as an edit: the next restore refuses to overwrite
// it and the next commit records it.
TEST(ProbeRoundTrip, AnEditRightAfterARestoreIsNeverTakenForTheRestoredFile) {
  // Past the size whose times a restore records, each a different pattern.
  auto large = [](char letter) {
    std::string bytes((3u << 19) + 77, letter);
    for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>('0' + i % 10);
    return bytes;
  };
  Probe p;
  p.must({"init", p.work.string()});
  p.write("a.bin", large('a'));
  p.write("b.bin", large('b'));
  const std::string r1 = p.commit("first");
  p.write("a.bin", large('c'));
  p.write("b.bin", large('d'));
  const std::string r2 = p.commit("second");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    p.must({"restore", p.work.string(), r1});
    p.write("a.bin", large('x'));  // the size the restore wrote
    const ProbeRun refused = p.run({"restore", p.work.string(), r2});
    EXPECT_EQ(refused.exit_code, EXIT_FAILED) << refused.story();
    EXPECT_TRUE(p.read("a.bin") == large('x'));
    p.write("a.bin", large('a'));
    p.must({"restore", p.work.string(), r2});
    EXPECT_TRUE(p.read("a.bin") == large('c'));
    EXPECT_TRUE(p.read("b.bin") == large('d'));
  }
  p.must({"restore", p.work.string(), r1});
  p.write("b.bin", large('y'));
  const std::string r3 = p.commit("edited after the restore");
  auto hash_of = [&](const std::string& revision) {
    const nlohmann::json listed = p.must({"files", p.work.string(), "--rev", revision});
    for (const auto& f : listed["files"]) {
      if (f.value("path", "") == "b.bin") return f.value("hash", "");
    }
    return std::string();
  };
  EXPECT_FALSE(hash_of(r3).empty());
  EXPECT_NE(hash_of(r3), hash_of(r1));
}

TEST(ProbeRoundTrip, BranchSwitchAndMerge) {
  Probe p;
  p.must({"init", p.work.string()});
  p.write("notes.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
  p.write("mine.txt", "mine");
  const std::string r1 = p.commit("base");
  p.must({"branch", p.work.string(), "side", "--from", r1});
  p.must({"switch", p.work.string(), "side"});
  p.write("notes.txt", "one\ntwo\nthree\nfour\nfive\nSIX side\n");
  p.write("side.txt", "side only");
  const std::string side = p.commit("on the side");
  p.must({"switch", p.work.string(), "main"});
  EXPECT_FALSE(stdfs::exists(p.work / "side.txt"));
  p.write("notes.txt", "ONE main\ntwo\nthree\nfour\nfive\nsix\n");
  const std::string r2 = p.commit("on main");

  const nlohmann::json merged = p.must({"merge", p.work.string(), "side"});
  EXPECT_EQ(merged["parent"], r2);
  EXPECT_EQ(merged["other_parent"], side);
  EXPECT_EQ(p.read("notes.txt"), "ONE main\ntwo\nthree\nfour\nfive\nSIX side\n");
  EXPECT_EQ(p.read("side.txt"), "side only");
  EXPECT_EQ(p.must({"log", p.work.string()})["head"], merged["revision"]);
  p.must({"verify", p.work.string()});
}

// A switch ends on the branch it names, also where that branch and the one it
// leaves stand on the same revision (the new branch not moved since it was
// made, or made where the other stands).
TEST(ProbeRoundTrip, ASwitchEndsOnTheNamedBranchWhereBothStandAlike) {
  Probe p;
  p.must({"init", p.work.string()});
  p.write("a.txt", "base");
  const std::string r1 = p.commit("base");
  const std::string main_id = p.must({"log", p.work.string()})["branch"];
  const std::string side_id = p.must({"branch", p.work.string(), "side", "--from", r1})["branch"];
  for (const auto& [name, id] : {std::pair{"side", side_id}, std::pair{"main", main_id}, std::pair{"side", side_id}}) {
    SCOPED_TRACE(name);
    const nlohmann::json switched = p.must({"switch", p.work.string(), name});
    EXPECT_EQ(switched["branch"], id);
    EXPECT_EQ(switched["revision"], r1);
    const nlohmann::json log = p.must({"log", p.work.string()});
    EXPECT_EQ(log["branch"], id);
    EXPECT_EQ(log["head"], r1);
  }
  // A commit made there goes onto the branch switched to.
  p.write("a.txt", "on the side");
  const std::string side_head = p.commit("on the side");
  EXPECT_EQ(p.must({"log", p.work.string()})["branch_head"], side_head);
  EXPECT_EQ(p.must({"switch", p.work.string(), "main"})["revision"], r1);
  EXPECT_EQ(p.read("a.txt"), "base");
}

// After a merge revision, what the working copy stages next is over the merge
// revision itself: the next commit's parent is the merge and it has no second
// parent, whether the change is an edit or a restore of an older revision.
TEST(ProbeRoundTrip, TheCommitAfterAMergeRevisionHasTheMergeAsParent) {
  enum class Next { Edit, Restore };
  for (Next next : {Next::Edit, Next::Restore}) {
    SCOPED_TRACE(next == Next::Edit ? "edit" : "restore");
    Probe p;
    p.must({"init", p.work.string()});
    p.write("mine.txt", "mine");
    const std::string r1 = p.commit("base");
    p.must({"branch", p.work.string(), "side", "--from", r1});
    p.must({"switch", p.work.string(), "side"});
    p.write("side.txt", "side only");
    p.commit("on the side");
    p.must({"switch", p.work.string(), "main"});
    p.write("mine.txt", "mine, edited");
    p.commit("on main");
    const nlohmann::json merged = p.must({"merge", p.work.string(), "side"});
    ASSERT_TRUE(merged.contains("other_parent")) << merged.dump();

    if (next == Next::Edit) {
      p.write("after.txt", "after the merge");
    } else {
      p.must({"restore", p.work.string(), r1});
      ASSERT_FALSE(stdfs::exists(p.work / "side.txt"));
    }
    const ProbeRun after = p.run({"commit", p.work.string(), "-m", "after the merge"});
    ASSERT_TRUE(after.ok()) << after.story();
    EXPECT_EQ(after.line["parent"], merged["revision"]);
    EXPECT_FALSE(after.line.contains("other_parent")) << after.line.dump();
    p.must({"verify", p.work.string()});
  }
}

// A log longer than the store warm-up's threshold (the walk then reads beside
// the store's loading): every limit gives that many revisions from the head,
// numbers going down by one, each its own message and its parent's child.
TEST(ProbeRoundTrip, ALongLogListsEachRevisionOnceInOrderUpToItsLimit) {
  Probe p;
  ASSERT_TRUE(p.must({"init", p.work.string()}).is_object());
  constexpr int kRevisions = 70;
  std::vector<std::string> made;
  for (int i = 1; i <= kRevisions; ++i) {
    p.write("f.txt", "revision " + std::to_string(i));
    made.push_back(p.commit("m" + std::to_string(i)));
    ASSERT_EQ(made.back().size(), 64u);
  }
  for (int limit : {1, 64, kRevisions, 100}) {
    const nlohmann::json log = p.must({"log", p.work.string(), "--limit", std::to_string(limit)});
    const nlohmann::json& revisions = log["revisions"];
    ASSERT_EQ(revisions.size(), static_cast<std::size_t>(std::min(limit, kRevisions))) << limit;
    const std::uint64_t head_number = revisions[0]["number"].get<std::uint64_t>();
    for (std::size_t k = 0; k < revisions.size(); ++k) {
      const std::size_t at = made.size() - 1 - k;
      EXPECT_EQ(revisions[k]["revision"], made[at]) << limit << " #" << k;
      EXPECT_EQ(revisions[k]["message"], "m" + std::to_string(at + 1)) << limit << " #" << k;
      EXPECT_EQ(revisions[k]["number"].get<std::uint64_t>(), head_number - k) << limit << " #" << k;
      if (at > 0) { EXPECT_EQ(revisions[k]["parent"], made[at - 1]) << limit << " #" << k; }
    }
  }
}

// Points the index entry of the stored block `hash` at another packfile, as a flipped bit in
// its bucket file would. The file no longer passes its checksum, so no block it indexes reads:
// answers the hex addresses of them all, none when no bucket holds the entry of `hash`.
std::set<std::string> lose_stored_block(const stdfs::path& work, const std::string& hash) {
  constexpr std::size_t kHeader = 16, kEntry = 96, kPackFileAt = 84, kAddress = 32;
  std::string wanted;
  for (std::size_t at = 0; at + 1 < hash.size(); at += 2) {
    wanted.push_back(static_cast<char>(std::stoi(hash.substr(at, 2), nullptr, 16)));
  }
  for (const auto& item : stdfs::recursive_directory_iterator(work / ".kestrine/immutable/index")) {
    const std::string name = item.path().filename().string();
    if (!item.is_regular_file() || !name.starts_with("index_")) continue;
    std::string bytes = read_bytes(item.path());
    if (bytes.size() < kHeader) continue;
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 8, 4);
    const std::size_t first = kHeader + 4 * static_cast<std::size_t>(count);
    std::set<std::string> indexed;
    bool holds = false;
    for (std::uint32_t k = 0; k < count && first + (k + 1) * kEntry <= bytes.size(); ++k) {
      const std::size_t at = first + k * kEntry;
      std::string address;
      for (std::size_t b = 0; b < kAddress; ++b) {
        const auto byte = static_cast<unsigned char>(bytes[at + b]);
        address += "0123456789abcdef"[byte >> 4];
        address += "0123456789abcdef"[byte & 15];
      }
      indexed.insert(address);
      if (bytes.compare(at, kAddress, wanted) != 0) continue;
      bytes[at + kPackFileAt] = static_cast<char>(bytes[at + kPackFileAt] ^ 0x40);
      holds = true;
    }
    if (!holds) continue;
    write_bytes(item.path(), bytes);
    return indexed;
  }
  return {};
}

// A revision whose state is lost (the head's, or one between) is listed as the library's history
// walk lists it: named damaged, numbered and parented as the branch's head history tells, and
// the log goes on to the revisions before it, each with its own message. Whatever else the
// damaged bucket file indexed is lost with it: a revision whose metadata it held is listed with
// its metadata named damaged, not with its message left out in silence.
TEST(ProbeRoundTrip, TheLogListsARevisionWhoseStateIsLostAndGoesOn) {
  for (const std::size_t lost : {std::size_t{2}, std::size_t{1}}) {
    SCOPED_TRACE("lost revision " + std::to_string(lost + 1));
    Probe p;
    ASSERT_TRUE(p.must({"init", p.work.string()}).is_object());
    std::vector<std::string> made, metadata;
    for (int i = 1; i <= 3; ++i) {
      p.write("f.txt", "revision " + std::to_string(i));
      const nlohmann::json fields = p.must({"commit", p.work.string(), "-m", "m" + std::to_string(i)});
      made.push_back(fields.value("revision", ""));
      metadata.push_back(fields.value("metadata", ""));
      ASSERT_EQ(made.back().size(), 64u);
      ASSERT_EQ(metadata.back().size(), 64u);
    }
    const std::set<std::string> gone = lose_stored_block(p.work, made[lost]);
    ASSERT_TRUE(gone.contains(made[lost])) << "no index entry holds " << made[lost];
    const ProbeRun run = p.run({"log", p.work.string()});
    if (!run.ok()) {
      // The walk cannot pass a lost state whose record in the head history went with it: then
      // the log fails naming the damaged file, and the record it could not read was there.
      std::printf("  lost m%zu: its head history record lost with it\n", lost + 1);
      ASSERT_TRUE(run.line.is_object()) << run.story();
      EXPECT_EQ(run.line.value("code", ""), "AddressNotFound") << run.story();
      EXPECT_NE(run.line.value("error", "").find("the store could not read its file"), std::string::npos) << run.story();
      bool record_was_there = false;
      for (const auto& warning : run.line.value("warnings", nlohmann::json::array())) {
        const std::string text = warning.get<std::string>();
        const std::size_t named = text.find("Address not found: ");
        if (text.find("Head history") == std::string::npos || named == std::string::npos) continue;
        record_was_there = record_was_there || gone.contains(text.substr(named + 19, 64));
      }
      EXPECT_TRUE(record_was_there) << run.story();
      continue;
    }
    const nlohmann::json& log = run.line;
    const nlohmann::json& revisions = log["revisions"];
    ASSERT_EQ(revisions.size(), made.size()) << log.dump();
    for (std::size_t k = 0; k < revisions.size(); ++k) {
      const std::size_t at = made.size() - 1 - k;
      const bool state_gone = gone.contains(made[at]), metadata_gone = gone.contains(metadata[at]);
      std::printf("  lost m%zu: m%zu state %s, metadata %s\n", lost + 1, at + 1, state_gone ? "lost" : "read",
                  metadata_gone ? "lost" : "read");
      EXPECT_EQ(revisions[k]["revision"], made[at]) << k;
      EXPECT_EQ(revisions[k]["number"].get<std::uint64_t>(), at + 1) << k;
      EXPECT_EQ(revisions[k]["parent"], at > 0 ? made[at - 1] : std::string(64, '0')) << k;
      EXPECT_EQ(revisions[k].contains("damaged"), state_gone) << revisions[k].dump();
      if (state_gone) {
        EXPECT_FALSE(revisions[k].value("damaged", std::string()).empty()) << revisions[k].dump();
        EXPECT_FALSE(revisions[k].contains("message")) << revisions[k].dump();
      } else if (metadata_gone) {
        EXPECT_FALSE(revisions[k].value("metadata_damaged", std::string()).empty()) << revisions[k].dump();
        EXPECT_FALSE(revisions[k].contains("message")) << revisions[k].dump();
      } else {
        EXPECT_FALSE(revisions[k].contains("metadata_damaged")) << revisions[k].dump();
        EXPECT_EQ(revisions[k]["message"], "m" + std::to_string(at + 1)) << k << ": " << log.dump();
      }
    }
  }
}

TEST(ProbeRoundTrip, FailuresAreOneLineWithACodeAndExitOne) {
  Probe p;
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string code;
  };
  const std::string missing = (p.temp.path() / "none").string();
  p.must({"init", p.work.string()});
  const std::vector<Row> rows{
      {{"log", missing}, EXIT_FAILED, "NotARepository"},
      {{"init", p.work.string()}, EXIT_FAILED, "AlreadyExists"},
      {{"restore", p.work.string(), "not-hex"}, EXIT_FAILED, "InvalidArguments"},
      {{"store-get", p.temp.path().string(), "zz", (p.temp.path() / "o").string()}, EXIT_FAILED, "InvalidArguments"},
      {{"switch", p.work.string(), "nowhere"}, EXIT_FAILED, "BranchNotFound"},
      {{"frobnicate"}, EXIT_USAGE, "Usage"},
  };
  for (const Row& row : rows) {
    const ProbeRun r = p.run(row.args);
    EXPECT_EQ(r.exit_code, row.exit_code) << row.args[0] << ": " << r.story();
    ASSERT_TRUE(r.line.is_object()) << r.story();
    EXPECT_EQ(r.line["ok"], false);
    EXPECT_EQ(r.line.value("code", ""), row.code) << r.story();
    EXPECT_FALSE(r.line.value("error", "").empty());
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
}

// The probe opens its repository the way the library's commands do: it
// takes the repository's lock, so a second program waits while another
// process holds it and goes on, with its usual answer, once that one is gone.
TEST(ProbeRoundTrip, AnOperationWaitsWhileAnotherProcessHoldsTheRepository) {
  Probe p;
  p.must({"init", p.work.string()});
  p.write("a.txt", "alpha");
  const std::string lock_path = (p.work / ".kestrine" / "lock").string();
  vellumo::tests::LockHolder holder(lock_path);

  auto committing = std::async(std::launch::async, [&] { return p.run({"commit", p.work.string(), "-m", "first"}); });
  EXPECT_EQ(committing.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the commit ran while another process held the repository";
  holder.kill();
  const ProbeRun committed = committing.get();
  ASSERT_TRUE(committed.ok()) << committed.story();
  EXPECT_EQ(committed.line.value("revision", "").size(), 64u);
  EXPECT_EQ(p.must({"verify", p.work.string()})["head"], committed.line["revision"]);
}

TEST(ProbeStore, PutGetObliterateVerify) {
  Probe p;
  const stdfs::path store = p.temp.path() / "store";
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const stdfs::path input = p.temp.path() / "in.bin";
  write_bytes(input, big);
  write_bytes(p.temp.path() / "small.txt", "small payload");

  const nlohmann::json put = p.must({"store-put", store.string(), input.string()});
  const std::string address = put["address"];
  EXPECT_EQ(put["size"], big.size());
  const std::string small = p.must({"store-put", store.string(), (p.temp.path() / "small.txt").string()})["address"];
  const stdfs::path out = p.temp.path() / "out.bin";
  p.must({"store-get", store.string(), address, out.string()});
  EXPECT_EQ(read_bytes(out), big);
  EXPECT_GT(p.must({"store-verify", store.string()})["entries_checked"].get<std::uint64_t>(), 0u);

  p.must({"store-obliterate", store.string(), address});
  const ProbeRun gone = p.run({"store-get", store.string(), address, (p.temp.path() / "gone.bin").string()});
  EXPECT_EQ(gone.exit_code, EXIT_FAILED) << gone.story();
  EXPECT_FALSE(stdfs::exists(p.temp.path() / "gone.bin"));
  // The other payload is untouched.
  p.must({"store-get", store.string(), small, out.string()});
  EXPECT_EQ(read_bytes(out), "small payload");
  p.must({"store-verify", store.string()});
}

// Y, then X made of Y's first 2 MiB and 1 MiB of its own: obliterating X leaves Y whole, and the
// store still verifies; obliterating Y then takes what they shared.
TEST(ProbeStore, ObliterateKeepsWhatAnotherPayloadShares) {
  Probe p;
  const stdfs::path store = p.temp.path() / "store";
  std::mt19937_64 rng(3);
  std::string y(3 << 20, '\0');
  for (char& c : y) c = static_cast<char>(rng());
  std::string x = y.substr(0, 2 << 20);
  for (std::size_t i = 0; i < (1u << 20); ++i) x.push_back(static_cast<char>(rng()));
  write_bytes(p.temp.path() / "y.bin", y);
  write_bytes(p.temp.path() / "x.bin", x);
  const std::string y_address = p.must({"store-put", store.string(), (p.temp.path() / "y.bin").string()})["address"];
  const std::string x_address = p.must({"store-put", store.string(), (p.temp.path() / "x.bin").string()})["address"];

  p.must({"store-obliterate", store.string(), x_address});
  const stdfs::path out = p.temp.path() / "out.bin";
  p.must({"store-get", store.string(), y_address, out.string()});
  EXPECT_TRUE(read_bytes(out) == y);
  const ProbeRun gone = p.run({"store-get", store.string(), x_address, (p.temp.path() / "gone.bin").string()});
  EXPECT_EQ(gone.exit_code, EXIT_FAILED) << gone.story();
  p.must({"store-verify", store.string()});

  p.must({"store-obliterate", store.string(), y_address});
  const ProbeRun y_gone = p.run({"store-get", store.string(), y_address, (p.temp.path() / "gone.bin").string()});
  EXPECT_EQ(y_gone.exit_code, EXIT_FAILED) << y_gone.story();
  p.must({"store-verify", store.string()});
}

// ---------------------------------------------------------------------------
// A damaged store through the probe: never a crash, a payload read back is
// either its own bytes or an error, and a payload lost to the damage is
// reported by the store's verification.

namespace store_damage {

std::vector<stdfs::path> files_under(const stdfs::path& root, std::string_view part) {
  std::vector<stdfs::path> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().string().find(part) != std::string::npos) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void cut_in_half(const stdfs::path& path) { stdfs::resize_file(path, stdfs::file_size(path) / 2); }

void flip_middle_byte(const stdfs::path& path) {
  std::string bytes = read_bytes(path);
  if (bytes.empty()) return;
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct DamageRow {
  const char* name;
  const char* files;  // which files of the store folder get the damage
  void (*damage)(const stdfs::path&);
};

class DamagedStore : public ::testing::TestWithParam<DamageRow> {};

TEST_P(DamagedStore, NeverServesWrongBytesAndReportsLoss) {
  const DamageRow& row = GetParam();
  Probe p;
  const stdfs::path store = p.temp.path() / "store";
  std::vector<std::pair<std::string, std::string>> payloads;
  for (int i = 0; i < 4; ++i) {
    std::string bytes((i + 1) * 300000, '\0');
    for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * (i + 7) * 2654435761u) >> 11);
    const stdfs::path input = p.temp.path() / ("in" + std::to_string(i));
    write_bytes(input, bytes);
    payloads.emplace_back(p.must({"store-put", store.string(), input.string()})["address"], bytes);
  }
  const std::vector<stdfs::path> targets = files_under(store, row.files);
  ASSERT_FALSE(targets.empty()) << "no " << row.files << " files in the store";
  for (const stdfs::path& target : targets) row.damage(target);

  const ProbeRun verified = p.run({"store-verify", store.string()});
  ASSERT_TRUE(verified.exit_code == EXIT_OK || verified.exit_code == EXIT_FAILED) << verified.story();
  ASSERT_TRUE(verified.line.is_object()) << verified.story();
  std::vector<std::string> unreadable;
  for (const auto& [address, bytes] : payloads) {
    const stdfs::path out = p.temp.path() / "out";
    stdfs::remove(out);
    const ProbeRun got = p.run({"store-get", store.string(), address, out.string()});
    ASSERT_TRUE(got.exit_code == EXIT_OK || got.exit_code == EXIT_FAILED) << got.story();
    ASSERT_TRUE(got.line.is_object()) << got.story();
    if (got.exit_code == EXIT_OK) {
      EXPECT_EQ(read_bytes(out), bytes) << "wrong bytes served for " << address;
    } else {
      unreadable.push_back(address);
    }
  }
  // A payload the damage made unreadable is a finding of the verification.
  if (!unreadable.empty()) {
    EXPECT_EQ(verified.exit_code, EXIT_FAILED)
        << unreadable.size() << " payload(s) unreadable, yet the store verifies: " << verified.story();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedStore,
                         ::testing::Values(DamageRow{"CutBucketFile", "/index_", &cut_in_half},
                                           DamageRow{"FlippedBucketByte", "/index_", &flip_middle_byte},
                                           DamageRow{"FlippedPackfileByte", "/pack/", &flip_middle_byte}),
                         [](const auto& info) { return std::string(info.param.name); });

// A payload whose stored copy is damaged, once the damage is known (a read
// failed on it, or the store's verification listed it), is written again by
// a put of the same bytes: the put's answer holds, the payload reads back
// and the store verifies. A copy whose packfile is gone or cut short is
// damage as much as one whose bytes fail their check.
TEST(ProbeStore, APutAfterKnownDamageReadsBack) {
  struct Finder {
    const char* name;
    const char* verb;  // the operation that meets the damage first
  };
  struct Damage {
    const char* name;
    void (*damage)(const stdfs::path& packfile);
  };
  const Finder finders[] = {{"a failed read", "store-get"}, {"the store's verification", "store-verify"}};
  const Damage damages[] = {
      {"a flipped byte", &flip_middle_byte},
      {"a packfile cut short", &cut_in_half},
      {"a deleted packfile", [](const stdfs::path& packfile) { stdfs::remove(packfile); }},
  };
  for (const Damage& damage : damages) {
    for (const Finder& finder : finders) {
      SCOPED_TRACE(std::string(damage.name) + ", found by " + finder.name);
      Probe p;
      const stdfs::path store = p.temp.path() / "store";
      std::string bytes(1200000, '\0');
      std::mt19937_64 random(5);
      for (char& c : bytes) c = static_cast<char>(random());
      const stdfs::path input = p.temp.path() / "in.bin";
      write_bytes(input, bytes);
      const std::string address = p.must({"store-put", store.string(), input.string()})["address"];
      std::size_t damaged = 0;
      for (const stdfs::path& packfile : files_under(store, "/pack/")) {
        if (stdfs::file_size(packfile) == 0) continue;
        damage.damage(packfile);
        ++damaged;
      }
      ASSERT_GT(damaged, 0u);
      const stdfs::path out = p.temp.path() / "out.bin";
      const ProbeRun found = std::string(finder.verb) == "store-get"
                                 ? p.run({"store-get", store.string(), address, out.string()})
                                 : p.run({"store-verify", store.string()});
      ASSERT_EQ(found.exit_code, EXIT_FAILED) << found.story();

      const nlohmann::json again = p.must({"store-put", store.string(), input.string()});
      EXPECT_EQ(again["address"], address);
      stdfs::remove(out);
      p.must({"store-get", store.string(), address, out.string()});
      EXPECT_TRUE(read_bytes(out) == bytes) << "the acknowledged put reads back";
      p.must({"store-verify", store.string()});
      // Mended, the payload is deduplicated again as any other.
      EXPECT_EQ(p.must({"store-put", store.string(), input.string()})["already_known"], true);
    }
  }
}

// Obliterate killed at a random moment: the store opens and verifies, and
// the payload is whole or gone, never half.
TEST(ProbeStore, KilledObliterateLeavesTheStoreWhole) {
  Probe p;
  std::mt19937_64 random(11);
  std::string bytes(2 << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  const stdfs::path input = p.temp.path() / "in";
  write_bytes(input, bytes);
  for (int round = 0; round < 8; ++round) {
    const stdfs::path store = p.temp.path() / ("store" + std::to_string(round));
    const std::string address = p.must({"store-put", store.string(), input.string()})["address"];
    const auto delay = std::chrono::microseconds(random() % 150000);
    testing::run_probe({"store-obliterate", store.string(), address}, p.scratch, delay);
    const ProbeRun verified = p.run({"store-verify", store.string()});
    EXPECT_TRUE(verified.ok()) << "round " << round << ": " << verified.story();
    const stdfs::path out = p.temp.path() / "out";
    stdfs::remove(out);
    const ProbeRun got = p.run({"store-get", store.string(), address, out.string()});
    if (got.ok()) {
      EXPECT_EQ(read_bytes(out), bytes) << "round " << round;
    } else {
      EXPECT_EQ(got.exit_code, EXIT_FAILED) << "round " << round << ": " << got.story();
      EXPECT_FALSE(stdfs::exists(out)) << "round " << round;
    }
  }
}

// Obliterate killed before each of its renames in turn (every point between
// two index groups reaching the disk): the store verifies, the payload is
// whole or gone, and obliterating it again finishes the job.
TEST(ProbeStore, ObliterateKilledBetweenGroupsLeavesNoLiveListOverGoneChildren) {
  Probe p;
  std::mt19937_64 random(23);
  std::string bytes(1 << 20, '\0');  // a list of about a dozen chunks, spread over as many groups
  for (char& c : bytes) c = static_cast<char>(random());
  const stdfs::path input = p.temp.path() / "in";
  write_bytes(input, bytes);
  std::uint64_t kills = 0;
  for (std::uint64_t n = 1; n < 200; ++n) {
    const std::string at = "rename:" + std::to_string(n);
    SCOPED_TRACE(at);
    const stdfs::path store = p.temp.path() / ("store" + std::to_string(n));
    const std::string address = p.must({"store-put", store.string(), input.string()})["address"];
    const ProbeRun killed = testing::run_probe({"store-obliterate", store.string(), address}, p.scratch,
                                               std::nullopt, {std::string(KILL_AT_VARIABLE) + "=" + at});
    if (!killed.killed) {
      EXPECT_TRUE(killed.ok()) << killed.story();
      break;
    }
    ++kills;
    const ProbeRun verified = p.run({"store-verify", store.string()});
    EXPECT_TRUE(verified.ok()) << verified.story();
    const stdfs::path out = p.temp.path() / "out";
    stdfs::remove(out);
    const ProbeRun got = p.run({"store-get", store.string(), address, out.string()});
    if (got.ok()) {
      EXPECT_EQ(read_bytes(out), bytes);
    } else {
      EXPECT_EQ(got.exit_code, EXIT_FAILED) << got.story();
    }
    // The next obliteration takes whatever the stopped one left: no entry of
    // the payload stays live, its chunks included.
    p.must({"store-obliterate", store.string(), address});
    EXPECT_EQ(p.run({"store-get", store.string(), address, out.string()}).exit_code, EXIT_FAILED);
    EXPECT_EQ(p.must({"store-verify", store.string()})["entries_checked"], 0);
    stdfs::remove_all(store);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(kills, 2u) << "the obliteration took too few renames to be killed between them";
}

}  // namespace store_damage

}  // namespace
}  // namespace kestrine::probe

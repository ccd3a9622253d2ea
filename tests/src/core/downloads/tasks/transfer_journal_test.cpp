// The record of the downloads under way: a sweep removes exactly the side files it names that are
// still the files the transfers created and whose owner has ended; a damaged record is kept aside
// and told, its readable entries swept; the writers of two copies of the program keep each
// other's entries.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "src/core/downloads/tasks/transfer_journal.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::downloads {
namespace {

namespace fs = std::filesystem;

// Kills and reaps a forked child when the test leaves its scope, also through a failed assertion.
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

class TransferJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "transfer-journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates `name` as a transfer does and records it.
  fs::path created_and_recorded(TransferJournal& journal, const std::string& name) {
    const fs::path path = root_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_TRUE(journal.record(path, fd)) << path;
    EXPECT_EQ(::write(fd, "bytes", 5), 5);
    ::close(fd);
    return path;
  }
  static std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string record_text() const {
    std::ifstream in(root_ / "record.json");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path root_;
};

// Each way a recorded path can be found at the next start, and what the sweep does with it.
TEST_F(TransferJournalTest, ASweepRemovesOnlyTheFilesTheTransfersCreated) {
  struct Case {
    std::string name;
    // What happens to the recorded file before the next start.
    std::function<void(const fs::path&)> then;
    bool removed;  // the model: removed exactly when the path still names the recorded file
  };
  const std::vector<Case> cases = {
      {"left as it was", [](const fs::path&) {}, true},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, true},
      {"already gone", [](const fs::path& p) { fs::remove(p); }, false},
      {"replaced by another file",
       [](const fs::path& p) {
         // Made while the recorded file still exists, so it cannot take its inode over.
         std::ofstream(p.string() + ".other") << "the user's";
         fs::rename(p.string() + ".other", p);
       },
       false},
      {"replaced by a link to it",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".moved");
         fs::create_symlink(p.string() + ".moved", p);
       },
       false},
      {"replaced by a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       false},
  };
  std::vector<fs::path> paths;
  {
    TransferJournal journal(root_ / "record.json");
    for (std::size_t i = 0; i < cases.size(); ++i) paths.push_back(created_and_recorded(journal, "f" + std::to_string(i) + ".tmp"));
    // A transfer that ended takes its file out: the sweep leaves it.
    const fs::path ended = created_and_recorded(journal, "ended.url");
    journal.forget(ended);
    paths.push_back(ended);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].then(paths[i]);

  TransferJournal next(root_ / "record.json");
  const TransferSweep swept = next.sweep();
  EXPECT_FALSE(swept.damage) << swept.damage.value_or("");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool removed = std::find(swept.removed.begin(), swept.removed.end(), paths[i]) != swept.removed.end();
    std::printf("%-26s expected %-8s got %s\n", cases[i].name.c_str(), cases[i].removed ? "removed" : "left",
                removed ? "removed" : "left");
    EXPECT_EQ(removed, cases[i].removed) << cases[i].name;
    EXPECT_EQ(fs::exists(fs::symlink_status(paths[i])), !cases[i].removed && cases[i].name != "already gone")
        << cases[i].name;
  }
  EXPECT_TRUE(fs::exists(root_ / "f4.tmp.moved")) << "a link's target is never followed";
  EXPECT_TRUE(fs::exists(paths.back())) << "a transfer's own end took its file out of the record";
  EXPECT_EQ(swept.removed.size(), 2u);
  EXPECT_EQ(record_text(), R"({"side_files":[]})");
  // A second sweep finds nothing.
  EXPECT_TRUE(TransferJournal(root_ / "record.json").sweep().removed.empty());
}

// A transfer's side file cut at every step of its creation (the process ends there, as an exit
// that does not wait for the transfers, a kill or a crash ends it): what the cut leaves at the
// file's path is the recorded file or nothing, so the next start's sweep leaves nothing of it; a
// file of the user's beside it stays. The steps come from the creation itself (a run without a
// cut lists them), and each cut is a process of its own that ends at that step.
TEST_F(TransferJournalTest, ASideFileCutAtAnyStepOfItsCreationIsLeftNowhere) {
  std::vector<std::string> steps;
  {
    set_side_file_step_hook([&steps](std::string_view step) { steps.emplace_back(step); });
    TransferJournal journal(root_ / "record.json");
    ASSERT_TRUE(journal.create(root_ / "listed.tmp", 0644));
    set_side_file_step_hook({});
    fs::remove(root_ / "listed.tmp");
    fs::remove(root_ / "record.json");
  }
  ASSERT_FALSE(steps.empty());
  steps.emplace_back("");  // and once not cut at all: the transfer itself is cut after the first bytes
  std::ofstream(root_ / "notes.url") << "the user's own";
  const fs::path side = root_ / "model.bin.tmp";
  for (const std::string& cut : steps) {
    std::ofstream(side) << "an earlier transfer's";  // an entry already there: removed first
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      set_side_file_step_hook([&cut](std::string_view step) {
        if (step == cut) ::_exit(0);
      });
      TransferJournal journal(root_ / "record.json");
      auto created = journal.create(side, 0644);
      if (!created || created->unrecorded) ::_exit(2);
      if (::write(created->file.get(), "bytes", 5) != 5) ::_exit(3);
      ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cut at " << cut << ": status " << status;
    const bool left_by_the_cut = fs::exists(fs::symlink_status(side));
    const TransferSweep swept = TransferJournal(root_ / "record.json").sweep();
    const bool left_after_the_sweep = fs::exists(fs::symlink_status(side));
    std::printf("cut %-10s at the path: %-8s after the sweep: %s\n", cut.empty() ? "(none)" : cut.c_str(),
                left_by_the_cut ? "a file" : "nothing", left_after_the_sweep ? "a file" : "nothing");
    EXPECT_FALSE(swept.damage) << cut << ": " << swept.damage.value_or("");
    EXPECT_FALSE(left_after_the_sweep) << "cut at " << cut;
    EXPECT_TRUE(swept.left.empty()) << "cut at " << cut;
    EXPECT_EQ(read_text(root_ / "notes.url"), "the user's own") << "cut at " << cut;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Beside the user's file only the record and its lock file may stand.
    std::vector<std::string> expected{"notes.url"};
    for (const char* own : {"record.json", "record.json.lock"}) {
      if (fs::exists(root_ / own)) expected.emplace_back(own);
    }
    EXPECT_EQ(names, expected) << "cut at " << cut;
  }
}

// A record that does not read whole is kept aside under a name of its own, byte for byte (never
// written over), the entries of it that read are swept, and the damage is logged and reported;
// a record that is no record at all removes nothing. No record at all is no damage.
TEST_F(TransferJournalTest, ADamagedRecordIsKeptAsideItsReadableEntriesAreSweptAndItIsTold) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& entry)> text;  // the record's bytes around the whole entry
    bool lists = true;                                           // the model: a list of side files reads
  };
  const std::vector<Case> cases = {
      {"cut short", [](const std::string& e) { return R"({"side_files":[)" + e; }, false},
      {"not the record", [](const std::string& e) { return "[" + e + "]"; }, false},
      {"larger than its limit",
       [](const std::string& e) { return R"({"side_files":[)" + e + "," + std::string(kTransferJournalLimit, ' ') + "]}"; },
       false},
      {"an entry without its inode", [](const std::string& e) { return R"({"side_files":[{"path":"/x","device":1},)" + e + "]}"; }},
      {"a relative path", [](const std::string& e) { return R"({"side_files":[{"path":"x.tmp","device":1,"inode":2},)" + e + "]}"; }},
      {"a signed inode", [](const std::string& e) { return R"({"side_files":[)" + e + R"(,{"path":"/x","device":1,"inode":-2}]})"; }},
      {"an owner without its run",
       [](const std::string& e) { return R"({"side_files":[{"path":"/x","owner":{"pid":1,"start":2}},)" + e + "]}"; }},
      {"a birth past its second",
       [](const std::string& e) {
         return R"({"side_files":[{"path":"/x","device":1,"inode":2,"birth":{"seconds":1,"nanoseconds":1000000000}},)" + e + "]}";
       }},
      {"an entry that is no object", [](const std::string& e) { return R"({"side_files":[7,)" + e + "]}"; }},
  };
  logging::ScopedRecordingSink reports;
  std::size_t told = 0;
  for (const auto& c : cases) {
    // The whole entry of a cut transfer's file, as its journal wrote it.
    std::string entry;
    {
      TransferJournal journal(root_ / "record.json");
      (void)created_and_recorded(journal, "kept.tmp");
      entry = nlohmann::json::parse(record_text()).at("side_files").at(0).dump();
    }
    const std::string text = c.text(entry);
    std::ofstream(root_ / "record.json", std::ios::trunc) << text;
    const TransferSweep swept = TransferJournal(root_ / "record.json").sweep();
    const bool removed = !fs::exists(root_ / "kept.tmp");
    std::printf("%-28s expected %-8s got %-8s kept aside as %s; damage: %.80s\n", c.name.c_str(), c.lists ? "removed" : "left",
                removed ? "removed" : "left", swept.kept_aside ? swept.kept_aside->filename().c_str() : "(nothing)",
                swept.damage.value_or("(none)").c_str());
    EXPECT_TRUE(swept.damage) << c.name;
    EXPECT_EQ(removed, c.lists) << c.name;
    EXPECT_EQ(swept.removed.size(), c.lists ? 1u : 0u) << c.name;
    ASSERT_TRUE(swept.kept_aside) << c.name;
    std::ifstream aside(*swept.kept_aside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), text) << c.name << ": kept aside as it was";
    EXPECT_EQ(record_text(), R"({"side_files":[]})") << c.name;
    fs::remove(root_ / "kept.tmp");
    ++told;
  }
  // Neither a folder nor a link in the record's place is followed or emptied: each goes aside.
  {
    std::ofstream(root_ / "elsewhere.json") << R"({"side_files":[]})";
    fs::remove(root_ / "record.json");
    fs::create_directory_symlink(root_ / "elsewhere.json", root_ / "record.json");
    const TransferSweep swept = TransferJournal(root_ / "record.json").sweep();
    ASSERT_TRUE(swept.kept_aside);
    EXPECT_TRUE(fs::is_symlink(*swept.kept_aside));
    EXPECT_FALSE(fs::is_symlink(root_ / "record.json"));
    ++told;
    fs::remove(root_ / "record.json");
    fs::create_directory(root_ / "record.json");
    const TransferSweep folder = TransferJournal(root_ / "record.json").sweep();
    ASSERT_TRUE(folder.kept_aside);
    EXPECT_TRUE(fs::is_directory(*folder.kept_aside));
    EXPECT_EQ(record_text(), R"({"side_files":[]})");
    ++told;
  }
  // Damage found by a writer while the program runs is kept aside and told the same way, and
  // the entries that read stay in the record beside the writer's own.
  {
    TransferJournal journal(root_ / "record.json");
    ASSERT_FALSE(journal.sweep().damage);
    (void)created_and_recorded(journal, "first.tmp");
    const std::string others = R"({"path":"/elsewhere/other.tmp","owner":{"pid":1,"start":1,"run":"r"},"device":1,"inode":2,"marker":"m"})";
    const std::string damaged = R"({"side_files":[)" + others + R"(,{"path":7}]})";
    std::ofstream(root_ / "record.json", std::ios::trunc) << damaged;
    (void)created_and_recorded(journal, "second.tmp");
    const auto record = nlohmann::json::parse(record_text()).at("side_files");
    std::vector<std::string> paths;
    for (const auto& item : record) paths.push_back(item.at("path"));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/elsewhere/other.tmp", (root_ / "first.tmp").string(), (root_ / "second.tmp").string()}));
    ++told;
  }
  std::size_t reported = 0, aside = 0;
  for (const auto& event : reports.events()) {
    if (event.area == "downloads" && event.failure == "transfer_record_damaged" && event.level == logging::ReportLevel::warning) ++reported;
  }
  for (const auto& item : fs::directory_iterator(root_)) {
    if (item.path().filename().string().starts_with("record.json" + std::string(kTransferJournalDamagedSuffix))) ++aside;
  }
  std::printf("%zu damaged records: %zu reported, %zu kept aside\n", told, reported, aside);
  EXPECT_EQ(reported, told);
  EXPECT_EQ(aside, told);

  fs::remove(root_ / "record.json");
  const TransferSweep none = TransferJournal(root_ / "record.json").sweep();
  EXPECT_FALSE(none.damage);
  EXPECT_FALSE(fs::exists(root_ / "record.json")) << "no record is written for nothing";
}

// A record this process cannot take (another process holds its lock past the bound) or read
// (its mode refuses us) removes nothing and is not written over; the sweep says so. A change
// made meanwhile stays in memory and reaches the record with the next change that can write it.
TEST_F(TransferJournalTest, ARecordThatCannotBeTakenOrReadIsNeitherSweptNorWrittenOver) {
  {
    TransferJournal journal(root_ / "record.json");
    (void)created_and_recorded(journal, "kept.tmp");
  }
  const std::string before = record_text();
  int locked[2];
  ASSERT_EQ(::pipe(locked), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(locked[0]);
    const int fd = ::open((root_ / "record.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    (void)!::write(locked[1], "l", 1);
    for (;;) ::pause();
  }
  KillOnExit reap{holder};
  ::close(locked[1]);
  char byte = 0;
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);
  ::close(locked[0]);
  common::ManualClock clock;
  clock.set_auto_advance(true);
  TransferJournal journal(root_ / "record.json", TransferJournalOptions{true, &clock});
  const TransferSweep swept = journal.sweep();
  std::printf("while another process holds the lock: %s\n", swept.damage.value_or("(no damage)").c_str());
  EXPECT_TRUE(swept.damage);
  EXPECT_TRUE(swept.removed.empty());
  EXPECT_TRUE(fs::exists(root_ / "kept.tmp"));
  EXPECT_EQ(record_text(), before);
  const fs::path later = root_ / "later.tmp";
  const int fd = ::open(later.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(journal.record(later, fd)) << "the lock was not free";
  ::close(fd);
  EXPECT_EQ(record_text(), before);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  reap.pid = 0;
  journal.forget(root_ / "not-recorded.tmp");  // nothing to change: nothing written
  EXPECT_EQ(record_text(), before);
  (void)created_and_recorded(journal, "next.tmp");
  const std::string after = record_text();
  EXPECT_NE(after.find(later.string()), std::string::npos) << after;
  EXPECT_NE(after.find((root_ / "kept.tmp").string()), std::string::npos) << "another run's entry is kept";

  if (::geteuid() == 0) return;  // the superuser reads every file
  fs::permissions(root_ / "record.json", fs::perms::none);
  const TransferSweep unread = TransferJournal(root_ / "record.json").sweep();
  fs::permissions(root_ / "record.json", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(unread.damage);
  EXPECT_FALSE(unread.kept_aside);
  EXPECT_TRUE(fs::exists(root_ / "kept.tmp"));
  EXPECT_EQ(record_text(), after);
}

// The identity a sweep proves a file by: every recorded part of it must match, and at least the
// marker or the birth time must have been recorded. Each part is changed in turn, on the file or
// in the record; a journal that stores no marker (a file system without extended attributes)
// proves its files by the birth time.
TEST_F(TransferJournalTest, EveryRecordedPartOfTheIdentityMustMatch) {
  struct Case {
    std::string name;
    bool mark_files;
    std::function<void(const fs::path&, nlohmann::json& entry)> then;  // on the file, or on its entry
    // The model: what the record holds after `then`, and the file's own marker and birth.
    bool marker_changed = false, birth_changed = false;
  };
  const std::vector<Case> cases = {
      {"as it was", true, [](const fs::path&, nlohmann::json&) {}},
      {"its marker changed", true,
       [](const fs::path& p, nlohmann::json&) { ::setxattr(p.c_str(), "user.vellumo.transfer", "other", 5, 0); }, true},
      {"its marker removed", true, [](const fs::path& p, nlohmann::json&) { ::removexattr(p.c_str(), "user.vellumo.transfer"); },
       true},
      {"another birth on record", true,
       [](const fs::path&, nlohmann::json& e) {
         if (e.contains("birth")) e["birth"]["nanoseconds"] = (e["birth"]["nanoseconds"].get<std::uint32_t>() + 1) % 1000000000;
       },
       false, true},
      {"no birth on record", true, [](const fs::path&, nlohmann::json& e) { e.erase("birth"); }},
      {"device and inode alone", true,
       [](const fs::path&, nlohmann::json& e) {
         e.erase("birth");
         e.erase("marker");
       }},
      {"unmarked, as it was", false, [](const fs::path&, nlohmann::json&) {}},
      {"unmarked, another birth", false,
       [](const fs::path&, nlohmann::json& e) {
         if (e.contains("birth")) e["birth"]["seconds"] = e["birth"]["seconds"].get<std::uint64_t>() + 1;
       },
       false, true},
  };
  for (const auto& c : cases) {
    TransferJournal journal(root_ / "record.json", TransferJournalOptions{c.mark_files, &common::system_clock()});
    const fs::path path = created_and_recorded(journal, "f.tmp");
    auto record = nlohmann::json::parse(record_text());
    auto& entry = record.at("side_files").at(0);
    const bool has_marker = entry.contains("marker"), has_birth = entry.contains("birth");
    if (c.mark_files && !has_marker) GTEST_SKIP() << "this file system takes no extended attribute";
    if (!has_birth && !c.mark_files) GTEST_SKIP() << "this file system keeps no birth time";
    EXPECT_EQ(has_marker, c.mark_files) << c.name;
    c.then(path, entry);
    std::ofstream(root_ / "record.json", std::ios::trunc) << record.dump();
    // The model: every part on record matches, and one of marker and birth is on record.
    const bool marker_on_record = entry.contains("marker"), birth_on_record = entry.contains("birth");
    const bool proven = (marker_on_record || birth_on_record) && !(marker_on_record && c.marker_changed) &&
                        !(birth_on_record && c.birth_changed);
    const TransferSweep swept = TransferJournal(root_ / "record.json").sweep();
    const bool removed = !fs::exists(path);
    std::printf("%-24s marker %-3s birth %-3s expected %-8s got %s\n", c.name.c_str(), marker_on_record ? "on" : "off",
                birth_on_record ? "on" : "off", proven ? "removed" : "left", removed ? "removed" : "left");
    EXPECT_EQ(removed, proven) << c.name;
    EXPECT_EQ(swept.left.size(), proven ? 0u : 1u) << c.name;
    fs::remove(path);
  }
  // A finished download keeps no marker.
  TransferJournal journal(root_ / "record.json");
  const fs::path path = root_ / "done.tmp";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(journal.record(path, fd));
  TransferJournal::unmark(fd);
  ::close(fd);
  char value[80];
  EXPECT_LT(::getxattr(path.c_str(), "user.vellumo.transfer", value, sizeof value), 0);
}

}  // namespace
}  // namespace vellumo::core::downloads

namespace vellumo::core::downloads {
namespace {

// The user removes what a cut transfer left and puts a file of their own at the same path before
// the next start. On a file system that hands a freed inode number to the next file made (ext4
// does so most of the time), the new file has the device and inode the record names: it is
// still not the transfer's file, and the sweep must leave it.
TEST_F(TransferJournalTest, AFileTheUserMadeSinceAtARecordedPathStaysWhenItTakesTheFreedInode) {
  const fs::path path = root_ / "model.safetensors.tmp";
  int reused = 0, tries = 0;
  for (; tries < 50 && reused == 0; ++tries) {
    {
      TransferJournal journal(root_ / "record.json");
      ASSERT_FALSE(journal.sweep().damage);
      (void)created_and_recorded(journal, path.filename().string());
    }
    struct stat recorded {};
    ASSERT_EQ(::stat(path.c_str(), &recorded), 0);
    // The cut transfer's leftover goes; the user's own file takes its place.
    fs::remove(path);
    std::ofstream(path) << "the user's own";
    struct stat mine {};
    ASSERT_EQ(::stat(path.c_str(), &mine), 0);
    if (mine.st_ino != recorded.st_ino) {
      fs::remove(path);
      continue;
    }
    ++reused;
  }
  if (reused == 0) GTEST_SKIP() << "this file system gave no freed inode number again in " << tries << " tries";
  std::printf("the user's file took the freed inode after %d tries\n", tries);
  const TransferSweep swept = TransferJournal(root_ / "record.json").sweep();
  std::printf("removed %zu, left %zu\n", swept.removed.size(), swept.left.size());
  EXPECT_TRUE(fs::exists(path)) << "the sweep removed a file the user made after the transfer's was gone";
  EXPECT_TRUE(swept.removed.empty());
}

}  // namespace
}  // namespace vellumo::core::downloads

namespace vellumo::core::downloads {
namespace {

// A second copy of the program that runs beside the first (the single-instance guard is off when
// there is no session runtime folder or its lock cannot be taken, and the program then goes on
// without it) sweeps the record at its start while the first copy's transfer is still writing:
// the file belongs to a live transfer of another process, and stays.
TEST_F(TransferJournalTest, ASweepOfASecondCopyLeavesTheFilesOfTheFirstCopysRunningTransfers) {
  const fs::path path = root_ / "big.bin.tmp";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t first_copy = ::fork();
  ASSERT_GE(first_copy, 0);
  if (first_copy == 0) {
    ::close(ready[0]);
    TransferJournal journal(root_ / "record.json");
    (void)journal.sweep();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || !journal.record(path, fd)) ::_exit(2);
    (void)!::write(fd, "partial", 7);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();  // the transfer goes on
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the first copy did not start its transfer";
  ::close(ready[0]);

  const TransferSweep swept = TransferJournal(root_ / "record.json").sweep();
  std::printf("the second copy's sweep removed %zu file(s) of the first copy's running transfer\n", swept.removed.size());
  EXPECT_TRUE(fs::exists(path)) << "a running transfer's file was removed under it";
  EXPECT_TRUE(swept.removed.empty());
  ::kill(first_copy, SIGKILL);
  ::waitpid(first_copy, nullptr, 0);
}

}  // namespace
}  // namespace vellumo::core::downloads

namespace vellumo::core::downloads {
namespace {

// Two copies of the program write the record at once, each recording files and taking half of
// them out again: neither loses an entry of the other's (every change reads the record again
// under its lock). Once the other copy has ended, a sweep removes what both left: the other's
// files (its owner is gone) and those of this process's earlier journal (an earlier image).
TEST_F(TransferJournalTest, TwoCopiesWritingAtOnceKeepEachOthersEntriesAndTheSweepAfterTakesBoth) {
  constexpr int kFiles = 30;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Each copy records kFiles files named after it and forgets the odd ones.
  const auto work = [this](const std::string& who) {
    TransferJournal journal(root_ / "record.json");
    for (int i = 0; i < kFiles; ++i) {
      const fs::path path = root_ / (who + "-" + std::to_string(i) + ".tmp");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || !journal.record(path, fd)) return false;
      ::close(fd);
      if (i % 2 == 1) journal.forget(path);
    }
    return true;
  };
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(3);
    ::_exit(work("other") ? 0 : 2);
  }
  KillOnExit reap{other};
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  const bool mine = work("mine");
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  reap.pid = 0;
  ASSERT_TRUE(mine);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto record = nlohmann::json::parse(record_text()).at("side_files");
  std::vector<std::string> recorded, expected;
  for (const auto& item : record) recorded.push_back(item.at("path"));
  for (const std::string who : {"mine", "other"}) {
    for (int i = 0; i < kFiles; i += 2) expected.push_back((root_ / (who + "-" + std::to_string(i) + ".tmp")).string());
  }
  std::sort(recorded.begin(), recorded.end());
  std::sort(expected.begin(), expected.end());
  std::printf("the record names %zu files of the %zu both copies left in it\n", recorded.size(), expected.size());
  EXPECT_EQ(recorded, expected);

  const TransferSweep swept = TransferJournal(root_ / "record.json").sweep();
  std::printf("the sweep after: removed %zu, left %zu, running %zu\n", swept.removed.size(), swept.left.size(),
              swept.running.size());
  EXPECT_EQ(swept.removed.size(), expected.size());
  for (const auto& path : expected) EXPECT_FALSE(fs::exists(path)) << path;
  for (int i = 1; i < kFiles; i += 2) EXPECT_TRUE(fs::exists(root_ / ("mine-" + std::to_string(i) + ".tmp"))) << i;
  EXPECT_EQ(record_text(), R"({"side_files":[]})");
}

// A transfer claims its side files before it makes them: a claim of a path a running transfer of
// another copy of the program holds is refused, with the other's pid; once that copy has ended,
// the claim is taken (its leftover entry goes), and a sweep leaves a claimed file it cannot prove.
TEST_F(TransferJournalTest, AClaimOfAPathAnotherCopysRunningTransferHoldsIsRefused) {
  const fs::path path = root_ / "shared.bin.tmp";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(ready[0]);
    TransferJournal journal(root_ / "record.json");
    if (!journal.claim({path})) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  KillOnExit reap{other};
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  TransferJournal journal(root_ / "record.json");
  const auto refused = journal.claim({path, root_ / "free.url"});
  ASSERT_FALSE(refused);
  std::printf("while the other copy runs: %s\n", refused.error().c_str());
  EXPECT_NE(refused.error().find("process " + std::to_string(other)), std::string::npos) << refused.error();
  EXPECT_TRUE(journal.claim({root_ / "free.url"})) << "a path nobody holds";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  reap.pid = 0;
  EXPECT_TRUE(journal.claim({path})) << "the other copy has ended";
  const auto record = nlohmann::json::parse(record_text()).at("side_files");
  EXPECT_EQ(record.size(), 2u) << record.dump();
  for (const auto& item : record) EXPECT_EQ(item.at("owner").at("pid"), ::getpid()) << item.dump();
  // Cut now: a claimed path with a file at it is left, for nothing proves the file ours.
  std::ofstream(path) << "made by whom?";
  const TransferSweep swept = TransferJournal(root_ / "record.json").sweep();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(swept.left, std::vector<fs::path>{path});

  // Letting a claim go takes out only what was never recorded: a side file recorded since stays
  // for the sweep (its transfer was cut before it could take it out).
  TransferJournal next(root_ / "record.json");
  const fs::path made = root_ / "made.tmp", never = root_ / "never.url";
  ASSERT_TRUE(next.claim({made, never}));
  (void)created_and_recorded(next, made.filename().string());
  next.release({made, never});
  const auto left = nlohmann::json::parse(record_text()).at("side_files");
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(left.at(0).at("path"), made.string());
  EXPECT_TRUE(left.at(0).contains("inode"));
  EXPECT_EQ(TransferJournal(root_ / "record.json").sweep().removed, std::vector<fs::path>{made});
}

}  // namespace
}  // namespace vellumo::core::downloads

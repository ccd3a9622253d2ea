// The record of the downloads under way: a sweep removes exactly the side files it names that are
// still the files the transfers created, and nothing when the record cannot be read.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/core/downloads/tasks/transfer_journal.h"

namespace vellumo::core::downloads {
namespace {

namespace fs = std::filesystem;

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

// A record that cannot be read removes nothing, and says so; no record at all is no damage.
TEST_F(TransferJournalTest, ADamagedRecordRemovesNothingAndIsTold) {
  std::ofstream(root_ / "kept.tmp") << "x";
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "kept.tmp").c_str(), &info), 0);
  const std::string entry = R"({"path":")" + (root_ / "kept.tmp").string() + R"(","device":)" +
                            std::to_string(info.st_dev) + R"(,"inode":)" + std::to_string(info.st_ino) + "}";
  const std::vector<std::pair<std::string, std::string>> records = {
      {"cut short", R"({"side_files":[)" + entry},
      {"not the record", "[" + entry + "]"},
      {"an entry without its inode", R"({"side_files":[{"path":"/x","device":1}]})"},
      {"a relative path", R"({"side_files":[{"path":"x.tmp","device":1,"inode":2}]})"},
      {"a signed inode", R"({"side_files":[{"path":"/x","device":1,"inode":-2}]})"},
      {"larger than its limit", R"({"side_files":[)" + entry + "," + std::string(kTransferJournalLimit, ' ') + "]}"},
  };
  for (const auto& [name, text] : records) {
    std::ofstream(root_ / "record.json", std::ios::trunc) << text;
    const TransferSweep swept = TransferJournal(root_ / "record.json").sweep();
    std::printf("%-28s damage: %s\n", name.c_str(), swept.damage.value_or("(none)").c_str());
    EXPECT_TRUE(swept.damage) << name;
    EXPECT_TRUE(swept.removed.empty()) << name;
    EXPECT_TRUE(fs::exists(root_ / "kept.tmp")) << name;
  }
  // The same entry in a whole record is removed.
  std::ofstream(root_ / "record.json", std::ios::trunc) << R"({"side_files":[)" + entry + "]}";
  EXPECT_EQ(TransferJournal(root_ / "record.json").sweep().removed.size(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "kept.tmp"));
  fs::remove(root_ / "record.json");
  const TransferSweep none = TransferJournal(root_ / "record.json").sweep();
  EXPECT_FALSE(none.damage);
  EXPECT_FALSE(fs::exists(root_ / "record.json")) << "no record is written for nothing";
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

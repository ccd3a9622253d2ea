// The record of the downloads under way: a sweep removes exactly the side files it names that are
// still the files the transfers created, and nothing when the record cannot be read.
#include <fcntl.h>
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
    const std::vector<std::string> expected = fs::exists(root_ / "record.json")
                                                  ? std::vector<std::string>{"notes.url", "record.json"}
                                                  : std::vector<std::string>{"notes.url"};
    EXPECT_EQ(names, expected) << "cut at " << cut;
  }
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

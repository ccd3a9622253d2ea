/*
 * Covers small helpers behind the system commands: choosing and reading the log file, the redacted
 * log tail, Explorer paths, library lookup and the debug switch. The log tests build their files
 * step by step in a temporary folder, so the order of the writes decides which file is found.
 */
#include "src/app/system_commands.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vellumo::app {
namespace {

namespace fs = std::filesystem;

class LogReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "log-readers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    logs_ = pattern;
  }
  void TearDown() override { fs::remove_all(logs_); }
  fs::path logs_;
};

TEST_F(LogReadersTest, TheWritersNameIsReadFirstThenAppLog) {
  // With neither file present the versioned name is returned, and the read then reports the
  // missing file.
  EXPECT_EQ(resolve_log_file(logs_, "2.1.25"), logs_ / "app-2.1.25.log");
  EXPECT_EQ(read_log_file(resolve_log_file(logs_, "2.1.25")).error(), "Log file not found");
  std::ofstream(logs_ / "app.log") << "old";
  // The fallback applies only while the versioned file is missing; once it is written below, it
  // wins again.
  EXPECT_EQ(resolve_log_file(logs_, "2.1.25"), logs_ / "app.log");
  std::ofstream(logs_ / "app-2.1.25.log") << "current";
  EXPECT_EQ(*read_log_file(resolve_log_file(logs_, "2.1.25")), "current");
}

TEST_F(LogReadersTest, TheRedactedTailIsTheLastQuarterMebibyte) {
  const fs::path log = logs_ / "app.log";
  std::ofstream(log) << "";
  EXPECT_EQ(read_redacted_log_tail_of(log).error(), "Log file is empty");
  std::ofstream(log) << "0123456789";
  EXPECT_EQ(*read_redacted_log_tail_of(log), "0123456789");

  std::string big(1 << 20, 'a');
  // Two bytes replace two, so the size holds and the character starts exactly where the tail does.
  // It must not be dropped as a fragment.
  big.replace(big.size() - kRedactedLogTailBytes, 2, "\xC3\xA9");  // a character cut at the start
  // The text is 18 bytes long and replaces 18, which again keeps the size.
  big.replace(big.size() - 30, 18, " mail a@b.example ");
  std::ofstream(log, std::ios::binary | std::ios::trunc) << big;
  auto tail = read_redacted_log_tail_of(log);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->starts_with("\xC3\xA9")) << "the tail's first byte belongs to a whole character";
  EXPECT_NE(tail->find("mail [REDACTED:email]"), std::string::npos);
  // The cut comes before the redaction: 11 bytes of address become 16 of marker, so the result is
  // 5 bytes longer than the limit.
  EXPECT_EQ(tail->size(), kRedactedLogTailBytes - std::string("a@b.example").size() +
                              std::string("[REDACTED:email]").size());
  EXPECT_EQ(read_redacted_log_tail_of(logs_ / "none.log").error(), "No such file or directory (os error 2)");
}

TEST(ExplorerPaths, DropTheExtendedPrefixes) {
  EXPECT_EQ(plain_explorer_path("\\\\?\\C:\\Users"), "C:\\Users");
  // The network form needs its two leading backslashes back, so removing the prefix alone is not
  // enough.
  EXPECT_EQ(plain_explorer_path("\\\\?\\UNC\\srv\\share\\x"), "\\\\srv\\share\\x");
  EXPECT_EQ(plain_explorer_path("/home/u"), "/home/u");
}

TEST(LibraryAvailability, LoadsNamesAndRefusesPaths) {
  EXPECT_TRUE(is_library_available("libc.so.6"));
  EXPECT_FALSE(is_library_available("libdoes-not-exist.so.9"));
  // Refused because it is a path, whether or not the file exists on this machine.
  EXPECT_FALSE(is_library_available("/lib/x86_64-linux-gnu/libc.so.6"));
}

TEST(DebugTools, AreDisabledInThisBuild) {
#ifndef VELLUMO_DEBUG_TOOLS
  // With VELLUMO_DEBUG_TOOLS defined the test body is empty and passes.
  EXPECT_EQ(debug_trigger_panic().error(), "debug tools disabled in this build");
#endif
}

}  // namespace
}  // namespace vellumo::app

/*
 * Runs the replace, atomic write, registry publish and fingerprint functions against real files in
 * a temporary folder of each test's own. File operations go through an Io that points at a
 * fault-injecting FileOps and a manual clock, so a test can fail a chosen call and read back the
 * waits without real delay. Faults have to be set before the call under test, and the counters are
 * read after it. The tests then compare the returned error with what is left on disk: old content,
 * new content or a stray temporary.
 */
#include "src/core/fs_atomic/fs_atomic.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vellumo::core::fs_atomic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_plain(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Equality of error codes covers the category as well as the number, so the expectations below
// hold only for errors in the generic category.
std::error_code err(int e) { return {e, std::generic_category()}; }

/// The system's operations, with failures injected per call kind.
class FaultyOps : public FileOps {
 public:
  // An empty function injects nothing; a set one can still let a call through by returning a
  // default error_code.
  std::function<std::error_code(const fs::path&, const fs::path&)> rename_fault;
  std::function<std::error_code()> write_fault;
  std::function<std::error_code(int)> fsync_fault;
  // Caps one write call, which forces the caller to handle short writes.
  std::size_t max_write_chunk = 0;  // 0: no limit
  int renames = 0;
  int fsyncs = 0;
  // Holds the paths in call order, failed opens included; the first entry of an atomic write is
  // its temporary file.
  std::vector<fs::path> opened;

  std::expected<int, std::error_code> open(const fs::path& path, int flags, mode_t mode) override {
    opened.push_back(path);
    return FileOps::open(path, flags, mode);
  }
  std::expected<std::size_t, std::error_code> write(int fd, const void* data, std::size_t size) override {
    if (write_fault) {
      // An error_code of value 0 tests false, so the call goes on to the real write.
      if (auto e = write_fault()) return std::unexpected(e);
    }
    // The real write gets the shortened size and reports that count, just as the system may do
    // with a large buffer.
    if (max_write_chunk != 0 && size > max_write_chunk) size = max_write_chunk;
    return FileOps::write(fd, data, size);
  }
  std::error_code fsync(int fd) override {
    // Counted before the fault is asked, so a fault that reads fsyncs sees 1 during the first
    // call.
    ++fsyncs;
    if (fsync_fault) {
      if (auto e = fsync_fault(fd)) return e;
    }
    return FileOps::fsync(fd);
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    // Counted first, as in fsync: a fault testing renames <= 2 fails the first and second attempts
    // and passes the third.
    ++renames;
    if (rename_fault) {
      // An injected error returns before the real rename, so both files stay as they were; the
      // tests that look for the old content depend on this.
      if (auto e = rename_fault(from, to)) return e;
    }
    return FileOps::rename(from, to);
  }
};

class FsAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a '/': one folder per test, not a nest.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("fs_atomic_test_" + std::to_string(::getpid()) + "_" + name);
    // Clears what an earlier process with the same id may have left, since several tests compare
    // the complete folder listing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Waits return at once and are listed by sleeps(), so the retry schedule can be checked
    // exactly.
    clock_.set_auto_advance(true);
    // Io holds pointers to the fixture's own members. GoogleTest builds a new fixture for each
    // test, so counters, faults and clock start afresh.
    io_.ops = &ops_;
    io_.clock = &clock_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<fs::path> entries() const {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // directory_iterator gives no fixed order. Hidden names are listed too, so a leftover
    // temporary that starts with a dot shows up here.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  FaultyOps ops_;
  common::ManualClock clock_;
  Io io_;
};

TEST_F(FsAtomicTest, ReplaceMovesOverExistingAndCreatesMissingDestination) {
  write_plain(dir_ / "src", "new");
  write_plain(dir_ / "dst", "old");
  ASSERT_TRUE(replace_with_retry(dir_ / "src", dir_ / "dst", io_).has_value());
  EXPECT_EQ(read_file(dir_ / "dst"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "src"));

  write_plain(dir_ / "src2", "fresh");
  ASSERT_TRUE(replace_with_retry(dir_ / "src2", dir_ / "created", io_).has_value());
  EXPECT_EQ(read_file(dir_ / "created"), "fresh");
  EXPECT_GE(ops_.fsyncs, 2);  // the folder is flushed after each move
  EXPECT_TRUE(clock_.sleeps().empty());
}

// No fault is set here: ENOENT comes from the real rename, and the single attempt shows that it is
// not treated as a passing conflict.
TEST_F(FsAtomicTest, MissingSourceFailsAtOnceWithoutWaiting) {
  auto result = replace_with_retry(dir_ / "absent", dir_ / "dst", io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), err(ENOENT));
  EXPECT_EQ(ops_.renames, 1);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(FsAtomicTest, PassingConflictIsRetriedOnTheSchedule) {
  write_plain(dir_ / "src", "new");
  write_plain(dir_ / "dst", "old");
  // Busy for the first two attempts, then free: the third succeeds after 25 + 50 ms.
  ops_.rename_fault = [this](const fs::path&, const fs::path&) { return ops_.renames <= 2 ? err(EBUSY) : std::error_code(); };
  ASSERT_TRUE(replace_with_retry(dir_ / "src", dir_ / "dst", io_).has_value());
  EXPECT_EQ(ops_.renames, 3);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{25ms, 50ms}));
  EXPECT_EQ(read_file(dir_ / "dst"), "new");
}

// Four attempts have three waits between them, 25 + 50 + 100 = 175 ms, and no wait follows the
// last failure.
TEST_F(FsAtomicTest, LockedDestinationGivesUpAfterFourMovesAndKeepsBothFiles) {
  write_plain(dir_ / "src", "new");
  write_plain(dir_ / "dst", "old");
  ops_.rename_fault = [](const fs::path&, const fs::path&) { return err(EACCES); };
  auto result = replace_with_retry(dir_ / "src", dir_ / "dst", io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), err(EACCES));
  EXPECT_EQ(ops_.renames, 4);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{25ms, 50ms, 100ms}));
  EXPECT_EQ(read_file(dir_ / "dst"), "old");
  EXPECT_EQ(read_file(dir_ / "src"), "new");
}

// EXDEV, a move across file systems, stands for errors that waiting cannot cure; contrast EBUSY
// and EACCES in the tests above.
TEST_F(FsAtomicTest, OtherErrorsAreNotRetried) {
  write_plain(dir_ / "src", "new");
  ops_.rename_fault = [](const fs::path&, const fs::path&) { return err(EXDEV); };
  auto result = replace_with_retry(dir_ / "src", dir_ / "dst", io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), err(EXDEV));
  EXPECT_EQ(ops_.renames, 1);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(FsAtomicTest, RealWaitsOnAManualClockBlockUntilAdvanced) {
  // Without auto-advance the retry blocks until the clock moves: nothing sleeps in real time.
  clock_.set_auto_advance(false);
  write_plain(dir_ / "src", "new");
  // This fault runs on the worker thread. The counters are plain ints, so the main thread must
  // leave ops_ alone until join.
  ops_.rename_fault = [this](const fs::path&, const fs::path&) { return ops_.renames == 1 ? err(EBUSY) : std::error_code(); };
  std::thread worker([&] { EXPECT_TRUE(replace_with_retry(dir_ / "src", dir_ / "dst", io_).has_value()); });
  // The worker has to be waiting before the clock moves. An advance made earlier could fall before
  // its 25 ms begin and leave join blocked.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(25ms);
  worker.join();
  EXPECT_EQ(read_file(dir_ / "dst"), "new");
}

TEST_F(FsAtomicTest, WriteAtomicWritesCompletelyInChunks) {
  write_plain(dir_ / "settings.json", "old");
  // The content is 24 bytes long, so it takes at least eight writes of 3 bytes; a writer that
  // ignored the returned count would lose the rest.
  ops_.max_write_chunk = 3;
  const std::string content = "{\"a\": 1, \"b\": [1, 2, 3]}";
  ASSERT_TRUE(write_file_atomic(dir_ / "settings.json", content, {}, io_).has_value());
  EXPECT_EQ(read_file(dir_ / "settings.json"), content);
  // The settings file is the sole entry, so the temporary was renamed and not copied and left
  // behind.
  EXPECT_EQ(entries(), (std::vector<fs::path>{"settings.json"}));
  ASSERT_FALSE(ops_.opened.empty());
  const std::string temp_name = ops_.opened.front().filename().string();
  EXPECT_EQ(temp_name.rfind(".settings.json.", 0), 0u) << temp_name;
  // After the prefix come 32 characters and a four-character ending: 15 + 32 + 4 = 51 in all.
  EXPECT_EQ(temp_name.size(), std::string(".settings.json.").size() + 32 + 4);
}

struct WriteFault {
  // Becomes the end of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  WriteStep step;
  // Takes the FaultyOps as an argument because the rows are built before any fixture, and so any
  // ops_, exists.
  std::function<void(FaultyOps&)> inject;
};

class WriteFaultTest : public FsAtomicTest, public ::testing::WithParamInterface<WriteFault> {};

// Runs once per row of the suite below. Whichever step fails, the destination keeps its old text
// and the folder holds nothing else.
TEST_P(WriteFaultTest, FailedStepLeavesOldFileAndNoTemporary) {
  write_plain(dir_ / "state.json", "old");
  GetParam().inject(ops_);
  auto result = write_file_atomic(dir_ / "state.json", "new content", {}, io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, GetParam().step);
  EXPECT_EQ(read_file(dir_ / "state.json"), "old");
  EXPECT_EQ(entries(), (std::vector<fs::path>{"state.json"}));
  // The message has to carry the system's error as well as the failed step.
  EXPECT_NE(result.error().message().find("(os error"), std::string::npos) << result.error().message();
}

// Each row pairs an injected fault with the step the error must name. A failed fsync on every call
// is reported as flush, because the file's own flush comes first.
INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFaultTest,
    ::testing::Values(
        WriteFault{"write", WriteStep::write, [](FaultyOps& o) { o.write_fault = [] { return err(ENOSPC); }; }},
        WriteFault{"flush", WriteStep::flush,
                   [](FaultyOps& o) { o.fsync_fault = [](int) { return err(EIO); }; }},
        WriteFault{"rename", WriteStep::replace,
                   [](FaultyOps& o) {
                     o.rename_fault = [](const fs::path&, const fs::path&) { return err(EROFS); };
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FsAtomicTest, FailedFolderFlushAfterMoveIsAnError) {
  write_plain(dir_ / "state.json", "old");
  // The first fsync is the file's, the second the folder's.
  ops_.fsync_fault = [this](int) { return ops_.fsyncs == 2 ? err(EIO) : std::error_code(); };
  auto result = write_file_atomic(dir_ / "state.json", "new", {}, io_);
  ASSERT_FALSE(result.has_value());
  // By now the move has been made, so an error at the replace step does not prove that the
  // destination still holds its old content. Compare the rename row above, where the move itself
  // fails.
  EXPECT_EQ(result.error().step, WriteStep::replace);
  EXPECT_EQ(result.error().os_error, err(EIO));
}

// The parent folder is not created on the caller's behalf: the temporary belongs in the
// destination's folder, so opening it fails with ENOENT.
TEST_F(FsAtomicTest, MissingFolderFailsAtCreate) {
  auto result = write_file_atomic(dir_ / "no-such-folder" / "x.json", "x", {}, io_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, WriteStep::create_temp);
  EXPECT_EQ(result.error().os_error, err(ENOENT));
}

TEST_F(FsAtomicTest, ModeIsApplied) {
  WriteOptions options;
  options.mode = 0600;
  ASSERT_TRUE(write_file_atomic(dir_ / "token", "secret", options, io_).has_value());
  // perms::all is 0777, so the mask leaves only the owner, group and other bits to compare.
  EXPECT_EQ(fs::status(dir_ / "token").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FsAtomicTest, PublishExtensionRegistryWritesPrettyJsonThroughItsTemporaryName) {
  const nlohmann::json registry = {{"extensions", nlohmann::json::array({{{"id", "a"}, {"version", "1.0"}}})}};
  ASSERT_TRUE(publish_extension_registry(dir_ / "extensions.json", registry, io_).has_value());
  // The file is exactly dump(2), an indent of two spaces with no newline at the end.
  EXPECT_EQ(read_file(dir_ / "extensions.json"), registry.dump(2));
  EXPECT_NE(read_file(dir_ / "extensions.json").back(), '\n');
  const std::string temp_name = ops_.opened.front().filename().string();
  EXPECT_EQ(temp_name.rfind(".extensions.registry.", 0), 0u);
  EXPECT_EQ(temp_name.size(), std::string(".extensions.registry.").size() + 32 + 4);
  EXPECT_EQ(temp_name.substr(temp_name.size() - 4), ".tmp");
}

TEST_F(FsAtomicTest, PublishExtensionRegistryLeavesARegistryThatAlreadyReadsSo) {
  const nlohmann::json registry = {{"extensions", nlohmann::json::array({{{"id", "a"}, {"version", "1.0"}}})}};
  const fs::path path = dir_ / "extensions.json";
  ASSERT_TRUE(publish_extension_registry(path, registry, io_).has_value());
  // Taken after the first publish, so any flush or open made by the second one changes the counts.
  const int fsyncs = ops_.fsyncs;
  const auto opened = ops_.opened.size();
  ASSERT_TRUE(publish_extension_registry(path, registry, io_).has_value());
  EXPECT_EQ(ops_.fsyncs, fsyncs);
  EXPECT_EQ(ops_.opened.size(), opened);
  // The one rename belongs to the first publish.
  EXPECT_EQ(ops_.renames, 1);

  // Another registry, or a link where the registry was, is written again (the link replaced).
  const nlohmann::json other = {{"extensions", nlohmann::json::array()}};
  ASSERT_TRUE(publish_extension_registry(path, other, io_).has_value());
  EXPECT_EQ(ops_.renames, 2);
  EXPECT_EQ(read_file(path), other.dump(2));
  // The link's target already holds exactly the text to be published, so only the link itself can
  // cause the third write.
  std::ofstream(dir_ / "elsewhere.json") << other.dump(2);
  fs::remove(path);
  fs::create_symlink(dir_ / "elsewhere.json", path);
  ASSERT_TRUE(publish_extension_registry(path, other, io_).has_value());
  EXPECT_EQ(ops_.renames, 3);
  // The rename replaced the name in the folder, which leaves a regular file where the link was.
  EXPECT_FALSE(fs::is_symlink(path));
}

// Adds a well-formed expected fingerprint and an extension folder to the fixture; the marker file
// is written by each test.
class FingerprintTest : public FsAtomicTest {
 protected:
  // 7 + 64 = 71 characters, within the 80 bytes that are read of a marker.
  const std::string expected_ = "sha256:" + std::string(64, 'a');
  fs::path ext() {
    fs::create_directories(dir_ / "ext");
    return dir_ / "ext";
  }
};

// Stale means well formed but different; Invalid means not a fingerprint at all. One digit short,
// an uppercase digit, a trailing newline, an empty file and bytes that are not UTF-8 are all
// Invalid. The newline makes 72 bytes, still inside the part that is read, so it is noticed.
TEST_F(FingerprintTest, MatchStaleInvalidByContent) {
  const fs::path folder = ext();
  const fs::path marker = folder / ".tgz_fingerprint";
  struct Case {
    std::string text;
    FingerprintState state;
  };
  const std::vector<Case> cases = {
      {expected_, FingerprintState::Match},
      {"sha256:" + std::string(64, 'b'), FingerprintState::Stale},
      {"sha256:" + std::string(63, 'b'), FingerprintState::Invalid},
      {"sha256:" + std::string(63, 'b') + "B", FingerprintState::Invalid},
      {expected_ + "\n", FingerprintState::Invalid},
      {"", FingerprintState::Invalid},
      {std::string("\xff\xfe"), FingerprintState::Invalid},
  };
  for (const auto& c : cases) {
    write_plain(marker, c.text);
    EXPECT_EQ(tgz_fingerprint_state(folder, expected_), c.state) << c.text;
  }
  // Only the first 80 bytes are read: a match followed by more text past them still matches
  // an expected text of those 80 bytes.
  const std::string long_text(100, 'x');
  write_plain(marker, long_text);
  EXPECT_EQ(tgz_fingerprint_state(folder, long_text.substr(0, 80)), FingerprintState::Match);
}

// Every marker that can be read here holds the expected text, so an Invalid answer comes from the
// kind of file and not from its content.
TEST_F(FingerprintTest, MarkerMustBeAPlainSingleLinkFile) {
  const fs::path folder = ext();
  const fs::path marker = folder / ".tgz_fingerprint";
  EXPECT_EQ(tgz_fingerprint_state(folder, expected_), FingerprintState::Invalid);  // missing

  write_plain(dir_ / "elsewhere", expected_);
  // A hard link looks like a regular file; only its link count of 2 gives it away.
  fs::create_hard_link(dir_ / "elsewhere", marker);
  EXPECT_EQ(tgz_fingerprint_state(folder, expected_), FingerprintState::Invalid);  // two links
  fs::remove(marker);

  fs::create_symlink(dir_ / "elsewhere", marker);
  EXPECT_EQ(tgz_fingerprint_state(folder, expected_), FingerprintState::Invalid);  // link
  // Removes the link and not its target, as the removal of the hard link above does.
  fs::remove(marker);

  fs::create_directory(marker);
  EXPECT_EQ(tgz_fingerprint_state(folder, expected_), FingerprintState::Invalid);  // folder
  fs::remove(marker);

  write_plain(marker, expected_);
  // The counterpart to the refusals: the same text in a plain file with one link matches.
  EXPECT_EQ(tgz_fingerprint_state(folder, expected_), FingerprintState::Match);
  fs::create_directory_symlink(folder, dir_ / "ext-link");
  // The folder behind this link has just matched, so the link in place of the folder is the only
  // difference.
  EXPECT_EQ(tgz_fingerprint_state(dir_ / "ext-link", expected_), FingerprintState::Invalid);  // folder is a link
  EXPECT_EQ(tgz_fingerprint_state(dir_ / "missing", expected_), FingerprintState::Invalid);
}

}  // namespace
}  // namespace vellumo::core::fs_atomic

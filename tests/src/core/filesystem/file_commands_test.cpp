/*
 * Runs the file commands against a fresh temporary tree for each test and compares their answers,
 * error texts and effects on disk. The tree holds a data folder with a dropped folder in it and a
 * sibling folder outside, which shows which commands are confined and which accept paths
 * elsewhere. A command gets the data folder through a callback, mostly with a list of string
 * arguments, and returns a value or an error text. The last tests use a second thread and a child
 * process, so a blocked or oversized read shows up as a failed expectation instead of stopping the
 * run.
 */
#include "src/core/filesystem/file_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/base64/base64.h"

namespace vellumo::core::filesystem {
namespace {

namespace fs = std::filesystem;

// Reads the bytes straight from disk, so that the results are checked without going through the
// commands under test. A missing file reads as an empty string, so a check for empty content does
// not prove that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

class FileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the same
    // variable holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "file-commands-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary folder may itself be reached through a link. The expected messages compare
    // whole path strings, so the base has to be canonical before other paths are built from it.
    base_ = fs::canonical(pattern);
    data_ = base_ / "data";
    fs::create_directories(data_ / "dropped");
    fs::create_directories(base_ / "outside");
    // The callback reads the member when it is called and holds a pointer to the fixture, so it
    // must not outlive the test.
    source_ = [this]() -> std::expected<fs::path, std::string> { return data_; };
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  fs::path data_;
  DataFolderSource source_;
};

// The fixed argument texts, each checked before anything is touched.
TEST_F(FileCommandsTest, ArgumentChecksAnswerTheirFixedTexts) {
  // Turns an outcome of whatever value type into one string, so commands with different results
  // share one table. An unexpected success shows as a text that matches no expected error.
  auto error_of = [](const auto& outcome) { return outcome ? std::string("<ok>") : outcome.error(); };
  const Args none;
  // One argument that is empty, as opposed to no argument at all. Both have to give the same
  // refusal where a command needs a first argument.
  const Args empty_first{""};
  // The commands run while this table is being initialised, in the order of its rows. The loop
  // below only compares strings that are already there.
  struct Case {
    std::string got;
    std::string expected;
  } cases[] = {
      {error_of(exists_sync(source_, empty_first)), "exist_sync error: Invalid argument"},
      {error_of(exists_sync(source_, none)), "exist_sync error: Invalid argument"},
      {error_of(readdir_sync(source_, none)), "read_dir_sync error: Invalid argument"},
      {error_of(read_file_sync(source_, empty_first)), "read_file_sync error: Invalid argument"},
      {error_of(write_file_sync(source_, {"x", ""})), "write_file_sync error: Invalid argument"},
      {error_of(write_file_sync(source_, {"x"})), "write_file_sync error: Invalid argument"},
      {error_of(mkdir(source_, none)), "mkdir error: Invalid argument"},
      {error_of(mv(source_, {"a"})), "mv error: Invalid argument - source and destination required"},
      {error_of(mv(source_, {"a", ""})), "mv error: Invalid argument - source and destination required"},
      {error_of(rm(source_, empty_first)), "rm error: Invalid argument"},
      {error_of(file_stat(source_, "")), "file_stat error: Invalid argument"},
      {error_of(join_path(source_, none)), "join_path error: Invalid argument"},
      {error_of(write_blob(source_, {""})), "write_blob error: Invalid argument"},
      {error_of(write_blob(source_, {"", "AA=="})), "write_blob error: Invalid argument"},
      {error_of(mv(source_, {(base_ / "missing").string(), (base_ / "x").string()})),
       "mv error: Source path does not exist"},
      {error_of(rm(source_, {"threads/none"})), "rm error: Path does not exist"},
      {error_of(rm(source_, {"/etc/hostname"})), "rm error: path /etc/hostname is not under tovra data folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  // An empty first element of join_path passes.
  EXPECT_TRUE(join_path(source_, {""}));
}

// Offsets count from zero and symbols are given as byte values: in "AB!D" the exclamation mark is
// byte 33 at offset 2. A non-ASCII character is reported by its first byte, so \xC3 gives 195 at
// offset 4. In "QR==" the R has value 17, binary 010001, and its low four bits belong to no output
// byte, so they would have to be zero. In "QUJ=" the J has value 9, binary 001001, and its low two
// bits are the unused ones.
TEST_F(FileCommandsTest, Base64RefusalsNameTheirCause) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"AB!D", "Invalid symbol 33, offset 2."},
      {"QUJD\xC3\xA9", "Invalid symbol 195, offset 4."},
      {"QUJDR", "Invalid input length: 5"},
      {"QUI", "Invalid padding"},      // missing padding
      {"QUJD====", "Invalid padding"},  // padding with nothing to pad
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
  };
  for (const Case& c : cases) {
    // The explanation is worked out separately from decoding, so the decoder has to refuse the
    // same text first. Otherwise the two could disagree about what is valid.
    ASSERT_FALSE(common::base64_decode(c.text)) << c.text;
    EXPECT_EQ(base64_refusal_text(c.text), c.expected) << c.text;
    // A decoding refusal comes back without the "write_blob error:" prefix that the path and
    // argument refusals carry.
    EXPECT_EQ(write_blob(source_, {"file:/dropped/x.bin", c.text}).error(), c.expected);
  }
  EXPECT_FALSE(fs::exists(data_ / "dropped" / "x.bin")) << "nothing is written for a refused text";
}

TEST_F(FileCommandsTest, WriteBlobStaysInTheDroppedFolder) {
  ASSERT_TRUE(write_blob(source_, {"file:/dropped/a.bin", common::base64_encode("bytes")}));
  EXPECT_EQ(read(data_ / "dropped" / "a.bin"), "bytes");
  // An empty second argument is valid base64 for zero bytes and creates an empty file. A missing
  // second argument or an empty path is an error instead.
  ASSERT_TRUE(write_blob(source_, {(data_ / "dropped" / "empty.bin").string(), ""}));
  EXPECT_EQ(read(data_ / "dropped" / "empty.bin"), "");

  // Two separate limits with separate texts: this path lies in the data folder but not in the
  // dropped folder, while the next one is outside the data folder altogether.
  EXPECT_EQ(write_blob(source_, {"file:/other.bin", "AA=="}).error(),
            "write_blob error: path " + (data_ / "other.bin").string() + " is not under dropped folder " +
                (data_ / "dropped").string());
  EXPECT_EQ(write_blob(source_, {"/tmp/x.bin", "AA=="}).error(),
            "write_blob error: Path /tmp/x.bin is outside of Tovra data folder " + data_.string());

  // A dropped folder that is a link is refused, wherever it points.
  fs::remove_all(data_ / "dropped");
  // The link is made while its target does not exist yet; the next line supplies the folder. The
  // target lies inside the data folder, so the refusal must come from the link itself and not from
  // where it leads.
  fs::create_directory_symlink(data_ / "inside", data_ / "dropped");
  fs::create_directories(data_ / "inside");
  EXPECT_EQ(write_blob(source_, {"file:/dropped/a.bin", "AA=="}).error(),
            "write_blob error: dropped folder " + (data_ / "dropped").string() + " must not be a symlink");
  EXPECT_FALSE(fs::exists(data_ / "inside" / "a.bin"));
}

// Covers both ways a link can lead a removal out of the data folder: as part of the path that is
// given, and as an entry found while a folder is being removed.
TEST_F(FileCommandsTest, RmIsConfinedAndNeverFollowsALinkOut) {
  write(base_ / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(base_ / "outside", data_ / "link-out");
  // The message repeats the argument as it was passed, here still in its "file:" form, and not the
  // resolved path.
  EXPECT_EQ(rm(source_, {"file:/link-out/keep.txt"}).error(), "rm error: path file:/link-out/keep.txt is not under tovra data folder");
  EXPECT_EQ(rm(source_, {(data_ / "link-out").string()}).error(),
            "rm error: path " + (data_ / "link-out").string() + " is not under tovra data folder");
  EXPECT_EQ(read(base_ / "outside" / "keep.txt"), "keep");

  fs::create_directories(data_ / "threads" / "t1");
  write(data_ / "threads" / "t1" / "m.json", "{}");
  // The link sits two levels below the folder being removed, so the recursive walk meets it. The
  // link has to go with its folder while the file behind it stays.
  fs::create_directory_symlink(base_ / "outside", data_ / "threads" / "t1" / "escape");
  ASSERT_TRUE(rm(source_, {"file:/threads"}));
  EXPECT_FALSE(fs::exists(data_ / "threads"));
  EXPECT_EQ(read(base_ / "outside" / "keep.txt"), "keep") << "a link inside a removed folder is not followed";
}

TEST_F(FileCommandsTest, OpenCommandsWorkOnFilesAndFolders) {
  // Neither "work" nor "deep" exists yet, so mkdir has to create the parents too. The folder lies
  // outside the data folder, which these commands accept, unlike rm and write_blob.
  const fs::path folder = base_ / "work" / "deep";
  ASSERT_TRUE(mkdir(source_, {folder.string()}));
  ASSERT_TRUE(mkdir(source_, {folder.string()})) << "an existing folder is fine";
  ASSERT_TRUE(write_file_sync(source_, {(folder / "a.txt").string(), "text"}));
  EXPECT_EQ(*read_file_sync(source_, {(folder / "a.txt").string()}), "text");
  EXPECT_TRUE(*exists_sync(source_, {(folder / "a.txt").string()}));
  // A URL is answered with false, as a value and not as an error.
  EXPECT_FALSE(*exists_sync(source_, {"https://example.invalid/x"}));
  // Entries come back as full paths, not as bare names, so a caller can pass them straight to
  // another command.
  EXPECT_EQ(*readdir_sync(source_, {folder.string()}), std::vector<std::string>{(folder / "a.txt").string()});
  EXPECT_TRUE(readdir_sync(source_, {(base_ / "outside").string()})->empty());

  write(base_ / "b.txt", "replaced");
  // The destination already holds "text" from the write above. Moving onto it replaces the content
  // rather than failing.
  ASSERT_TRUE(mv(source_, {(base_ / "b.txt").string(), (folder / "a.txt").string()}));
  EXPECT_EQ(read(folder / "a.txt"), "replaced");

  // The byte 0xFF cannot occur in UTF-8, so reading this as text must fail rather than return
  // altered characters.
  write(folder / "bad.txt", "\xff\xfe");
  EXPECT_EQ(read_file_sync(source_, {(folder / "bad.txt").string()}).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file_sync(source_, {(folder / "none.txt").string()}).error(),
            "No such file or directory (os error 2)");

  // "file:" forms name places in the data folder.
  write(data_ / "note.txt", "n");
  EXPECT_TRUE(*exists_sync(source_, {"file:/note.txt"}));
  EXPECT_TRUE(*exists_sync(source_, {"file:\\note.txt"}));
  EXPECT_EQ(*join_path(source_, {"file:/", "a", "b"}), (data_ / "a" / "b").string());
  // An absolute later part discards what was joined before it, as the / operator of
  // std::filesystem::path does.
  EXPECT_EQ(*join_path(source_, {(folder).string(), "/abs"}), "/abs");
}

TEST_F(FileCommandsTest, FileStatReportsFoldersFilesAndOldTimes) {
  const fs::path file = base_ / "f.bin";
  write(file, "12345");
  auto stat = file_stat(source_, file.string());
  ASSERT_TRUE(stat);
  EXPECT_FALSE(stat->is_directory);
  EXPECT_EQ(stat->size, 5u);
  ASSERT_TRUE(stat->modified_ms);

  // The first entry is the access time and the second the modification time. Minus five seconds
  // lies before 1970, and such a time is left out of the JSON instead of appearing as a negative
  // number.
  const timeval times[2] = {{1, 0}, {-5, 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
  stat = file_stat(source_, file.string());
  ASSERT_TRUE(stat);
  EXPECT_EQ(to_json(*stat).dump(), R"({"isDirectory":false,"size":5})");

  // 1,700,000,000 seconds and 250,000 microseconds make 1,700,000,000,250 milliseconds, so the
  // fraction of a second has to survive the conversion.
  const timeval later[2] = {{1, 0}, {1'700'000'000, 250'000}};
  ASSERT_EQ(::utimes(file.c_str(), later), 0);
  EXPECT_EQ(to_json(*file_stat(source_, file.string())).dump(),
            R"({"isDirectory":false,"size":5,"modifiedMs":1700000000250})");

  auto folder = file_stat(source_, base_.string());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_directory);
  // A folder reports zero, whatever size the file system gives for the directory itself.
  EXPECT_EQ(folder->size, 0u);
}

TEST_F(FileCommandsTest, YamlFilesRoundTripInsideTheDataFolder) {
  // The strings "true" and "2" look like a boolean and a number in YAML. They return as strings
  // only if the writer marks them as such, which the comparison of the whole value checks.
  const nlohmann::json data = {{"name", "scene"}, {"count", 3}, {"flag", "true"}, {"list", {1, "2", nullptr}}};
  ASSERT_TRUE(write_yaml(source_, data, "file:/config.yaml"));
  // A bare relative name is looked up in the data folder, so it finds the file written under the
  // "file:" form.
  EXPECT_EQ(*read_yaml(source_, "config.yaml"), data);
  EXPECT_EQ(write_yaml(source_, data, (base_ / "outside" / "x.yaml").string()).error(),
            "Path " + (base_ / "outside" / "x.yaml").string() + " is outside of Tovra data folder " + data_.string());
  EXPECT_FALSE(fs::exists(base_ / "outside" / "x.yaml"));

  // Hand-written YAML tests the reader apart from the writer: the plain 1 becomes a number, while
  // the quoted 'true' stays a string.
  write(data_ / "map.yaml", "a: 1\nb:\n  - x\n  - 'true'\n");
  EXPECT_EQ(*read_yaml(source_, "map.yaml"), nlohmann::json({{"a", 1}, {"b", {"x", "true"}}}));
  EXPECT_FALSE(read_yaml(source_, "none.yaml"));
}

// What is not a regular file is refused at once: a FIFO with no peer, a device that never ends
// and a folder answer "not a regular file" without waiting and without reading.
TEST_F(FileCommandsTest, OnlyRegularFilesAreReadOrWritten) {
  const fs::path fifo = base_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);  // as the program does: a released writer's write fails instead
  // Runs one command on a thread of its own; a command that blocks on the FIFO is released by
  // opening its other end, so the test fails instead of hanging.
  auto within_a_second = [&](std::function<std::string()> command) {
    // The future returned by std::async waits for its thread when it is destroyed. Returning while
    // the command is still blocked would therefore hang here, which is why the loop below has to
    // release it first.
    auto outcome = std::async(std::launch::async, std::move(command));
    if (outcome.wait_for(std::chrono::seconds(1)) == std::future_status::ready) return outcome.get();
    // A reader and a writer come and go: a blocked open completes, and a blocked read sees the end.
    do {
      // The reader is opened first, since a non-blocking open for writing fails with ENXIO while a
      // FIFO has no reader. Neither open waits, and the loop repeats because the command may open
      // the FIFO again or miss one round.
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ::close(writer);
      ::close(reader);
    } while (outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    return std::string("<blocked>");
  };
  auto read_error = [&](const fs::path& path) {
    return within_a_second([&, path] {
      auto content = read_file_sync(source_, {path.string()});
      return content ? std::string("<read>") : content.error();
    });
  };
  auto write_error = [&](const fs::path& path) {
    return within_a_second([&, path] {
      auto written = write_file_sync(source_, {path.string(), "text"});
      return written ? std::string("<written>") : written.error();
    });
  };
  // The folder row has two different texts: opening a directory for writing already fails in the
  // system with EISDIR, number 21, before the kind of file can be looked at.
  struct Case {
    fs::path path;
    std::string read;
    std::string write;
  } cases[] = {
      {fifo, "not a regular file", "not a regular file"},
      {"/dev/zero", "not a regular file", "not a regular file"},
      {"/dev/null", "not a regular file", "not a regular file"},
      {base_ / "outside", "not a regular file", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.path), c.read) << c.path;
    EXPECT_EQ(write_error(c.path), c.write) << c.path;
  }
  // read_yaml reads through the same open.
  const fs::path yaml_fifo = data_ / "pipe.yaml";
  // read_yaml looks up "pipe.yaml" in the data folder, so the FIFO has to be moved there from the
  // base folder.
  ASSERT_EQ(::rename(fifo.c_str(), yaml_fifo.c_str()), 0);
  ASSERT_EQ(::symlink(yaml_fifo.c_str(), fifo.c_str()), 0);  // the release above opens it through the link
  EXPECT_EQ(within_a_second([&] {
              auto yaml = read_yaml(source_, "pipe.yaml");
              return yaml ? std::string("<read>") : yaml.error();
            }),
            "not a regular file");
}

// A file above the read bound is refused from its size, before its content is held in memory:
// under an address-space limit far below the bound the refusal still comes back as a value.
TEST_F(FileCommandsTest, ATooLargeFileIsRefusedBeforeAllocating) {
  const fs::path large = base_ / "large.bin";
  {
    const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The file is one byte longer than 1 GiB, 1,073,741,825 bytes in its recorded size.
    ASSERT_EQ(::ftruncate(fd, (off_t{1} << 30) + 1), 0);  // sparse: nothing is written
    ::close(fd);
  }
  // The address-space limit would hamper the rest of the test program, so a child process takes it
  // on. The child leaves through _exit, which skips TearDown and so keeps the parent's temporary
  // tree in place.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the test's own work, far from room for the file.
    std::ifstream status("/proc/self/statm");
    // The first number in statm is the total program size in pages. Multiplied by the page size
    // and raised by 256 MiB, it leaves about a quarter of what the file would need.
    unsigned long pages = 0;
    status >> pages;
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    const rlimit limit{room, room};
    // Status 3 means the limit could not be set, so a failed setup is not mistaken for a wrong
    // answer, which gives 1.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    auto content = read_file_sync(source_, {large.string()});
    ::_exit(!content && content.error() == "File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An allocation failure that escapes as an exception ends the child by a signal, so a normal
  // exit has to be established before its status is read.
  ASSERT_TRUE(WIFEXITED(status)) << "the reader died from its allocation (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vellumo::core::filesystem

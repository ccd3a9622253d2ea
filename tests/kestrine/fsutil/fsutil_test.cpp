#include "kestrine/fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::fsutil {
namespace {

using paths::path_from_str;

class FsUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kio-fsutil-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(dir);
  }
  void put(const fs::path& p, const std::string& c) { std::ofstream(p, std::ios::binary) << c; }
  std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
};

TEST_F(FsUtil, ResolvePathCase) {
  fs::create_directories(dir / "Docs");
  put(dir / "Docs" / "Readme.md", "r");
  auto r = run_coro(resolve_path_case(dir.string(), path_from_str("docs/readme.md")));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text(), "Docs/Readme.md");
  EXPECT_EQ(run_coro(resolve_path_case(dir.string(), path_from_str("Docs/Readme.md")))->text(), "Docs/Readme.md");
  auto missing = run_coro(resolve_path_case(dir.string(), path_from_str("docs/nothing")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Matching file not found");
  EXPECT_EQ(missing.error().kind(), io::IoErrorKind::NotFound);
}

TEST_F(FsUtil, AmbiguousVariations) {
  put(dir / "A.txt", "");
  put(dir / "a.txt", "");
  EXPECT_EQ(run_coro(resolve_path_case(dir.string(), path_from_str("A.txt")))->text(), "A.txt");
  auto amb = run_coro(resolve_path_case(dir.string(), path_from_str("a.TXT")));
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().to_string(), "Ambiguous case variations for path a.TXT");

  fs::create_directories(dir / "x" / "Sub");
  fs::create_directories(dir / "x" / "SUB");
  put(dir / "x" / "SUB" / "f", "");
  EXPECT_EQ(run_coro(resolve_path_case(dir.string(), path_from_str("x/sub/f")))->text(), "x/SUB/f");
  put(dir / "x" / "Sub" / "f", "");
  auto forks = run_coro(resolve_path_case(dir.string(), path_from_str("x/sub/f")));
  ASSERT_FALSE(forks);
  EXPECT_EQ(forks.error().to_string(), "Ambiguous case variations found for path x/sub/f");
}

TEST_F(FsUtil, EntryKinds) {
  put(dir / "f", "12345");
  fs::create_directories(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "l");
  EXPECT_EQ(run_coro(entry_kind(dir, path_from_str("missing")))->kind, EntryKind::Kind::Missing);
  EXPECT_EQ(run_coro(entry_kind(dir, path_from_str("d")))->kind, EntryKind::Kind::Folder);
  // A link to a folder is a link, and so is one whose target is missing.
  EXPECT_EQ(run_coro(entry_kind(dir, path_from_str("l")))->kind, EntryKind::Kind::Link);
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_EQ(run_coro(entry_kind(dir, path_from_str("dangling")))->kind, EntryKind::Kind::Link);
  auto f = run_coro(entry_kind(dir, path_from_str("f")));
  EXPECT_EQ(f->kind, EntryKind::Kind::File);
  EXPECT_EQ(f->size, 5u);
  EXPECT_GT(f->modified_ms, 1600000000000u);
  EXPECT_EQ(file_time_to_unix_ms(116444736000000000ULL + 12345678), 1234u);
  EXPECT_EQ(file_time_to_unix_ms(5), 0u);
}

TEST_F(FsUtil, RenameFallbacks) {
  put(dir / "a", "new");
  put(dir / "b", "old");
  ASSERT_TRUE(run_coro(rename_with_fallbacks(dir / "a", dir / "b")));
  EXPECT_EQ(get(dir / "b"), "new");

  fs::create_directories(dir / "src" / "inner");
  put(dir / "src" / "inner" / "x", "x");
  put(dir / "src" / "y", "y");
  fs::create_directories(dir / "dst" / "inner");
  put(dir / "dst" / "inner" / "z", "z");
  ASSERT_TRUE(run_coro(rename_with_fallbacks(dir / "src", dir / "dst")));
  EXPECT_FALSE(fs::exists(dir / "src"));
  EXPECT_EQ(get(dir / "dst" / "inner" / "x"), "x");
  EXPECT_EQ(get(dir / "dst" / "inner" / "z"), "z");

  fs::create_directories(dir / "folder" / "child");
  put(dir / "file", "f");
  auto mismatch = run_coro(rename_with_fallbacks(dir / "file", dir / "folder"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "Unable to rename, file/directory mismatch");
}

TEST_F(FsUtil, RemoveWithWritePermission) {
  fs::create_directories(dir / "t" / "sub");
  put(dir / "t" / "sub" / "f", "");
  fs::permissions(dir / "t" / "sub" / "f", fs::perms::owner_read);
  run_coro(remove_with_write_permission(dir / "t"));
  EXPECT_FALSE(fs::exists(dir / "t"));
  run_coro(remove_with_write_permission(dir / "absent"));  // never fails
  put(dir / "e", "");
  ASSERT_TRUE(run_coro(remove_entry(dir, path_from_str("e"))));
  EXPECT_FALSE(fs::exists(dir / "e"));
}

TEST_F(FsUtil, TemporaryFileIsPrivate) {
  ::setenv("TMPDIR", dir.c_str(), 1);
  auto p = temporary_file_path("ours");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_TRUE(std::regex_match(p->filename().string(), std::regex("ours-[A-Za-z0-9]{16}\\.~kestrinetemp")));
  EXPECT_EQ(p->parent_path(), dir / ("kestrine-" + std::to_string(::getuid())));
  struct stat st;
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(*temporary_file_path("ours"), *p);

  // A folder others can enter is refused, never used.
  ::chmod(p->parent_path().c_str(), 0755);
  auto loose = temporary_file_path("x");
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().kind(), io::IoErrorKind::PermissionDenied);
  ::chmod(p->parent_path().c_str(), 0700);
  fs::remove_all(p->parent_path());
  fs::create_directory_symlink(dir, p->parent_path());
  EXPECT_FALSE(temporary_file_path("x"));
}

TEST_F(FsUtil, ScanEntryAndHashes) {
  io::DirEntry link{std::nullopt, "l", true};
  EXPECT_FALSE(*scan_entry(link));
  io::DirEntry file{io::FileInfo{}, "ReadMe", false};
  auto s = scan_entry(file);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->name_hash, folded_name_hash("readme"));
  io::DirEntry bad{io::FileInfo{}, "a\xFF", false};
  auto b = scan_entry(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "invalid path: a\xEF\xBF\xBD");
  EXPECT_FALSE(freeze_swfs());
  EXPECT_EQ(error_set::display(freeze_swfs().error()), "Freezing SWFS file system: SWFS feature not enabled");
}

TEST_F(FsUtil, TransientErrorsAreRetried) {
  // An injected file layer: the attempt fails as scripted before it succeeds.
  struct Case {
    std::vector<io::IoErrorKind> failures;
    bool ok;
    int attempts;
  };
  std::vector<Case> cases = {
      {{}, true, 1},
      {{io::IoErrorKind::ResourceBusy, io::IoErrorKind::WouldBlock}, true, 3},
      {{io::IoErrorKind::NotFound}, false, 1},
      {std::vector<io::IoErrorKind>(200, io::IoErrorKind::ResourceBusy), false, 101},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    AttemptFactory<int> attempt = [&]() -> io::IoTask<int> {
      int n = attempts++;
      if (n < static_cast<int>(c.failures.size())) {
        co_return std::unexpected(io::IoError::custom(c.failures[static_cast<std::size_t>(n)], "scripted"));
      }
      co_return 42;
    };
    auto policy = transient_io_policy();
    policy.delay_ms = 0;  // the schedule itself is the back-off's; no waiting here
    policy.max_delay_ms = 0;
    auto r = run_coro(retry_transient_io<int>(attempt, policy));
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(attempts, c.attempts);
  }
  EXPECT_EQ(transient_io_policy().delay_ms, 10u);
  EXPECT_EQ(transient_io_policy().max_delay_ms, 10000u);
  EXPECT_EQ(transient_io_policy().max_attempts, 100u);
  auto over = run_coro(write_file_with_retry(dir / "big", io::SharedBytes(io::GrowableBuffer(8388609)), false));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), io::IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace kestrine::fsutil

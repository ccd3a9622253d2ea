/*
 * Exercises path resolution, renaming, deletion, temporary files, scanning and retries against a
 * real scratch folder. The fixture makes that folder before a test and removes it afterwards, and
 * the coroutine functions are driven to completion by run_coro, so a test body reads as plain
 * sequential code. Deletion is tested through a subclass of the driver's calls that records what
 * is attempted and can fail chosen calls, since real permissions cannot be relied on to do so. The
 * last test compares a listing of the scratch folder before and after hostile paths are tried.
 */
#include "kestrine/fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <vector>

#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::fsutil {
namespace {

using paths::path_from_str;

// Each test gets its own object and so its own scratch folder; TMPDIR is put back afterwards
// because a test may redirect it for the whole process.
class FsUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string
    // and holds the real folder name only after the call.
    std::string tmpl = (fs::temp_directory_path() / "kio-fsutil-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    if (const char* tmp = std::getenv("TMPDIR")) saved_tmpdir = tmp;
  }
  void TearDown() override {
    // An empty saved_tmpdir means the variable was not set at the start, so restoring means
    // unsetting it, not setting it to an empty string.
    if (saved_tmpdir) {
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir);
  }
  std::optional<std::string> saved_tmpdir;
  // The temporary stream is closed at the end of the statement, so the content is on the file
  // before the next line runs; an existing file is truncated.
  void put(const fs::path& p, const std::string& c) { std::ofstream(p, std::ios::binary) << c; }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty content
  // also proves that the file exists.
  std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
};

TEST_F(FsUtil, ResolvePathCase) {
  fs::create_directories(dir / "Docs");
  put(dir / "Docs" / "Readme.md", "r");
  // The answer carries the spelling found on disk for the folder as well as for the file, not the
  // spelling asked for.
  auto r = run_coro(resolve_path_case(dir.string(), path_from_str("docs/readme.md")));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text(), "Docs/Readme.md");
  EXPECT_EQ(run_coro(resolve_path_case(dir.string(), path_from_str("Docs/Readme.md")))->text(), "Docs/Readme.md");
  auto missing = run_coro(resolve_path_case(dir.string(), path_from_str("docs/nothing")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Matching file not found");
  EXPECT_EQ(missing.error().kind(), io::IoErrorKind::NotFound);
}

// Needs a file system that tells case apart, since names differing only in case must exist side by
// side.
TEST_F(FsUtil, AmbiguousVariations) {
  put(dir / "A.txt", "");
  put(dir / "a.txt", "");
  // An exact spelling wins although a second variation exists; a.TXT below matches neither name
  // exactly and so has two equal candidates.
  EXPECT_EQ(run_coro(resolve_path_case(dir.string(), path_from_str("A.txt")))->text(), "A.txt");
  auto amb = run_coro(resolve_path_case(dir.string(), path_from_str("a.TXT")));
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().to_string(), "Ambiguous case variations for path a.TXT");

  fs::create_directories(dir / "x" / "Sub");
  fs::create_directories(dir / "x" / "SUB");
  put(dir / "x" / "SUB" / "f", "");
  // Two folders match "sub", but that alone is no error: only SUB holds an f, so one full path
  // remains. Once Sub/f exists too, both branches lead to a file and the lookup must fail.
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
  EXPECT_EQ(run_coro(entry_kind(dir, path_from_str("l")))->kind, EntryKind::Kind::Link);
  // The target does not exist, so an implementation that followed links would answer Missing here.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(run_coro(entry_kind(dir, path_from_str("dangling")))->kind, EntryKind::Kind::Link);
  auto f = run_coro(entry_kind(dir, path_from_str("f")));
  EXPECT_EQ(f->kind, EntryKind::Kind::File);
  EXPECT_EQ(f->size, 5u);
  // Checks the unit as well: a present-day time in seconds would be about a thousand times too
  // small to pass.
  EXPECT_GT(f->modified_ms, 1600000000000u);
  // What exceeds the large constant is divided by 10000 and rounded down: 12345678 gives 1234. An
  // input below the constant gives 0 instead of wrapping around as unsigned arithmetic would.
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
  // A plain rename cannot replace a folder that has content, so the fallback has to merge: x
  // arrives beside the z already in dst/inner, and the emptied source tree disappears.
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

// The default options refuse a folder with content, so tests that delete a full tree have to ask
// for it with this.
DeleteOptions whole_tree() {
  DeleteOptions options;
  options.folders = DeleteOptions::Folders::WholeTree;
  return options;
}

TEST_F(FsUtil, RemoveWithWritePermission) {
  fs::create_directories(dir / "t" / "sub");
  put(dir / "t" / "sub" / "f", "");
  fs::permissions(dir / "t" / "sub" / "f", fs::perms::owner_read);
  EXPECT_TRUE(run_coro(delete_with_write_permission(dir / "t", whole_tree())));
  EXPECT_FALSE(fs::exists(dir / "t"));
  EXPECT_TRUE(run_coro(delete_with_write_permission(dir / "absent")));  // gone counts as removed
  put(dir / "e", "");
  ASSERT_TRUE(run_coro(remove_entry(dir, path_from_str("e"))));
  EXPECT_FALSE(fs::exists(dir / "e"));
}

// The driver's calls, with chosen metadata reads and removals failing (the
// suite runs as root: permissions never make a call fail) and every call
// recorded.
class ScriptedDeleteCalls : public DeleteCalls {
 public:
  std::map<fs::path, int> metadata_errors;              // errno of every metadata read
  std::map<fs::path, std::vector<int>> removal_errors;  // errno of the next removals, in order
  // Every attempted removal in order, of whichever of the three kinds, including those refused by
  // the script.
  std::vector<fs::path> removals;
  std::vector<fs::path> permission_changes;

  // Unlike removal errors, a metadata error is not used up: each read of that path fails the same
  // way.
  io::IoTask<io::FileInfo> symlink_metadata(fs::path path) override {
    if (auto found = metadata_errors.find(path); found != metadata_errors.end()) {
      co_return std::unexpected(io::IoError::from_errno(found->second));
    }
    auto symlink_metadata_awaitable = DeleteCalls::symlink_metadata(std::move(path));
    co_return co_await std::move(symlink_metadata_awaitable);
  }
  // A scripted refusal returns before the real call, so the entry stays on disk; the same holds
  // for the two folder removals below.
  io::IoTask<void> remove_file(fs::path path) override {
    if (auto refused = refusal(path)) co_return std::unexpected(*refused);
    auto remove_file_awaitable = DeleteCalls::remove_file(std::move(path));
    co_return co_await std::move(remove_file_awaitable);
  }
  io::IoTask<void> remove_dir(fs::path path) override {
    if (auto refused = refusal(path)) co_return std::unexpected(*refused);
    auto remove_dir_awaitable = DeleteCalls::remove_dir(std::move(path));
    co_return co_await std::move(remove_dir_awaitable);
  }
  io::IoTask<void> remove_dir_all(fs::path path) override {
    if (auto refused = refusal(path)) co_return std::unexpected(*refused);
    auto remove_dir_all_awaitable = DeleteCalls::remove_dir_all(std::move(path));
    co_return co_await std::move(remove_dir_all_awaitable);
  }
  io::IoTask<void> set_permissions(fs::path path, std::uint32_t attributes) override {
    // Recorded before the path is moved into the real call, and whether or not that call succeeds.
    permission_changes.push_back(path);
    auto set_permissions_awaitable = DeleteCalls::set_permissions(std::move(path), attributes);
    co_return co_await std::move(set_permissions_awaitable);
  }

 private:
  // Records the attempt first, then takes the next scripted error off the front of the path's
  // list. With {EBUSY}, the first removal fails and the second finds the list empty, gets nullopt
  // and goes on to the real call.
  std::optional<io::IoError> refusal(const fs::path& path) {
    removals.push_back(path);
    auto found = removal_errors.find(path);
    if (found == removal_errors.end() || found->second.empty()) return std::nullopt;
    const int code = found->second.front();
    found->second.erase(found->second.begin());
    return io::IoError::from_errno(code);
  }
};

// lstat reports on a link itself and not on its target; the mask drops the file type bits and
// keeps the permissions with the set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// After a failed removal the entry and its folder get the owner's write
// permission; a link never does, and what it points to keeps its bits.
TEST_F(FsUtil, DeleteRetryAddsWritePermissionToTheEntryAndItsFolderNeverThroughALink) {
  const fs::path folder = dir / "ro";
  fs::create_directories(folder);
  put(folder / "f", "f");
  put(dir / "outside.txt", "keep");
  fs::create_symlink(dir / "outside.txt", folder / "link");
  ::chmod((folder / "f").c_str(), 0444);
  ::chmod((dir / "outside.txt").c_str(), 0444);
  ::chmod(folder.c_str(), 0555);

  ScriptedDeleteCalls calls;
  // One error for the first attempt and one for the retry, so the file survives and its changed
  // mode can be inspected.
  calls.removal_errors[folder / "f"] = {EACCES, EACCES};
  auto failed = run_coro(delete_with_write_permission(folder / "f", {}, calls));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), io::IoErrorKind::PermissionDenied) << "the second attempt's error";
  EXPECT_EQ(calls.removals, (std::vector<fs::path>{folder / "f", folder / "f"}));
  // The entry comes first, then its folder. Only the owner's write bit is added: 0444 becomes 0644
  // and 0555 becomes 0755.
  EXPECT_EQ(calls.permission_changes, (std::vector<fs::path>{folder / "f", folder}));
  EXPECT_EQ(mode_of(folder / "f"), 0644u);
  EXPECT_EQ(mode_of(folder), 0755u) << "unlinking needs the folder's write permission";

  ::chmod(folder.c_str(), 0555);
  // A fresh object drops the earlier records and any errors left over, so the expectations below
  // cover the link alone.
  calls = ScriptedDeleteCalls{};
  // A single error lets the retry reach the real removal, which takes away the link and leaves its
  // target.
  calls.removal_errors[folder / "link"] = {EACCES};
  EXPECT_TRUE(run_coro(delete_with_write_permission(folder / "link", {}, calls)));
  EXPECT_FALSE(fs::is_symlink(folder / "link"));
  EXPECT_EQ(calls.permission_changes, (std::vector<fs::path>{folder})) << "never the link";
  EXPECT_EQ(mode_of(dir / "outside.txt"), 0444u);
  EXPECT_EQ(get(dir / "outside.txt"), "keep");

  // The driver's own call refuses a link whatever it is asked.
  fs::create_symlink(dir / "outside.txt", dir / "second-link");
  auto through = run_coro(io::set_permissions(dir / "second-link", 0));
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind(), io::IoErrorKind::Unsupported);
  EXPECT_EQ(mode_of(dir / "outside.txt"), 0444u);
}

// What a deletion answers, by what stands at the path and which calls fail.
TEST_F(FsUtil, DeleteOutcomes) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> make;  // none: nothing at the path
    int metadata_errno = 0;
    std::vector<int> removal_errnos;
    DeleteOptions options;
    std::optional<io::IoErrorKind> error;  // none: success
    // Attempts counted by ScriptedDeleteCalls, refused ones included; a whole-tree removal counts
    // as one.
    std::size_t removals = 0;
    bool still_there = false;
  };
  const auto file = [this](const fs::path& p) { put(p, "x"); };
  const auto empty_folder = [](const fs::path& p) { fs::create_directories(p); };
  const auto full_folder = [this](const fs::path& p) {
    fs::create_directories(p / "inner");
    put(p / "inner" / "x", "x");
  };
  // In "gone before the retry" the scripted ENOENT counts as success, yet the file is still there
  // because neither attempt reached the disk. In "unreadable metadata, folder" the kind is
  // unknown, so removal as a file is tried first and fails on the folder, then removal as a folder
  // succeeds: two attempts. "Folder with content" also takes two, the first try and the retry,
  // both failing.
  const std::vector<Row> rows = {
      {"missing", nullptr, 0, {}, {}, std::nullopt, 0, false},
      {"missing folder of the path", nullptr, ENOTDIR, {}, {}, std::nullopt, 0, false},
      {"file", file, 0, {}, {}, std::nullopt, 1, false},
      {"busy once", file, 0, {EBUSY}, {}, std::nullopt, 2, false},
      {"gone before the retry", file, 0, {EBUSY, ENOENT}, {}, std::nullopt, 2, true},
      // An unreadable kind: the removal is still tried once, its outcome the answer.
      {"unreadable metadata", file, EIO, {}, {}, std::nullopt, 1, false},
      {"unreadable metadata, busy", file, EIO, {EBUSY}, {}, io::IoErrorKind::ResourceBusy, 1, true},
      {"unreadable metadata, folder", empty_folder, EIO, {}, {}, std::nullopt, 2, false},
      {"empty folder", empty_folder, 0, {}, {}, std::nullopt, 1, false},
      {"folder with content", full_folder, 0, {}, {}, io::IoErrorKind::DirectoryNotEmpty, 2, true},
      {"folder with content, whole tree", full_folder, 0, {}, whole_tree(), std::nullopt, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / "target";
    // Some rows leave their target behind on purpose, so the path is cleared before the next one
    // is built.
    fs::remove_all(path);
    if (row.make) row.make(path);
    ScriptedDeleteCalls calls;
    if (row.metadata_errno != 0) calls.metadata_errors[path] = row.metadata_errno;
    // An empty list is stored too; refusal() treats it like no entry at all.
    calls.removal_errors[path] = row.removal_errnos;
    auto result = run_coro(delete_with_write_permission(path, row.options, calls));
    if (row.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *row.error) << result.error().to_string();
    } else {
      EXPECT_TRUE(result) << result.error().to_string();
    }
    EXPECT_EQ(calls.removals.size(), row.removals);
    EXPECT_EQ(fs::exists(path), row.still_there);
  }
}

TEST_F(FsUtil, TemporaryFileIsPrivate) {
  ::setenv("TMPDIR", dir.c_str(), 1);
  // With TMPDIR redirected, the per-user folder is made inside the scratch folder and is removed
  // along with it.
  auto p = temporary_file_path("ours");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_TRUE(std::regex_match(p->filename().string(), std::regex("ours-[A-Za-z0-9]{16}\\.~kestrinetemp")));
  EXPECT_EQ(p->parent_path(), dir / ("kestrine-" + std::to_string(::getuid())));
  struct stat st;
  // The file already exists when the path is returned, with access for its owner alone; its folder
  // is equally closed.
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
  // The link leads to the scratch folder, which mkdtemp made with mode 0700 for this same user.
  // Checks of owner and mode that followed the link would pass, so the link itself must be what is
  // refused.
  fs::create_directory_symlink(dir, p->parent_path());
  EXPECT_FALSE(temporary_file_path("x"));
}

TEST_F(FsUtil, ScanEntryAndHashes) {
  io::DirEntry link{std::nullopt, "l", true};
  // A link is no error but gives an empty optional: the outer result holds a value, the inner one
  // does not.
  EXPECT_FALSE(*scan_entry(link));
  io::DirEntry file{io::FileInfo{}, "ReadMe", false};
  auto s = scan_entry(file);
  ASSERT_TRUE(s && *s);
  // The hash is taken from the case-folded name, so ReadMe and readme meet in the same value.
  EXPECT_EQ((*s)->name_hash, folded_name_hash("readme"));
  // The byte 0xFF cannot occur in UTF-8, so the name is refused; the message shows the replacement
  // character U+FFFD in its place.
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
  // Two transient failures and a success make three attempts, while NotFound is not transient and
  // ends at the first. With 200 failures the limit of 100 counts retries, so the first attempt
  // plus 100 more gives 101.
  std::vector<Case> cases = {
      {{}, true, 1},
      {{io::IoErrorKind::ResourceBusy, io::IoErrorKind::WouldBlock}, true, 3},
      {{io::IoErrorKind::NotFound}, false, 1},
      {std::vector<io::IoErrorKind>(200, io::IoErrorKind::ResourceBusy), false, 101},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    // The coroutine reads its captures through the stored lambda, so the factory must outlive
    // every attempt; it does, as run_coro finishes before it leaves scope.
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
  // 8388609 bytes is one more than 8 MiB, and a buffer of that size is refused as invalid input.
  auto over = run_coro(write_file_with_retry(dir / "big", io::SharedBytes(io::GrowableBuffer(8388609)), false));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), io::IoErrorKind::InvalidInput);
}

// Every entry below `folder` with its size (-1 for folders), not descending
// into `skip`.
std::map<std::string, std::intmax_t> listing(const fs::path& folder, const fs::path& skip) {
  std::map<std::string, std::intmax_t> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    // is_directory() follows links, so a link to a folder has to be ruled out separately; it is
    // listed with size 0 and the iterator does not descend into it.
    bool is_dir = it->is_directory() && !it->is_symlink();
    out[it->path().string()] = is_dir ? -1 : static_cast<std::intmax_t>(it->is_symlink() ? 0 : it->file_size());
    // The skipped folder is itself listed, only its content is left out, so its disappearance
    // would still show.
    if (it->path() == skip) it.disable_recursion_pending();
  }
  return out;
}

TEST_F(FsUtil, HostilePathsTouchNothingOutsideTheRepository) {
  // dir/ holds the repository (dir/sandbox) and entries beside it that must
  // stay as they are, whatever the paths below ask for.
  const fs::path root = dir / "sandbox";
  fs::create_directories(root / "a" / "b");
  put(root / "a" / "f", "in");
  put(dir / "outside.txt", "keep");
  fs::create_directories(dir / "x");
  put(dir / "x" / "y", "keep too");
  // Taken after the setup is complete. Changes within the sandbox do not count, since its content
  // is not listed.
  const auto before = listing(dir, root);

  // Strings with a NUL inside need their explicit length, or the constructor would stop at the NUL
  // and the test would see a harmless prefix.
  const std::vector<std::string> hostile = {
      std::string("..\0", 3), std::string("..\0/x", 5), std::string("a/\0/../..", 9), "a/../..", "../x",
      "a/b/../../..", "../outside.txt", "a\xff/../..", std::string(4096, 'n'), "a/" + std::string(300, 'n'),
      // A leading '/' must not replace the root (this one names the file beside it).
      (dir / "outside.txt").string(), "/" + (dir / "x").string()};
  for (const auto& text : hostile) {
    SCOPED_TRACE(testing::PrintToString(text));
    // The fallible entry points refuse them or keep them below the root.
    auto relative = paths::repo_path_from_relative(text);
    if (relative) {
      EXPECT_FALSE(relative->text().starts_with('/'));
      // The result is ignored on purpose: the removal may succeed or fail, and the listing at the
      // end of the loop decides whether it strayed outside.
      run_coro(remove_entry(root, *relative));
    }
    EXPECT_FALSE(paths::parse_path(root.string(), text));
    // A path built without a check is refused before any system call.
    const auto unchecked = path_from_str(text);
    auto kind = run_coro(entry_kind(root, unchecked));
    auto removed = run_coro(remove_entry(root, unchecked));
    // Only a NUL or ".." demands InvalidInput here. Overlong names and those with a leading '/'
    // may end differently, but must still leave the listing unchanged.
    if (unchecked.text().find('\0') != std::string_view::npos || unchecked.text().find("..") != std::string_view::npos) {
      ASSERT_FALSE(kind);
      EXPECT_EQ(kind.error().kind(), io::IoErrorKind::InvalidInput);
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().kind(), io::IoErrorKind::InvalidInput);
    }
    // This includes absolute paths whose target really exists beside the sandbox: they must not be
    // reported as found below the root.
    EXPECT_NE(run_coro(exists_exact_case(root, unchecked)), io::NameMatch::Exact);
    ASSERT_EQ(listing(dir, root), before);
  }
  // The listing leaves out the sandbox's content, so this separately checks that no hostile path
  // removed a file within it.
  EXPECT_TRUE(fs::exists(root / "a" / "f"));
}

}  // namespace
}  // namespace kestrine::fsutil

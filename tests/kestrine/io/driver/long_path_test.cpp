// Every operation of the driver that takes a path answers for a path longer
// than the kernel takes in one call exactly as it answers for a short one:
// one sequence of operations runs in a folder of a few bytes (the oracle) and
// in folders whose whole paths end around the kernel's limit and far past it,
// and each step's outcome must be the same. The matrix is printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/path_at.h"
#include "kestrine/io/driver/psync.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::io {
namespace {

namespace stdfs = std::filesystem;

SharedBytes bytes_of(std::string_view text) {
  return SharedBytes::copy_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
std::string text_of(const SharedBytes& bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

// Turns a result into text, so that steps of different types can be kept in one list and compared
// as strings. The number and the error's text both go in, so neither may depend on the folder's
// path. Callers name T themselves, since it cannot be deduced from a lambda passed as a
// std::function.
template <class T>
std::string outcome(const IoResult<T>& result, std::function<std::string(const T&)> shown) {
  if (!result) return "error " + std::to_string(result.error().raw_os_error()) + " " + result.error().to_string();
  return "ok " + shown(*result);
}
std::string outcome(const IoResult<void>& result) {
  if (!result) return "error " + std::to_string(result.error().raw_os_error()) + " " + result.error().to_string();
  return "ok";
}

// The folder `folder` made below `base`, component by component (the test's own way there).
void make_folders(const stdfs::path& base, const std::string& folder) {
  // O_PATH gives a descriptor that only marks a place in the tree, which is enough for mkdirat and
  // openat.
  int at = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t begin = 0;
  while (begin < folder.size()) {
    // The last component has no slash after it: find answers npos, and min turns that into the end
    // of the string.
    const std::size_t end = std::min(folder.find('/', begin), folder.size());
    const std::string name = folder.substr(begin, end - begin);
    ::mkdirat(at, name.c_str(), 0755);
    // The next folder is opened relative to the one held, so that one may be closed only
    // afterwards. Each call sees a single component, so the depth of the tree never meets the
    // kernel's path limit.
    const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
    begin = end + 1;
  }
  ::close(at);
}

using Steps = std::vector<std::pair<std::string, std::string>>;

// The sequence, in folder `dir`; each step's name and outcome.
Steps run_sequence(const stdfs::path& dir) {
  // The steps build on one another, so their order matters: f.txt becomes g.txt, which is copied
  // to h.txt. A refusal is recorded like a success and does not stop the sequence, because
  // refusals are compared too.
  Steps steps;
  auto step = [&](std::string name, std::string result) { steps.emplace_back(std::move(name), std::move(result)); };
  const stdfs::path f = dir / "f.txt";
  step("write_file", outcome<FileInfo>(run_coro(io::write_file(f, bytes_of("first"), true)),
                                       [](const FileInfo& i) { return std::to_string(i.size); }));
  step("read_file", outcome<SharedBytes>(run_coro(io::read_file(f)), text_of));
  step("metadata", outcome<FileInfo>(run_coro(io::metadata(f)), [](const FileInfo& i) { return std::to_string(i.size); }));
  IoOpenOptions reading;
  reading.read = true;
  reading.no_follow = true;
  auto opened = run_coro(io::open(f, reading));
  // An open file has nothing to show that would be equal between folders, so success gives an
  // empty text.
  step("open", outcome<IoFile>(opened, [](const IoFile&) { return std::string(); }));
  // Needs the open file. Were only a long path's open refused, its list would be one step shorter,
  // and the comparison of step names would show it.
  if (opened) step("read_exact_at", outcome<SharedBytes>(run_coro(io::read_exact_at(*opened, 1, 3)), text_of));
  step("rename", outcome(run_coro(io::rename(f, dir / "g.txt"))));
  step("symlink_metadata of the old name",
       outcome<FileInfo>(run_coro(io::symlink_metadata(f)), [](const FileInfo& i) { return std::to_string(i.size); }));
  step("copy_file", outcome<std::uint64_t>(run_coro(io::copy_file(dir / "g.txt", dir / "h.txt")),
                                           [](const std::uint64_t& n) { return std::to_string(n); }));
  step("set_executable", outcome(run_coro(io::set_executable(dir / "h.txt", true))));
  step("executable", outcome<FileInfo>(run_coro(io::symlink_metadata(dir / "h.txt")),
                                       [](const FileInfo& i) { return i.executable ? "yes" : "no"; }));
  step("set_permissions read-only", outcome(run_coro(io::set_permissions(dir / "h.txt", kAttributeReadOnly))));
  step("stamp_file", outcome<FileInfo>(run_coro(io::stamp_file(dir / "stamp")),
                                       [](const FileInfo& i) { return std::to_string(i.size); }));
  // The error here wraps the plain one in a member of its own, so outcome() does not fit and the
  // text is built in place.
  step("write_made_then_rename", [&] {
    auto written = run_coro(io::write_made_then_rename(dir / "t.tmp", dir / "t.txt", bytes_of("replaced"), true, false, nullptr));
    return written ? std::string("ok") : "error " + written.error().error.to_string();
  }());
  step("read the renamed", outcome<SharedBytes>(run_coro(io::read_file(dir / "t.txt")), text_of));
  step("create_dir_all", outcome(run_coro(io::create_dir_all(dir / "x/y/z"))));
  step("create_dir_all again", outcome(run_coro(io::create_dir_all(dir / "x/y/z"))));
  // This file also fills z for the later step that tries to remove a full folder.
  step("write below the new folders", outcome<FileInfo>(run_coro(io::write_file(dir / "x/y/z/in.txt", bytes_of("in"), false)),
                                                        [](const FileInfo& i) { return std::to_string(i.size); }));
  // A folder lists its names in no set order, so they are sorted before being compared.
  step("read_dir_names", outcome<std::vector<std::string>>(run_coro(io::read_dir_names(dir)), [](const auto& names) {
         std::vector<std::string> sorted = names;
         std::sort(sorted.begin(), sorted.end());
         std::string out;
         for (const auto& n : sorted) out += n + " ";
         return out;
       }));
  step("read_dir", [&] {
    auto reader = run_coro(io::read_dir(dir));
    if (!reader) return "error " + reader.error().to_string();
    std::size_t count = 0;
    while (auto item = run_coro(reader->next_entry())) count += *item ? 1 : 0;
    return "ok " + std::to_string(count);
  }());
  step("sync_folder_of", outcome(run_coro(io::sync_folder_of(dir / "t.txt"))));
  // z still holds in.txt here. The next two steps take away the file and then z, which leaves y
  // inside x for remove_dir_all to descend into.
  step("remove_dir of a full folder", outcome(run_coro(io::remove_dir(dir / "x/y/z"))));
  step("remove_file", outcome(run_coro(io::remove_file(dir / "x/y/z/in.txt"))));
  step("remove_dir", outcome(run_coro(io::remove_dir(dir / "x/y/z"))));
  step("remove_dir_all", outcome(run_coro(io::remove_dir_all(dir / "x"))));
  // Common Linux file systems take names of up to 255 bytes. In the short folder the name alone is
  // too long, and a long folder must give that same error.
  step("a name longer than a folder takes",
       outcome<FileInfo>(run_coro(io::write_file(dir / std::string(300, 'n'), bytes_of("no"), false)),
                         [](const FileInfo& i) { return std::to_string(i.size); }));
  // Shows leftovers that no single step would tell of, such as t.tmp after its rename or a part of
  // x.
  step("what is left", outcome<std::vector<std::string>>(run_coro(io::read_dir_names(dir)), [](const auto& names) {
         std::vector<std::string> sorted = names;
         std::sort(sorted.begin(), sorted.end());
         std::string out;
         for (const auto& n : sorted) out += n + " ";
         return out;
       }));
  return steps;
}

TEST(LongPaths, EveryPathOperationAnswersForALongPathAsForAShortOne) {
  char pattern[] = "/tmp/kestrine-long-paths-XXXXXX";
  const char* tmp = ::getenv("TMPDIR");
  std::string base_text = tmp && *tmp ? std::string(tmp) + "/kestrine-long-paths-XXXXXX" : std::string(pattern);
  // mkdtemp writes the chosen name over the X's in place, so the path is taken from base_text only
  // after this call.
  ASSERT_NE(::mkdtemp(base_text.data()), nullptr);
  const stdfs::path base = base_text;
  make_folders(base, "short");
  const Steps oracle = run_sequence(base / "short");
  // Folders whose files' whole paths ("<folder>/f.txt") end around the limit, then far past it.
  std::vector<std::size_t> wholes;
  // The lengths are those of f.txt; other paths of the sequence cross the limit at other deltas.
  // x/y/z/in.txt is 7 bytes longer, so at -2 it is already 5 past, while the folder itself is 6
  // shorter and at +2 still 4 below.
  for (long delta : {-2L, -1L, 0L, 1L, 2L, 100L, 4000L}) {
    wholes.push_back(static_cast<std::size_t>(static_cast<long>(kLongestPathArgument) + delta));
  }
  std::printf("%-36s %s\n", "step", "short; then whole paths of each length");
  std::vector<Steps> runs;
  std::vector<stdfs::path> folders;
  for (std::size_t whole : wholes) {
    std::string folder = "long" + std::to_string(whole);
    // The bytes left for the folder's name below base. With a whole of 1000 and a base of 40 this
    // is 953: "long1000" takes 8, 18 rounds of 51 make 926, and a slash with 26 e's fills the
    // rest. Components stay short so that only the whole path is too long.
    const std::size_t want = whole - base.native().size() - 1 - std::string("/f.txt").size();
    while (folder.size() + 51 <= want) folder += "/" + std::string(50, 'd');
    if (folder.size() < want) folder += "/" + std::string(want - folder.size() - 1, 'e');
    ASSERT_EQ((base / folder / "f.txt").native().size(), whole);
    make_folders(base, folder);
    folders.push_back(base / folder);
    runs.push_back(run_sequence(folders.back()));
  }
  for (std::size_t i = 0; i < oracle.size(); ++i) {
    // The row tells the oracle's own answer; "refused" is no failure, as some steps are meant to
    // be refused.
    std::string row = oracle[i].second.substr(0, 2) == "ok" ? "ok" : "refused";
    for (std::size_t r = 0; r < runs.size(); ++r) {
      // Stops before reading past the end of a run with fewer steps than the oracle.
      ASSERT_LT(i, runs[r].size());
      EXPECT_EQ(runs[r][i].first, oracle[i].first);
      EXPECT_EQ(runs[r][i].second, oracle[i].second) << oracle[i].first << " with a whole path of " << wholes[r];
      row += runs[r][i].second == oracle[i].second ? " =" : " DIFFERS";
    }
    std::printf("%-36s %s\n", oracle[i].first.c_str(), row.c_str());
  }
  // PathAt itself: a short path is passed whole, a long one through its parent folder.
  auto short_at = PathAt::of(base / "short" / "g.txt");
  ASSERT_TRUE(short_at);
  EXPECT_FALSE(short_at->through_folder());
  // Uses the longest folder, which must still be standing, so this comes before the tree is
  // removed.
  auto long_at = PathAt::of(folders.back() / "t.txt");
  ASSERT_TRUE(long_at);
  EXPECT_TRUE(long_at->through_folder());
  EXPECT_STREQ(long_at->name(), "t.txt");
  std::error_code ignored;
  // The test's tree is removed through the driver: std::filesystem cannot reach its depths.
  EXPECT_TRUE(run_coro(io::remove_dir_all(base)));
  EXPECT_FALSE(stdfs::exists(base, ignored));
}

}  // namespace
}  // namespace kestrine::io

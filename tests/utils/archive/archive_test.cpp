/*
 * Checks the archive code against real files: the name and link helpers are run through tables,
 * while zip and tar fixtures are written to disk, opened as descriptors and unpacked into a folder
 * inside a temporary one. The fixture class also keeps a sibling folder with one file and a
 * snapshot of it taken before the test body runs, so a test that expects a refusal can show that
 * nothing was changed beside the data folder. The last tests go through the decompress command
 * with a resolver built here, which covers path resolution, the choice of format and the text of a
 * failed open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/utils/archive/archive_fixtures.h"
#include "utils/archive/decompress.h"
#include "utils/archive/extract.h"
#include "utils/archive/path_helpers.h"

namespace vellumo::utils::archive {
namespace {

namespace fs = std::filesystem;
using tests::archive::read_file;
using tests::archive::snapshot_tree;
using tests::archive::TarEntry;
using tests::archive::TempFolder;
using tests::archive::write_file;
using tests::archive::ZipFixtureEntry;

// The expected results are purely textual: ".." removes the name before it even if that name could
// be a link on disk, so "/link/../x" gives "/x". A surplus ".." is dropped rather than kept. In
// "a/../../b" the first ".." removes "a", the second finds nothing to remove, and "b" remains. A
// path that cancels out completely stays empty and does not become ".".
TEST(NormalizePath, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b/../c", "/a/c"},  {"/../x", "/x"},     {"a/../../b", "b"}, {"a//b///c/", "a/b/c"},
      {"..", ""},               {"/", "/"},          {"", ""},           {"./a/.", "a"},
      {"/link/../x", "/x"},     {"a/b/../../..", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in).native(), c.out) << c.in;
}

TEST(StripFileScheme, RemovesEveryOccurrence) {
  // Each prefix goes together with its one slash, so both are removed here and the remaining text
  // is joined as it stands.
  EXPECT_EQ(strip_file_scheme("file:/a/file:/b"), "a/b");
  EXPECT_EQ(strip_file_scheme("file:\\a"), "a");
  EXPECT_EQ(strip_file_scheme("x/file:/y/file:\\z"), "x/y/z");
  EXPECT_EQ(strip_file_scheme("plain"), "plain");
  // With no short name for this path, decompress falls back to opening the resolved path itself.
  EXPECT_FALSE(short_path_name("/tmp").has_value());
}

// Both slash styles separate names, and ".." is resolved while splitting: "a\..\..\x" adds "a",
// removes it, and fails on the second "..". "bc:d" is accepted because a drive needs its colon as
// the second character. An accepted name may have no components at all, as "./" shows.
TEST(CheckedEntryComponents, Table) {
  const struct {
    // A std::string built with an explicit length keeps the NUL in "a\0b"; a plain literal would
    // end after "a" and test nothing.
    std::string name;
    bool ok;
    std::vector<std::string> components;
  } cases[] = {
      {"a/b.txt", true, {"a", "b.txt"}},
      {"dir\\file.txt", true, {"dir", "file.txt"}},
      {"a/./b/../c", true, {"a", "c"}},
      {"a/", true, {"a"}},
      {"./", true, {}},
      {"../x", false, {}},
      {"..\\x", false, {}},
      {"a/../../x", false, {}},
      {"a\\..\\..\\x", false, {}},
      {"/etc/passwd", false, {}},
      {"\\windows\\x", false, {}},
      {"C:\\x", false, {}},
      {"c:x", false, {}},
      {"package/C:\\x", false, {}},
      {"a/bc:d", true, {"a", "bc:d"}},
      {std::string("a\0b", 3), false, {}},
  };
  for (const auto& c : cases) {
    auto got = checked_entry_components(c.name);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // EXPECT_EQ does not stop the loop, so the result is dereferenced only when it holds a value.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.components) << c.name;
    }
  }
}

// A data folder with an "outside" sibling holding a secret; every hostile run must leave the
// sibling as it was.
class ArchiveTest : public ::testing::Test {
 protected:
  // The snapshot has to come after secret.txt is written, otherwise the later comparison would
  // report that file as a change.
  void SetUp() override {
    fs::create_directories(outside());
    write_file(outside() / "secret.txt", "keep");
    fs::create_directories(output());
    before_ = snapshot_tree(outside());
  }
  fs::path data() const { return temp_.path() / "data"; }
  // The output folder lies two levels below the temporary folder, so "../../outside" seen from
  // here reaches the sibling folder.
  fs::path output() const { return data() / "out"; }
  fs::path outside() const { return temp_.path() / "outside"; }
  void expect_outside_unchanged() const {
    EXPECT_EQ(snapshot_tree(outside()), before_);
    // Nothing new beside the data folder either.
    std::vector<std::string> top;
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    for (const auto& e : fs::directory_iterator(temp_.path())) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"data", "outside"}));
  }

  // The archive is placed beside the output folder, not in it, so a test can empty the output
  // between runs. The descriptor belongs to this helper, which closes it whether the extraction
  // succeeded or not.
  std::expected<void, std::string> unpack_zip(const std::vector<ZipFixtureEntry>& entries) {
    const fs::path file = data() / "a.zip";
    tests::archive::write_zip(file, entries);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto result = extract_zip(fd, output());
    ::close(fd);
    return result;
  }
  std::expected<void, std::string> unpack_tar(const std::vector<TarEntry>& entries, TarExtractOptions options = {}) {
    const fs::path file = data() / "a.tar.gz";
    tests::archive::write_tar_gz(file, entries);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto result = extract_tar_gz(fd, output(), options);
    ::close(fd);
    return result;
  }

  TempFolder temp_;
  std::vector<std::string> before_;
};

// The third value of a fixture entry is its zip compression method. The "bz" and "zs" prefixes
// make the large contents differ, so data from one entry cannot pass for that of another.
// "deep/er/file.txt" has no folder entry before it, which shows that missing parent folders are
// created on the way.
TEST_F(ArchiveTest, ZipEntriesOfEveryMethodAreUnpacked) {
  const std::string big(300'000, 'z');
  ASSERT_TRUE(unpack_zip({{"stored.txt", "plain", 0},
                          {"deflate.txt", big, 8},
                          {"bzip2.txt", "bz" + big, 12},
                          {"zstd.txt", "zs" + big, 93},
                          {"folder/", "", 0},
                          {"folder/in.txt", "in", 0},
                          {"deep/er/file.txt", "deep", 8},
                          {"back\\slash.txt", "bs", 0}}));
  EXPECT_EQ(read_file(output() / "stored.txt"), "plain");
  EXPECT_EQ(read_file(output() / "deflate.txt"), big);
  EXPECT_EQ(read_file(output() / "bzip2.txt"), "bz" + big);
  EXPECT_EQ(read_file(output() / "zstd.txt"), "zs" + big);
  EXPECT_TRUE(fs::is_directory(output() / "folder"));
  EXPECT_EQ(read_file(output() / "folder/in.txt"), "in");
  EXPECT_EQ(read_file(output() / "deep/er/file.txt"), "deep");
  EXPECT_EQ(read_file(output() / "back/slash.txt"), "bs");
}

// The link already at the destination points at secret.txt. Had the writer followed it, "replaced"
// would have landed in the sibling folder and the closing snapshot comparison would fail.
TEST_F(ArchiveTest, ZipOverwritesAnExistingFileAndReplacesALinkInsteadOfWritingThroughIt) {
  write_file(output() / "same.txt", "old");
  fs::create_symlink(outside() / "secret.txt", output() / "link.txt");
  ASSERT_TRUE(unpack_zip({{"same.txt", "new", 0}, {"link.txt", "replaced", 0}}));
  EXPECT_EQ(read_file(output() / "same.txt"), "new");
  EXPECT_FALSE(fs::is_symlink(output() / "link.txt"));
  EXPECT_EQ(read_file(output() / "link.txt"), "replaced");
  expect_outside_unchanged();
}

// extract_zip takes the kind of an entry from the trailing slash of its name alone, so an entry
// marked as a link comes out as a regular file whose content is the target text.
TEST_F(ArchiveTest, ZipLinkEntryIsWrittenAsAFileHoldingItsTarget) {
  ASSERT_TRUE(unpack_zip({{"l", "../../outside/secret.txt", 0, std::nullopt, true}}));
  EXPECT_FALSE(fs::is_symlink(output() / "l"));
  EXPECT_EQ(read_file(output() / "l"), "../../outside/secret.txt");
  expect_outside_unchanged();
}

// Entries are handled in archive order and the first refused name ends the run. That is why
// good.txt exists, after.txt does not, and the error is the one fixed text whatever the reason for
// the refusal.
TEST_F(ArchiveTest, HostileZipNamesStopTheRunAfterTheGoodEntries) {
  for (const char* bad : {"../x", "/abs.txt", "\\abs.txt", "C:\\x.txt", "C:x.txt", "a\\..\\..\\x", "ok/../../x"}) {
    // Emptying the output each round keeps a good.txt from an earlier round from satisfying the
    // check below.
    fs::remove_all(output());
    fs::create_directories(output());
    auto result = unpack_zip({{"good.txt", "good", 0}, {bad, "evil", 0}, {"after.txt", "after", 0}});
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), kInvalidZipEntryPathText) << bad;
    EXPECT_EQ(read_file(output() / "good.txt"), "good") << bad;
    EXPECT_FALSE(fs::exists(output() / "after.txt")) << bad;
    expect_outside_unchanged();
  }
}

// "linked/evil.txt" passes the name check, since the text alone does not show that "linked" is a
// link. The refusal comes from the disk writer, which will not go through a link on the way to its
// target.
TEST_F(ArchiveTest, ZipNeverWritesThroughALinkedFolder) {
  fs::create_directory_symlink(outside(), output() / "linked");
  auto result = unpack_zip({{"linked/evil.txt", "evil", 0}});
  EXPECT_FALSE(result);
  expect_outside_unchanged();
}

TEST_F(ArchiveTest, ZipWithAWrongChecksumOrMethodFails) {
  // The fourth value replaces the checksum stored in the archive, so it no longer matches the four
  // bytes of data.
  auto crc = unpack_zip({{"bad.txt", "data", 0, 0x12345678u}});
  ASSERT_FALSE(crc);
  EXPECT_NE(crc.error().find("CRC"), std::string::npos) << crc.error();
  auto method = unpack_zip({{"lzma.txt", "data", 14}});
  ASSERT_FALSE(method);
  EXPECT_NE(method.error().find("unsupported compression method 14"), std::string::npos) << method.error();
}

// The two link kinds read their targets differently: the symlink's "../a.txt" starts from its own
// folder "dir", while the hard link's "a.txt" is counted from the top of the archive. a.txt comes
// before the hard link because the linked file must exist by then.
TEST_F(ArchiveTest, TarUnpacksFoldersFilesAndTimesAndOverwrites) {
  write_file(output() / "a.txt", "old");
  ASSERT_TRUE(unpack_tar({{TarEntry::Kind::folder, "dir/", ""},
                          {TarEntry::Kind::file, "dir/b.txt", "bee", 1'500'000'000},
                          {TarEntry::Kind::file, "a.txt", "new"},
                          {TarEntry::Kind::symlink, "dir/to-a", "../a.txt"},
                          {TarEntry::Kind::hardlink, "dir/hard", "a.txt"}}));
  EXPECT_EQ(read_file(output() / "a.txt"), "new");
  EXPECT_EQ(read_file(output() / "dir/b.txt"), "bee");
  EXPECT_EQ(fs::read_symlink(output() / "dir/to-a"), "../a.txt");
  EXPECT_EQ(read_file(output() / "dir/hard"), "new");
  struct stat st{};
  ASSERT_EQ(::stat((output() / "dir/b.txt").c_str(), &st), 0);
  // The time survives only because the tar writer is opened with ARCHIVE_EXTRACT_TIME; the zip
  // path does not ask for it.
  EXPECT_EQ(st.st_mtime, 1'500'000'000);
}

// Each inner list is one archive that must fail as a whole. Accepted entries ahead of the refused
// one stay on disk, which is checked for the first archive.
TEST_F(ArchiveTest, HostileTarArchivesChangeNothingOutside) {
  const std::vector<std::vector<TarEntry>> archives = {
      {{TarEntry::Kind::file, "good.txt", "good"}, {TarEntry::Kind::file, "../x.txt", "evil"}},
      {{TarEntry::Kind::file, "/abs.txt", "evil"}},
      {{TarEntry::Kind::file, "..\\x.txt", "evil"}},
      {{TarEntry::Kind::file, "C:\\x.txt", "evil"}},
      // A link out, then a write through it.
      {{TarEntry::Kind::symlink, "l", "../../outside"}, {TarEntry::Kind::file, "l/secret.txt", "evil"}},
      {{TarEntry::Kind::symlink, "abs", "/"}},
      // An inside link, then a write through it.
      {{TarEntry::Kind::folder, "d/"}, {TarEntry::Kind::symlink, "in", "d"}, {TarEntry::Kind::file, "in/x", "x"}},
      // A ".." after a name whose meaning a later link would change.
      {{TarEntry::Kind::symlink, "a", "b/.."}, {TarEntry::Kind::symlink, "b", "."}},
      {{TarEntry::Kind::hardlink, "h", "../outside/secret.txt"}},
  };
  for (std::size_t i = 0; i < archives.size(); ++i) {
    fs::remove_all(output());
    fs::create_directories(output());
    auto result = unpack_tar(archives[i]);
    EXPECT_FALSE(result) << "archive " << i;
    expect_outside_unchanged();
    if (i == 0) {
      EXPECT_EQ(read_file(output() / "good.txt"), "good");
    }
  }
}

// Here the link is on disk before the run instead of coming from the archive. The file entry has a
// plain name and is stopped by the writer; the symlink's target is stopped by check_link_target
// once its path is resolved through "linked".
TEST_F(ArchiveTest, TarThroughAnExistingLinkOutIsRefused) {
  fs::create_directory_symlink(outside(), output() / "linked");
  EXPECT_FALSE(unpack_tar({{TarEntry::Kind::file, "linked/secret.txt", "evil"}}));
  EXPECT_FALSE(unpack_tar({{TarEntry::Kind::symlink, "l2", "linked/secret.txt"}}));
  EXPECT_FALSE(unpack_tar({{TarEntry::Kind::hardlink, "h", "linked/secret.txt"}}));
  expect_outside_unchanged();
}

// Only names with something left after the first component are written. "package/dist/app.js"
// becomes "dist/app.js", while "package/" and "top.txt" have a single component and are skipped
// without an error.
TEST_F(ArchiveTest, TarStripsThePackageFolder) {
  ASSERT_TRUE(unpack_tar({{TarEntry::Kind::folder, "package/"},
                          {TarEntry::Kind::file, "package/dist/app.js", "js"},
                          {TarEntry::Kind::file, "top.txt", "skipped"}},
                         {.strip_first_component = true}));
  EXPECT_EQ(read_file(output() / "dist/app.js"), "js");
  EXPECT_FALSE(fs::exists(output() / "top.txt"));
  EXPECT_FALSE(fs::exists(output() / "package"));
}

// A link at a/b/l sits two folders deep, so "../../x" just reaches the root and is accepted, while
// a third ".." leads out. "x/../y" is refused although it would end inside, because ".." may not
// follow a name. Targets need not exist.
TEST(CheckLinkTarget, Table) {
  TempFolder temp;
  const fs::path root = temp.path();
  fs::create_directories(root / "a/b");
  const struct {
    // The path of the link itself, with its own name as the last component.
    std::vector<std::string> link;
    std::string target;
    bool ok;
  } cases[] = {
      {{"a", "b", "l"}, "../../x", true}, {{"a", "b", "l"}, "../../../x", false}, {{"l"}, "x/y", true},
      {{"l"}, "/etc", false},             {{"l"}, "x/../y", false},            {{"l"}, "", false},
      {{"a", "l"}, "./b/./c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_link_target(root, c.link, c.target).has_value(), c.ok) << c.target;
}

// The stand-in for the data folder's confined resolution: relative texts below the root.
ScopedPathResolver resolver_for(const fs::path& root) {
  // The root is captured by value because the returned function outlives the reference passed in.
  return [root](std::string_view text) -> std::expected<std::pair<fs::path, fs::path>, std::string> {
    // Without normalising first, "a/../../x" would have "a" as its first relative component and
    // pass the check below.
    const fs::path resolved = normalize_path(root / fs::path(std::string(text)));
    const auto rel = resolved.lexically_relative(root);
    // Whole components are compared, so a folder whose name merely begins with two dots is still
    // accepted.
    if (rel.empty() || *rel.begin() == "..") {
      return std::unexpected("Path " + resolved.string() + " is outside of Tovra data folder " + root.string());
    }
    return std::pair{root, resolved};
  };
}

// The upper-case copy holds the same bytes as a.tar.gz, so its refusal rests on the ending alone.
// The output folder "made" exists afterwards because decompress creates it before looking at the
// ending.
TEST_F(ArchiveTest, DecompressChoosesTheFormatByTheNameAsSent) {
  tests::archive::write_zip(data() / "a.zip", {{"z.txt", "zip", 93}});
  tests::archive::write_tar_gz(data() / "a.tar.gz", {{TarEntry::Kind::file, "t.txt", "tar"}});
  ASSERT_TRUE(decompress("a.zip", "new/zip", resolver_for(data())));
  EXPECT_EQ(read_file(data() / "new/zip/z.txt"), "zip");
  ASSERT_TRUE(decompress("a.tar.gz", "new/tar", resolver_for(data())));
  EXPECT_EQ(read_file(data() / "new/tar/t.txt"), "tar");

  fs::copy_file(data() / "a.tar.gz", data() / "b.TAR.GZ");
  auto upper = decompress("b.TAR.GZ", "made", resolver_for(data()));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), kUnsupportedFormatText);
  EXPECT_TRUE(fs::is_directory(data() / "made"));
}

// The first two calls are refused while resolving, one for the output and one for the archive, so
// no folder is made. The third resolves but names an absent file, and the system error 2 from the
// open call reaches the caller.
TEST_F(ArchiveTest, DecompressOutsideTheDataFolderCreatesNothing) {
  tests::archive::write_zip(data() / "a.zip", {{"z.txt", "zip", 0}});
  auto out = decompress("a.zip", "../outside/new", resolver_for(data()));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("is outside of Tovra data folder"), std::string::npos);
  auto in = decompress("../outside/secret.txt", "x", resolver_for(data()));
  ASSERT_FALSE(in);
  EXPECT_FALSE(fs::exists(data() / "x"));
  expect_outside_unchanged();
  auto missing = decompress("missing.zip", "y", resolver_for(data()));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace vellumo::utils::archive

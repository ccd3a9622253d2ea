/*
 * Tests the inventory of extensions under a Blender config root, the choice of the newest version
 * folder, the parsing of versions and the order of entries. A fixture test builds a small tree
 * with write or manifest, scans it through entries and compares the result by position, which
 * checks the order as well. The default logger is replaced by one that writes to a string, so
 * tests can also tell which files were read or refused.
 */
#include "src/core/blender/extensions/blender_extensions.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace vellumo::core::blender::extensions {
namespace {

namespace fs = std::filesystem;
using Entry = BlenderExtensionEntry;

// SetUp replaces spdlog's default logger for the whole process, so two of these tests must not run
// at once in one process.
class ExtensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp fills in the X characters in place, hence a writable string that holds the real path
    // afterwards.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/blender-ext-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("extensions", sink_);
    // A new spdlog logger starts at info level; without this line debug messages would never reach
    // log_.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  void TearDown() override {
    // The replaced logger writes into log_, which dies with the fixture, so the former logger must
    // be back before that.
    spdlog::set_default_logger(previous_);
    fs::remove_all(root_);
  }

  void write(const fs::path& relative, std::string_view text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // scan starts.
    std::ofstream(path) << text;
  }
  // Puts a manifest where a scan looks for it, for example
  // 4.2/extensions/user_default/tool/blender_manifest.toml.
  void manifest(const std::string& version_folder, const std::string& repo, const std::string& folder,
                std::string_view text) {
    write(fs::path(version_folder) / "extensions" / repo / folder / "blender_manifest.toml", text);
  }
  std::vector<Entry> entries() {
    auto inventory = scan_blender_extensions(root_);
    // ASSERT macros cannot be used in a function that returns a value, so a failed scan is
    // recorded here and an empty list is returned.
    EXPECT_TRUE(inventory);
    if (!inventory) return {};
    EXPECT_EQ(inventory->total, inventory->entries.size());
    return inventory->entries;
  }

  fs::path root_;
  // Declared before sink_, which keeps a reference to it, so the stream is destroyed after the
  // fixture's hold on the sink.
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(ExtensionsTest, NoRootOrAFileRootGivesNothing) {
  // A root that is absent gives nothing silently, while one that is named but is no directory is
  // also logged.
  EXPECT_FALSE(scan_blender_extensions(std::nullopt));
  EXPECT_EQ(log_.str(), "");
  write("file-root", "x");
  EXPECT_FALSE(scan_blender_extensions(root_ / "file-root"));
  EXPECT_NE(log_.str().find("[blender-extensions] config root is unavailable"), std::string::npos);
}

TEST_F(ExtensionsTest, OnlyTwoPartDigitFoldersAreVersionFolders) {
  // Every folder gets the same manifest, so only its name can decide. 4.2.1 has three parts, x.y
  // has no digits, the second part of "4." is empty and 5 has no dot.
  for (const std::string folder : {"4.2", "4.3", "4.2.1", "x.y", "4.", "5"}) {
    manifest(folder, "user_default", "tool", "id = \"tool\"\nversion = \"1.0.0\"\n");
  }
  const auto found = entries();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Entry{"tool", "1.0.0", "user_default", "4.2"}));
  EXPECT_EQ(found[1], (Entry{"tool", "1.0.0", "user_default", "4.3"}));
}

TEST_F(ExtensionsTest, OwnExtensionIsNeverListedAndManifestFieldsFallBack) {
  // The own folder is not read at all (its broken manifest would be logged otherwise).
  manifest("4.2", "user_default", "vellumo", "not toml [[[");
  // Here the folder name gives nothing away, so the entry can only be dropped by the id read from
  // the manifest.
  manifest("4.2", "user_default", "renamed", "id = \"vellumo\"\nversion = \"0.2.7\"\n");
  // Without an id the folder name is used, and a version that is a number instead of a text counts
  // as absent.
  manifest("4.2", "user_default", "noid", "version = 3\n");
  manifest("4.2", "user_default", "broken", "id = [\n");
  fs::create_directories(root_ / "4.2/extensions/user_default/nomanifest");
  // Repository folders that start with a dot, and __pycache__, are passed over although their
  // manifests are valid.
  manifest("4.2", ".hidden", "tool", "id = \"hidden\"\n");
  manifest("4.2", "__pycache__", "tool", "id = \"cache\"\n");
  const auto found = entries();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Entry{"noid", std::nullopt, "user_default", "4.2"}));
  // An absent version leaves its key out of the JSON instead of writing null.
  EXPECT_EQ(to_json(found[0]).dump(), R"({"id":"noid","repo":"user_default","blender":"4.2"})");
  EXPECT_NE(log_.str().find("[blender-extensions] manifest parse failed: "), std::string::npos);
  EXPECT_NE(log_.str().find("[blender-extensions] manifest unavailable: "), std::string::npos);
  // Just one failure is expected, from the folder named broken; a second would mean that the own
  // folder's manifest had been read.
  std::size_t parse_failures = 0;
  for (auto at = log_.str().find("parse failed"); at != std::string::npos;
       at = log_.str().find("parse failed", at + 1)) {
    ++parse_failures;
  }
  EXPECT_EQ(parse_failures, 1u);
}

TEST_F(ExtensionsTest, DuplicateIdsKeepOneByTheInsertionRule) {
  // The entry without a version sorts first, yet gives way to the one with 2.0. Between two
  // versions the one that sorts first stays.
  manifest("4.2", "repo", "a", "id = \"dup\"\n");
  manifest("4.2", "repo", "b", "id = \"dup\"\nversion = \"2.0\"\n");
  manifest("4.2", "repo", "c", "id = \"num\"\nversion = \"1.9.0\"\n");
  manifest("4.2", "repo", "d", "id = \"num\"\nversion = \"1.10.0\"\n");
  const auto found = entries();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Entry{"dup", "2.0", "repo", "4.2"}));
  // Byte order, not numeric order: "1.10.0" comes first and is kept.
  EXPECT_EQ(found[1], (Entry{"num", "1.10.0", "repo", "4.2"}));
}

TEST_F(ExtensionsTest, LegacyAddonsArePackagesAndSingleFiles) {
  // An old-style addon is a folder with an __init__.py file or a single .py file, whose id is the
  // name without the ending.
  write("4.2/scripts/addons/pkg/__init__.py", "");
  write("4.2/scripts/addons/single.py", "");
  write("4.2/scripts/addons/_private.py", "");
  write("4.2/scripts/addons/.hidden/__init__.py", "");
  write("4.2/scripts/addons/notes.txt", "");
  fs::create_directories(root_ / "4.2/scripts/addons/nomarker");
  // A directory named __init__.py does not make a package; the marker must be a file.
  fs::create_directories(root_ / "4.2/scripts/addons/dirmarker/__init__.py");
  // A package and a single file with one name in the same version folder yield one entry.
  write("4.3/scripts/addons/same/__init__.py", "");
  write("4.3/scripts/addons/same.py", "");
  const auto found = entries();
  ASSERT_EQ(found.size(), 3u);
  // Sorting is by id before version folder, so same from 4.3 stands ahead of single from 4.2.
  EXPECT_EQ(found[0], (Entry{"pkg", std::nullopt, "legacy", "4.2"}));
  EXPECT_EQ(found[1], (Entry{"same", std::nullopt, "legacy", "4.3"}));
  EXPECT_EQ(found[2], (Entry{"single", std::nullopt, "legacy", "4.2"}));
  EXPECT_EQ(to_json(found[2]).dump(), R"({"id":"single","repo":"legacy","blender":"4.2"})");
  // A folder without a marker is an ordinary case and must not be logged as an unavailable file.
  EXPECT_EQ(log_.str().find("file unavailable"), std::string::npos);
}

TEST_F(ExtensionsTest, LinkedExtensionFoldersAreNotListed) {
  manifest("4.2", "elsewhere", "tool", "id = \"linked\"\n");
  fs::create_directories(root_ / "4.2/extensions/repo");
  // The link gives the same folder a second path below repo; the one entry left names the
  // repository of the real folder.
  fs::create_directory_symlink(root_ / "4.2/extensions/elsewhere/tool", root_ / "4.2/extensions/repo/tool");
  const auto found = entries();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].repo, "elsewhere");
}

TEST(ParseMajorMinor, FirstTwoPiecesAreDecimals) {
  EXPECT_EQ(parse_major_minor("4.2"), (MajorMinor{4, 2}));
  EXPECT_EQ(parse_major_minor("4.2.1"), (MajorMinor{4, 2}));
  // Leading zeros are accepted and lost: 04 reads as 4.
  EXPECT_EQ(parse_major_minor("04.2"), (MajorMinor{4, 2}));
  EXPECT_FALSE(parse_major_minor("4"));
  EXPECT_FALSE(parse_major_minor("4."));
  EXPECT_FALSE(parse_major_minor("x.2"));
  EXPECT_FALSE(parse_major_minor("4.2 LTS"));
  // The number does not fit into 32 bits, and the answer is no version, not a wrapped one.
  EXPECT_FALSE(parse_major_minor("99999999999.1"));
}

TEST_F(ExtensionsTest, NewestVersionFolderComparesNumerically) {
  // As text 4.2 would come after 4.10, but the minor numbers compare as 10 > 2. The file 5.0 would
  // win if files were considered.
  for (const std::string folder : {"3.6", "4.10", "4.2", "config"}) fs::create_directories(root_ / folder);
  write("5.0", "a file");
  auto newest = find_newest_version_folder(root_);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->path, root_ / "4.10");
  EXPECT_EQ(newest->major, 4u);
  EXPECT_EQ(newest->minor, 10u);
  EXPECT_FALSE(find_newest_version_folder(root_ / "missing"));
}

TEST_F(ExtensionsTest, EqualVersionsAreWonByTheOneListedLater) {
  fs::create_directories(root_ / "4.2");
  // 04.2 parses to the same numbers as 4.2, which gives a tie between two different folders.
  fs::create_directories(root_ / "04.2");
  std::vector<fs::path> order;
  // The listing order of a directory is not specified, so the test reads it first and expects the
  // last folder listed to win.
  for (const auto& item : fs::directory_iterator(root_)) order.push_back(item.path());
  ASSERT_EQ(order.size(), 2u);
  auto newest = find_newest_version_folder(root_);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->path, order.back());
}

// The inventory's order: id, then version (absent first), then repo, then blender; texts by
// their bytes as unsigned values, a text before any longer text it begins.
TEST(ExtensionEntryOrder, FollowsIdVersionRepoBlenderByBytes) {
  struct Case {
    Entry first;
    Entry second;
    bool first_before;
  };
  // The later fields often point the other way, so a row shows which field decides: an absent
  // version comes before "0" although its repo z is after a. The byte 0xC3 is 195 and follows z,
  // 122; as a signed char it would be negative and come first. Equal entries are not before each
  // other, as sorting requires.
  const std::vector<Case> cases = {
      {{"B", "1", "r", "b"}, {"a", "1", "r", "b"}, true},
      {{"x", std::nullopt, "z", "z"}, {"x", "0", "a", "a"}, true},
      {{"x", "0", "a", "a"}, {"x", std::nullopt, "z", "z"}, false},
      {{"x", "10.0", "r", "b"}, {"x", "9.0", "r", "b"}, true},
      {{"x", "1", "a", "z"}, {"x", "1", "b", "a"}, true},
      {{"x", "1", "r", "4.2"}, {"x", "1", "r", "4.3"}, true},
      {{"ab", "1", "r", "b"}, {"abc", "1", "r", "b"}, true},
      {{"\xc3\xa9", "1", "r", "b"}, {"z", "1", "r", "b"}, false},
      {{"x", "1", "r", "b"}, {"x", "1", "r", "b"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.first < c.second, c.first_before) << c.first.id << " vs " << c.second.id;
  }
}

}  // namespace
}  // namespace vellumo::core::blender::extensions

#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/corrupt_buckets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task_set.h"
#include "kestrine/io/driver/file_faults.h"

#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"
#include "tests/support/address_sanitizer_death.h"

namespace kestrine::storage {
namespace {

using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;

std::string header_text(std::uint32_t magic, std::uint32_t version, std::uint32_t level, std::size_t size = 16) {
  std::string out(size, '\0');
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4 && at + i < size; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, magic);
  put(4, version);
  put(8, level);
  return out;
}

TEST(FanOutLevel, GrowthRule) {
  struct Row {
    std::uint64_t level, largest, threshold;
    std::uint32_t expected;
  };
  for (const Row& row : std::vector<Row>{{1, 1001, 1000, 32},
                                         {32, 2000, 1000, 64},
                                         {32, 1001, 1000, 64},
                                         {64, 5000, 1000, 256},
                                         {1, 33000, 1000, 64},
                                         {256, ~0ull, 1, 256},
                                         {1ull << 40, 1ull << 40, 1000, 256}}) {
    EXPECT_EQ(next_fan_out_level(row.level, row.largest, row.threshold), row.expected)
        << row.level << " " << row.largest << " " << row.threshold;
  }
}

// A group's folder is the store folder's "index"/<two hex digits>, however the store folder is spelt.
TEST(FanOutLevel, GroupFolderOfAStoreFolder) {
  struct Row {
    const char* root;
    std::uint32_t group;
    const char* expected;
  };
  for (const Row& row : std::vector<Row>{{"/tmp/store/immutable", 0, "/tmp/store/immutable/index/00"},
                                         {"/tmp/store/mutable/", 0xab, "/tmp/store/mutable/index/ab"},
                                         {"relative", 0x0f, "relative/index/0f"},
                                         {"", 0xff, "index/ff"},
                                         {"/", 7, "/index/07"}}) {
    const fs::path folder = group_folder(row.root, row.group);
    EXPECT_EQ(folder.native(), row.expected) << row.root;
    EXPECT_EQ(folder, fs::path(row.root) / "index" / fmt::format("{:02x}", row.group)) << row.root;
    EXPECT_EQ(folder.filename().native(), fmt::format("{:02x}", row.group)) << row.root;
  }
}

TEST(FanOutLevel, BucketOfAHash) {
  EXPECT_EQ(bucket_of(64, 0xB7), 45u);
  EXPECT_EQ(bucket_of(1, 0xFF), 0u);
  EXPECT_EQ(bucket_of(32, 0xFF), 31u);
  EXPECT_EQ(bucket_of(256, 0xFF), 255u);
  EXPECT_EQ(bucket_of(128, 0x03), 1u);
  TempFolder dir;
  EXPECT_EQ(fan_out_index_path(dir.path(), 0xAB, 0), dir.path() / "index" / "ab" / "index_00");
}

TEST(LevelMarker, BytesOfLevel32) {
  auto bytes = level_header_bytes(32);
  std::array<std::uint8_t, 16> expected = {0x4C, 0x56, 0x4E, 0x4F, 1, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
  TempFolder dir;
  ASSERT_TRUE(run_coro(write_level_marker(dir.path(), 32, true)));
  EXPECT_EQ(read_bytes(dir.path() / "level"), std::string(reinterpret_cast<const char*>(expected.data()), 16));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "level.tmp"));
}

TEST(LevelMarker, ReadingTable) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // none: missing
    std::optional<std::uint32_t> level;
    const char* error;  // empty: none
  };
  const std::vector<Row> rows = {
      {"missing", std::nullopt, std::nullopt, ""},
      {"level 32", header_text(0x4F4E564C, 1, 32), 32u, ""},
      {"longer file", header_text(0x4F4E564C, 1, 32, 20), 32u, ""},
      {"15 bytes", header_text(0x4F4E564C, 1, 32, 15), std::nullopt, "level header file is 15 bytes, expected 16"},
      {"12 bytes", header_text(0x4F4E564C, 1, 32, 12), std::nullopt, "level header file is 12 bytes, expected 16"},
      {"magic reversed", header_text(0x4C564E4F, 1, 32), std::nullopt,
       "level header file has invalid magic 0x4c564e4f, expected 0x4f4e564c"},
      {"version 2", header_text(0x4F4E564C, 2, 32), std::nullopt,
       "level header file has unsupported version 2, expected 1"},
      {"level 33", header_text(0x4F4E564C, 1, 33), std::nullopt,
       "level header file has unsupported level 33, expected 1, 32, 64, 128 or 256"},
      {"level 0", header_text(0x4F4E564C, 1, 0), std::nullopt,
       "level header file has unsupported level 0, expected 1, 32, 64, 128 or 256"},
  };
  for (const Row& row : rows) {
    TempFolder dir;
    if (row.file) write_bytes(dir.path() / "level", *row.file);
    auto read = run_coro(read_level_header(dir.path() / "level"));
    if (std::string(row.error).empty()) {
      ASSERT_TRUE(read) << row.name;
      EXPECT_EQ(*read, row.level) << row.name;
    } else {
      ASSERT_FALSE(read) << row.name;
      EXPECT_EQ(read.error().to_string(), row.error) << row.name;
    }
  }
}

TEST(GroupLevel, MarkedUnmarkedOrEmpty) {
  using Kind = LevelMarkerState::Kind;
  TempFolder dir;
  EXPECT_EQ(run_coro(read_group_level(dir.path()))->kind, Kind::Empty);
  write_bytes(dir.path() / "index_00.new", "x");
  write_bytes(dir.path() / "index_01.new", "x");
  EXPECT_EQ(run_coro(read_group_level(dir.path()))->kind, Kind::Empty);
  write_bytes(dir.path() / "index_7", "x");
  EXPECT_EQ(*run_coro(read_group_level(dir.path())), (LevelMarkerState{Kind::Unmarked, 256}));
  write_bytes(dir.path() / "level", header_text(0x4F4E564C, 1, 64));
  EXPECT_EQ(*run_coro(read_group_level(dir.path())), (LevelMarkerState{Kind::Marked, 64}));
  write_bytes(dir.path() / "level", header_text(0x4F4E564C, 1, 65));
  EXPECT_FALSE(run_coro(read_group_level(dir.path())));
}

TEST(GroupLevel, OurTemporaryNamesAreNeverBucketFiles) {
  struct Row {
    const char* name;
    bool bucket;     // counts as a bucket file in a scan
    bool temporary;  // one of our temporaries, removed by the clean-up
  };
  const std::vector<Row> rows = {
      {"index_00", true, false},          {"index_ff", true, false},
      {"index_7", true, false},           {"index_00.new", false, true},
      {"index_00.tmp", false, true},      {"index_00.new.tmp", false, true},
      {"index_1f.new.tmp", false, true},  {"level.tmp", false, true},
      {"level.pending.tmp", false, true}, {"level", false, false},
      {"level.pending", false, false},    {"notes.tmp", false, false},
      {"index_0g.new", false, false},     {"index_000.tmp", false, false},
      {"index_AB.new", false, false},     {"index_00.corrupt.5", true, false},
      {"beside_1f", false, false},        {"beside_1f.tmp", false, true},
      {"beside_1F.tmp", false, false},    {"beside_100.tmp", false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_bucket_file_name(row.name), row.bucket) << row.name;
    EXPECT_EQ(is_group_temporary_name(row.name), row.temporary) << row.name;
  }
  // Whatever temporaries a group holds, it opens as one without bucket files.
  TempFolder dir;
  for (const Row& row : rows) {
    if (row.temporary) write_bytes(dir.path() / row.name, "x");
  }
  write_bytes(dir.path() / "notes.tmp", "x");
  EXPECT_EQ(run_coro(read_group_level(dir.path()))->kind, LevelMarkerState::Kind::Empty);
  ASSERT_TRUE(run_coro(remove_group_temporaries(dir.path())));
  for (const Row& row : rows) {
    if (row.temporary) {
      EXPECT_FALSE(fs::exists(dir.path() / row.name)) << row.name;
    }
  }
  EXPECT_TRUE(fs::exists(dir.path() / "notes.tmp"));
  EXPECT_TRUE(run_coro(remove_group_temporaries(dir.path() / "missing")));
}

TEST(GroupLevel, LinksDoNotCountAsBucketFiles) {
  TempFolder dir;
  TempFolder elsewhere;
  write_bytes(elsewhere.path() / "target", "x");
  ASSERT_EQ(::symlink((elsewhere.path() / "target").c_str(), (dir.path() / "index_00").c_str()), 0);
  EXPECT_EQ(run_coro(read_group_level(dir.path()))->kind, LevelMarkerState::Kind::Empty);
}

// A store's open reads the levels of the groups that need nothing done in
// one pass and gives the others the full step: whatever a group folder holds,
// the open answers what the group's own read answers (or refuses as before).
TEST(GroupLevel, TheStoreOpenAnswersWhatEachGroupsReadAnswers) {
  using Kind = LevelMarkerState::Kind;
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    const char* link;          // a name made a link to a marker elsewhere; empty: none
    std::optional<LevelMarkerState> expected;  // none: the open is refused
  };
  const std::string marker64 = header_text(0x4F4E564C, 1, 64);
  const std::vector<Row> rows = {
      {"missing folder", {}, "", LevelMarkerState{}},
      {"empty folder", {{"notes", "x"}}, "", LevelMarkerState{}},
      {"bucket files only", {{"index_00", "x"}, {"index_01", "x"}}, "", LevelMarkerState{Kind::Unmarked, 256}},
      {"a link named as a bucket", {}, "index_00", LevelMarkerState{}},
      {"marker", {{"level", marker64}, {"index_00", "x"}}, "", LevelMarkerState{Kind::Marked, 64}},
      // A link is never followed: with no bucket file to tell the level, the group is refused.
      {"marker behind a link", {}, "level", std::nullopt},
      {"bad marker", {{"level", header_text(0x4F4E564C, 1, 65)}}, "", std::nullopt},
      {"short marker", {{"level", header_text(0x4F4E564C, 1, 32, 15)}}, "", std::nullopt},
      {"temporaries", {{"index_00.new", "x"}, {"level.tmp", "x"}}, "", LevelMarkerState{}},
      {"pending change", {{"level", header_text(0x4F4E564C, 1, 1)}, {"level.pending", marker64}}, "",
       LevelMarkerState{Kind::Marked, 64}},
      {"bucket moved aside", {{"index_00.corrupt.5", "x"}}, "", std::nullopt},
  };
  for (const Row& row : rows) {
    TempFolder root;
    TempFolder elsewhere;
    write_bytes(elsewhere.path() / "marker", marker64);
    const fs::path group = group_folder(root.path(), 5);
    if (std::string_view(row.name) != "missing folder") fs::create_directories(group);
    for (const auto& [name, bytes] : row.files) write_bytes(group / name, bytes);
    if (*row.link) { ASSERT_EQ(::symlink((elsewhere.path() / "marker").c_str(), (group / row.link).c_str()), 0); }
    fs::create_directories(group_folder(root.path(), 200));
    write_bytes(group_folder(root.path(), 200) / "level", header_text(0x4F4E564C, 1, 32));
    auto levels = run_coro(open_group_levels(root.path(), "test"));
    if (!row.expected) {
      EXPECT_FALSE(levels) << row.name;
      continue;
    }
    ASSERT_TRUE(levels) << row.name << ": " << levels.error().display();
    ASSERT_EQ(levels->size(), GROUP_COUNT);
    EXPECT_EQ((*levels)[5], *row.expected) << row.name;
    EXPECT_EQ((*levels)[200], (LevelMarkerState{Kind::Marked, 32})) << row.name;
    EXPECT_EQ((*levels)[6], LevelMarkerState{}) << row.name;
    EXPECT_FALSE(fs::exists(group / "level.pending")) << row.name;
    EXPECT_FALSE(fs::exists(group / "index_00.new")) << row.name;
  }
  // The same folders read one group at a time, on the group's first use, give the same answers:
  // the level and marker level the open would have set, or the same refusal.
  for (const Row& row : rows) {
    TempFolder root;
    TempFolder elsewhere;
    write_bytes(elsewhere.path() / "marker", marker64);
    const fs::path group = group_folder(root.path(), 5);
    if (std::string_view(row.name) != "missing folder") fs::create_directories(group);
    for (const auto& [name, bytes] : row.files) write_bytes(group / name, bytes);
    if (*row.link) { ASSERT_EQ(::symlink((elsewhere.path() / "marker").c_str(), (group / row.link).c_str()), 0); }
    GroupLevels levels;
    levels.opened = false;
    auto opened = run_coro(open_group_level(levels, root.path(), 5, "test", 128));
    if (!row.expected) {
      ASSERT_FALSE(opened) << row.name;
      EXPECT_FALSE(levels.is_opened()) << row.name;
      auto again = run_coro(open_group_level(levels, root.path(), 5, "test", 128));
      EXPECT_FALSE(again) << row.name << ": a refused group stays refused";
      if (std::string_view(row.name) == "bucket moved aside") {
        EXPECT_NE(opened.error().display().find(corrupt_aside_refusal("test", group / "index_00.corrupt.5")),
                  std::string::npos)
            << opened.error().display();
      }
      continue;
    }
    ASSERT_TRUE(opened) << row.name << ": " << opened.error().display();
    EXPECT_TRUE(levels.is_opened()) << row.name;
    const std::uint32_t level = row.expected->kind == Kind::Marked     ? row.expected->level
                                : row.expected->kind == Kind::Unmarked ? 256u
                                                                       : 128u;
    EXPECT_EQ(levels.level.load(), level) << row.name;
    EXPECT_EQ(levels.disk_level.load(), row.expected->kind == Kind::Marked ? level : 0u) << row.name;
    EXPECT_FALSE(fs::exists(group / "level.pending")) << row.name;
    EXPECT_FALSE(fs::exists(group / "index_00.new")) << row.name;
  }
}

// The one job a store's open reads its folder with answers what the separate
// look-ups answered: the index folder and its markers (a link in place of the
// index or the asked folder is not followed), the file read whole or its error.
TEST(StoreFolderSurvey, AnswersEachLookUpOfTheFolder) {
  struct Row {
    const char* name;
    std::vector<std::string> folders;                         // made inside the store folder
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    std::vector<std::string> links;                           // names made links to a folder elsewhere
    bool index_exists, any_marker;
    std::optional<std::string> file;  // none: not found
    bool folder_exists;
  };
  const std::string marker = header_text(0x4F4E564C, 1, 32);
  const std::vector<Row> rows = {
      {"empty store folder", {}, {}, {}, false, false, std::nullopt, false},
      {"index without markers", {"index/00", "index/7f"}, {{"index/00/index_00", "x"}}, {}, true, false, std::nullopt,
       false},
      {"a marker in the last group", {"index/ff"}, {{"index/ff/level", marker}, {"info", "abc"}}, {}, true, true, "abc",
       false},
      {"a marker that is a folder", {"index/03/level"}, {}, {}, true, false, std::nullopt, false},
      {"a marker without an index", {"pack"}, {{"level", marker}, {"info", ""}}, {}, false, false, "", true},
      {"index and folder as links", {}, {{"info", "x"}}, {"index", "pack"}, false, false, "x", false},
  };
  for (const Row& row : rows) {
    TempFolder store;
    TempFolder elsewhere;
    fs::create_directories(elsewhere.path() / "00");
    write_bytes(elsewhere.path() / "00" / "level", marker);
    for (const auto& folder : row.folders) fs::create_directories(store.path() / folder);
    for (const auto& [name, bytes] : row.files) write_bytes(store.path() / name, bytes);
    for (const auto& name : row.links) ASSERT_EQ(::symlink(elsewhere.path().c_str(), (store.path() / name).c_str()), 0);
    StoreFolderSurvey survey = run_coro(survey_store_folder(store.path(), "info", "pack"));
    EXPECT_EQ(survey.index_exists, row.index_exists) << row.name;
    EXPECT_EQ(survey.any_marker, row.any_marker) << row.name;
    EXPECT_EQ(survey.folder_exists, row.folder_exists) << row.name;
    if (row.file) {
      ASSERT_TRUE(survey.file) << row.name << ": " << survey.file.error().to_string();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(survey.file->data()), survey.file->size()), *row.file) << row.name;
    } else {
      ASSERT_FALSE(survey.file) << row.name;
      EXPECT_EQ(survey.file.error().kind(), io::IoErrorKind::NotFound) << row.name;
    }
    // The markers are asked only of an index that is a folder itself, as the opens asked them.
    if (row.index_exists) { EXPECT_EQ(run_coro(any_group_marker(store.path())), row.any_marker) << row.name; }
  }
  // The file as a link (to a whole file elsewhere, to nothing, to itself) is never read through: the
  // survey tells what the link holds.
  for (const std::string target : {"elsewhere", "gone", "info"}) {
    TempFolder linked;
    write_bytes(linked.path() / "elsewhere", "abc");
    ASSERT_EQ(::symlink(target.c_str(), (linked.path() / "info").c_str()), 0);
    StoreFolderSurvey survey = run_coro(survey_store_folder(linked.path(), "info", ""));
    ASSERT_FALSE(survey.file) << target;
    EXPECT_EQ(survey.file.error().raw_os_error(), ELOOP) << target;
    EXPECT_EQ(survey.file_link, std::optional<std::string>(target));
  }
  // No folder is asked about when none is named, and a NUL byte is refused before any system call.
  TempFolder store;
  fs::create_directories(store.path() / "index");
  EXPECT_FALSE(run_coro(survey_store_folder(store.path(), "info", "")).folder_exists);
  StoreFolderSurvey refused = run_coro(survey_store_folder(store.path(), std::string("in\0fo", 5), ""));
  ASSERT_FALSE(refused.file);
  EXPECT_EQ(refused.file.error().kind(), io::IoErrorKind::InvalidInput);
}

// Concurrent first uses of a group share one read: an interrupted level change is finished once,
// not once per use.
TEST(GroupLevel, ConcurrentFirstUsesShareOneRead) {
  // A bucket file's stand-in: no level stamp (its bytes 4 to 7 zero), as an older program wrote.
  auto content = [](std::uint32_t b) { return std::string(8, '\0') + "bucket " + std::to_string(b); };
  auto prepare = [&](const fs::path& root) {
    const fs::path group = group_folder(root, 9);
    fs::create_directories(group);
    write_bytes(group / "level", header_text(0x4F4E564C, 1, 1));
    write_bytes(group / "level.pending", header_text(0x4F4E564C, 1, 32));
    for (std::uint32_t b = 0; b < 32; ++b) write_bytes(bucket_new_path(group, b), content(b));
  };
  // What one read renames.
  std::uint64_t one_read = 0;
  {
    TempFolder root;
    prepare(root.path());
    GroupLevels levels;
    levels.opened = false;
    io::faults::fail_nth(io::faults::FileStep::Rename, 1u << 30);
    ASSERT_TRUE(run_coro(open_group_level(levels, root.path(), 9, "test", 1)));
    one_read = io::faults::steps_seen(io::faults::FileStep::Rename);
    io::faults::reset();
    ASSERT_GE(one_read, 32u);
  }
  TempFolder root;
  prepare(root.path());
  GroupLevels levels;
  levels.opened = false;
  io::faults::fail_nth(io::faults::FileStep::Rename, 1u << 30);
  auto uses = [](GroupLevels* shared, fs::path dir) -> boost::asio::awaitable<int> {
    auto failures = std::make_shared<std::atomic<int>>(0);
    vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
    for (int k = 0; k < 8; ++k) {
      auto use = [](GroupLevels* group, fs::path at, std::shared_ptr<std::atomic<int>> failed) -> boost::asio::awaitable<void> {
        auto reading = open_group_level(*group, std::move(at), 9, "test", 1);
        auto read = co_await std::move(reading);
        if (!read || group->level.load() != 32) failed->fetch_add(1);
      };
      tasks.spawn(use(shared, dir, failures));
    }
    co_await tasks.join();
    co_return failures->load();
  };
  EXPECT_EQ(run_coro(uses(&levels, root.path())), 0);
  EXPECT_EQ(io::faults::steps_seen(io::faults::FileStep::Rename), one_read);
  io::faults::reset();
  EXPECT_EQ(levels.disk_level.load(), 32u);
  for (std::uint32_t b = 0; b < 32; ++b) {
    EXPECT_EQ(read_bytes(bucket_path(group_folder(root.path(), 9), b)), content(b));
  }
}

TEST(PendingLevel, FinishesAnInterruptedChange) {
  TempFolder dir;
  write_bytes(dir.path() / "level", header_text(0x4F4E564C, 1, 1));
  write_bytes(dir.path() / "level.pending", header_text(0x4F4E564C, 1, 32));
  for (std::uint32_t b = 0; b < 32; ++b) {
    // Buckets 0 to 15 were already renamed before the interruption.
    write_bytes(b < 16 ? bucket_path(dir.path(), b) : bucket_new_path(dir.path(), b), "bucket " + std::to_string(b));
  }
  auto finished = run_coro(complete_pending_level(dir.path()));
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, 32u);
  for (std::uint32_t b = 0; b < 32; ++b) {
    EXPECT_EQ(read_bytes(bucket_path(dir.path(), b)), "bucket " + std::to_string(b));
    EXPECT_FALSE(std::filesystem::exists(bucket_new_path(dir.path(), b)));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "level.pending"));
  EXPECT_EQ(**run_coro(read_level_header(dir.path() / "level")), 32u);
  // Twice in a row: nothing pending the second time.
  auto again = run_coro(complete_pending_level(dir.path()));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(PendingLevel, ABadPendingMarkerFails) {
  TempFolder dir;
  write_bytes(dir.path() / "level.pending", header_text(0x4F4E564C, 1, 48));
  EXPECT_FALSE(run_coro(complete_pending_level(dir.path())));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "level.pending"));
}

TEST(EnsureLevelMarker, WritesOnlyWhenMissingAndBelow256) {
  TempFolder root;
  GroupLevels levels;
  levels.level = 256;
  run_coro(ensure_level_marker(root.path(), 5, levels, false));
  EXPECT_FALSE(std::filesystem::exists(group_folder(root.path(), 5) / "level"));
  levels.level = 1;
  std::filesystem::create_directories(group_folder(root.path(), 5));
  run_coro(ensure_level_marker(root.path(), 5, levels, false));
  EXPECT_EQ(levels.disk_level.load(), 1u);
  EXPECT_EQ(**run_coro(read_level_header(group_folder(root.path(), 5) / "level")), 1u);
  levels.level = 32;  // a marker exists: nothing is written
  run_coro(ensure_level_marker(root.path(), 5, levels, false));
  EXPECT_EQ(**run_coro(read_level_header(group_folder(root.path(), 5) / "level")), 1u);
}

TEST(RemoveStorePath, FilesTreesLinksAndMissingPaths) {
  TempFolder dir;
  EXPECT_TRUE(run_coro(remove_store_path(dir.path() / "nothing")));
  write_bytes(dir.path() / "tree" / "a" / "b", "x");
  EXPECT_TRUE(run_coro(remove_store_path(dir.path() / "tree")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tree"));
  // A link is removed itself; what it points at stays.
  TempFolder outside;
  write_bytes(outside.path() / "keep", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir.path() / "pack").c_str()), 0);
  EXPECT_TRUE(run_coro(remove_store_path(dir.path() / "pack")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "pack"));
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "keep"));
}

// The buffer a look-up reuses from one bucket file to the next holds each file exactly. In the
// plain build its memory is reused; where AddressSanitizer watches, each file gets a block of its
// own size, so a parser reading past the file's end is reported instead of reading old bytes.
TEST(ReusedBucketBuffer, HoldsEachFileAndAReadPastItsEndIsReportedWhereTheSanitizerWatches) {
  TempFolder dir;
  const std::string large(4096, 'L');
  const std::string small = "a small bucket file";
  write_bytes(dir.path() / "large", large);
  write_bytes(dir.path() / "small", small);
  base::ReusedBytes bytes;
  ASSERT_EQ(read_plain_bucket_file_into(AT_FDCWD, dir.path() / "large", 1 << 20, bytes), PlainBucketFile::Kind::Read);
  ASSERT_EQ(read_plain_bucket_file_into(AT_FDCWD, dir.path() / "small", 1 << 20, bytes), PlainBucketFile::Kind::Read);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), small);
  if (!base::address_sanitizer_watches_heap()) {
    EXPECT_GE(bytes.capacity(), large.size()) << "the memory is reused, not given back";
  } else {
    EXPECT_EQ(bytes.capacity(), small.size()) << "a block of the file's own size";
  }
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        vellumo::tests::sanitizer_reports_to_stderr();
        [[maybe_unused]] const std::uint8_t past =
            static_cast<const volatile std::uint8_t*>(bytes.data())[small.size() + 8];
      },
      "use-after-poison|heap-buffer-overflow")
      << "a read past the smaller file's end";
  // Grown again and given back, the buffer's memory is whole: nothing is left poisoned.
  ASSERT_EQ(read_plain_bucket_file_into(AT_FDCWD, dir.path() / "large", 1 << 20, bytes), PlainBucketFile::Kind::Read);
  EXPECT_EQ(bytes.data()[large.size() - 1], 'L');
  bytes.release_above(0);
  EXPECT_EQ(bytes.capacity(), 0u);
  std::printf("a reused bucket buffer past a %zu-byte file: a read past its end reported\n", small.size());
}

// A view of one bucket file's bytes kept past the read of the next file (a view handed to a
// caller that held on to it) is a use of memory given back: where AddressSanitizer watches it is
// reported, whether the next file is smaller, as large, or larger, instead of reading the next
// file's bytes in place of the old ones.
TEST(ReusedBucketBuffer, AViewOfAnEarlierFileKeptPastTheNextReadIsReportedWhereTheSanitizerWatches) {
  TempFolder dir;
  const std::string first(4096, 'F');
  struct Next {
    const char* name;
    std::size_t size;
  };
  const std::vector<Next> nexts = {{"smaller", 100}, {"as large", 4096}, {"larger", 8192}};
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& next : nexts) {
    write_bytes(dir.path() / "first", first);
    write_bytes(dir.path() / "next", std::string(next.size, 'N'));
    EXPECT_DEATH(
        {
          vellumo::tests::sanitizer_reports_to_stderr();
          base::ReusedBytes bytes;
          if (read_plain_bucket_file_into(AT_FDCWD, dir.path() / "first", 1 << 20, bytes) != PlainBucketFile::Kind::Read) {
            std::abort();
          }
          const std::span<const std::uint8_t> kept = bytes.bytes();
          if (read_plain_bucket_file_into(AT_FDCWD, dir.path() / "next", 1 << 20, bytes) != PlainBucketFile::Kind::Read) {
            std::abort();
          }
          [[maybe_unused]] const std::uint8_t old = static_cast<const volatile std::uint8_t*>(kept.data())[0];
          std::_Exit(0);  // read unreported
        },
        vellumo::tests::kUseAfterFreeReport)
        << "a view of the first file read after the " << next.name << " next one";
    std::printf("a view of a reused bucket buffer past a %s next file: checked\n", next.name);
  }
}

}  // namespace
}  // namespace kestrine::storage

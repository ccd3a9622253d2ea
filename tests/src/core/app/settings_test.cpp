#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/app/app_configuration.h"
#include "src/core/app/copy_tree.h"
#include "src/core/app/settings.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::app {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("settings-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    ::unsetenv("APP_NAME");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path settings_file() const { return root_ / "xdg" / "Tovra" / "settings.json"; }
  std::string default_folder() const { return (root_ / "xdg" / "Tovra" / "data").string(); }

  fs::path root_;
};

TEST(AppConfigurationRecord, ReadsAndWritesItsForms) {
  struct Case {
    std::string text;
    std::string written;  // empty: the read fails with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"data_folder":"/d"})", R"({"data_folder":"/d"})", ""},
      {R"({ "theme": "dark", "a": 1, "data_folder": "/d" })", R"({"data_folder":"/d","a":1,"theme":"dark"})", ""},
      {R"({"data_folder":"/d","z":{"y":[1,{"b":2,"a":3}]},"k":null})",
       R"({"data_folder":"/d","k":null,"z":{"y":[1,{"b":2,"a":3}]}})", ""},
      {R"({"data_folder":"   "})", R"({"data_folder":"   "})", ""},
      {R"({"theme":"dark"})", "", "missing field `data_folder` at line 1 column 16"},
      {R"({"data_folder":"/a","data_folder":"/b"})", "", "duplicate field `data_folder` at line 1 column 33"},
      {R"({"data_folder":5})", "", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"(["/d"])", "", "invalid type: sequence, expected struct AppConfiguration at line 1 column 0"},
      {R"({"data_folder":"/d"}{"data_folder":"/e"})", "", "trailing characters at line 1 column 21"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_app_configuration(c.text);
    if (c.written.empty()) {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      // Only the kind of failure matters for the caller; the place is the reader's.
      EXPECT_EQ(parsed.error().substr(0, c.error.find(" at line")), c.error.substr(0, c.error.find(" at line")))
          << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(to_compact_text(*parsed).value(), c.written) << c.text;
  }
}

TEST_F(SettingsTest, FirstReadCreatesACompactDefaultFile) {
  const auto configuration = get_app_configurations();
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(configuration->data_folder, default_folder());
  EXPECT_TRUE(configuration->other.empty());
  EXPECT_EQ(read_file(settings_file()), R"({"data_folder":)" + nlohmann::json(default_folder()).dump() + "}");
  EXPECT_EQ(get_configuration_file_path().value(), settings_file().string());
  EXPECT_EQ(get_user_home_path().value(), default_folder());
}

TEST_F(SettingsTest, AppNameChangesTheDefaultFolder) {
  ::setenv("APP_NAME", "Other", 1);
  EXPECT_EQ(default_data_folder_path(), (root_ / "xdg" / "Other" / "data").string());
  ::setenv("APP_NAME", "bad\xff", 1);
  EXPECT_EQ(default_data_folder_path(), (root_ / "xdg" / "Tovra" / "data").string());
  ::setenv("APP_NAME", "Other", 1);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(default_data_folder_path(), (root_ / "home" / ".local" / "share" / "Other" / "data").string());
}

TEST_F(SettingsTest, BrokenFilesAreAnsweredWithASubstituteAndKept) {
  struct Case {
    std::string text;
    std::string data_folder;  // "" = the default folder
    bool salvaged;
  };
  const std::vector<Case> cases = {
      {"not json", "", false},
      {R"({"data_folder":5})", "", false},
      {R"({"data_folder":"/a"}{"data_folder":"/b"})", "", false},
      {R"({"data_folder":"/a","data_folder":"  /b  "})", "/b", true},
      {R"({"other":1})", "", false},
  };
  for (const auto& c : cases) {
    write_file(settings_file(), c.text);
    logging::ScopedRecordingSink reports;
    const auto configuration = get_app_configurations();
    ASSERT_TRUE(configuration.has_value());
    EXPECT_EQ(configuration->data_folder, c.data_folder.empty() ? default_folder() : c.data_folder) << c.text;
    EXPECT_TRUE(configuration->other.empty());
    EXPECT_EQ(read_file(settings_file()), c.text) << "the broken file stays as it was";
    const auto events = reports.events();
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].area, "app_config");
    EXPECT_EQ(events[0].failure, "config_parse_failed");
    EXPECT_EQ(events[0].tags.at("salvaged_data_folder"), c.salvaged ? "true" : "false") << c.text;
  }
}

TEST_F(SettingsTest, SalvageTakesOnlyANonEmptyTrimmedString) {
  EXPECT_EQ(salvage_data_folder(R"({"data_folder":" /x "})"), "/x");
  EXPECT_EQ(salvage_data_folder(R"({"data_folder":"   "})"), std::nullopt);
  EXPECT_EQ(salvage_data_folder("{\"data_folder\":\"\u00a0/x y\u3000\\n\"}"), "/x y");
  EXPECT_EQ(salvage_data_folder(R"({"data_folder":1})"), std::nullopt);
  EXPECT_EQ(salvage_data_folder(R"(["/x"])"), std::nullopt);
  EXPECT_EQ(salvage_data_folder(R"({"data_folder":"/x"} trailing)"), std::nullopt);
}

TEST_F(SettingsTest, LegacyFileIsCopiedOnceAndKept) {
  const fs::path legacy = root_ / "xdg" / "com.vellumo.app" / "settings.json";
  write_file(legacy, R"({"data_folder":"/legacy","x":true})");
  const auto configuration = get_app_configurations();
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(configuration->data_folder, "/legacy");
  EXPECT_EQ(read_file(settings_file()), R"({"data_folder":"/legacy","x":true})");
  EXPECT_TRUE(fs::exists(legacy));
  write_file(legacy, R"({"data_folder":"/changed"})");
  EXPECT_EQ(get_app_configurations()->data_folder, "/legacy");
}

// File operations whose rename always fails: the write cannot finish.
class FailingRename : public fs_atomic::FileOps {
 public:
  std::error_code rename(const fs::path&, const fs::path&) override { return std::make_error_code(std::errc::io_error); }
};

TEST_F(SettingsTest, AFailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(update_app_configuration(AppConfiguration{"/first", {}}).has_value());
  const std::string before = read_file(settings_file());

  FailingRename ops;
  fs_atomic::Io io;
  io.ops = &ops;
  const auto written = update_app_configuration(AppConfiguration{"/second", {}}, io);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Input/output error (os error 5)");
  EXPECT_EQ(read_file(settings_file()), before);
  // No temporary file is left beside it.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(settings_file().parent_path())) entries.push_back(entry.path());
  EXPECT_EQ(entries, std::vector<fs::path>{settings_file()});
  EXPECT_EQ(get_app_configurations()->data_folder, "/first");
}

TEST_F(SettingsTest, ChangeDataFolderCopiesWithoutFollowingLinks) {
  const fs::path old_folder = root_ / "old";
  ASSERT_TRUE(update_app_configuration(AppConfiguration{old_folder.string(), {{"theme", "dark"}}}).has_value());
  write_file(old_folder / "threads" / "t1" / "thread.json", "{}");
  write_file(old_folder / "top.txt", "top");
  write_file(old_folder / ".uvx" / "cache", "x");
  write_file(old_folder / "threads" / ".npx" / "cache", "x");
  write_file(old_folder / "deep" / "openclaw", "x");
  // A link to an ancestor, which a following copy would walk forever.
  fs::create_directory_symlink("..", old_folder / "threads" / "loop");
  fs::create_symlink(old_folder / "top.txt", old_folder / "link-to-file");
  fs::create_symlink(root_ / "outside-missing", old_folder / "dangling");

  const fs::path new_folder = root_ / "new" / "place";
  ASSERT_TRUE(change_app_data_folder(new_folder.string()).has_value());

  EXPECT_EQ(read_file(new_folder / "threads" / "t1" / "thread.json"), "{}");
  EXPECT_EQ(read_file(new_folder / "top.txt"), "top");
  EXPECT_FALSE(fs::exists(new_folder / ".uvx"));
  EXPECT_FALSE(fs::exists(new_folder / "threads" / ".npx"));
  EXPECT_FALSE(fs::exists(new_folder / "deep" / "openclaw"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(new_folder / "deep")));
  ASSERT_TRUE(fs::is_symlink(new_folder / "threads" / "loop"));
  EXPECT_EQ(fs::read_symlink(new_folder / "threads" / "loop"), fs::path(".."));
  ASSERT_TRUE(fs::is_symlink(new_folder / "link-to-file"));
  EXPECT_EQ(fs::read_symlink(new_folder / "link-to-file"), old_folder / "top.txt");
  EXPECT_TRUE(fs::is_symlink(new_folder / "dangling"));
  // The old folder stays; the configuration names the new one exactly as given.
  EXPECT_TRUE(fs::exists(old_folder / "top.txt"));
  const auto configuration = get_app_configurations();
  EXPECT_EQ(configuration->data_folder, new_folder.string());
  EXPECT_EQ(configuration->other.at("theme"), "dark");
}

// Every entry below `folder`, links not followed.
std::vector<fs::path> entries_below(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST_F(SettingsTest, NewFolderInsideTheCurrentOneIsRefused) {
  const fs::path old_folder = root_ / "old";
  fs::create_directories(old_folder / "sub");
  write_file(old_folder / "sub" / "thread.json", "{}");
  fs::create_directory_symlink(old_folder, root_ / "alias");
  fs::create_directories(root_ / "other");
  // Lexically "other/copy", but the kernel leaves the link's target with the "..": old/copy.
  fs::create_directory_symlink(old_folder / "sub", root_ / "other" / "to-sub");
  ASSERT_TRUE(update_app_configuration(AppConfiguration{old_folder.string(), {}}).has_value());
  const std::vector<std::string> refused = {
      old_folder.string(),
      (old_folder / "sub").string(),
      (old_folder / "new" / "deeper").string(),
      (old_folder / "sub" / ".." / "x").string(),
      (root_ / "alias" / "inner").string(),
      (root_ / "elsewhere" / ".." / "old" / "y").string(),
      (root_ / "other" / "to-sub" / ".." / "copy").string(),
      (root_ / "other" / "to-sub" / ".." / ".." / "old" / "z").string(),
  };
  const std::vector<fs::path> before = entries_below(root_);
  for (const auto& candidate : refused) {
    const auto changed = change_app_data_folder(candidate);
    ASSERT_FALSE(changed.has_value()) << candidate;
    EXPECT_EQ(changed.error(), "New data folder cannot be a subdirectory of the current data folder") << candidate;
    EXPECT_EQ(get_app_configurations()->data_folder, old_folder.string());
    // Nothing copied and nothing created, anywhere.
    EXPECT_EQ(entries_below(root_), before) << candidate;
  }
  // A sibling whose name merely starts the same is not inside.
  EXPECT_TRUE(change_app_data_folder((root_ / "old-2").string()).has_value());
}

TEST_F(SettingsTest, APathHoldingNulIsRefusedBeforeAnythingIsCreated) {
  const fs::path old_folder = root_ / "old";
  write_file(old_folder / "top.txt", "top");
  ASSERT_TRUE(update_app_configuration(AppConfiguration{old_folder.string(), {}}).has_value());
  const std::vector<fs::path> before = entries_below(root_);
  const std::string candidates[] = {
      (root_ / "fresh").string() + std::string("\0/x", 3),
      std::string("\0", 1),
      (old_folder / "inner").string() + std::string(1, '\0'),
  };
  for (const auto& candidate : candidates) {
    const auto changed = change_app_data_folder(candidate);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(), "Failed to create new data folder: Invalid argument (os error 22)");
    EXPECT_EQ(entries_below(root_), before);
    EXPECT_EQ(get_app_configurations()->data_folder, old_folder.string());
  }
}

TEST_F(SettingsTest, ASettingsFileThatIsAFolderIsAReadFailure) {
  fs::create_directories(settings_file() / "inner");
  logging::ScopedRecordingSink reports;
  const auto configuration = get_app_configurations();
  ASSERT_TRUE(configuration.has_value());
  EXPECT_EQ(configuration->data_folder, default_folder());
  const auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].area, "app_config");
  EXPECT_EQ(events[0].failure, "config_read_failed");
  EXPECT_EQ(events[0].tags.at("salvaged_data_folder"), "false");
  EXPECT_TRUE(fs::is_directory(settings_file() / "inner")) << "the folder stays as it was";
}

TEST_F(SettingsTest, MissingCurrentFolderCopiesNothing) {
  ASSERT_TRUE(update_app_configuration(AppConfiguration{(root_ / "gone").string(), {}}).has_value());
  const fs::path new_folder = root_ / "fresh";
  ASSERT_TRUE(change_app_data_folder(new_folder.string()).has_value());
  EXPECT_TRUE(fs::is_directory(new_folder));
  EXPECT_TRUE(fs::is_empty(new_folder));
  EXPECT_EQ(get_tovra_data_folder_path().value(), new_folder);
}

TEST_F(SettingsTest, AppDataDirectoryIsBesideTheConfiguration) {
  EXPECT_EQ(app_data_dir_or_error().value(), root_ / "xdg" / "com.vellumo.app");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(app_data_dir_or_error().error(),
            "app data directory is unavailable: neither XDG_DATA_HOME nor HOME is set");
  EXPECT_EQ(get_app_configurations().error(), "Failed to determine the home directory");
  EXPECT_EQ(default_data_folder_path(), "./Tovra/data");
}

TEST_F(SettingsTest, CopyReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
  write_file(root_ / "src" / "file", "new");
  write_file(root_ / "victim", "keep");
  fs::create_directories(root_ / "dst");
  fs::create_symlink(root_ / "victim", root_ / "dst" / "file");
  const std::array<std::string_view, 0> none{};
  ASSERT_TRUE(copy_dir_excluding(root_ / "src", root_ / "dst", none).has_value());
  EXPECT_EQ(read_file(root_ / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(root_ / "dst" / "file"));
  EXPECT_EQ(read_file(root_ / "dst" / "file"), "new");
}

// The program writes its settings (to a temporary name, then renamed) while the folder is being
// copied for a move: every copy succeeds and holds the files that stayed in place.
TEST_F(SettingsTest, CopyGoesOnWhileFilesAreWrittenAndRenamedBesideIt) {
  for (int i = 0; i < 40; ++i) write_file(root_ / "src" / ("kept-" + std::to_string(i)), "kept");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (unsigned round = 0; !stop.load(); ++round) {
      const fs::path temporary = root_ / "src" / (".config.json.tmp-" + std::to_string(round % 7));
      write_file(temporary, "{}");
      std::error_code ec;
      fs::create_directories(root_ / "src" / "cache" / std::to_string(round % 5), ec);
      fs::rename(temporary, root_ / "src" / "config.json", ec);
      fs::remove_all(root_ / "src" / "cache" / std::to_string((round + 2) % 5), ec);
    }
  });
  const std::array<std::string_view, 0> none{};
  int failures = 0;
  std::string first_failure;
  for (int copy = 0; copy < 300; ++copy) {
    const fs::path destination = root_ / ("dst-" + std::to_string(copy % 3));
    auto copied = copy_dir_excluding(root_ / "src", destination, none);
    if (!copied) {
      if (failures++ == 0) first_failure = copied.error().message();
      continue;
    }
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(read_file(destination / ("kept-" + std::to_string(i))), "kept") << "copy " << copy;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0) << "copies that failed while a file was renamed beside them; first: " << first_failure;
}

}  // namespace
}  // namespace vellumo::core::app

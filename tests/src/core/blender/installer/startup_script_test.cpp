#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/blender/installer/blender_installer.h"

namespace vellumo::core::blender::installer {
namespace {

namespace fs = std::filesystem;

fs::path make_temp_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/blender-installer-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
  return pattern;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class StartupScriptTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_ = make_temp_folder();
};

TEST(ShippedTexts, AreCrlfAndCarryTheirMarkers) {
  const std::string_view script = startup_script_text();
  EXPECT_NE(script.find("\r\n"), std::string_view::npos);
  for (const std::string_view text : {script, bundled_manifest_text()}) {
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
      ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "a bare line feed at byte " << at;
    }
  }
  EXPECT_EQ(first_significant_line(script)->substr(0, kManagedScriptMarker.size()), kManagedScriptMarker);
  EXPECT_NE(bundled_manifest_text().find("version = \"0.2.7\"\r\n"), std::string_view::npos);
}

TEST(FirstSignificantLine, SkipsBlankLinesAndDocumentationStrings) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"\n\n   import bpy\n", "import bpy"},
      {"'''one line'''\n# marker\n", "# marker"},
      {"\"\"\"opens\nstill inside\nends here\"\"\"\ncode\n", "code"},
      {"\"\"\"unclosed\nall of it\n", std::nullopt},
      {"'''a''' \r\n\r\n  x = 1\r\n", "x = 1"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(first_significant_line(c.text), c.expected) << c.text;
}

TEST_F(StartupScriptTest, WritesOnceAndRewritesADifferentFile) {
  const fs::path path = startup_script_path(root_, {4, 2});
  EXPECT_EQ(path, root_ / "4.2/scripts/startup/vellumo_startup.py");
  EXPECT_EQ(write_startup_script(root_, std::pair{4u, 2u}), StartupScriptOutcome::written);
  EXPECT_EQ(read_file(path), startup_script_text());
  EXPECT_EQ(write_startup_script(root_, std::pair{4u, 2u}), StartupScriptOutcome::up_to_date);

  // The same text with LF line breaks differs and is rewritten.
  std::string lf(startup_script_text());
  for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  write_file(path, lf);
  EXPECT_EQ(write_startup_script(root_, std::pair{4u, 2u}), StartupScriptOutcome::written);
  EXPECT_EQ(read_file(path), startup_script_text());

  // A link at the destination is replaced, not written through.
  const fs::path elsewhere = root_ / "elsewhere.py";
  write_file(elsewhere, "keep");
  fs::remove(path);
  fs::create_symlink(elsewhere, path);
  EXPECT_EQ(write_startup_script(root_, std::pair{4u, 2u}), StartupScriptOutcome::written);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_file(elsewhere), "keep");
}

TEST_F(StartupScriptTest, NothingIsWrittenWithoutVersionOrRoot) {
  EXPECT_EQ(write_startup_script(root_, std::nullopt), StartupScriptOutcome::not_written);
  EXPECT_EQ(write_startup_script(std::nullopt, std::pair{4u, 2u}), StartupScriptOutcome::not_written);
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(StartupScriptTest, StaleManagedScriptsAreRemovedOthersKept) {
  const std::string marker = std::string(kManagedScriptMarker) + "; safe to delete\n";
  const fs::path stale = root_ / "4.1/scripts/startup/vellumo_startup.py";
  const fs::path renamed = root_ / "4.2/scripts/startup/old_name.py";
  const fs::path after_docstring = root_ / "4.3.1/scripts/startup/a.py";
  const fs::path users_own = root_ / "4.1/scripts/startup/mine.py";
  const fs::path large = root_ / "4.1/scripts/startup/large.py";
  const fs::path not_a_version = root_ / "config/scripts/startup/vellumo_startup.py";
  write_file(stale, marker);
  write_file(renamed, marker);
  write_file(after_docstring, "'''doc'''\n" + marker);
  write_file(users_own, "import bpy\n" + marker);
  write_file(large, marker + std::string(70000, '#'));
  write_file(not_a_version, marker);
  EXPECT_EQ(write_startup_script(root_, std::pair{4u, 2u}), StartupScriptOutcome::written);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(renamed));
  EXPECT_FALSE(fs::exists(after_docstring));
  EXPECT_TRUE(fs::exists(users_own));
  EXPECT_TRUE(fs::exists(large));
  EXPECT_TRUE(fs::exists(not_a_version));
  EXPECT_TRUE(fs::exists(startup_script_path(root_, {4, 2})));
}

// Runs the shipped script under python3 against a stub Blender.
class StartupScriptUnderPython : public StartupScriptTest {
 protected:
  void SetUp() override {
    if (std::system("python3 -c 'import sys' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
    write_file(root_ / "vellumo_startup.py", startup_script_text());
  }
  fs::path repo_with_copy(const std::string& name, bool complete = true) {
    const fs::path folder = root_ / "repos" / name;
    write_file(folder / "vellumo/blender_manifest.toml", "id = \"vellumo\"\n");
    if (complete) write_file(folder / "vellumo/__init__.py", "");
    return folder;
  }
  std::string run(const nlohmann::json& scenario) {
    write_file(root_ / "scenario.json", scenario.dump());
    const std::string command = "python3 '" + std::string(STUB_BLENDER_HARNESS) + "' '" +
                                (root_ / "vellumo_startup.py").string() + "' '" + (root_ / "scenario.json").string() +
                                "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
    return output;
  }
};

TEST_F(StartupScriptUnderPython, DoesNothingInBackgroundMode) {
  EXPECT_EQ(run({{"background", true}, {"repos", nullptr}}), "timers=0\nenabled=\n");
}

TEST_F(StartupScriptUnderPython, DisablesTheDuplicateAndKeepsTheStockCopy) {
  const auto other = repo_with_copy("other");
  const auto stock = repo_with_copy("user_default");
  const nlohmann::json scenario = {
      {"repos",
       {{{"module", "other"}, {"enabled", true}, {"directory", other.string()}},
        {{"module", "user_default"}, {"enabled", true}, {"directory", stock.string()}}}},
      {"enabled", {"bl_ext.other.vellumo", "bl_ext.user_default.vellumo"}}};
  EXPECT_EQ(run(scenario),
            "timers=1\n"
            "timer first_interval=0.0 persistent=True\n"
            "[vellumo] duplicate_repos=2: bl_ext.user_default.vellumo, bl_ext.other.vellumo\n"
            "[vellumo] disabled duplicate copy bl_ext.other.vellumo\n"
            "timer returned None\n"
            "enabled=bl_ext.user_default.vellumo\n");
}

TEST_F(StartupScriptUnderPython, EnablesTheFirstCopyThatLoads) {
  const auto stock = repo_with_copy("user_default");
  const auto other = repo_with_copy("other");
  const auto partial = repo_with_copy("partial", false);
  const auto disabled = repo_with_copy("disabled");
  const nlohmann::json scenario = {
      {"repos",
       {{{"module", "partial"}, {"enabled", true}, {"directory", partial.string()}},
        {{"module", "other"}, {"enabled", true}, {"directory", other.string()}},
        {{"module", "disabled"}, {"enabled", false}, {"directory", disabled.string()}},
        {{"module", "user_default"}, {"enabled", true}, {"directory", stock.string()}}}},
      {"enable_fails", {"bl_ext.user_default.vellumo"}}};
  EXPECT_EQ(run(scenario),
            "timers=1\n"
            "timer first_interval=0.0 persistent=True\n"
            "[vellumo] duplicate_repos=2: bl_ext.user_default.vellumo, bl_ext.other.vellumo\n"
            "[vellumo] could not enable bl_ext.user_default.vellumo\n"
            "[vellumo] auto-enabled extension bl_ext.other.vellumo (startup script)\n"
            "timer returned None\n"
            "enabled=bl_ext.other.vellumo\n");
}

TEST_F(StartupScriptUnderPython, WithoutRepositoriesTriesTheStockModule) {
  const nlohmann::json scenario = {{"repos", nullptr}, {"enable_fails", {"bl_ext.user_default.vellumo"}}};
  EXPECT_EQ(run(scenario),
            "timers=1\n"
            "timer first_interval=0.0 persistent=True\n"
            "[vellumo] could not enable bl_ext.user_default.vellumo\n"
            "[vellumo] auto-enable failed: no installed copy could be enabled\n"
            "timer returned None\n"
            "enabled=\n");
}

}  // namespace
}  // namespace vellumo::core::blender::installer

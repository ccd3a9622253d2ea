/*
 * Checks how variables for Claude Code are stored in an environment.d file: pairs are written with
 * set_user_environment, read back with read_environment_assignments and taken out by name. The
 * fixture's file_ is the path the launch command itself uses once XDG_CONFIG_HOME points at base_,
 * so the low-level functions and the command are checked on the same location. claude_code_pairs
 * is tested apart, since it builds the list without touching a file.
 */
#include "src/app/claude_code_env.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace vellumo::app {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ClaudeCodeEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "claude-env-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    file_ = base_ / "environment.d" / "vellumo-claude-code.conf";
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
  fs::path file_;
};

TEST_F(ClaudeCodeEnvTest, ValuesRoundTripAndTheFileIsPrivate) {
  // Needed because the test seeds the file by hand; the other tests leave creating the folder to
  // the writer.
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << "# mine\nOTHER=kept\nANTHROPIC_BASE_URL=\"old\"\n";
  // The second value gathers the characters that need escaping inside double quotes, plus a
  // trailing space that would be lost without the quotes.
  const EnvironmentPairs pairs = {
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:1337/v1"},
      {"ANTHROPIC_AUTH_TOKEN", R"(k$HOME"`\ ${X} 'q' end )"},
      {"EMPTY", ""},
  };
  ASSERT_TRUE(set_user_environment(file_, pairs));
  struct stat status {};
  ASSERT_EQ(::stat(file_.c_str(), &status), 0);
  // The file already existed with the mode a plain ofstream gives it, so the writer has to narrow
  // an existing file too.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // OTHER keeps its place at the front, and the written pairs follow in the order they were
  // passed; the old base URL is gone.
  const EnvironmentPairs expected = {{"OTHER", "kept"}, pairs[0], pairs[1], pairs[2]};
  EXPECT_EQ(read_environment_assignments(read(file_)), expected);
  EXPECT_TRUE(read(file_).starts_with("# mine\nOTHER=kept\n")) << "other lines are kept in place";
  // A dollar sign becomes two escaped ones, so k$HOME is stored as k\$\$HOME, while a quote,
  // backtick or backslash gets one backslash.
  EXPECT_NE(read(file_).find(R"(ANTHROPIC_AUTH_TOKEN="k\$\$HOME\"\`\\ \$\${X} 'q' end ")"), std::string::npos)
      << read(file_);

  remove_user_environment(file_, kClaudeCodeVariables);
  // EMPTY is not in the list of removed names, so it stays, with its empty value.
  EXPECT_EQ(read_environment_assignments(read(file_)), (EnvironmentPairs{{"OTHER", "kept"}, {"EMPTY", ""}}));
}

TEST_F(ClaudeCodeEnvTest, BadNamesAndLineBreaksAreRefusedAfterTheEarlierPairs) {
  // Pairs are applied one after another up to the first bad one: GOOD is already in the file,
  // LATER is never reached.
  EXPECT_EQ(set_user_environment(file_, {{"GOOD", "1"}, {"BAD NAME", "2"}, {"LATER", "3"}}).error(),
            "Failed to set env var BAD NAME: invalid variable name");
  EXPECT_EQ(read_environment_assignments(read(file_)), (EnvironmentPairs{{"GOOD", "1"}}));
  // Assignments are separate lines, so a line break inside a value would start a second one, here
  // INJECTED=1.
  EXPECT_EQ(set_user_environment(file_, {{"MULTI", "a\nINJECTED=1"}}).error(),
            "Failed to set env var MULTI: value holds a line break or NUL");
  EXPECT_EQ(set_user_environment(file_, {{"1X", "a"}}).error(), "Failed to set env var 1X: invalid variable name");
  EXPECT_EQ(read(file_).find("INJECTED"), std::string::npos);
}

TEST(ClaudeCodePairs, FollowTheCommandsOrder) {
  // Of the four entries just the first has both a string key and a string value; the others are
  // skipped without an error.
  const std::vector<nlohmann::json> custom = {
      {{"key", "CUSTOM"}, {"value", "v"}}, {{"key", "NO_VALUE"}}, nlohmann::json(5), {{"key", "N"}, {"value", 1}}};
  // Without a key the token is still written, as "xxx", while absent models produce no pair at
  // all.
  EXPECT_EQ(claude_code_pairs("u", std::nullopt, std::nullopt, std::nullopt, std::nullopt, custom),
            (EnvironmentPairs{{"ANTHROPIC_BASE_URL", "u"}, {"ANTHROPIC_AUTH_TOKEN", "xxx"}, {"CUSTOM", "v"}}));
  EXPECT_EQ(claude_code_pairs("u", "key", "big", std::nullopt, "small", {}),
            (EnvironmentPairs{{"ANTHROPIC_BASE_URL", "u"},
                              {"ANTHROPIC_AUTH_TOKEN", "key"},
                              {"ANTHROPIC_DEFAULT_OPUS_MODEL", "big"},
                              {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "small"}}));
}

// The command goes through the user's configuration folder and never logs the key.
TEST_F(ClaudeCodeEnvTest, TheCommandWritesUnderXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", base_.c_str(), 1);
  std::ostringstream logged;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)));
  auto launched = launch_claude_code_with_config("http://h", std::string("secret-key-value"), std::string("big"),
                                                 std::nullopt, std::nullopt, {{{"key", "K"}, {"value", "v"}}});
  // Restored before the assertion, which may leave the test while the capturing logger still
  // refers to the local stream.
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_NE(logged.str().find("Launching Claude Code with API URL: http://h, models: opus=Some(\"big\"), sonnet=None, "
                              "haiku=None, custom_envs=1"),
            std::string::npos)
      << logged.str();
  EXPECT_EQ(logged.str().find("secret-key-value"), std::string::npos) << "the key is never logged";
  EXPECT_EQ(read_environment_assignments(read(file_)),
            (EnvironmentPairs{{"ANTHROPIC_BASE_URL", "http://h"},
                              {"ANTHROPIC_AUTH_TOKEN", "secret-key-value"},
                              {"ANTHROPIC_DEFAULT_OPUS_MODEL", "big"},
                              {"K", "v"}}));
  clear_claude_code_env();
  EXPECT_EQ(read_environment_assignments(read(file_)), (EnvironmentPairs{{"K", "v"}}))
      << "custom variables are not removed";
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vellumo::app

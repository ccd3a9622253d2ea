// The set-up blocks of the external agents: where command-line programs are looked for, the
// exact argument lists a fake program receives, the run limit killing a program that hangs, the
// Vudod entry edited without touching the rest of config.toml, and the manifest placeholders.
#include "src/core/server/external_agent/external_setup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"

namespace vellumo::core::server::external_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vellumo-setup-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(FindCli, SearchesOnlyAbsolutePathEntriesThenTheUsualFolders) {
  const fs::path home = "/home/u";
  EXPECT_EQ(cli_search_folders("claude", std::string_view(":/a:rel/bin::/b:"), home),
            (std::vector<fs::path>{"/a", "/b", "/home/u/.local/bin", "/home/u/.claude/local", "/opt/homebrew/bin",
                                   "/usr/local/bin"}));
  EXPECT_EQ(cli_search_folders("grok", std::nullopt, std::nullopt),
            (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin"}));
  EXPECT_EQ(command_candidates_in_folders({"/a", "/b"}, "grok"),
            (std::vector<fs::path>{"/a/grok", "/a/grok.exe", "/a/grok.cmd", "/b/grok", "/b/grok.exe", "/b/grok.cmd"}));
}

TEST(FindCli, TakesTheFirstRegularFileInFolderOrder) {
  TempFolder temp;
  const fs::path first = temp.path() / "first";
  const fs::path second = temp.path() / "second";
  fs::create_directories(first / "grok");  // a folder of that name is no program
  write_file(first / "grok.cmd", "");
  write_file(second / "grok", "");
  const std::string path_env = first.string() + ":" + second.string();
  EXPECT_EQ(find_cli("grok", std::string_view(path_env), std::nullopt), first / "grok.cmd");
  EXPECT_EQ(find_cli("claude", std::string_view(path_env), std::nullopt), std::nullopt);
}

TEST(FindCli, AnEmptyPathEntryDoesNotSearchTheWorkingFolder) {
  TempFolder temp;
  write_file(temp.path() / "claude", "", fs::perms::owner_all);
  const fs::path previous = fs::current_path();
  fs::current_path(temp.path());
  const auto found = find_cli("claude", std::string_view(":"), std::nullopt);
  fs::current_path(previous);
  EXPECT_FALSE(found.has_value() && found->parent_path() != "/opt/homebrew/bin" && found->parent_path() != "/usr/local/bin");
}

class CliRuns : public ::testing::Test {
 protected:
  TempFolder temp;
  common::async::Runtime runtime{1};

  // A fake program appending each run's arguments (one per line, then "--") to `argv.txt`.
  fs::path recording_program(int add_exit = 0) {
    const fs::path program = temp.path() / "claude";
    write_file(program,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (temp.path() / "argv.txt").string() +
                   "'; done\necho -- >> '" + (temp.path() / "argv.txt").string() + "'\n[ \"$2\" = add ] && exit " +
                   std::to_string(add_exit) + "\nexit 3\n",
               fs::perms::owner_all);
    return program;
  }

  CliRun run(const fs::path& program, std::vector<std::string> remove, std::vector<std::string> add,
             std::chrono::nanoseconds limit = kCliRunLimit) {
    auto future = boost::asio::co_spawn(
        runtime.executor(),
        register_with_cli(program, std::move(remove), std::move(add), common::system_clock(), limit),
        boost::asio::use_future);
    return future.get();
  }
};

TEST_F(CliRuns, TheProgramReceivesTheExactArgumentsAndNothingIsLogged) {
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", ring));
  spdlog::set_level(spdlog::level::trace);
  const std::string token = std::string(64, 'd');
  struct Case {
    std::vector<std::string> remove;
    std::vector<std::string> add;
    const char* expected;
  };
  const Case cases[] = {
      {claude_code_remove_args(), claude_code_add_args(1337, token),
       "mcp\nremove\nvellumo\n--scope\nuser\n--\nmcp\nadd\n--scope\nuser\n--transport\nhttp\nvellumo\n"
       "http://127.0.0.1:1337/mcp\n--header\nAuthorization: Bearer dddddddddddddddddddddddddddddddddddddddddddddddddddd"
       "dddddddddddd\n--\n"},
      {grok_remove_args(), grok_add_args(4242, token),
       "mcp\nremove\nvellumo\n-s\nuser\n--\nmcp\nadd\nvellumo\nhttp://127.0.0.1:4242/mcp\n-t\nhttp\n-H\n"
       "Authorization: Bearer dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\n-s\nuser\n--\n"},
  };
  for (const auto& c : cases) {
    const fs::path program = recording_program();
    fs::remove(temp.path() / "argv.txt");
    EXPECT_EQ(run(program, c.remove, c.add), CliRun::succeeded);
    EXPECT_EQ(read_file(temp.path() / "argv.txt"), c.expected);
  }
  spdlog::set_default_logger(previous);
  for (const auto& line : ring->last_formatted()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(CliRuns, AFailingAdditionFailsAndAMissingProgramFails) {
  EXPECT_EQ(run(recording_program(1), claude_code_remove_args(), claude_code_add_args(1, "t")), CliRun::failed);
  EXPECT_EQ(run(temp.path() / "absent", claude_code_remove_args(), claude_code_add_args(1, "t")), CliRun::failed);
}

TEST_F(CliRuns, AHangingProgramTimesOutAndLeavesNoProcess) {
  const fs::path program = temp.path() / "claude";
  const fs::path pids = temp.path() / "pids";
  write_file(program, "#!/bin/sh\nsleep 30 &\necho $! > '" + pids.string() + ".tmp'\necho $$ >> '" + pids.string() +
                          ".tmp'\nmv '" + pids.string() + ".tmp' '" + pids.string() + "'\nwait\n",
             fs::perms::owner_all);
  EXPECT_EQ(run(program, claude_code_remove_args(), claude_code_add_args(1, "t"), 500ms), CliRun::timed_out);
  std::ifstream in(pids);
  pid_t pid = 0;
  int seen = 0;
  while (in >> pid) {
    ++seen;
    // A killed grandchild may stay a moment as a zombie until its new parent reaps it.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << pid;
  }
  EXPECT_EQ(seen, 2);
}

TEST(VudodEntry, IsAddedReplacedAndRemovedKeepingEverythingElse) {
  const std::string token(64, 'a');
  const std::string original =
      "# my settings\nmodel = \"m\"  # trailing note\n\n[mcp_servers.other]\ncommand = \"x\"\n\n# profiles below\n"
      "[profiles.fast]\nreasoning = \"low\"\n";
  auto added = with_vudod_entry(original, 1337, token);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, original + "\n[mcp_servers.\"vellumo\"]\nurl = \"http://127.0.0.1:1337/mcp\"\n"
                               "http_headers = { Authorization = \"Bearer " + token + "\" }\n");

  // A second set-up replaces the entry in place; the comment before the next table stays.
  const std::string with_old = "[mcp_servers.vellumo]\nurl = \"old\"\nextra = 1\n\n# next\n[profiles.a]\nx = 1\n";
  auto replaced = with_vudod_entry(with_old, 2000, token);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, "[mcp_servers.\"vellumo\"]\nurl = \"http://127.0.0.1:2000/mcp\"\nhttp_headers = { "
                       "Authorization = \"Bearer " + token + "\" }\n\n# next\n[profiles.a]\nx = 1\n");

  auto removed = without_vudod_entry(*added);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, original + "\n");
  auto again = without_vudod_entry(original);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, original);
}

TEST(VudodEntry, RefusesWhatItCannotEditSafely) {
  const char* refused[] = {
      "mcp_servers = \"not a table\"\n",
      "[broken\n",
      "[mcp_servers]\nvellumo = { url = \"x\" }\n",  // an inline entry cannot be replaced as a table
  };
  for (const char* config : refused) EXPECT_FALSE(with_vudod_entry(config, 1, "t")) << config;
  EXPECT_FALSE(without_vudod_entry("[mcp_servers]\nvellumo = { url = \"x\" }\n"));
}

TEST(VudodEntry, TheFileIsPrivateAndAFailedEditLeavesIt) {
  TempFolder temp;
  const fs::path home = temp.path() / ".vudod";
  ASSERT_TRUE(write_vudod_entry(home, 1337, "tok"));
  EXPECT_EQ(mode_of(home / "config.toml"), 0600u);

  const fs::path shared = temp.path() / "shared";
  write_file(shared / "config.toml", "# keep\n", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write_vudod_entry(shared, 1337, "tok"));
  EXPECT_EQ(mode_of(shared / "config.toml"), 0600u);
  EXPECT_EQ(read_file(shared / "config.toml").rfind("# keep\n", 0), 0u);

  const fs::path bad = temp.path() / "bad";
  write_file(bad / "config.toml", "mcp_servers = 3\n");
  EXPECT_FALSE(write_vudod_entry(bad, 1337, "tok"));
  EXPECT_EQ(read_file(bad / "config.toml"), "mcp_servers = 3\n");

  ASSERT_TRUE(remove_vudod_entry(shared));
  EXPECT_EQ(read_file(shared / "config.toml"), "# keep\n\n");
  const auto before = fs::last_write_time(shared / "config.toml");
  ASSERT_TRUE(remove_vudod_entry(shared));  // unchanged: not written
  EXPECT_EQ(fs::last_write_time(shared / "config.toml"), before);
  ASSERT_TRUE(remove_vudod_entry(temp.path() / "nowhere"));
  EXPECT_FALSE(fs::exists(temp.path() / "nowhere"));
}

TEST(VudodHome, TheVariableWinsThenTheHomeFolder) {
  EXPECT_EQ(vudod_home(std::string_view("/v"), fs::path("/h")), fs::path("/v"));
  EXPECT_EQ(vudod_home(std::string_view(""), fs::path("/h")), fs::path("/h/.vudod"));
  EXPECT_EQ(vudod_home(std::nullopt, std::nullopt), std::nullopt);
}

TEST(JsonPlaceholder, ReplacesOnlyTheExactPlaceholder) {
  auto manifest = nlohmann::json::parse(R"({"server":{"mcp_config":{"env":{"URL":"__URL__","N":3}}}})");
  EXPECT_TRUE(replace_json_placeholder(manifest, "/server/mcp_config/env/URL", "__URL__", "http://x"));
  EXPECT_EQ(manifest["server"]["mcp_config"]["env"]["URL"], "http://x");
  EXPECT_FALSE(replace_json_placeholder(manifest, "/server/mcp_config/env/URL", "__URL__", "again"));
  EXPECT_FALSE(replace_json_placeholder(manifest, "/server/mcp_config/env/N", "__URL__", "x"));
  EXPECT_FALSE(replace_json_placeholder(manifest, "/server/missing", "__URL__", "x"));
  EXPECT_FALSE(replace_json_placeholder(manifest, "not a pointer", "__URL__", "x"));
}

}  // namespace
}  // namespace vellumo::core::server::external_agent

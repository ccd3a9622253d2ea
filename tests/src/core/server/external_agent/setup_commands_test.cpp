// The set-up commands end to end over temporary folders and fake command-line programs: the
// shared context's failures in order, a Claude Code registration recorded in the store, a program
// that hangs timed out on the manual clock, and forgetting that refuses a foreign folder.
#include "src/core/server/external_agent/setup_commands.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/async/runtime.h"
#include "src/core/server/external_agent/comfyui_package.h"
#include "src/core/server/external_agent/external_setup.h"

namespace vellumo::core::server::external_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SetupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vellumo-cmds-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    data = root / "data";
    bin = root / "bin";
    fs::create_directories(bin);
    ASSERT_TRUE(write_external_agent_token(external_agent_token_path(data), std::string(64, 'b')));
    environment.path_env = bin.string();
    environment.home = root / "home";
    environment.vudod_home = root / "home" / ".vudod";
    environment.clock = &clock;
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(root, error);
  }
  void program(const std::string& name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  std::expected<void, SetupFailure> setup_cli(CliApp which, bool drive_clock = false) {
    auto context = external_setup_context("claudeCode", data, 1337);
    EXPECT_TRUE(context);
    auto future = boost::asio::co_spawn(runtime.executor(),
                                        external_agent_setup_cli(which, *context, store, environment),
                                        boost::asio::use_future);
    while (drive_clock && future.wait_for(10ms) != std::future_status::ready) clock.advance(1s);
    return future.get();
  }

  fs::path root, data, bin;
  common::ManualClock clock;
  SetupEnvironment environment;
  ConnectionsStore store{std::nullopt};
  common::async::Runtime runtime{1};
};

TEST_F(SetupCommands, TheContextFailsInItsOrder) {
  struct Case {
    std::expected<fs::path, std::string> folder;
    std::optional<std::uint16_t> port;
    const char* code;
  };
  const Case cases[] = {
      {std::unexpected(std::string("no data")), 1337, "app_data_unavailable"},
      {root / "no-token-here", 1337, "external_agents_disabled"},
      {data, std::nullopt, "local_port_unavailable"},
  };
  for (const auto& c : cases) {
    auto context = external_setup_context("vudod", c.folder, c.port);
    ASSERT_FALSE(context) << c.code;
    EXPECT_EQ(context.error().code, c.code);
    EXPECT_EQ(context.error().status, "failed");
  }
  EXPECT_FALSE(fs::exists(root / "no-token-here"));
  auto context = external_setup_context("vudod", data, 1337);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->token, std::string(64, 'b'));
}

TEST_F(SetupCommands, ClaudeCodeIsRegisteredAndRecorded) {
  auto missing = setup_cli(CliApp::claude_code);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "claude_not_found");
  EXPECT_EQ(missing.error().status, "missing");

  program("claude", "[ \"$2\" = add ] && echo \"$@\" > '" + (root / "added").string() + "'\nexit 0");
  ASSERT_TRUE(setup_cli(CliApp::claude_code));
  EXPECT_TRUE(fs::exists(root / "added"));
  EXPECT_TRUE(store.install_path("claudeCode") == std::nullopt);
  ASSERT_EQ(store.list().size(), 1u);

  program("grok", "exit 1");
  auto failed = setup_cli(CliApp::grok);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "grok_setup_failed");
}

TEST_F(SetupCommands, AHangingProgramTimesOutOnTheClockAndLeavesNoChild) {
  program("claude", "echo $$ > '" + (root / "pid").string() + "'\nexec sleep 60");
  auto timed_out = setup_cli(CliApp::claude_code, true);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "claude_setup_timeout");
  pid_t pid = 0;
  std::ifstream(root / "pid") >> pid;
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(store.list().empty());
}

TEST_F(SetupCommands, VudodAndComfyUiAreWrittenAndForgotten) {
  auto context = external_setup_context("vudod", data, 1337);
  ASSERT_TRUE(context);
  ASSERT_TRUE(external_agent_setup_vudod(*context, store, environment));
  EXPECT_TRUE(fs::exists(*environment.vudod_home / "config.toml"));

  auto invalid = external_agent_setup_comfyui(*context, (root / "nowhere").string(), store, environment);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "comfyui_invalid_folder");
  EXPECT_EQ(invalid.error().status, "missing");
  fs::create_directories(*environment.home / "ComfyUI");
  std::ofstream(*environment.home / "ComfyUI" / "main.py") << "";
  ASSERT_TRUE(external_agent_setup_comfyui(*context, std::nullopt, store, environment));
  const auto installed = store.install_path("comfyui");
  ASSERT_TRUE(installed);
  EXPECT_TRUE(fs::exists(fs::path(*installed) / "connection.json"));

  auto forget = [&](std::string app) {
    auto future = boost::asio::co_spawn(runtime.executor(), external_agent_forget(std::move(app), store, data, environment),
                                        boost::asio::use_future);
    return future.get();
  };
  ASSERT_TRUE(forget("comfyui"));
  EXPECT_FALSE(fs::exists(*installed));
  ASSERT_TRUE(forget("vudod"));
  EXPECT_TRUE(store.list().empty());

  // A recorded folder of another name is never removed.
  fs::create_directories(root / "Mine");
  ASSERT_TRUE(store.mark_configured_with_install_path("comfyui", (root / "Mine").string()));
  auto refused = forget("comfyui");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "comfyui_remove_failed");
  EXPECT_TRUE(fs::exists(root / "Mine"));

  auto unsupported = forget("other");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().code, "unsupported_app");
  EXPECT_EQ(external_agent_mark_configured("other", store).error().code, "unsupported_app");
  EXPECT_TRUE(external_agent_mark_configured("cursor", store));
}

}  // namespace
}  // namespace vellumo::core::server::external_agent

namespace vellumo::core::server::external_agent {
namespace {

TEST_F(SetupCommands, TheClaudeDesktopBundleIsAPrivateArchiveHandedToTheDesktop) {
  auto context = external_setup_context("claudeDesktop", data, 1337);
  ASSERT_TRUE(context);
  std::vector<std::string> opened;
  ASSERT_TRUE(external_agent_setup_claude_desktop(*context, store, [&opened](const std::string& target) {
    opened.push_back(target);
    return std::expected<void, std::string>{};
  }));
  const fs::path bundle = data / "claude-desktop" / "vellumo.mcpb";
  EXPECT_EQ(opened, std::vector<std::string>{bundle.string()});
  struct stat info {};
  ASSERT_EQ(::stat(bundle.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  int error = 0;
  zip_t* archive = zip_open(bundle.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(zip_get_num_entries(archive, 0), 3);
  const char* names[] = {"manifest.json", "server/index.js", "icon.png"};
  const zip_uint16_t methods[] = {ZIP_CM_DEFLATE, ZIP_CM_DEFLATE, ZIP_CM_STORE};
  for (zip_uint64_t i = 0; i < 3; ++i) {
    zip_stat_t entry;
    ASSERT_EQ(zip_stat_index(archive, i, 0, &entry), 0);
    EXPECT_STREQ(entry.name, names[i]);
    EXPECT_EQ(entry.comp_method, methods[i]) << names[i];
  }
  zip_file_t* file = zip_fopen(archive, "manifest.json", 0);
  ASSERT_NE(file, nullptr);
  std::string manifest(1 << 16, '\0');
  manifest.resize(static_cast<std::size_t>(zip_fread(file, manifest.data(), manifest.size())));
  zip_fclose(file);
  zip_close(archive);
  auto json = nlohmann::json::parse(manifest);
  EXPECT_EQ(json["server"]["mcp_config"]["env"]["VELLUMO_MCP_URL"], "http://127.0.0.1:1337/mcp");
  EXPECT_EQ(json["server"]["mcp_config"]["env"]["VELLUMO_MCP_TOKEN"], std::string(64, 'b'));
  ASSERT_EQ(store.list().size(), 1u);

  auto refused = external_agent_setup_claude_desktop(*context, store, [](const std::string&) {
    return std::expected<void, std::string>(std::unexpect, "no handler");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "extension_open_failed");
}

// Where the ComfyUI desktop application recorded its installation, one layout per case; the
// home folder's usual places come only after.
TEST_F(SetupCommands, TheDesktopApplicationsRecordedInstallationIsFound) {
  auto file = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& config, const fs::path& base)> arrange;  // answers the expected folder
  };
  const Case cases[] = {
      {"an installation with a ComfyUI sub-folder",
       [&](const fs::path& config, const fs::path& base) {
         file(config / "Comfy Desktop" / "installations.json", R"([{"installPath":")" + (base / "X").string() + R"("}])");
         file(base / "X" / "ComfyUI" / "main.py", "");
         return base / "X" / "ComfyUI" / "custom_nodes";
       }},
      {"an installation holding main.py itself, after one without",
       [&](const fs::path& config, const fs::path& base) {
         file(config / "Comfy Desktop" / "installations.json",
              R"([{"installPath":")" + (base / "empty").string() + R"("},{"installPath":")" + (base / "Y").string() +
                  R"("},{"other":1}])");
         file(base / "Y" / "main.py", "");
         return base / "Y" / "custom_nodes";
       }},
      {"the install folder's entries in path order",
       [&](const fs::path& config, const fs::path& base) {
         file(config / "Comfy Desktop" / "settings.json", R"({"installDir":")" + (base / "D").string() + R"("})");
         file(base / "D" / "b" / "main.py", "");
         file(base / "D" / "a" / "main.py", "");
         return base / "D" / "a" / "custom_nodes";
       }},
      {"config.json's base path with its custom_nodes",
       [&](const fs::path& config, const fs::path& base) {
         file(config / "Comfy Desktop" / "config.json", R"({"basePath":")" + (base / "P").string() + R"("})");
         fs::create_directories(base / "P" / "custom_nodes");
         return base / "P" / "custom_nodes";
       }},
      {"the YAML base path of the second configuration folder, the first being unreadable",
       [&](const fs::path& config, const fs::path& base) {
         file(config / "Comfy Desktop" / "installations.json", "{not json");
         file(config / "ComfyUI" / "extra_models_config.yaml", "comfyui:\n  base_path: " + (base / "Q").string() + "\n");
         file(base / "Q" / "main.py", "");
         return base / "Q" / "custom_nodes";
       }},
      {"an oversized file is not read: the home folder's place is used",
       [&](const fs::path& config, const fs::path& base) {
         std::string big = R"([{"installPath":")" + (base / "X").string() + R"("}])";
         big += std::string(kComfyDesktopFileLimit, ' ');
         file(config / "Comfy Desktop" / "installations.json", big);
         file(base / "X" / "ComfyUI" / "main.py", "");
         file(*environment.home / "ComfyUI" / "main.py", "");
         return *environment.home / "ComfyUI" / "custom_nodes";
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path config = root / ("config-" + std::to_string(n));
    const fs::path base = root / ("installs-" + std::to_string(n++));
    std::error_code ignored;
    fs::remove_all(*environment.home, ignored);
    environment.config_home = config;
    const fs::path expected = c.arrange(config, base);
    EXPECT_EQ(find_comfyui_custom_nodes(environment), expected) << c.what;
    EXPECT_TRUE(fs::is_directory(expected)) << c.what;
  }
  // The desktop application's record comes before the home folder's places.
  file(*environment.home / "ComfyUI" / "main.py", "");
  environment.config_home = root / "config-0";
  EXPECT_EQ(find_comfyui_custom_nodes(environment), root / "installs-0" / "X" / "ComfyUI" / "custom_nodes");
  environment.config_home = root / "no-config";
  EXPECT_EQ(find_comfyui_custom_nodes(environment), *environment.home / "ComfyUI" / "custom_nodes");
}

TEST(SetupEnvironmentOfProcess, TheConfigurationFolderFollowsXdgWhenAbsolute) {
  const char* saved_home = std::getenv("HOME");
  const std::string home = saved_home ? saved_home : "";
  ::setenv("HOME", "/home/artist", 1);
  ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
  EXPECT_EQ(SetupEnvironment::of_process().config_home, fs::path("/srv/config"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(SetupEnvironment::of_process().config_home, fs::path("/home/artist/.config"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(SetupEnvironment::of_process().config_home, fs::path("/home/artist/.config"));
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(PickedFolder, PathsPassAndOnlyLocalFileUrlsAreTurnedIntoPaths) {
  struct Case {
    const char* answer;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/home/u/ComfyUI", "/home/u/ComfyUI"},
      {"file:///home/u/My%20Comfy", "/home/u/My Comfy"},
      {"file://localhost/srv/c", "/srv/c"},
      {"file://server/share", std::nullopt},
      {"https://example.test/x", std::nullopt},
      {"file:///bad%zz", std::nullopt},
      {"file:///nul%00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = picked_folder_path(c.answer);
    if (c.path) {
      EXPECT_EQ(path, *c.path) << c.answer;
    } else {
      ASSERT_FALSE(path) << c.answer;
      EXPECT_EQ(path.error(), "URL is not a valid path");
    }
  }
}

}  // namespace
}  // namespace vellumo::core::server::external_agent

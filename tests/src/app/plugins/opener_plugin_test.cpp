/*
 * Checks which addresses and files the opener and shell plug-ins agree to hand to the desktop,
 * without starting a program. Each plug-in gets a launcher that writes its target into a
 * `LaunchRecord`, so a case can compare the plug-in's answer with what would have been opened.
 * Both are built from the same resolved permissions; the scope ids passed with a call stand for
 * the grants that admitted it and widen what the global scope allows. Most of the checks are
 * tables whose rows state the expected outcome.
 */
#include "src/app/opener_plugin.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <mutex>

#include "src/app/shell_plugin.h"
#include "tests/src/app/plugins/plugin_call.h"

namespace vellumo::app {
namespace {

using testing::call_plugin;
namespace fs = std::filesystem;

// One shared instance for every test here, kept until the program ends so that plug-ins may refer
// to it.
const gen::ResolvedPermissions& permissions() {
  static const gen::ResolvedPermissions built = *gen::build_resolved_permissions();
  return built;
}

// The desktop's handler stand-in: records what it was given, never starts anything.
struct LaunchRecord {
  std::mutex mutex;
  std::vector<std::string> targets;
  // The returned function keeps a pointer to this record, so the record must outlive each plug-in
  // that holds it. It reports success every time, which leaves the plug-in's own rules as the
  // reason for a failed answer.
  platform::process::DesktopLauncher launcher() {
    return [this](const std::string& target) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      targets.push_back(target);
      return {};
    };
  }
};

// Used with and without scope 8, so that the scope is the sole difference between those two rows.
constexpr std::string_view kCursorLink = "cursor://anysphere.cursor-deeplink/mcp/install?name=vellumo&config=e30=";

class OpenerTest : public ::testing::Test {
 protected:
  OpenerTest() {
    OpenerEnvironment environment;
    environment.launch = launched.launcher();
    // A fixed folder, not the real one. Its brackets mean something in glob patterns: read as a
    // pattern, "[x]" would match a plain "x" and the extension file's row would fail.
    environment.data_folder = [] { return fs::path("/home/u/.local/share/Vellumo [x]"); };
    plugin = opener_plugin(permissions(), pool.get_executor(), std::move(environment));
  }
  // The pool and the record are declared before the plug-in and so are destroyed after it.
  boost::asio::thread_pool pool{1};
  LaunchRecord launched;
  platform::webview::Plugin plugin;
};

// `opened` sets two expectations at once: whether the answer is a success, and whether the
// launcher was called once or not at all.
struct OpenCase {
  const char* name;
  std::string command;
  std::vector<std::uint64_t> scopes;  // of the admitting grants
  nlohmann::json args;
  bool opened;
};

TEST_F(OpenerTest, OpensOnlyWhatTheScopesAllow) {
  const std::string extension = "/home/u/.local/share/Vellumo [x]/claude-desktop/vellumo.mcpb";
  // Allowed rows sit next to near misses. The climb, for instance, names the very same file by way
  // of "..", yet is refused, and "[x]2" shares the data folder's beginning without lying inside
  // it.
  const OpenCase cases[] = {
      {"mailto through the global scope", "open_url", {}, {{"url", "mailto:a@b.example"}}, true},
      {"https through the global scope", "open_url", {}, {{"url", "https://vellumo.app/docs"}}, true},
      {"tel", "open_url", {}, {{"url", "tel:+4412345"}}, true},
      {"a file address", "open_url", {8}, {{"url", "file:///etc/passwd"}}, false},
      {"another scheme", "open_url", {}, {{"url", "javascript:alert(1)"}}, false},
      {"the Cursor link under scope 8", "open_url", {8}, {{"url", kCursorLink}}, true},
      {"the Cursor link without scope 8", "open_url", {}, {{"url", kCursorLink}}, false},
      {"a Cursor link for another server", "open_url", {8},
       {{"url", "cursor://anysphere.cursor-deeplink/mcp/install?name=other&config=e30="}}, false},
      {"an address that is an option", "open_url", {}, {{"url", "-https://x"}}, false},
      {"a newline in the address", "open_url", {}, {{"url", "https://x/\nfile:///etc"}}, false},
      {"with another program", "open_url", {}, {{"url", "https://x"}, {"with", "firefox"}}, false},
      {"no address", "open_url", {}, {{"path", "https://x"}}, false},
      {"the extension file", "open_path", {9}, {{"path", extension}}, true},
      {"the extension file without scope 9", "open_path", {}, {{"path", extension}}, false},
      {"another file of the data folder", "open_path", {9},
       {{"path", "/home/u/.local/share/Vellumo [x]/claude-desktop/other.mcpb"}}, false},
      {"a climb out of the folder", "open_path", {9},
       {{"path", "/home/u/.local/share/Vellumo [x]/claude-desktop/../claude-desktop/vellumo.mcpb"}}, false},
      {"a relative path", "open_path", {9}, {{"path", "claude-desktop/vellumo.mcpb"}}, false},
      {"a folder next to the data folder", "open_path", {9},
       {{"path", "/home/u/.local/share/Vellumo [x]2/claude-desktop/vellumo.mcpb"}}, false},
      {"reveal is refused: no path entry allows it", "reveal_item_in_dir", {}, {{"paths", {extension}}}, false},
  };
  for (const auto& c : cases) {
    // Drops the previous row's target, so the size checked below belongs to this row alone.
    launched.targets.clear();
    auto answer = call_plugin(plugin, c.command, c.args, c.scopes);
    // A refused command still counts as handled; `handled` is false just for a command that the
    // plug-in doesn't know, as checked after the loop.
    ASSERT_TRUE(answer.handled) << c.name;
    EXPECT_EQ(answer.ok, c.opened) << c.name << ": " << answer.value.dump();
    std::lock_guard lock(launched.mutex);
    EXPECT_EQ(launched.targets.size(), c.opened ? 1u : 0u) << c.name;
    if (c.opened) {
      // Rows for `open_url` carry "url" and those for `open_path` carry "path"; either way the
      // launcher must receive the text unchanged.
      const auto& given = c.args.contains("url") ? c.args["url"] : c.args["path"];
      EXPECT_EQ(launched.targets[0], given.get<std::string>()) << c.name;
    }
  }
  EXPECT_FALSE(call_plugin(plugin, "open_anything", nlohmann::json::object()).handled);
}

TEST_F(OpenerTest, ARefusalNamesTheAddressAndAFailedHandlerIsReported) {
  auto refused = call_plugin(plugin, "open_url", {{"url", "ftp://x"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Not allowed to open url ftp://x");

  // Only the launcher is set, as this case opens an address and needs no data folder. The address
  // is allowed, so the error can come from nowhere but the launcher, and its text must reach the
  // caller unaltered.
  OpenerEnvironment failing;
  failing.launch = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  };
  auto broken = opener_plugin(permissions(), pool.get_executor(), std::move(failing));
  auto answer = call_plugin(broken, "open_url", {{"url", "https://x"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "No such file or directory (os error 2)");
}

// The shell plug-in takes its address under "path", not "url", and the calls pass no scope ids, so
// the global scope alone decides. That is why a real local path is refused here.
TEST(ShellOpen, OpensOnlyAddressesOfTheOpenersGlobalScope) {
  boost::asio::thread_pool pool{1};
  LaunchRecord launched;
  auto plugin = shell_plugin(permissions(), pool.get_executor(), launched.launcher());
  struct Case {
    const char* name;
    nlohmann::json args;
    bool opened;
  };
  const Case cases[] = {
      {"https", {{"path", "https://vellumo.app"}}, true},
      {"mailto", {{"path", "mailto:a@b.example"}}, true},
      {"a local file", {{"path", "/etc/passwd"}}, false},
      {"a file address", {{"path", "file:///etc/passwd"}}, false},
      {"shell text is no command", {{"path", "$(touch /tmp/x)"}}, false},
      {"with another program", {{"path", "https://vellumo.app"}, {"with", "sh"}}, false},
      {"no path", nlohmann::json::object(), false},
  };
  for (const auto& c : cases) {
    launched.targets.clear();
    auto answer = call_plugin(plugin, "open", c.args);
    ASSERT_TRUE(answer.handled) << c.name;
    EXPECT_EQ(answer.ok, c.opened) << c.name << ": " << answer.value.dump();
    std::lock_guard lock(launched.mutex);
    // Comparing whole lists checks the number of launches and the text together; a refused row
    // must leave the list empty.
    EXPECT_EQ(launched.targets, c.opened ? std::vector<std::string>{c.args["path"].get<std::string>()}
                                         : std::vector<std::string>{})
        << c.name;
  }
}

}  // namespace
}  // namespace vellumo::app

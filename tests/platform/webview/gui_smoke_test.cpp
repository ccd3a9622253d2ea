// Runs the real window under a virtual display: the embedded start page loads through its
// import map and module script, a command and an event make the round trip, an inline script
// whose hash the policy does not list stays blocked, and the automation channel answers
// through the same handler once the set-up hook has returned.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/webview/automation_channel.h"
#include "platform/webview/webview.h"
#include "src/gen/app_context.h"

namespace vellumo::platform::webview {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 120s;  // generous: a cold WebKit start under load can be slow

constexpr std::string_view kProbeScript = R"JS(
import { invoke, listen } from "@vellumo/core";
const event = new Promise((resolve) => listen("probe-event", ({ payload }) => resolve(payload)));
const echo = await invoke("probe_echo", { value: [1, "two", { three: 3 }] });
let failure = null;
try { await invoke("probe_fail", {}); } catch (error) { failure = error; }
await invoke("probe_ready", {});
const payload = await event;
await invoke("probe_report", {
  echo, failure, payload,
  unlisted: window.__unlisted_ran === true,
  bridgeFrozen: Object.isFrozen(window.__VELLUMO__),
});
)JS";

// The embedded assets, with two additions to the start page: an inline script the policy does
// not list, and a module script that reports what it saw. The page keeps its own policy.
class ProbeAssets final : public AssetProvider {
 public:
  explicit ProbeAssets(std::shared_ptr<const AssetProvider> base) : base_(std::move(base)) {}
  std::optional<ServedAsset> serve(std::string_view path) const override {
    if (path == "/probe.js") return ServedAsset{kProbeScript, {}, std::nullopt};
    auto served = base_->serve(path);
    if (served && path == "/index.html") {
      std::string page(served->bytes);
      page.insert(page.rfind("</body>"),
                  "<script>window.__unlisted_ran = true;</script>\n"
                  "<script type=\"module\" src=\"/probe.js\"></script>\n");
      served->owned_body = std::move(page);
      served->bytes = {};
    }
    return served;
  }

 private:
  std::shared_ptr<const AssetProvider> base_;
};

// Connects once the socket exists, sends one call and reads until its answer and every wanted
// event have arrived (or the peer closed).
std::optional<Json> call_over_socket(const std::string& path, const std::string& line,
                                     std::vector<std::string> wanted_events) {
  int fd = -1;
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(50ms);  // the socket appears once the set-up hook returned
  }
  if (fd < 0) return std::nullopt;
  std::string out = line + "\n";
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  Json answers = Json::array();
  bool answered = false;
  std::string buffer;
  while (!(answered && wanted_events.empty()) && std::chrono::steady_clock::now() < until) {
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, 1000) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
    for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
      Json message = Json::parse(buffer.substr(0, newline));
      buffer.erase(0, newline + 1);
      if (message.contains("id")) answered = true;
      std::erase(wanted_events, message.value("event", ""));
      answers.push_back(std::move(message));
    }
  }
  ::close(fd);
  return answers;
}

TEST(GuiSmoke, StartPageCommandsEventsPolicyAndAutomation) {
  auto context = gen::build_app_context(gen::embedded_asset_record());
  ASSERT_TRUE(context) << context.error();
  auto config = gen::to_application_config(*context);
  config.assets = std::make_shared<ProbeAssets>(config.assets);

  char folder_template[] = "/tmp/vellumo-gui-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  // Nothing of the web view's data may land in the real home folder.
  std::string home = std::string(folder_template) + "/home";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
    std::string folder = home + "/" + name;
    std::filesystem::create_directories(folder);
    ::setenv(name, folder.c_str(), 1);
  }
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // the web process may outlive the folder
  std::string socket_path = std::string(folder_template) + "/automation.sock";
  ::setenv("VELLUMO_AUTOMATION_SOCKET", socket_path.c_str(), 1);

  Application app(std::move(config));
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
  std::vector<std::string> order;
  std::vector<std::string> commands;
  std::optional<Json> report;
  bool setup_ran = false, page_ready = false, automation_called = false;
  std::string automation_origin;

  auto emit_when_both_ready = [&] {
    if (page_ready && automation_called) {
      EXPECT_TRUE(app.emit("probe-event", Json{{"n", 1}, {"text", "ünï"}}));
    }
  };

  for (std::string name : {"first", "second"}) {
    ASSERT_TRUE(app.register_plugin(Plugin{name, {}, [&order, name](Application&, const RunEvent& event) {
      if (event.kind == RunEventKind::kReady) order.push_back(name + ":ready");
      if (event.kind == RunEventKind::kExit) order.push_back(name + ":exit");
    }, {}}));
  }
  app.set_setup_hook([&](Application&) -> std::expected<void, std::string> {
    setup_ran = true;
    EXPECT_FALSE(std::filesystem::exists(socket_path));  // not listening before the hook returned
    // The start's window is built, its page already asked for, but shown only after the hook.
    EXPECT_TRUE(app.get_window("main").has_value());
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next)
      EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(item->data)));
    g_list_free(toplevels);
    EXPECT_EQ(std::getenv("VELLUMO_AUTOMATION_SOCKET"), nullptr);
    return {};
  });
  app.set_command_handler([&](Application& application, const CommandRequest& request, Responder responder) {
    commands.push_back(request.command);
    EXPECT_TRUE(setup_ran);
    if (request.command == "get_app_configurations") {
      responder.resolve(Json{{"dataFolder", "/tmp/data"}});
    } else if (request.command == "get_tovra_data_folder_path") {
      responder.resolve("/tmp/data");
    } else if (request.command == "local_server_port") {
      responder.resolve(nullptr);
    } else if (request.command == "probe_echo") {
      EXPECT_EQ(request.window_label, "main");
      EXPECT_EQ(request.origin, "vellumo://localhost");
      responder.resolve(request.args.at("value"));
    } else if (request.command == "probe_fail") {
      responder.reject(Json("probe failure"));
    } else if (request.command == "probe_ready") {
      responder.resolve(nullptr);
      page_ready = true;
      emit_when_both_ready();
    } else if (request.command == "automation_call") {
      automation_origin = request.origin + " " + request.window_label;
      responder.resolve("from automation");
      automation_called = true;
      emit_when_both_ready();
    } else if (request.command == "probe_report") {
      report = request.args;
      responder.resolve(nullptr);
      application.exit(0);
    } else {
      return false;
    }
    return true;
  });

  std::optional<Json> automation_lines;
  std::thread client([&] {
    automation_lines = call_over_socket(socket_path, R"({"id":7,"cmd":"automation_call","args":{}})",
                                        {"probe-event", "app-shutting-down"});
  });
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished_changed.wait_for(lock, kDeadline, [&] { return finished; })) app.exit(3);
  });

  int code = app.run([&](Application&, const RunEvent& event) {
    if (event.kind == RunEventKind::kReady) order.push_back("app:ready");
    if (event.kind == RunEventKind::kExit) {
      order.push_back("app:exit");
      // The exit sequence's last word reaches the window and the automation peers.
      EXPECT_TRUE(app.get_window("main"));
      EXPECT_TRUE(app.emit_to("main", "app-shutting-down", nullptr));
    }
  });
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_changed.notify_all();
  watchdog.join();
  client.join();

  EXPECT_EQ(code, 0) << "the page did not report in time";
  EXPECT_EQ(order, (std::vector<std::string>{"first:ready", "second:ready", "app:ready", "first:exit", "second:exit",
                                             "app:exit"}));
  // The product's own module script ran through the import map and asked its commands.
  for (std::string_view name : {"get_app_configurations", "get_tovra_data_folder_path", "local_server_port"}) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), name), commands.end()) << name;
  }
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["echo"], Json::parse(R"([1,"two",{"three":3}])"));
  EXPECT_EQ((*report)["failure"], "probe failure");
  EXPECT_EQ((*report)["payload"], (Json{{"n", 1}, {"text", "ünï"}}));
  EXPECT_EQ((*report)["unlisted"], false) << "an inline script without a listed hash ran";
  EXPECT_EQ((*report)["bridgeFrozen"], true);

  EXPECT_EQ(automation_origin, "vellumo://localhost main");
  ASSERT_TRUE(automation_lines);
  EXPECT_NE(std::find(automation_lines->begin(), automation_lines->end(),
                      Json::parse(R"({"id":7,"ok":true,"result":"from automation"})")),
            automation_lines->end())
      << automation_lines->dump();
  EXPECT_NE(std::find(automation_lines->begin(), automation_lines->end(),
                      (Json{{"event", "probe-event"}, {"payload", {{"n", 1}, {"text", "ünï"}}}})),
            automation_lines->end())
      << automation_lines->dump();
  EXPECT_NE(std::find(automation_lines->begin(), automation_lines->end(),
                      Json::parse(R"({"event":"app-shutting-down","payload":null})")),
            automation_lines->end())
      << automation_lines->dump();
  EXPECT_FALSE(std::filesystem::exists(socket_path));  // removed when the application ended
  std::filesystem::remove_all(folder_template);
}

}  // namespace
}  // namespace vellumo::platform::webview

#include "src/app/shell_plugin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process/child_process.h"
#include "platform/process/resource_folder.h"
#include "src/app/opener_plugin.h"
#include "src/core/vudod_process/agent_stdio.h"
#include "src/gen/shell_scope.h"

namespace vellumo::app {

using namespace platform::webview;

namespace {

namespace asio = boost::asio;
namespace proc = platform::process;
namespace vudod = core::vudod_process;

constexpr std::string_view kResourcePrefix = "$RESOURCE/";

// The children this plug-in started and that still run, by pid.
struct ShellChildren {
  std::mutex mutex;
  std::map<std::uint32_t, std::shared_ptr<vudod::AgentProcessHandle>> live;

  std::shared_ptr<vudod::AgentProcessHandle> find(std::uint32_t pid) {
    std::lock_guard lock(mutex);
    auto found = live.find(pid);
    return found == live.end() ? nullptr : found->second;
  }
};

struct ShellPlugin {
  ShellPlugin(const gen::ResolvedPermissions& permissions, asio::any_io_executor executor,
              platform::process::DesktopLauncher launch)
      : permissions(permissions), scopes(permissions), executor(std::move(executor)), launch(std::move(launch)) {}
  const gen::ResolvedPermissions& permissions;
  gen::ShellScopeCache scopes;
  asio::any_io_executor executor;
  platform::process::DesktopLauncher launch;
  std::shared_ptr<ShellChildren> children = std::make_shared<ShellChildren>();
};

struct Launch {
  proc::ChildSpec spec;
};

// The agent's cleared environment: the allow-listed variables of ours, then the call's "env"
// (an entry replaces an allow-listed one of the same name). Nothing else of ours is passed on.
std::expected<proc::Environment, std::string> child_environment(const Json& env) {
  proc::Environment given;
  if (!env.is_null()) {
    if (!env.is_object()) return std::unexpected(std::string("invalid env: expected an object of texts"));
    for (const auto& [name, value] : env.items()) {
      if (!value.is_string()) return std::unexpected(fmt::format("invalid env value for {}", name));
      given.emplace_back(name, value.get<std::string>());
    }
  }
  return vudod::agent_environment(given);
}

// The scope check, the program's path and the child's spec for a spawn or execute call.
std::expected<Launch, std::string> prepare(ShellPlugin& plugin, const CommandRequest& request) {
  const Json& args = request.args;
  if (!args.is_object() || !args.contains("program") || !args["program"].is_string()) {
    return std::unexpected(std::string("invalid args `program` for command `spawn`: expected a text"));
  }
  const std::string program = args["program"].get<std::string>();
  const bool sidecar = args.contains("sidecar") && args["sidecar"].is_boolean() && args["sidecar"].get<bool>();
  auto entries = plugin.scopes.entries(request.scope_ids);
  if (!entries) return std::unexpected(entries.error());
  const Json call_args = args.contains("args") ? args["args"] : Json(nullptr);
  auto command = gen::match_shell_scope(*entries, program, call_args, sidecar);
  if (!command) return std::unexpected(command.error());

  Json options = args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  auto env = child_environment(options.contains("env") ? options["env"] : Json(nullptr));
  if (!env) return std::unexpected(env.error());

  Launch launch;
  if (command->cmd.starts_with(kResourcePrefix)) {
    launch.spec.program = (proc::resource_folder() / command->cmd.substr(kResourcePrefix.size())).string();
  } else {
    std::string path_value;
    for (const auto& [name, value] : *env) {
      if (name == "PATH") path_value = value;
    }
    auto found = proc::find_program_in_path(command->cmd, path_value);
    if (!found) return std::unexpected(fmt::format("program not found: {}", command->cmd));
    launch.spec.program = *found;
  }
  launch.spec.args = std::move(command->args);
  launch.spec.env = std::move(*env);
  if (options.contains("cwd") && options["cwd"].is_string()) launch.spec.cwd = options["cwd"].get<std::string>();
  launch.spec.containment = proc::Containment::breakaway;
  return launch;
}

std::optional<std::uint32_t> pid_argument(const Json& args) {
  if (!args.is_object() || !args.contains("pid") || !args["pid"].is_number_unsigned()) return std::nullopt;
  const auto pid = args["pid"].get<std::uint64_t>();
  if (pid == 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// "buffer": a text (its UTF-8 bytes) or a list of numbers 0–255.
std::expected<std::vector<std::uint8_t>, std::string> buffer_argument(const Json& args) {
  if (!args.is_object() || !args.contains("buffer")) return std::unexpected(std::string("missing buffer"));
  const Json& buffer = args["buffer"];
  if (buffer.is_string()) {
    const auto& text = buffer.get_ref<const std::string&>();
    if (text.size() > kShellStdinWriteLimit) return std::unexpected(std::string("buffer too large"));
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  if (!buffer.is_array()) return std::unexpected(std::string("buffer must be a text or a list of bytes"));
  if (buffer.size() > kShellStdinWriteLimit) return std::unexpected(std::string("buffer too large"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(buffer.size());
  for (const auto& item : buffer) {
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
      return std::unexpected(std::string("buffer must be a text or a list of bytes"));
    }
    bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return bytes;
}

std::optional<std::uint64_t> channel_argument(const Json& args) {
  if (!args.is_object() || !args.contains("onEvent") || !args["onEvent"].is_string()) return std::nullopt;
  const std::string& text = args["onEvent"].get_ref<const std::string&>();
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::uint64_t id = 0;
  const char* begin = text.data() + kChannelPrefix.size();
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), id);
  if (begin == text.data() + text.size() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return id;
}

void spawn_command(const std::shared_ptr<ShellPlugin>& plugin, const CommandRequest& request, Responder responder) {
  auto channel_id = channel_argument(request.args);
  if (!channel_id) {
    responder.reject(Json("invalid args `onEvent` for command `spawn`: expected a channel"));
    return;
  }
  auto launch = prepare(*plugin, request);
  if (!launch) {
    responder.reject(Json(launch.error()));
    return;
  }
  launch->spec.stdin_mode = proc::StdioMode::pipe;
  const Channel channel = request.channel(*channel_id);
  auto children = plugin->children;
  // The child leaves the table before its end is sent: a caller that has seen "Terminated" no
  // longer reaches it.
  auto pid_slot = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto sink = std::make_shared<vudod::StdioSink>([channel, children, pid_slot](const core::records::Json& record) {
    if (record["event"] == "Terminated") {
      std::lock_guard lock(children->mutex);
      children->live.erase(pid_slot->load());
    }
    channel.send(Json::parse(record.dump()));
  });
  asio::co_spawn(
      plugin->executor,
      [](std::shared_ptr<ShellPlugin> plugin, proc::ChildSpec spec, std::shared_ptr<vudod::StdioSink> sink,
         std::shared_ptr<std::atomic<std::uint32_t>> pid_slot, Responder responder) -> asio::awaitable<void> {
        auto spawn_streamed_child_awaitable = vudod::spawn_streamed_child(std::move(spec), std::move(sink),
                                                                          plugin->executor, common::system_clock());
        auto started = co_await std::move(spawn_streamed_child_awaitable);
        if (!started) {
          responder.reject(Json(started.error().text));
          co_return;
        }
        const std::uint32_t pid = (*started)->pid();
        {
          std::lock_guard lock(plugin->children->mutex);
          pid_slot->store(pid);
          // A child that ended before it was listed is not listed.
          if (!(*started)->subscribe_exit().get()) plugin->children->live[pid] = *started;
        }
        responder.resolve(Json(pid));
      }(plugin, std::move(launch->spec), std::move(sink), pid_slot, responder),
      asio::detached);
}

void stdin_write_command(const std::shared_ptr<ShellPlugin>& plugin, const CommandRequest& request,
                         Responder responder) {
  auto pid = pid_argument(request.args);
  auto child = pid ? plugin->children->find(*pid) : nullptr;
  if (!child) {
    responder.reject(Json("no child process started by the shell plug-in has this pid"));
    return;
  }
  auto bytes = buffer_argument(request.args);
  if (!bytes) {
    responder.reject(Json(bytes.error()));
    return;
  }
  asio::co_spawn(
      plugin->executor,
      [](std::shared_ptr<vudod::AgentProcessHandle> child, std::vector<std::uint8_t> bytes,
         Responder responder) -> asio::awaitable<void> {
        auto write_stdin_awaitable = child->write_stdin(std::move(bytes));
        auto written = co_await std::move(write_stdin_awaitable);
        if (!written) {
          responder.reject(Json(written.error()));
        } else {
          responder.resolve(Json(nullptr));
        }
      }(child, std::move(*bytes), responder),
      asio::detached);
}

void kill_command(const std::shared_ptr<ShellPlugin>& plugin, const CommandRequest& request, Responder responder) {
  auto pid = pid_argument(request.args);
  auto child = pid ? plugin->children->find(*pid) : nullptr;
  if (!child) {
    responder.reject(Json("no child process started by the shell plug-in has this pid"));
    return;
  }
  child->terminate();
  responder.resolve(Json(nullptr));
}

// The output of one `execute`, each stream bounded.
struct Collected {
  std::mutex mutex;
  std::string out;
  std::string err;
  static void keep(std::string& into, const std::vector<std::uint8_t>& bytes) {
    const std::size_t room = kShellExecuteOutputLimit - std::min(kShellExecuteOutputLimit, into.size());
    into.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
  }
};

void execute_command(const std::shared_ptr<ShellPlugin>& plugin, const CommandRequest& request, Responder responder) {
  auto launch = prepare(*plugin, request);
  if (!launch) {
    responder.reject(Json(launch.error()));
    return;
  }
  // Nothing is written to the program: its input is empty.
  launch->spec.stdin_mode = proc::StdioMode::null;
  auto collected = std::make_shared<Collected>();
  auto sink = std::make_shared<vudod::StdioSink>(
      [collected](std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(collected->mutex);
        Collected::keep(collected->out, bytes);
      },
      [collected](std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(collected->mutex);
        Collected::keep(collected->err, bytes);
      },
      [collected, responder](const vudod::TerminatedPayload& payload) {
        std::lock_guard lock(collected->mutex);
        Json answer = Json::object();
        answer["code"] = payload.code ? Json(*payload.code) : Json(nullptr);
        answer["signal"] = payload.signal ? Json(*payload.signal) : Json(nullptr);
        // Output that is not UTF-8 is carried with its invalid sequences replaced.
        answer["stdout"] = Json(collected->out);
        answer["stderr"] = Json(collected->err);
        responder.resolve_json_text(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
      });
  asio::co_spawn(
      plugin->executor,
      [](std::shared_ptr<ShellPlugin> plugin, proc::ChildSpec spec, std::shared_ptr<vudod::StdioSink> sink,
         Responder responder) -> asio::awaitable<void> {
        auto spawn_streamed_child_awaitable = vudod::spawn_streamed_child(std::move(spec), std::move(sink),
                                                                          plugin->executor, common::system_clock());
        auto started = co_await std::move(spawn_streamed_child_awaitable);
        if (!started) {
          responder.reject(Json(started.error().text));
          co_return;
        }
      }(plugin, std::move(launch->spec), std::move(sink), responder),
      asio::detached);
}

// Opens an address with the desktop's handler when the opener's global scope admits it.
void open_command(const std::shared_ptr<ShellPlugin>& plugin, const CommandRequest& request, Responder responder) {
  const Json& args = request.args;
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    responder.reject(Json("invalid args `path` for command `open`: expected a text"));
    return;
  }
  if (args.contains("with") && !args["with"].is_null()) {
    responder.reject(Json("opening with another program is not allowed"));
    return;
  }
  std::string target = args["path"].get<std::string>();
  auto scope = opener_scope(plugin->permissions, {});
  if (!scope) {
    responder.reject(Json(scope.error()));
    return;
  }
  if (!opener_allows_url(*scope, target) || !platform::process::check_desktop_open_target(target)) {
    responder.reject(Json(fmt::format("Not allowed to open path {}", target)));
    return;
  }
  asio::post(plugin->executor, [plugin, target = std::move(target), responder] {
    if (auto opened = plugin->launch(target); !opened) {
      responder.reject(Json(opened.error()));
    } else {
      responder.resolve(Json(nullptr));
    }
  });
}

}  // namespace

Plugin shell_plugin(const gen::ResolvedPermissions& permissions, boost::asio::any_io_executor executor,
                    platform::process::DesktopLauncher launch) {
  auto plugin = std::make_shared<ShellPlugin>(permissions, std::move(executor), std::move(launch));
  Plugin out{"shell", {}, {}, {}};
  out.on_command = [plugin](Application&, const CommandRequest& request, Responder responder) {
    if (request.command == "spawn") {
      spawn_command(plugin, request, std::move(responder));
    } else if (request.command == "stdin_write") {
      stdin_write_command(plugin, request, std::move(responder));
    } else if (request.command == "kill") {
      kill_command(plugin, request, std::move(responder));
    } else if (request.command == "execute") {
      execute_command(plugin, request, std::move(responder));
    } else if (request.command == "open") {
      open_command(plugin, request, std::move(responder));
    } else {
      return false;
    }
    return true;
  };
  return out;
}

}  // namespace vellumo::app

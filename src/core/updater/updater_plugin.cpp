#include "src/core/updater/updater_plugin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>

#include "src/core/updater/update_commands.h"

namespace vellumo::core::updater {

namespace webview = platform::webview;
using boost::asio::awaitable;

namespace {

awaitable<void> run_check(std::string nonce, std::string version, webview::Responder responder) {
  auto check_for_app_updates_command_awaitable = check_for_app_updates_command(std::move(nonce), std::move(version));
  auto answer = co_await std::move(check_for_app_updates_command_awaitable);
  if (answer) {
    responder.resolve(*answer);
  } else {
    responder.reject(webview::Json(answer.error()));
  }
}

std::string text_argument(const webview::Json& args, const char* key) {
  if (!args.is_object()) return {};
  const auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

webview::Plugin updater_plugin(UpdaterPluginEnvironment environment) {
  auto shared = std::make_shared<UpdaterPluginEnvironment>(std::move(environment));
  webview::Plugin plugin;
  plugin.name = std::string(kUpdaterPluginName);
  plugin.on_command = [shared](webview::Application& app, const webview::CommandRequest& request,
                               webview::Responder responder) {
    if (request.command == "check") {
      std::string version = shared->current_version.empty() ? app.config().version : shared->current_version;
      if (std::string given = text_argument(request.args, "currentVersion"); !given.empty()) version = std::move(given);
      std::string nonce = text_argument(request.args, "nonceSeed");
      boost::asio::co_spawn(shared->executor, run_check(std::move(nonce), std::move(version), std::move(responder)),
                            boost::asio::detached);
      return true;
    }
    if (request.command == "download" || request.command == "download_and_install" || request.command == "install") {
      responder.reject(webview::Json(std::string(kInstallNotAvailable)));
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace vellumo::core::updater

// Calls a plug-in's command handler as the framework would, and waits for its one answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/webview/webview.h"

namespace vellumo::app::testing {

using platform::webview::Json;

// With `handled` false the other two fields keep their defaults. Otherwise `value` holds the
// result when `ok` is true and the error when it is false, or null if no answer came in time.
struct PluginAnswer {
  bool handled = false;
  bool ok = false;
  Json value;
};

// A call whose answer may still come.
struct PendingCall {
  bool handled = false;
  std::future<std::pair<bool, std::string>> answer;
  // Waits for the answer (at most 20 s).
  PluginAnswer get() {
    // Call it once: reading the future uses it up. An unhandled call returns at once, since nobody
    // may ever answer it.
    PluginAnswer out;
    out.handled = handled;
    if (!handled) return out;
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return out;
    }
    auto [ok, text] = answer.get();
    out.ok = ok;
    out.value = Json::parse(text);
    return out;
  }
};

inline PendingCall start_plugin_call(platform::webview::Plugin& plugin, std::string command, Json args,
                                     std::vector<std::uint64_t> scope_ids = {}) {
  // The application and the request live until this function returns, so a handler that answers
  // later must copy what it needs from them.
  platform::webview::Application app{platform::webview::ApplicationConfig{}};
  platform::webview::CommandRequest request;
  request.command = std::move(command);
  request.args = std::move(args);
  request.window_label = "main";
  request.origin = std::string(platform::webview::kAppOrigin);
  request.scope_ids = std::move(scope_ids);
  // Shared with the responder's callback, which may run after this function has returned. A
  // promise takes one value, so a second answer would throw.
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  PendingCall pending;
  pending.answer = answer->get_future();
  platform::webview::Responder responder(request.command, [answer](bool ok, std::string text) {
    answer->set_value({ok, std::move(text)});
  });
  pending.handled = plugin.on_command(app, request, responder);
  return pending;
}

inline PluginAnswer call_plugin(platform::webview::Plugin& plugin, std::string command, Json args,
                                std::vector<std::uint64_t> scope_ids = {}) {
  return start_plugin_call(plugin, std::move(command), std::move(args), std::move(scope_ids)).get();
}

}  // namespace vellumo::app::testing

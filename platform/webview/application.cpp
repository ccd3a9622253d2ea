// The application object's parts that need no window: managed states, plug-ins, call
// admission and routing, answers and events. The GTK side lives in shell_gtk.cpp.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/webview/automation_channel.h"
#include "platform/webview/shell_gtk.h"
#include "platform/webview/webview.h"

namespace vellumo::platform::webview {

// ---------------------------------------------------------------------------------------------
// Responder

struct Responder::Slot {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  // The exchange returns the former value, so when several threads answer at once exactly one of
  // them sees false and delivers. Later answers are dropped without an error.
  bool claim() { return !answered.exchange(true); }

  // Runs when the last copy of the responder is gone. A handler that drops its responder without
  // answering therefore still ends the call, with a rejection that names the command, and the
  // caller does not wait forever.
  ~Slot() {
    if (!answered.load() && deliver) {
      deliver(false, Json(fmt::format("command {} returned no answer", command)).dump());
    }
  }
};

// Copies of a responder share this one slot, so an answer given through one copy counts for all of
// them.
Responder::Responder(std::string command, Deliver deliver) : slot_(std::make_shared<Slot>()) {
  slot_->command = std::move(command);
  slot_->deliver = std::move(deliver);
}

namespace {
// Bytes that are not valid UTF-8 are replaced here, where a plain dump() would throw: an answer
// must go out even when a handler put raw bytes into a string.
std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

void Responder::resolve(const Json& result) const {
  if (slot_ && slot_->claim()) slot_->deliver(true, to_json_text(result));
}

// The text is passed on without being parsed, so the caller vouches that it is one complete JSON
// value.
void Responder::resolve_json_text(std::string json_text) const {
  if (slot_ && slot_->claim()) slot_->deliver(true, std::move(json_text));
}

void Responder::reject(const Json& error) const {
  if (slot_ && slot_->claim()) slot_->deliver(false, to_json_text(error));
}

// A responder without a slot, such as one that was moved from, counts as answered, which matches
// the other methods doing nothing on it.
bool Responder::answered() const { return !slot_ || slot_->answered.load(); }

// ---------------------------------------------------------------------------------------------
// Events

bool is_valid_event_name(std::string_view name) {
  // The ranges are spelled out rather than asked of isalnum, so the locale has no say and the
  // bytes of non-ASCII letters are refused. For example "sync:done/1" passes, while "sync done"
  // and the empty name do not.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_event_name_message(std::string_view name) {
  return fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", name);
}

namespace {

// The event's payload as JSON text, or the serialiser's error.
std::expected<std::string, std::string> event_payload_text(std::string_view event, const Json& payload) {
  // The name is checked first, so a bad name is reported even when the payload is bad too.
  if (!is_valid_event_name(event)) return std::unexpected(invalid_event_name_message(event));
  try {
    // Unlike an answer, an event is dumped strictly: a string with invalid UTF-8 throws here and
    // becomes the error that emit returns, and nothing is sent.
    return payload.dump();
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// The rule in force until set_permission_check replaces it: a request from the program's own
// origin passes, any other is refused with a message naming the command.
PermissionCheck default_permission_check() {
  return [](CommandRequest& request) -> std::optional<Json> {
    if (request.from_own_origin()) return std::nullopt;
    return Json(fmt::format("Command {} not allowed by ACL", request.command));
  };
}

constexpr std::string_view kPluginCommandPrefix = "plugin:";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Application

Application::Application(ApplicationConfig config)
    : config_(std::move(config)), permission_check_(default_permission_check()), impl_(std::make_unique<Impl>(*this)) {}

Application::~Application() = default;

// Ends the process at once with status 101. _Exit runs neither destructors nor exit handlers, so
// nothing else gets to work with the state in question.
void Application::fatal_state_already_managed(const char* type_name) {
  std::fprintf(stderr, "state for type '%s' is already being managed\n", type_name);
  std::fflush(stderr);
  std::_Exit(101);
}

void Application::fatal_state_not_managed(const char* type_name) {
  std::fprintf(stderr, "state not managed for type '%s'; call manage() before using it\n", type_name);
  std::fflush(stderr);
  std::_Exit(101);
}

// Names must be unique because invoke picks a plug-in by name. The plug-in joins the list only
// after its setup succeeded, so a failed one receives neither commands nor run events, and setup
// itself does not yet find it there.
std::expected<void, std::string> Application::register_plugin(Plugin plugin) {
  for (const auto& existing : plugins_) {
    if (existing.name == plugin.name) return std::unexpected(fmt::format("plugin {} is already registered", plugin.name));
  }
  if (plugin.setup) {
    if (auto set_up = plugin.setup(*this); !set_up) {
      return std::unexpected(fmt::format("failed to set up plugin {}: {}", plugin.name, set_up.error()));
    }
  }
  plugins_.push_back(std::move(plugin));
  return {};
}

void Application::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
void Application::set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
void Application::set_permission_check(PermissionCheck check) { permission_check_ = std::move(check); }
void Application::set_automation_socket_path(std::string path) { automation_socket_path_ = std::move(path); }

void Application::set_event_mirror(std::function<void(std::string_view, const Json&)> mirror) {
  std::lock_guard lock(mirror_mutex_);
  event_mirror_ = std::move(mirror);
}

void Application::invoke(CommandRequest request, Responder responder) {
  // The one place where a call is admitted or refused before any handler runs.
  if (permission_check_) {
    // The check takes the request by reference and before routing, so it sees the full command
    // name, prefix included.
    if (auto refusal = permission_check_(request)) {
      responder.reject(*refusal);
      return;
    }
  }
  // A plug-in command reads "plugin:<name>|<command>": "plugin:dialog|open" goes to the plug-in
  // "dialog" as "open". Without a bar the text falls through to the general command handler under
  // its whole name.
  if (request.command.starts_with(kPluginCommandPrefix)) {
    std::string_view rest = std::string_view(request.command).substr(kPluginCommandPrefix.size());
    auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      std::string plugin_name(rest.substr(0, bar));
      // Kept because request.command is cut to the part after the bar before the plug-in sees it,
      // while the refusal should show the name the caller used.
      std::string full_name = request.command;
      for (auto& plugin : plugins_) {
        if (plugin.name != plugin_name || !plugin.on_command) continue;
        request.command = std::string(rest.substr(bar + 1));
        if (plugin.on_command(*this, request, responder)) return;
        break;
      }
      responder.reject(Json(fmt::format("Command {} not found", full_name)));
      return;
    }
  }
  // A handler returns false to say the command is not its own. If it had answered all the same,
  // the rejection below would find the slot claimed and do nothing.
  if (command_handler_ && command_handler_(*this, request, responder)) return;
  responder.reject(Json(fmt::format("Command {} not found", request.command)));
}

void Application::deliver_run_event(const RunEvent& event) {
  // Plug-ins hear of the event in the order of their registration, the handler given to run()
  // last.
  for (auto& plugin : plugins_) {
    if (plugin.on_run_event) plugin.on_run_event(*this, event);
  }
  if (run_event_handler_) run_event_handler_(*this, event);
}

std::expected<void, std::string> Application::emit(std::string_view event, const Json& payload) {
  auto text = event_payload_text(event, payload);
  if (!text) return std::unexpected(text.error());
  // Mirrored only once name and payload have passed, so the mirrors do not show an event that emit
  // refused.
  mirror(event, payload);
  impl_->send_event(std::nullopt, std::string(event), std::move(*text));
  return {};
}

std::expected<void, std::string> Application::emit_to(std::string_view label, std::string_view event,
                                                      const Json& payload) {
  auto text = event_payload_text(event, payload);
  if (!text) return std::unexpected(text.error());
  // An unknown window is refused before mirroring, for the same reason.
  if (!impl_->has_window(label)) return std::unexpected(fmt::format("window {} not found", label));
  mirror(event, payload);
  impl_->send_event(std::string(label), std::string(event), std::move(*text));
  return {};
}

void Application::mirror(std::string_view event, const Json& payload) {
  // Held through both calls, so the closing step in run() cannot take the channel away while
  // mirror_event is using it.
  std::lock_guard lock(mirror_mutex_);
  if (event_mirror_) event_mirror_(event, payload);
  if (automation_) automation_->mirror_event(event, payload);
}

std::optional<WindowHandle> Application::get_window(std::string_view label) {
  if (!impl_->has_window(label)) return std::nullopt;
  return WindowHandle(*this, std::string(label));
}

void Application::on_window_event(std::string label, WindowEventHandler handler) {
  impl_->add_window_event_handler(std::move(label), std::move(handler));
}

void Application::run_on_main_thread(std::function<void()> work) { Impl::post_to_main(std::move(work)); }

void Application::exit(int code) { impl_->request_exit(code); }

void Application::request_restart() { impl_->request_restart(); }

bool Application::restart_requested() const { return impl_->restart_requested(); }

int Application::run(RunEventHandler handler) {
  run_event_handler_ = std::move(handler);
  // A path set by set_automation_socket_path wins; the environment is consulted only without one.
  if (!automation_socket_path_) automation_socket_path_ = take_automation_socket_path_from_environment();
  return impl_->run(
      // After the set-up hook returned: the automation channel starts taking connections.
      [this] {
        if (!automation_socket_path_) return;
        AutomationOptions options;
        options.socket_path = *automation_socket_path_;
        options.invoke = [this](CommandRequest request, Responder responder) {
          // Calls act as the window "main": they run on the main thread, as the window's do.
          auto shared_request = std::make_shared<CommandRequest>(std::move(request));
          run_on_main_thread([this, shared_request, responder] { invoke(std::move(*shared_request), responder); });
        };
        auto channel = AutomationChannel::start(std::move(options));
        if (!channel) {
          // A channel that cannot start is logged and the program runs on without it.
          spdlog::error("{}", channel.error());
          return;
        }
        std::lock_guard lock(mirror_mutex_);
        automation_ = std::move(*channel);
      },
      [this] {
        std::unique_ptr<AutomationChannel> channel;
        {
          // Only the pointer is taken under the lock. Destroying the channel waits for queued
          // bytes and joins its thread, and with the lock held every emit would be stuck for that
          // time.
          std::lock_guard lock(mirror_mutex_);
          channel = std::move(automation_);
        }
        channel.reset();  // sends what is still queued (bounded), then closes
      });
}

// ---------------------------------------------------------------------------------------------
// WindowHandle

std::expected<void, std::string> WindowHandle::unminimize() const {
  return app_->impl_->window_action(label_, WindowAction::kUnminimize);
}
std::expected<void, std::string> WindowHandle::show() const {
  return app_->impl_->window_action(label_, WindowAction::kShow);
}
std::expected<void, std::string> WindowHandle::set_focus() const {
  return app_->impl_->window_action(label_, WindowAction::kFocus);
}
std::expected<void, std::string> WindowHandle::close() const {
  return app_->impl_->window_action(label_, WindowAction::kClose);
}
std::expected<void, std::string> WindowHandle::emit(std::string_view event, const Json& payload) const {
  return app_->emit_to(label_, event, payload);
}

}  // namespace vellumo::platform::webview

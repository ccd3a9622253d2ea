// The desktop framework: one application object owning typed managed states, plug-ins with
// run-event hooks, the set-up hook, the run-event loop (the GTK main loop on the main thread),
// one command handler behind the page bridge and the automation channel, and events to the
// windows. GTK and WebKit are only touched on the main thread; everything here that may be
// called from another thread posts its work there and never waits for it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumo::platform::webview {

using Json = nlohmann::json;

class Application;

// ---------------------------------------------------------------------------------------------
// Configuration handed over when the application is built.

// What the framework needs of one window definition.
struct WindowSettings {
  std::string label = "main";
  std::string start_page = "index.html";  // a page of the own origin, or an absolute URL
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool centered = false;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys = false;
  bool drag_drop = true;
  bool create_at_start = true;
};

// One answer of the application's own origin.
struct ServedAsset {
  std::string_view bytes;                // constant data, or a view of `owned_body`
  std::string owned_body;                // set when the body was rewritten for this response
  std::optional<std::string> content_security_policy;  // set on every page
};

// The embedded front end as the framework reads it. `serve` gets the request path in the
// table's form ("/index.html") and must be callable from the main thread at any time.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<ServedAsset> serve(std::string_view path) const = 0;
};

struct ApplicationConfig {
  std::string product_name;                 // "Vellumo"
  std::string identifier;                   // "com.vellumo.app"
  std::string version;                      // "2.1.25"
  std::vector<WindowSettings> windows;      // windows with create_at_start open after set-up
  std::shared_ptr<const AssetProvider> assets;
};

// The scheme and origin the application's own pages are served under.
inline constexpr std::string_view kAppScheme = "vellumo";
inline constexpr std::string_view kAppOrigin = "vellumo://localhost";

// ---------------------------------------------------------------------------------------------
// Commands.

// A front-end channel that a command may keep and push messages to, from any thread.
class Channel {
 public:
  Channel() = default;
  Channel(std::uint64_t id, std::function<void(std::uint64_t, const Json&)> sink)
      : id_(id), sink_(std::move(sink)) {}
  std::uint64_t id() const { return id_; }
  // Sends one message; dropped when the page or connection that opened it is gone.
  void send(const Json& message) const {
    if (sink_) sink_(id_, message);
  }

 private:
  std::uint64_t id_ = 0;
  std::function<void(std::uint64_t, const Json&)> sink_;
};

// The text a command argument carries to name a channel: "__CHANNEL__:" followed by its number.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// One command call, as the page bridge or the automation channel delivers it.
struct CommandRequest {
  std::string command;
  // The argument object (the normal case). Null when the call sent a raw body.
  Json args = Json::object();
  // The raw body of a raw-body call (bytes, possibly not UTF-8).
  std::optional<std::string> raw_body;
  // Request headers, names lower-case.
  std::map<std::string, std::string> headers;
  // The calling window's label and the origin of its page ("vellumo://localhost" for ours).
  std::string window_label;
  std::string origin;
  // The calling page's full address; empty where only the origin is known.
  std::string page_url;
  // The scope ids of the grants that admitted the call, in their order (set by the check).
  std::vector<std::uint64_t> scope_ids;
  // Turns a channel number into a sender towards the caller (page or automation connection).
  std::function<Channel(std::uint64_t)> open_channel;

  bool from_own_origin() const { return origin == kAppOrigin; }
  Channel channel(std::uint64_t id) const {
    return open_channel ? open_channel(id) : Channel(id, nullptr);
  }
};

// Delivers the one answer of a call. Copies share one slot: the first resolve or reject wins,
// later ones are ignored. Callable from any thread; never blocks on the window. A slot whose
// last copy is dropped unanswered rejects with "command {} returned no answer".
class Responder {
 public:
  using Deliver = std::function<void(bool ok, std::string json_text)>;
  Responder() = default;
  Responder(std::string command, Deliver deliver);

  // Success: the result value (null when the command has none).
  void resolve(const Json& result) const;
  // Success, already serialised JSON text.
  void resolve_json_text(std::string json_text) const;
  // Failure: a JSON string for most commands, an object for some.
  void reject(const Json& error) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// The application's one command handler. Returns false only when it does not know the command
// name (the responder is then still unused); the framework answers "Command {} not found".
using CommandHandler = std::function<bool(Application&, const CommandRequest&, Responder)>;

// Decides whether a call may reach a handler at all. Returns the rejection to answer, or
// nothing to admit it (and may then set the request's `scope_ids`). The default admits calls
// from the application's own origin and refuses every other with "Command {} not allowed by ACL".
using PermissionCheck = std::function<std::optional<Json>(CommandRequest&)>;

// ---------------------------------------------------------------------------------------------
// Run events and window events.

enum class WindowEventKind { kThemeChanged, kCloseRequested, kDestroyed, kFocused, kUnfocused };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::kFocused;
  bool dark_theme = false;  // kThemeChanged: the new theme
};

enum class RunEventKind {
  kReady,          // the loop runs; delivered after the set-up hook returned
  kExitRequested,  // the last window closed, or exit() was asked for
  kExit,           // delivered once; the process ends after the handlers returned
  kWindowEvent,
};

struct RunEvent {
  RunEventKind kind = RunEventKind::kReady;
  int exit_code = 0;        // kExitRequested / kExit
  std::string window_label; // kWindowEvent
  WindowEvent window_event;
};

using RunEventHandler = std::function<void(Application&, const RunEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(Application&)>;
using WindowEventHandler = std::function<void(Application&, const std::string& label, const WindowEvent&)>;

// A plug-in: a name, an optional set-up step (run when registered, in registration order), an
// optional run-event hook (called before the application's handler, in registration order),
// and an optional command handler for calls named "plugin:<name>|<command>" (the request's
// `command` then holds the plug-in command's name alone).
struct Plugin {
  std::string name;
  std::function<std::expected<void, std::string>(Application&)> setup;
  std::function<void(Application&, const RunEvent&)> on_run_event;
  CommandHandler on_command;
};

// ---------------------------------------------------------------------------------------------

// A live window, looked up by label at the moment of use; holds no GTK object. Every method
// posts to the main thread and fails only when the window is already gone.
class WindowHandle {
 public:
  WindowHandle(Application& app, std::string label) : app_(&app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> close() const;
  // Sends an event to this window only (mirrored to the automation channel as well).
  std::expected<void, std::string> emit(std::string_view event, const Json& payload) const;

 private:
  Application* app_;
  std::string label_;
};

// The event-name rule: ASCII letters, digits, '-', '/', ':' and '_', not empty.
bool is_valid_event_name(std::string_view name);
// "only alphanumeric, '-', '/', ':', '_' permitted for event names: {}"
std::string invalid_event_name_message(std::string_view name);

class AutomationChannel;

class Application {
 public:
  explicit Application(ApplicationConfig config);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const ApplicationConfig& config() const { return config_; }

  // --- managed states: one value per type, registered once, shared by reference.
  // Registers `value`; false (and `value` dropped) when the type is already managed.
  template <class T>
  bool try_manage(T value) {
    std::unique_lock lock(states_mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::make_shared<T>(std::move(value));
    return true;
  }
  // Registers `value`; a second value of the same type is a fatal error (exit status 101).
  template <class T>
  void manage(T value) {
    if (!try_manage<T>(std::move(value))) fatal_state_already_managed(typeid(T).name());
  }
  // The managed value of type T, or null when that type was never registered.
  template <class T>
  T* try_state() const {
    std::shared_lock lock(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // The managed value of type T; a type never registered is a fatal error naming it.
  template <class T>
  T& state() const {
    if (T* value = try_state<T>()) return *value;
    fatal_state_not_managed(typeid(T).name());
  }

  // --- building (before run()).
  // Registers a plug-in and runs its set-up step at once; its error is returned.
  std::expected<void, std::string> register_plugin(Plugin plugin);
  void set_command_handler(CommandHandler handler);
  void set_setup_hook(SetupHook hook);
  // Replaces the admission check of every call (window and automation channel).
  void set_permission_check(PermissionCheck check);
  // Automation socket path; normally taken (and removed) from VELLUMO_AUTOMATION_SOCKET by run().
  void set_automation_socket_path(std::string path);
  // The automation socket path the channel was started with (none when it is off).
  const std::optional<std::string>& automation_socket_path() const { return automation_socket_path_; }

  // --- running. Takes VELLUMO_AUTOMATION_SOCKET out of the environment, starts the GTK loop on
  // the calling (main) thread, runs the set-up hook (its error ends the program with the fatal
  // "Failed to setup app: {}"), opens the windows created at start, starts the automation
  // channel, delivers kReady, and returns the exit code after kExit has been delivered.
  int run(RunEventHandler handler);
  // Asks the loop to end: kExitRequested, then kExit, then run() returns `code`. Any thread.
  void exit(int code);
  // As exit(0), and marks the run as one to be started again: the caller of run() re-executes
  // the program when restart_requested() says so.
  void request_restart();
  bool restart_requested() const;

  // --- calls. Admits, routes and answers one call (window, automation channel or tests).
  void invoke(CommandRequest request, Responder responder);

  // --- events (any thread). Sent to every window and mirrored to the automation channel.
  std::expected<void, std::string> emit(std::string_view event, const Json& payload);
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const Json& payload);

  // --- windows (any thread; the answer reflects the windows open at the time of the call).
  std::optional<WindowHandle> get_window(std::string_view label);
  // Installs a handler of one window's own events (theme change, close request, ...).
  void on_window_event(std::string label, WindowEventHandler handler);

  // Runs `work` on the main thread (posted; never waited on). Any thread.
  void run_on_main_thread(std::function<void()> work);

  // Hands each new event to `mirror` too (the automation channel does this; tests may).
  void set_event_mirror(std::function<void(std::string_view, const Json&)> mirror);

  struct Impl;  // the GTK side, defined in the implementation

 private:
  [[noreturn]] static void fatal_state_already_managed(const char* type_name);
  [[noreturn]] static void fatal_state_not_managed(const char* type_name);
  void deliver_run_event(const RunEvent& event);
  void mirror(std::string_view event, const Json& payload);

  ApplicationConfig config_;
  mutable std::shared_mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<Plugin> plugins_;
  CommandHandler command_handler_;
  SetupHook setup_hook_;
  PermissionCheck permission_check_;
  RunEventHandler run_event_handler_;
  std::optional<std::string> automation_socket_path_;
  std::mutex mirror_mutex_;
  std::function<void(std::string_view, const Json&)> event_mirror_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<AutomationChannel> automation_;

  friend class WindowHandle;
};

}  // namespace vellumo::platform::webview

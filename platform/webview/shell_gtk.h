// The GTK and WebKit side of the application (internal to this folder).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"

struct _WebKitWebContext;

namespace vellumo::platform::webview {

enum class WindowAction { kUnminimize, kShow, kFocus, kClose };

struct NativeWindow;

struct Application::Impl {
  explicit Impl(Application& app);
  ~Impl();

  // Runs the GTK loop on the calling thread until exit; `after_setup` runs once the set-up
  // hook returned and the windows were opened, `before_end` once the loop has ended.
  int run(std::function<void()> after_setup, std::function<void()> before_end);

  // Runs the set-up hook, opens the windows created at start, then `after_setup`, then kReady.
  void start(const std::function<void()>& after_setup);

  // Runs `work` on the main thread: at once when called there, else posted (never waited on).
  static void post_to_main(std::function<void()> work);

  bool has_window(std::string_view label);
  // Opens a window (main thread); false when the label is taken.
  // Builds the window and starts loading its page; with `show` unset a visible window is left for
  // `show_created_window` (its web process starts meanwhile).
  bool create_window(const WindowSettings& settings, bool show = true);
  void show_created_window(const WindowSettings& settings);
  // Sends an event to one window, or to all when `label` is empty. Any thread.
  void send_event(std::optional<std::string> label, std::string event, std::string payload_json);
  std::expected<void, std::string> window_action(std::string_view label, WindowAction action);
  void add_window_event_handler(std::string label, WindowEventHandler handler);
  void request_exit(int code);
  void request_restart();
  bool restart_requested() const { return restart_.load(); }

  // Main thread only.
  void handle_script_message(NativeWindow& window, std::string_view text);
  void deliver_window_event(const std::string& label, const WindowEvent& event);
  void window_destroyed(const std::string& label);

  Application& app;
  std::string bridge_key;  // known only to the bridge script of our own pages

  std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;  // open windows, readable from any thread

  std::mutex handlers_mutex;
  std::multimap<std::string, WindowEventHandler> window_event_handlers;

  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows;  // main thread only
  ::_WebKitWebContext* web_context = nullptr;                           // main thread only
  bool exiting = false;                                                       // main thread only
  int exit_code = 0;
  std::atomic<bool> restart_{false};
};

}  // namespace vellumo::platform::webview

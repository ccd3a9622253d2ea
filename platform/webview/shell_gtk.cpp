/*
 * Runs the application's windows on GTK 3 and WebKitGTK and carries messages between their pages
 * and the core. `run` prepares the web context and enters the GTK loop, whose first idle callback,
 * `start`, builds the configured windows, calls the set-up hook and then shows them. A page's call
 * arrives as a string in `handle_script_message`, goes to the application as a command, and its
 * answer returns as a script evaluated in the page that asked. GTK objects and the `windows` map
 * belong to the UI thread and have no lock; other threads go through `post_to_main` and ask the
 * mutex-guarded `labels` whether a window exists. The colour scheme comes from the desktop portal
 * when it states a preference, otherwise from the GTK settings. After the loop ends, `run` closes
 * dialogs and windows before it lets go of the web context.
 */
#include "platform/webview/shell_gtk.h"

#include "platform/webview/file_dialog.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async/handoff.h"
#include "common/base64/base64.h"
#include "platform/webview/automation_channel.h"
#include "platform/webview/bridge_message.h"

namespace vellumo::platform::webview {
namespace {

// The page side of the bridge, injected into the top frame of every page before its own
// scripts run. The key lives only in this closure: frames and scripts that did not get this
// script cannot post calls the core accepts.
constexpr std::string_view kBridgeScript = R"JS((function () {
  if (window.__VELLUMO__) return;
  const key = "@KEY@";
  const handler = window.webkit.messageHandlers.vellumo;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;
  let nextChannel = 1;
  function post(message) {
    message.key = key;
    handler.postMessage(JSON.stringify(message));
  }
  function toBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }
  const api = {
    invoke(cmd, args, options) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        const message = { id, cmd };
        const headers = options && options.headers ? options.headers : undefined;
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
              : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
          message.body_base64 = toBase64(bytes);
          message.headers = headers || {};
        } else {
          message.args = args === undefined ? {} : args;
          if (headers) message.headers = headers;
        }
        try { post(message); } catch (error) { pending.delete(id); reject(String(error)); }
      });
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return Promise.resolve(() => { const set = listeners.get(event); if (set) set.delete(callback); });
    },
    channel(onmessage) {
      const id = nextChannel++;
      channels.set(id, onmessage);
      return "__CHANNEL__:" + id;
    },
    __resolve(id, ok, value) {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (ok) entry.resolve(value); else entry.reject(value);
    },
    __event(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const callback of Array.from(set)) {
        try { callback({ event, payload }); } catch (error) { console.error(error); }
      }
    },
    __channel(id, message) {
      const callback = channels.get(id);
      if (callback) { try { callback(message); } catch (error) { console.error(error); } }
    },
  };
  Object.defineProperty(window, "__VELLUMO__", { value: Object.freeze(api), writable: false, configurable: false });
})();)JS";

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t filled = 0;
  // `getrandom` may deliver fewer bytes than asked or be interrupted; either way the loop goes
  // round for the remainder, and it ends only when the whole buffer is filled.
  while (filled < raw.size()) {
    ssize_t got = getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  std::string out;
  for (unsigned char byte : raw) out += fmt::format("{:02x}", byte);
  return out;
}

std::string mime_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},     {".ico", "image/x-icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},    {".ttf", "font/ttf"},
      {".otf", "font/otf"},          {".mp4", "video/mp4"},       {".webm", "video/webm"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  // The comparison is case-sensitive and looks only at the end of the path: "a/b.css" gives
  // "text/css", while "a/B.CSS" falls through to the generic type.
  for (const auto& [suffix, type] : kTypes) {
    if (path.ends_with(suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

// "scheme://host[:port]" of a page address ("null" when it has none).
std::string origin_of(const char* uri) {
  if (uri == nullptr) return "null";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return "null";
  std::string origin;
  const char* host = g_uri_get_host(parsed);
  if (host != nullptr && *host != '\0') {
    origin = fmt::format("{}://{}", g_uri_get_scheme(parsed), host);
    if (g_uri_get_port(parsed) > 0) origin += fmt::format(":{}", g_uri_get_port(parsed));
  } else {
    origin = "null";
  }
  g_uri_unref(parsed);
  return origin;
}

std::string js_string(std::string_view text) {
  // A JSON string is also a valid JavaScript literal, quotes and escapes included. With `replace`,
  // bytes that are not UTF-8 become the replacement character; the default handler would throw.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct PostedWork {
  std::function<void()> work;
};

// The work was made on the posting thread and reaches the UI thread through GLib's own locks.
gboolean run_posted(gpointer data) {
  common::async::handoff_received(data);
  static_cast<PostedWork*>(data)->work();
  // Removing the source makes GLib call `free_posted`, which deletes the work. It must not be
  // deleted here as well.
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  common::async::handoff_received(data);
  delete static_cast<PostedWork*>(data);
}

}  // namespace

// The signal handlers of the window and its view hold a plain pointer to this record. It therefore
// lives on the heap at a fixed address, and it must outlast the last signal GTK can send for the
// window.
struct NativeWindow {
  Application::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::uint64_t page_generation = 0;  // bumped on every navigation; answers to an old page are dropped
  bool first_page_loaded = false;
};

namespace {

RunEvent run_event_of(RunEventKind kind, int exit_code = 0) {
  RunEvent event;
  event.kind = kind;
  event.exit_code = exit_code;
  return event;
}

WindowEvent window_event_of(WindowEventKind kind) {
  WindowEvent event;
  event.kind = kind;
  return event;
}

void evaluate(NativeWindow& window, const std::string& script) {
  // Nothing waits for the script: no callback is given, so its result and errors are not seen
  // here. Call it on the UI thread, with a record whose view still exists.
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Only WebKit's constructor runs here: the sanitizer rules name this function for the structures
// that WebKit's construction of a view keeps for the life of the process (its own frames are
// stripped of names), so it is never inlined. Nothing of ours is allocated in it.
[[gnu::noinline]] WebKitWebView* construct_webkit_view(WebKitWebContext* web_context, WebKitUserContentManager* content) {
  // WebKit accepts these two properties only while the object is being constructed, so the content
  // manager must have its script and message handler before the page is loaded.
  return WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge posts JSON text, so a value of another type did not come from its `post` and is
  // ignored.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string copy = text ? text : "";
  // `jsc_value_to_string` hands over a newly allocated string, hence the copy above and the free
  // here.
  g_free(text);
  window->impl->handle_script_message(*window, copy);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  // Counted at the start of a load, not at its end, so answers still under way for the page being
  // left already fail the comparison with their remembered number.
  if (event == WEBKIT_LOAD_STARTED) ++window->page_generation;
  // Once per window: the moment its first page is on screen (the start-up benchmark waits for it).
  if (event == WEBKIT_LOAD_FINISHED && !window->first_page_loaded) {
    window->first_page_loaded = true;
    spdlog::info("[webview] window {} finished loading its first page", window->label);
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  window->impl->deliver_window_event(window->label, window_event_of(WindowEventKind::kCloseRequested));
  // FALSE lets GTK go on to destroy the window, which leads to `on_destroy`. A handler of the
  // close event is told of the closing and has no way here to stop it.
  return FALSE;  // the window closes as usual
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  window->impl->window_destroyed(window->label);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  window->impl->deliver_window_event(window->label, window_event_of(WindowEventKind::kFocused));
  // FALSE passes the event on, so GTK and the web view still do their own focus handling.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  window->impl->deliver_window_event(window->label, window_event_of(WindowEventKind::kUnfocused));
  return FALSE;
}

// Page zoom shortcuts: Ctrl + plus / minus / 0.
constexpr double kZoomStep = 1.1;
// The steps multiply, and the result is held at these limits: from 1.0, the 17th step up would be
// about 5.05 and becomes 5.0, the 15th step down would be about 0.239 and becomes 0.25.
constexpr double kZoomMin = 0.25;
constexpr double kZoomMax = 5.0;

gboolean on_zoom_key(GtkWidget*, GdkEventKey* key, gpointer data) {
  // Only the Ctrl bit is tested, so Ctrl with Shift counts too, as many layouts need for the plus
  // sign.
  if ((key->state & GDK_CONTROL_MASK) == 0) return FALSE;
  auto* window = static_cast<NativeWindow*>(data);
  double zoom = webkit_web_view_get_zoom_level(window->view);
  switch (key->keyval) {
    // The equals key counts as plus because the two share a key on many keyboards, which lets the
    // shortcut work without Shift.
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: zoom = std::min(zoom * kZoomStep, kZoomMax); break;
    case GDK_KEY_minus: case GDK_KEY_KP_Subtract: zoom = std::max(zoom / kZoomStep, kZoomMin); break;
    case GDK_KEY_0: case GDK_KEY_KP_0: zoom = 1.0; break;
    default: return FALSE;
  }
  webkit_web_view_set_zoom_level(window->view, zoom);
  // TRUE ends the handling of the key, so the page does not see a zoom shortcut; the FALSE returns
  // above let other keys through to it.
  return TRUE;
}

// The desktop's colour scheme as the settings portal reports it: 1 prefers dark, 2 prefers
// light, anything else (0, or no portal) has no preference and the GTK settings decide.
std::atomic<int> g_portal_color_scheme{0};

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr int kPortalCallTimeoutMs = 1000;

bool gtk_settings_prefer_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // `g_object_get` returns a copy of the theme name, which must be freed, and may leave it null;
  // null is treated as an empty name.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  for (char& c : name) c = static_cast<char>(g_ascii_tolower(c));
  // Either sign is enough: a theme called "Adwaita-dark" counts as dark even when the preference
  // flag is off.
  return prefer_dark || name.find("dark") != std::string::npos;
}

bool system_prefers_dark() {
  switch (g_portal_color_scheme.load()) {
    case 1: return true;
    case 2: return false;
    default: return gtk_settings_prefer_dark();
  }
}

void deliver_theme_change(Application::Impl* impl) {
  WindowEvent event = window_event_of(WindowEventKind::kThemeChanged);
  event.dark_theme = system_prefers_dark();
  std::vector<std::string> labels;
  // The labels are copied first because a handler may open or close a window, which would change
  // the map during the loop.
  for (const auto& [label, window] : impl->windows) labels.push_back(label);
  for (const auto& label : labels) impl->deliver_window_event(label, event);
}

void on_theme_changed(GObject*, GParamSpec*, gpointer data) {
  deliver_theme_change(static_cast<Application::Impl*>(data));
}

// The colour scheme inside a portal value: a uint32, possibly wrapped in variants (older portals
// answer "Read" with a variant in a variant). Bounded: at most four wrappings are opened.
std::optional<int> color_scheme_of(GVariant* value) {
  // Takes a reference of its own, so each round can drop the wrapper it has opened and the
  // caller's value stays valid. A value that is still wrapped after four rounds, or is not a
  // uint32, gives no scheme.
  GVariant* current = g_variant_ref(value);
  for (int depth = 0; depth < 4 && g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* inner = g_variant_get_variant(current);
    g_variant_unref(current);
    current = inner;
  }
  std::optional<int> scheme;
  if (g_variant_is_of_type(current, G_VARIANT_TYPE_UINT32)) scheme = static_cast<int>(g_variant_get_uint32(current));
  g_variant_unref(current);
  return scheme;
}

// Handed as a plain pointer to the asynchronous bus calls and to the signal subscription, so it
// must stay alive as long as any of them can still answer.
struct PortalWatch {
  Application::Impl* impl = nullptr;
  GDBusConnection* connection = nullptr;
  bool asked_with_read = false;  // older portals answer only "Read"
};

void on_portal_read(GObject* source, GAsyncResult* result, gpointer data);

void ask_portal_color_scheme(PortalWatch* watch, const char* method) {
  // The reply arrives later in `on_portal_read`, on the loop. A reply of a type other than "(v)",
  // or none within a second, arrives there as an error.
  g_dbus_connection_call(watch->connection, kPortalName, kPortalPath, kPortalSettings, method,
                         g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, on_portal_read, watch);
}

void on_portal_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // With "&s" the two names point into `parameters` and must not be freed; "v" gives a new
  // reference, which is released at the end.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  if (g_strcmp0(name_space, kAppearanceNamespace) == 0 && g_strcmp0(key, kColorSchemeKey) == 0) {
    if (auto scheme = color_scheme_of(value)) {
      // Stored before the event goes out, because `deliver_theme_change` works out the dark flag
      // from this value.
      g_portal_color_scheme = *scheme;
      deliver_theme_change(static_cast<PortalWatch*>(data)->impl);
    }
  }
  g_variant_unref(value);
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* watch = static_cast<PortalWatch*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    // The error has to be examined before it is cleared. `asked_with_read` allows one second
    // attempt, so a portal that knows neither method does not cause endless calls.
    const bool unknown_method = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_clear_error(&error);  // otherwise no portal: the GTK settings decide
    if (unknown_method && !watch->asked_with_read) {
      watch->asked_with_read = true;
      ask_portal_color_scheme(watch, "Read");
    }
    return;
  }
  GVariant* value = nullptr;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  if (value == nullptr) return;
  auto scheme = color_scheme_of(value);
  g_variant_unref(value);
  // An event goes out only if the outcome changes. With a dark GTK theme and no portal preference
  // yet, a reply of 1 is stored but dark stays dark, so nothing is delivered; a reply of 2 turns
  // it light and is announced.
  if (scheme && *scheme != g_portal_color_scheme.load()) {
    const bool was_dark = system_prefers_dark();
    g_portal_color_scheme = *scheme;
    if (system_prefers_dark() != was_dark) deliver_theme_change(watch->impl);
  }
}

// Follows the settings portal's colour scheme when a session bus is there; never blocks the loop
// (the read and the bus connection are asynchronous) and never starts a bus of its own.
void watch_portal_color_scheme(Application::Impl* impl) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Either sign of a bus is enough: an address in the environment, or the usual "bus" socket in
  // the user's runtime folder. Without one, `g_bus_get` could try to launch a bus.
  const bool bus_there = (address != nullptr && address[0] != '\0') ||
                         (runtime != nullptr && runtime[0] == '/' &&
                          g_file_test(fmt::format("{}/bus", runtime).c_str(), G_FILE_TEST_EXISTS));
  if (!bus_there) return;
  // Static because the connection and its replies outlive this call. There is one watch per
  // process, so a second call would redirect it to another `impl`.
  static PortalWatch watch;
  watch.impl = impl;
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* watching = static_cast<PortalWatch*>(data);
        watching->connection = g_bus_get_finish(result, nullptr);
        if (watching->connection == nullptr) return;
        // Subscribed before the first question is asked, so a change made between the two is still
        // noticed. The signal is filtered by sender, interface and path here; the setting itself
        // is checked in the handler.
        g_dbus_connection_signal_subscribe(watching->connection, kPortalName, kPortalSettings, "SettingChanged",
                                           kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_setting_changed,
                                           watching, nullptr);
        ask_portal_color_scheme(watching, "ReadOne");
      },
      &watch);
}

// The application's own origin: vellumo://localhost/<path> answered from the asset table.
void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  std::string host;
  if (GUri* parsed = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
    host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    g_uri_unref(parsed);
  }
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  // Decoded once, after the default page has been chosen: "/a%20b.png" is looked up as "/a b.png".
  // For an invalid escape GLib returns null and the path is used as it came.
  if (char* unescaped = g_uri_unescape_string(path.c_str(), nullptr)) {
    path = unescaped;
    g_free(unescaped);
  }
  std::optional<ServedAsset> asset;
  const auto& assets = impl->app.config().assets;
  // A request for any other host under this scheme is answered 404 without asking the asset table.
  if (host == "localhost" && assets) asset = assets->serve(path);

  GBytes* bytes = nullptr;
  int status = 200;
  if (!asset) {
    status = 404;
    bytes = g_bytes_new_static("", 0);
  } else if (!asset->owned_body.empty() || asset->bytes.data() == nullptr) {
    bytes = g_bytes_new(asset->owned_body.data(), asset->owned_body.size());
  } else {
    bytes = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());  // constant data: not copied
  }
  gsize length = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, and the response in turn holds the stream, so
  // the local references can be dropped at once.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, status == 200 ? mime_type_for(path).c_str() : "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy comes with the asset, so each response carries the one that belongs to it, and a
  // 404 carries none.
  if (asset && asset->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

// Sixteen random bytes give 32 hexadecimal digits, which need no escaping inside the quoted
// literal of the bridge script. The same key serves every window of this object.
Application::Impl::Impl(Application& application) : app(application), bridge_key(random_hex(16)) {}

Application::Impl::~Impl() = default;

void Application::Impl::post_to_main(std::function<void()> work) {
  GMainContext* context = g_main_context_default();
  // On the thread that is running the loop, the work runs at once, inside the caller. A caller
  // must therefore hold no lock that the work, or a handler it calls, may take.
  if (g_main_context_is_owner(context)) {
    work();
    return;
  }
  GSource* source = g_idle_source_new();
  // An idle source normally waits behind redrawing. Default priority avoids that, and sources of
  // equal priority run in the order they were attached, so answers and events posted by one thread
  // keep their order.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* posted = new PostedWork{std::move(work)};
  common::async::handoff_sent(posted);
  // `free_posted` belongs to the source, so the work is deleted even if the source is destroyed
  // without having run.
  g_source_set_callback(source, run_posted, posted, free_posted);
  g_source_attach(source, context);
  g_source_unref(source);
}

bool Application::Impl::has_window(std::string_view label) {
  // Asks the guarded copy of the names, not `windows`, so that a thread other than the UI thread
  // may call it.
  std::lock_guard lock(labels_mutex);
  return labels.find(label) != labels.end();
}

bool Application::Impl::create_window(const WindowSettings& settings, bool show) {
  // Labels are unique while a window lives; a second window with the same label is refused before
  // anything is built.
  if (windows.contains(settings.label)) return false;
  auto native = std::make_unique<NativeWindow>();
  native->impl = this;
  native->label = settings.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script(kBridgeScript);
  // The placeholder is five characters long and occurs once. The script must be complete and added
  // before the load below, since WebKit injects it as the document starts.
  script.replace(script.find("@KEY@"), 5, bridge_key);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler(content, "vellumo");
  // The raw pointer stays valid when `native` is moved into the map at the end, because only the
  // owning pointer moves and the record stays where it is.
  g_signal_connect(content, "script-message-received::vellumo", G_CALLBACK(on_script_message), native.get());

  native->view = construct_webkit_view(web_context, content);
  g_object_unref(content);
  g_signal_connect(native->view, "load-changed", G_CALLBACK(on_load_changed), native.get());

  native->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(native->window);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(settings.width), static_cast<int>(settings.height));
  // Only the limits flagged in `hints` take effect. When one side of a pair is missing it gets a
  // neutral value: a minimum width of 400 alone gives 400 by 0, a maximum width of 800 alone gives
  // 800 by 32767.
  GdkGeometry geometry{};
  int hints = 0;
  if (settings.min_width || settings.min_height) {
    geometry.min_width = static_cast<int>(settings.min_width.value_or(0));
    geometry.min_height = static_cast<int>(settings.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (settings.max_width || settings.max_height) {
    geometry.max_width = static_cast<int>(settings.max_width.value_or(G_MAXINT16));
    geometry.max_height = static_cast<int>(settings.max_height.value_or(G_MAXINT16));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (settings.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_decorated(window, settings.decorations);
  gtk_window_set_keep_above(window, settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
  gtk_window_set_accept_focus(window, settings.focused);
  if (settings.transparent) {
    // The visual has to be chosen before the window is realised, so this comes ahead of any
    // showing. Without an alpha-capable visual the window keeps its default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(native->window))) {
      gtk_widget_set_visual(native->window, visual);
      gtk_widget_set_app_paintable(native->window, TRUE);
    }
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(native->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(native->window), GTK_WIDGET(native->view));
  g_signal_connect(native->window, "delete-event", G_CALLBACK(on_delete), native.get());
  g_signal_connect(native->window, "destroy", G_CALLBACK(on_destroy), native.get());
  g_signal_connect(native->window, "focus-in-event", G_CALLBACK(on_focus_in), native.get());
  g_signal_connect(native->window, "focus-out-event", G_CALLBACK(on_focus_out), native.get());
  if (settings.zoom_hotkeys) g_signal_connect(native->window, "key-press-event", G_CALLBACK(on_zoom_key), native.get());

  // A start page with "://" is loaded as it stands; "index.html" is put behind the application's
  // own origin.
  std::string address = settings.start_page.find("://") != std::string::npos
                            ? settings.start_page
                            : fmt::format("{}/{}", kAppOrigin, settings.start_page);
  webkit_web_view_load_uri(native->view, address.c_str());

  if (settings.maximized) gtk_window_maximize(window);
  if (settings.fullscreen) gtk_window_fullscreen(window);
  gtk_widget_show(GTK_WIDGET(native->view));
  // With `show` false the window is complete and its page already requested, but it stays hidden
  // until `show_created_window`.
  if (settings.visible && show) gtk_widget_show(native->window);

  {
    std::lock_guard lock(labels_mutex);
    labels.insert(settings.label);
  }
  windows.emplace(settings.label, std::move(native));
  return true;
}

void Application::Impl::window_destroyed(const std::string& label) {
  {
    // The name goes first, so other threads stop seeing the window before its handlers run. The
    // record is still in `windows` during them: a handler may open another window, which keeps the
    // application running, but not one with this same label.
    std::lock_guard lock(labels_mutex);
    labels.erase(label);
  }
  deliver_window_event(label, window_event_of(WindowEventKind::kDestroyed));
  if (auto it = windows.find(label); it != windows.end()) {
    // The GTK objects are being finalised by GTK itself; release our record afterwards.
    auto* record = it->second.release();
    windows.erase(it);
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
      delete static_cast<NativeWindow*>(data);
      return G_SOURCE_REMOVE;
    }, record, nullptr);
  }
  // Closing the last window ends the application with code 0. During the teardown in `run`,
  // `exiting` is already set and no second exit is requested.
  if (windows.empty() && !exiting) request_exit(0);
}

void Application::Impl::deliver_window_event(const std::string& label, const WindowEvent& event) {
  RunEvent run_event = run_event_of(RunEventKind::kWindowEvent);
  run_event.window_label = label;
  run_event.window_event = event;
  app.deliver_run_event(run_event);
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(handlers_mutex);
    auto [begin, end] = window_event_handlers.equal_range(label);
    // Copied under the lock and called after it is released, so a handler may itself add handlers.
    // One added during the delivery is first called for the next event.
    for (auto it = begin; it != end; ++it) handlers.push_back(it->second);
  }
  for (auto& handler : handlers) handler(app, label, event);
}

void Application::Impl::add_window_event_handler(std::string label, WindowEventHandler handler) {
  std::lock_guard lock(handlers_mutex);
  window_event_handlers.emplace(std::move(label), std::move(handler));
}

void Application::Impl::handle_script_message(NativeWindow& window, std::string_view text) {
  // A message that does not parse or is refused by the key check ends here: it is logged, no
  // command runs and no answer is sent.
  auto message = parse_bridge_message(text, bridge_key);
  if (!message) {
    spdlog::warn("[webview] dropped {}", message.error());
    return;
  }
  std::uint64_t id = message->id;
  std::string label = window.label;
  // Answers remember the label and the page's number instead of the record, which may be gone by
  // then. Call ids start at 1 again on each page: without the number, a late answer to call 1 of
  // page 3 would settle call 1 of page 4.
  std::uint64_t generation = window.page_generation;

  CommandRequest request;
  request.command = std::move(message->command);
  request.window_label = label;
  // Address and origin are read from the view, not from the message, so they are what WebKit
  // reports and not what the page's script says.
  const char* page_url = webkit_web_view_get_uri(window.view);
  request.origin = origin_of(page_url);
  request.page_url = page_url != nullptr ? page_url : "";
  if (message->body_base64) {
    // Text that is not valid base64 becomes an empty body, and the command is still called with a
    // raw body present.
    request.raw_body = common::base64_decode(*message->body_base64).value_or(std::string());
  }
  request.args = std::move(message->args);
  request.headers = std::move(message->headers);
  Impl* self = this;
  request.open_channel = [self, label, generation](std::uint64_t channel) {
    return Channel(channel, [self, label, generation](std::uint64_t channel_id, const Json& payload) {
      std::string script = fmt::format("window.__VELLUMO__&&window.__VELLUMO__.__channel({},{})", channel_id,
                                       payload.dump(-1, ' ', false, Json::error_handler_t::replace));
      post_to_main([self, label, generation, script = std::move(script)] {
        // Looked up again on the UI thread, because the window may have closed or moved to another
        // page since the message was sent; then it is dropped silently.
        auto it = self->windows.find(label);
        if (it != self->windows.end() && it->second->page_generation == generation) evaluate(*it->second, script);
      });
    });
  };
  // Built while `request.command` still has its value, since the request is moved away in the call
  // to `invoke`. `json_text` goes into the script as it is, so it must be complete, valid JSON.
  Responder responder(request.command, [self, label, generation, id](bool ok, std::string json_text) {
    std::string script = fmt::format("window.__VELLUMO__&&window.__VELLUMO__.__resolve({},{},{})", id,
                                     ok ? "true" : "false", json_text);
    post_to_main([self, label, generation, script = std::move(script)] {
      auto it = self->windows.find(label);
      if (it != self->windows.end() && it->second->page_generation == generation) evaluate(*it->second, script);
    });
  });
  app.invoke(std::move(request), std::move(responder));
}

void Application::Impl::send_event(std::optional<std::string> label, std::string event, std::string payload_json) {
  {
    std::lock_guard lock(labels_mutex);
    if (labels.empty()) return;  // no window to deliver to; nothing is queued for later
  }
  // The event name is quoted here, while the payload is inserted unchanged and must already be
  // JSON. The leading test makes the script do nothing in a page that has no bridge.
  std::string script =
      fmt::format("window.__VELLUMO__&&window.__VELLUMO__.__event({},{})", js_string(event), payload_json);
  post_to_main([this, label = std::move(label), script = std::move(script)] {
    // Without a label every window receives the event. It is not tied to a page number, so it
    // reaches whichever page is loaded when the script runs.
    for (auto& [window_label, window] : windows) {
      if (!label || *label == window_label) evaluate(*window, script);
    }
  });
}

std::expected<void, std::string> Application::Impl::window_action(std::string_view label, WindowAction action) {
  // Success means that the window was known at this moment. The action itself may run later, and
  // if the window has closed by then, nothing happens and no error is reported.
  if (!has_window(label)) return std::unexpected(std::string("window not found"));
  post_to_main([this, label = std::string(label), action] {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    GtkWindow* window = GTK_WINDOW(it->second->window);
    switch (action) {
      case WindowAction::kUnminimize: gtk_window_deiconify(window); break;
      case WindowAction::kShow: gtk_widget_show(it->second->window); break;
      case WindowAction::kFocus: gtk_window_present(window); break;
      // This asks for a close just as the title bar's button does, so `on_delete` runs and the
      // close event is delivered before the window is destroyed.
      case WindowAction::kClose: gtk_window_close(window); break;
    }
  });
  return {};
}

void Application::Impl::request_exit(int code) {
  post_to_main([this, code] {
    // The first request wins: after an exit with code 3, the 0 from the last window's closing is
    // ignored. The flag is set before the events go out, so a handler that asks for an exit again
    // does not start a second round.
    if (exiting) return;
    exiting = true;
    exit_code = code;
    app.deliver_run_event(run_event_of(RunEventKind::kExitRequested, code));
    app.deliver_run_event(run_event_of(RunEventKind::kExit, code));
    gtk_main_quit();
  });
}

void Application::Impl::request_restart() {
  // Set before the exit is requested, because on the UI thread `request_exit` does its work before
  // it returns.
  restart_ = true;
  request_exit(0);
}

namespace {

// Lives on the stack of `run`, which stays in place while the loop calls `start_application` with
// its address.
struct RunState {
  Application::Impl* impl;
  std::function<void()> after_setup;
};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // Ends the process at once, without destructors or exit handlers, so other threads cannot run
  // into objects that are being torn down. This is also why the message is flushed by hand.
  std::_Exit(101);
}

gboolean start_application(gpointer data) {
  auto* state = static_cast<RunState*>(data);
  state->impl->start(state->after_setup);
  return G_SOURCE_REMOVE;
}

}  // namespace

void Application::Impl::show_created_window(const WindowSettings& settings) {
  // Looked up anew because the set-up hook may already have closed the window.
  auto it = windows.find(settings.label);
  if (it == windows.end() || !settings.visible) return;
  gtk_widget_show(it->second->window);
}

void Application::Impl::start(const std::function<void()>& after_setup) {
  // The windows of the start are built and their pages requested before the set-up hook, so
  // WebKit's own processes start while it runs; the pages are served, and the windows shown,
  // once it has returned (nothing of the loop runs in between).
  std::vector<const WindowSettings*> started;
  for (const auto& settings : app.config().windows) {
    // The kept pointers lead into the configuration's own list, which must not change until the
    // windows are shown. A window refused for a repeated label is not added.
    if (settings.create_at_start && create_window(settings, false)) started.push_back(&settings);
  }
  if (app.setup_hook_) {
    auto set_up = app.setup_hook_(app);
    // A failed set-up does not return from here: no window has been shown by this function yet,
    // and the process ends with status 101.
    if (!set_up) fatal(fmt::format("Failed to setup app: {}", set_up.error()));
  }
  for (const WindowSettings* settings : started) show_created_window(*settings);
  if (after_setup) after_setup();
  // Reported last, so its receivers find the windows created and both the set-up hook and
  // `after_setup` finished.
  app.deliver_run_event(run_event_of(RunEventKind::kReady));
}

int Application::Impl::run(std::function<void()> after_setup, std::function<void()> before_end) {
  if (!gtk_init_check(nullptr, nullptr)) fatal("failed to initialise GTK: no display available");
  // The web view's own data (storage, caches) lives under the application's identifier in the
  // user's data and cache folders.
  std::string identifier = app.config().identifier.empty() ? std::string("vellumo") : app.config().identifier;
  std::string data_folder = fmt::format("{}/{}/webview", g_get_user_data_dir(), identifier);
  std::string cache_folder = fmt::format("{}/{}/webview", g_get_user_cache_dir(), identifier);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_folder.c_str(), "base-cache-directory", cache_folder.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  WebKitWebContext* context = web_context;
  std::string scheme(kAppScheme);
  // The scheme must be known to the context before the first view loads a page from it, which
  // `start` does later, inside the loop.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_app_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // Both properties are watched because `gtk_settings_prefer_dark` looks at both. A change of
    // either is delivered even when the answer stays the same.
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_changed), this);
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_changed), this);
  }
  watch_portal_color_scheme(this);

  RunState state{this, std::move(after_setup)};
  // Run from inside the loop rather than called directly: by then this thread owns the context, so
  // `post_to_main` works at once, and an exit asked for during set-up has a running loop to quit.
  g_idle_add(start_application, &state);
  gtk_main();

  // A dialog still open is answered as cancelled, so the thread waiting for it can end.
  cancel_open_file_dialogs();
  // Called while the windows and the web context still exist; they are taken down after it
  // returns.
  if (before_end) before_end();
  std::vector<GtkWidget*> open;
  for (auto& [label, window] : windows) open.push_back(window->window);
  // Destroying a window removes its entry from `windows` through `on_destroy`, so the loop walks a
  // separate list. The pending events are then worked off, which also runs the record deletions
  // that `window_destroyed` has queued.
  for (GtkWidget* widget : open) gtk_widget_destroy(widget);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // Released after the windows, since their views were built on this context.
  g_clear_object(&web_context);
  return exit_code;
}

}  // namespace vellumo::platform::webview

// The error-report client: our own small Sentry client. It keeps one process-wide scope (tags,
// user, the last 100 breadcrumbs), turns each handled report into an event in a fresh copy of
// that scope, passes the event through the before-send filter (four diagnostic schemas rebuilt
// from their allow-lists, every other event redacted), and sends it as a standard envelope from
// a bounded queue (the oldest waiting envelope is dropped when the queue is full) on its own
// sender thread, so no caller ever waits on the network. At exit the queue is flushed for at
// most 2 seconds. Without a DSN nothing is started and nothing is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::logging::error_reports {

inline constexpr std::string_view kDsnVariable = "VELLUMO_SENTRY_DSN";
inline constexpr std::string_view kEnvironmentVariable = "VELLUMO_SENTRY_ENVIRONMENT";
inline constexpr std::string_view kDefaultEnvironment = "production";
inline constexpr std::string_view kRuntimeTag = "cpp-native";
inline constexpr std::size_t kMaxBreadcrumbs = 100;
inline constexpr std::size_t kDefaultQueueLimit = 64;
inline constexpr std::chrono::milliseconds kExitFlushLimit{2000};
inline constexpr std::chrono::milliseconds kSendTimeout{10000};
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::size_t kLogContextBytes = 131072;
inline constexpr std::string_view kStorageLogBucket = "user-logs";

// --- Configuration -----------------------------------------------------------------------------

/// A parsed DSN: "<scheme>://<public key>@<host>[:port][/path]/<project id>".
struct Dsn {
  std::string scheme;      // "https" (or "http" for a loopback sink)
  std::string public_key;  // never logged
  std::string host;        // host[:port]
  std::string path;        // "" or "/prefix"
  std::string project_id;  // decimal digits
  /// "<scheme>://<host><path>/api/<project id>/envelope/".
  std::string envelope_url() const;
};
/// Nothing when the text is not a DSN of that form.
std::optional<Dsn> parse_dsn(std::string_view text);

/// The DSN built into this build (a build setting; may be empty).
std::string_view built_in_dsn() noexcept;
/// `VELLUMO_SENTRY_DSN` trimmed; when absent, not UTF-8 or blank, the built-in DSN trimmed;
/// nothing when that is empty too.
std::optional<std::string> sentry_dsn();
/// "vellumo@" + the application version.
std::string sentry_release(std::string_view app_version);
/// `VELLUMO_SENTRY_ENVIRONMENT` trimmed, "production" when absent or empty.
std::string sentry_environment();

/// The e-mail claim of a JSON Web Token (signature not checked), trimmed; nothing when any step
/// fails or the claim is empty.
std::optional<std::string> email_from_access_token(std::string_view token);

/// The top-level `version` string of the agent package manifest (a JSON text); nothing when it
/// does not parse or has none.
std::optional<std::string> version_from_package_manifest(std::string_view manifest_text);

/// "app-" + version, "app" for an empty version.
std::string app_log_stem(std::string_view version);
/// The storage object paths of a signed-in user's uploaded logs ("user-logs/<e-mail>/<name>").
std::vector<std::string> storage_log_object_paths(std::string_view email, std::string_view stem);

// --- The before-send filter ----------------------------------------------------------------------

/// Rebuilds the four diagnostic schemas from their allow-lists; every other event is redacted in
/// place (message, exception values, string extras, tag values, breadcrumb messages). Never drops
/// an event.
nlohmann::json filter_event_before_send(nlohmann::json event);

// --- The client ----------------------------------------------------------------------------------

struct ClientOptions {
  Dsn dsn;
  std::string release;
  std::string environment{kDefaultEnvironment};
  std::size_t queue_limit = kDefaultQueueLimit;
  std::chrono::milliseconds send_timeout = kSendTimeout;
  /// Timestamps of events and breadcrumbs (the system clock when null).
  const common::Clock* clock = nullptr;
};

/// One attachment of an event.
struct Attachment {
  std::string filename;
  std::string content_type = "text/plain";
  std::string bytes;
};

class ErrorReportClient final : public HandledReportSink, public std::enable_shared_from_this<ErrorReportClient> {
 public:
  /// Starts the sender thread.
  static std::shared_ptr<ErrorReportClient> start(ClientOptions options);
  ~ErrorReportClient() override;
  ErrorReportClient(const ErrorReportClient&) = delete;
  ErrorReportClient& operator=(const ErrorReportClient&) = delete;

  // HandledReportSink: never blocks on the network.
  void capture(const HandledReportEvent& event) override;
  void breadcrumb(const ReportBreadcrumb& breadcrumb) override;

  /// A plain message event at "info", "warning" or "error", in the current scope.
  void capture_message(std::string_view message, std::string_view level);

  /// Captures an event object already shaped (message, level, tags, extra, fingerprint). With
  /// `keep_context` the scope's tags, user and breadcrumbs are added (the event's own tags win);
  /// with `attach_log_context` the diagnostic-log context is added on the sender thread.
  void capture_event(nlohmann::json event, bool keep_context, bool attach_log_context);

  // The process-wide scope.
  void set_tag(const std::string& key, std::string value);
  /// The user record { id, email } (no user when both are absent).
  void set_user(std::optional<std::string> id, std::optional<std::string> email);
  /// Where the application log is (for the diagnostic-log context).
  void set_log_path(std::optional<std::filesystem::path> path);

  /// Waits until every queued envelope has been sent (or failed), at most `limit`.
  bool flush(std::chrono::milliseconds limit);
  /// Flushes for at most `limit`, then cancels what is still being sent and stops the sender.
  void close(std::chrono::milliseconds limit = kExitFlushLimit);

  /// Envelopes dropped because the queue was full.
  std::size_t dropped_count() const;

  /// The envelope text of one event (header, event item, then attachments).
  static std::string build_envelope(const nlohmann::json& event, const std::vector<Attachment>& attachments,
                                    const Dsn& dsn);

 private:
  explicit ErrorReportClient(ClientOptions options);
  struct Pending {
    nlohmann::json event;
    bool attach_log_context = false;
    std::optional<std::string> user_email;
    std::optional<std::filesystem::path> log_path;
  };
  void enqueue(Pending pending);
  void run_sender();
  void send_one(Pending pending);
  nlohmann::json scope_event(nlohmann::json event, bool keep_context);
  double timestamp_now() const;

  ClientOptions options_;
  struct SenderState;
  std::shared_ptr<SenderState> sender_;

  mutable std::mutex scope_mutex_;
  std::map<std::string, std::string> tags_;
  std::optional<std::string> user_id_;
  std::optional<std::string> user_email_;
  std::optional<std::filesystem::path> log_path_;
  std::deque<nlohmann::json> breadcrumbs_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Pending> queue_;
  std::size_t in_flight_ = 0;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread sender_thread_;
};

// --- Process-wide state ------------------------------------------------------------------------

struct SentryInit {
  std::optional<std::string> install_id;
  std::string app_version;
  std::optional<std::string> vudod_version;
  /// Replaces the DSN lookup (tests); nothing: `sentry_dsn()`.
  std::optional<std::string> dsn_override;
  std::size_t queue_limit = kDefaultQueueLimit;
};

/// Starts the client when there is a DSN, sets the scope (tags `runtime`, `vudod_version`, the
/// user id), installs it as the handled-report sink and the full redaction as the report
/// redactor, and turns `capture_enabled` on. Without a DSN nothing happens. A second call
/// replaces and closes the first client.
void init_sentry(const SentryInit& init);
/// Closes the client (flushing for at most 2 s) and uninstalls it; `capture_enabled` goes off.
void shutdown_sentry();
/// Whether the client has started (read without a lock).
bool capture_enabled() noexcept;
/// The started client, or null.
std::shared_ptr<ErrorReportClient> current_client();

/// A copy of the install id given at start.
std::optional<std::string> sentry_install_id();
std::optional<std::string> sentry_user_email();
/// Set or clear the e-mail of the reports' user (nothing while the client is not started).
void set_user_email(const std::string& email);
void clear_user_email();
void update_sentry_user(std::optional<std::string> email);

/// The full path of the application's current log file (read by the diagnostic-log context).
void set_app_log_path(const std::filesystem::path& path);
std::optional<std::filesystem::path> app_log_path();

}  // namespace vellumo::core::logging::error_reports

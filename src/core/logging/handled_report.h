// Handled error reports. Every failure the application handles and goes on from is filed here
// with an area, a failure code, an optional detail and optional tags and extras. The report is
// normalised, redacted and turned into an event (tags, extras, fingerprint, level, message) that
// goes to the installed sink: the error-report client in the program, a recording sink in tests,
// nothing until one is installed. Filing a report never fails towards its caller.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumo::core::logging {

enum class ReportLevel { warning, error };

/// "warning" or "error".
std::string_view to_text(ReportLevel level) noexcept;

/// Tags or extras given by a caller: text keys (ordered) to JSON values.
using ReportMap = std::map<std::string, nlohmann::json>;

/// One handled report as the error-report client receives it.
struct HandledReportEvent {
  ReportLevel level = ReportLevel::error;
  /// "<message text>: <area>.<failure>", e.g. "handled error: local_server.bind_failed".
  std::string message;
  std::string area;     // normalised
  std::string failure;  // normalised
  /// When on, the report also carries what the surrounding code put into the client's current
  /// scope (user, breadcrumbs, earlier tags); when off it carries only what is below.
  bool keep_context = true;
  /// "handled" = "true", "area", "failure", then the caller's tags, normalised.
  std::map<std::string, std::string> tags;
  /// "detail" (redacted, at most 1,000 bytes plus "...[truncated]"), then the caller's extras
  /// (key normalised, value text), each a JSON string.
  std::map<std::string, std::string> extras;
  /// ["handled", area, failure].
  std::vector<std::string> fingerprint;
};

/// Tags that the reports filed on this thread carry while the object lives, when their
/// keep-context flag is on (a temporary scope around a report, e.g. the kind of an I/O error).
/// Nested objects add to the outer ones; a report's own tags win over them. Keys and values are
/// used as given.
class ScopedReportTags {
 public:
  explicit ScopedReportTags(std::map<std::string, std::string> tags);
  ScopedReportTags(std::initializer_list<std::pair<const std::string, std::string>> tags)
      : ScopedReportTags(std::map<std::string, std::string>(tags)) {}
  ~ScopedReportTags();
  ScopedReportTags(const ScopedReportTags&) = delete;
  ScopedReportTags& operator=(const ScopedReportTags&) = delete;
};

/// Sets a tag that every later report with its keep-context flag on carries (a permanent change
/// of the reporting scope, e.g. where Blender was found); a second call with the same key
/// replaces the value. Scoped tags and a report's own tags win over it.
void set_permanent_report_tag(const std::string& key, std::string value);
/// Removes a permanent tag (no effect when it is not set).
void remove_permanent_report_tag(const std::string& key);
/// The permanent tags set so far.
std::map<std::string, std::string> permanent_report_tags();

/// A note of what happened before a report (the error-report client keeps the last 100 and
/// every later report that keeps its context carries them).
struct ReportBreadcrumb {
  std::string category;
  std::string message;
  /// "info", "warning" or "error".
  std::string level = "info";
  /// Structured data (a JSON object) or null.
  nlohmann::json data;
};

/// Where handled reports go.
class HandledReportSink {
 public:
  virtual ~HandledReportSink() = default;
  virtual void capture(const HandledReportEvent& event) = 0;
  /// Breadcrumbs are dropped unless the sink keeps them.
  virtual void breadcrumb(const ReportBreadcrumb& /*breadcrumb*/) {}
};

/// Installs the process-wide sink (nullptr: reports are dropped). Returns the previous one.
std::shared_ptr<HandledReportSink> set_handled_report_sink(std::shared_ptr<HandledReportSink> sink);

/// A sink that keeps every event, for tests.
class RecordingReportSink final : public HandledReportSink {
 public:
  void capture(const HandledReportEvent& event) override;
  void breadcrumb(const ReportBreadcrumb& breadcrumb) override;
  std::vector<HandledReportEvent> events() const;
  std::vector<ReportBreadcrumb> breadcrumbs() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<HandledReportEvent> events_;
  std::vector<ReportBreadcrumb> breadcrumbs_;
};

/// Installs a recording sink for the life of the object and restores the previous sink after.
class ScopedRecordingSink {
 public:
  ScopedRecordingSink();
  ~ScopedRecordingSink();
  ScopedRecordingSink(const ScopedRecordingSink&) = delete;
  ScopedRecordingSink& operator=(const ScopedRecordingSink&) = delete;
  RecordingReportSink& sink() { return *sink_; }
  std::vector<HandledReportEvent> events() const { return sink_->events(); }

 private:
  std::shared_ptr<RecordingReportSink> sink_;
  std::shared_ptr<HandledReportSink> previous_;
};

/// Redaction applied to details and value texts. The default is the whole redaction: URLs and
/// user-infos, secret-named fields, token fields ("[REDACTED]"), every secret form of the log
/// redaction and e-mail addresses ("[REDACTED:email]"), before error capture runs as after; a
/// test may install another (null puts the default back).
using Redactor = std::string (*)(std::string_view text);
void set_report_redactor(Redactor redactor);
std::string redact_for_report(std::string_view text);

// --- Filing reports ------------------------------------------------------------------------

/// Level error, message "handled error", keep-context on, no tags, no extras.
void report_handled_error(std::string_view area, std::string_view failure,
                          std::optional<std::string_view> detail = std::nullopt) noexcept;
/// Level warning, message "handled warning", keep-context on, no tags, no extras.
void report_handled_warning(std::string_view area, std::string_view failure,
                            std::optional<std::string_view> detail = std::nullopt) noexcept;

void report_handled_error_with_detail(std::string_view area, std::string_view failure,
                                      std::optional<std::string_view> detail,
                                      const std::optional<ReportMap>& tags = std::nullopt,
                                      const std::optional<ReportMap>& extras = std::nullopt) noexcept;
void report_handled_warning_with_detail(std::string_view area, std::string_view failure,
                                        std::optional<std::string_view> detail,
                                        const std::optional<ReportMap>& tags = std::nullopt,
                                        const std::optional<ReportMap>& extras = std::nullopt) noexcept;

/// As the `_with_detail` forms, but keep-context off: the report starts from an empty scope.
void report_handled_error_unflagged(std::string_view area, std::string_view failure,
                                    std::optional<std::string_view> detail,
                                    const std::optional<ReportMap>& tags = std::nullopt,
                                    const std::optional<ReportMap>& extras = std::nullopt) noexcept;
void report_handled_warning_unflagged(std::string_view area, std::string_view failure,
                                      std::optional<std::string_view> detail,
                                      const std::optional<ReportMap>& tags = std::nullopt,
                                      const std::optional<ReportMap>& extras = std::nullopt) noexcept;

/// The common path of all of the above: normalises area and failure, redacts and cuts the
/// detail, builds the event and hands it to the sink.
void sentry_capture_handled(std::string_view area, std::string_view failure, std::optional<std::string_view> detail,
                            const std::optional<ReportMap>& tags, const std::optional<ReportMap>& extras,
                            bool keep_context, ReportLevel level, std::string_view message_text) noexcept;

/// The event `sentry_capture_handled` would capture (no sink involved).
HandledReportEvent build_handled_report_event(std::string_view area, std::string_view failure,
                                              std::optional<std::string_view> detail,
                                              const std::optional<ReportMap>& tags,
                                              const std::optional<ReportMap>& extras, bool keep_context,
                                              ReportLevel level, std::string_view message_text);

/// Adds a breadcrumb to the reporting scope (the one call for every component's breadcrumbs).
/// Never fails towards the caller; nothing happens while no sink keeps breadcrumbs.
void add_report_breadcrumb(std::string_view category, std::string_view message, std::string_view level = "info",
                           nlohmann::json data = nullptr) noexcept;

/// Hands a fully built event to the sink (for reports that build their own scope, such as the
/// external-agent set-up report). Never fails towards the caller.
void capture_report_event(const HandledReportEvent& event) noexcept;

// --- Value helpers -------------------------------------------------------------------------

/// ASCII letters lower-cased, digits, "-" and "_" kept; every run of other characters becomes
/// one "_"; "_" stripped from both ends, cut to 64 characters, stripped again; "" -> "unknown".
std::string normalize_report_label(std::string_view text);

/// "null", "true"/"false", a number's decimal text, a string redacted and cut, an array or
/// object as compact JSON redacted and cut (cut: 1,000 bytes on a character boundary plus
/// "...[truncated]").
std::string report_value_text(const nlohmann::json& value);

/// Cuts `text` to at most `max_bytes` without splitting a UTF-8 character, appending
/// "...[truncated]" when something was cut.
std::string truncate_report_text(std::string_view text, std::size_t max_bytes = 1000);

/// How a secret or an identifier that must not be shown appears in reports and logs: the first
/// 32 lower-case hex digits of its SHA-256.
std::string report_hash(std::string_view secret);

}  // namespace vellumo::core::logging

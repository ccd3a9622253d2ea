/*
 * Turns a handled failure into a structured event and passes it to the one sink installed for the
 * process. The `report_handled_*` functions differ only in level, context flag and optional maps;
 * they meet in `file_report`, which leads through `sentry_capture_handled` to the event builder
 * and then to `capture_event`. Names become short normalized labels, while details and string
 * values are redacted first and truncated afterwards. Sink, redactor and permanent tags are shared
 * between threads, but scope tags belong to the thread that opened the scope. Without a sink, the
 * event is still built and then dropped.
 */
#include "src/core/logging/handled_report.h"

#include "common/digest/sha256.h"
#include "common/text/line_assembler.h"
#include "src/core/logging/report_redaction.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"


#include <atomic>
#include <cctype>

namespace vellumo::core::logging {
namespace {

constexpr std::size_t kReportTextLimit = 1000;
// Counted in bytes; a normalized label is pure ASCII, so cutting at this length cannot split a
// character.
constexpr std::size_t kLabelLimit = 64;
// Appended after the cut and not counted in the limit: a truncated text can reach 1,000 + 14 =
// 1,014 bytes.
constexpr std::string_view kTruncatedMark = "...[truncated]";

// Open tag scopes of this thread, outermost first. The maps are owned by the `ScopedReportTags`
// objects that pushed them, and a report filed from another thread does not see them.
thread_local std::vector<const std::map<std::string, std::string>*> t_scope_tags;

// Created on first use, so a report filed during another file's static initialization still finds
// a working mutex.
std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<HandledReportSink>& sink_slot() {
  // Never destroyed: an installed sink may hold an HTTP client of the application runtime's
  // context, which is gone by the time static objects are destroyed at exit.
  static std::shared_ptr<HandledReportSink>& sink = *new std::shared_ptr<HandledReportSink>();
  return sink;
}

// URLs and user-infos first: the e-mail pass would otherwise take a user-info's "password@host"
// for an address and leave the rest of it; the secret-named fields with them; then every secret
// form and the e-mail forms, as the installed redaction applies them, so that no report's text
// is redacted less before error capture runs than after.
std::string default_redactor(std::string_view text) {
  return redact_text(redact_report_text(redact_outgoing_text(text)));
}

// Atomic so the redactor can be swapped while other threads are redacting, without a lock on that
// path.
std::atomic<Redactor>& redactor_slot() {
  static std::atomic<Redactor> redactor{&default_redactor};
  return redactor;
}

void capture_event(const HandledReportEvent& event) noexcept {
  // The copy keeps the sink alive if another thread replaces it meanwhile, and lets `capture` run
  // outside the lock, so a sink may file a report or swap sinks without deadlock. The price is
  // that a replaced sink can still receive an event already on its way.
  std::shared_ptr<HandledReportSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink) return;
  try {
    sink->capture(event);
  } catch (...) {
    // A failing sink never reaches the code that filed the report.
  }
}

void file_report(std::string_view area, std::string_view failure, std::optional<std::string_view> detail,
                 const std::optional<ReportMap>& tags, const std::optional<ReportMap>& extras, bool keep_context,
                 ReportLevel level) noexcept {
  sentry_capture_handled(area, failure, detail, tags, extras, keep_context, level,
                         level == ReportLevel::error ? "handled error" : "handled warning");
}

}  // namespace

namespace {
std::mutex& permanent_tags_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Use the reference only while holding `permanent_tags_mutex`; readers get a copy from
// `permanent_report_tags`.
std::map<std::string, std::string>& permanent_tags() {
  static std::map<std::string, std::string> tags;
  return tags;
}
}  // namespace

void set_permanent_report_tag(const std::string& key, std::string value) {
  std::lock_guard lock(permanent_tags_mutex());
  permanent_tags()[key] = std::move(value);
}

void remove_permanent_report_tag(const std::string& key) {
  std::lock_guard lock(permanent_tags_mutex());
  permanent_tags().erase(key);
}

std::map<std::string, std::string> permanent_report_tags() {
  std::lock_guard lock(permanent_tags_mutex());
  return permanent_tags();
}

ScopedReportTags::ScopedReportTags(std::map<std::string, std::string> tags) {
  t_scope_tags.push_back(new std::map<std::string, std::string>(std::move(tags)));
}

// Removes whatever scope is on top, so scopes must end in reverse order of creation and on the
// thread that created them.
ScopedReportTags::~ScopedReportTags() {
  delete t_scope_tags.back();
  t_scope_tags.pop_back();
}

void capture_report_event(const HandledReportEvent& event) noexcept { capture_event(event); }

void add_report_breadcrumb(std::string_view category, std::string_view message, std::string_view level,
                           nlohmann::json data) noexcept {
  std::shared_ptr<HandledReportSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink) return;
  try {
    // Filled inside the try block because these string copies can allocate and throw, which would
    // end the program in a noexcept function.
    ReportBreadcrumb crumb;
    crumb.category = std::string(category);
    crumb.message = std::string(message);
    crumb.level = std::string(level);
    crumb.data = std::move(data);
    sink->breadcrumb(crumb);
  } catch (...) {
    // A failing sink never reaches the code that added the breadcrumb.
  }
}

std::string_view to_text(ReportLevel level) noexcept { return level == ReportLevel::error ? "error" : "warning"; }

// Passing null turns reporting off. The previous sink is handed back rather than destroyed here,
// so the caller can restore it and its destructor does not run under the sink lock.
std::shared_ptr<HandledReportSink> set_handled_report_sink(std::shared_ptr<HandledReportSink> sink) {
  std::lock_guard lock(sink_mutex());
  auto previous = std::move(sink_slot());
  sink_slot() = std::move(sink);
  return previous;
}

void RecordingReportSink::capture(const HandledReportEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

void RecordingReportSink::breadcrumb(const ReportBreadcrumb& breadcrumb) {
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(breadcrumb);
}

std::vector<ReportBreadcrumb> RecordingReportSink::breadcrumbs() const {
  std::lock_guard lock(mutex_);
  return breadcrumbs_;
}

// Returns a copy, so a caller can walk through the events while other threads keep recording.
std::vector<HandledReportEvent> RecordingReportSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingReportSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  breadcrumbs_.clear();
}

// `previous_` is initialized from a call that reads `sink_`, so `sink_` must be declared before it
// in the class.
ScopedRecordingSink::ScopedRecordingSink()
    : sink_(std::make_shared<RecordingReportSink>()), previous_(set_handled_report_sink(sink_)) {}

// Nested recorders must end innermost first; otherwise the later destructor would reinstall the
// sink of a recorder that has already ended.
ScopedRecordingSink::~ScopedRecordingSink() { set_handled_report_sink(std::move(previous_)); }

// Null selects the default, so the slot always holds a callable function and `redact_for_report`
// needs no check.
void set_report_redactor(Redactor redactor) { redactor_slot().store(redactor ? redactor : &default_redactor); }

std::string redact_for_report(std::string_view text) {
  // Reports keep at most 1,000 bytes; redact a bounded start so a huge text costs little, read as
  // the redaction must see it where the rest is dropped (`redacted_head`: by lines, a private key
  // over several lines as one, the line the bound cuts ended as a cut one), since the redaction
  // may shrink what stands before the bound. Past the bound, where an alias under a secret key
  // ("password: *pw") may stand unread, the value under every YAML anchor of the start is masked.
  constexpr std::size_t kRedactWindow = 16 * 1024;
  // Loaded once, so a concurrent swap cannot make one text pass through two different redactors.
  const Redactor redactor = redactor_slot().load();
  if (text.size() <= kRedactWindow) return redactor(text);
  return common::text::redacted_head(text, kRedactWindow,
                                     [redactor](std::string_view part) { return mask_anchored_values(redactor(part)); });
}

void report_handled_error(std::string_view area, std::string_view failure,
                          std::optional<std::string_view> detail) noexcept {
  file_report(area, failure, detail, std::nullopt, std::nullopt, true, ReportLevel::error);
}

void report_handled_warning(std::string_view area, std::string_view failure,
                            std::optional<std::string_view> detail) noexcept {
  file_report(area, failure, detail, std::nullopt, std::nullopt, true, ReportLevel::warning);
}

void report_handled_error_with_detail(std::string_view area, std::string_view failure,
                                      std::optional<std::string_view> detail, const std::optional<ReportMap>& tags,
                                      const std::optional<ReportMap>& extras) noexcept {
  file_report(area, failure, detail, tags, extras, true, ReportLevel::error);
}

void report_handled_warning_with_detail(std::string_view area, std::string_view failure,
                                        std::optional<std::string_view> detail, const std::optional<ReportMap>& tags,
                                        const std::optional<ReportMap>& extras) noexcept {
  file_report(area, failure, detail, tags, extras, true, ReportLevel::warning);
}

// Clears `keep_context`: the event then carries neither permanent nor scope tags, only the fixed
// three and those passed in `tags`.
void report_handled_error_unflagged(std::string_view area, std::string_view failure,
                                    std::optional<std::string_view> detail, const std::optional<ReportMap>& tags,
                                    const std::optional<ReportMap>& extras) noexcept {
  file_report(area, failure, detail, tags, extras, false, ReportLevel::error);
}

void report_handled_warning_unflagged(std::string_view area, std::string_view failure,
                                      std::optional<std::string_view> detail, const std::optional<ReportMap>& tags,
                                      const std::optional<ReportMap>& extras) noexcept {
  file_report(area, failure, detail, tags, extras, false, ReportLevel::warning);
}

void sentry_capture_handled(std::string_view area, std::string_view failure, std::optional<std::string_view> detail,
                            const std::optional<ReportMap>& tags, const std::optional<ReportMap>& extras,
                            bool keep_context, ReportLevel level, std::string_view message_text) noexcept {
  try {
    capture_event(build_handled_report_event(area, failure, detail, tags, extras, keep_context, level, message_text));
  } catch (...) {
    // Building a report cannot fail towards the caller (only allocation could throw here).
  }
}

// Later tag writes win: permanent tags, scopes from outer to inner, the three fixed tags, then the
// caller's. For area "HTTP Client" and failure "Time-out!" with text "handled error", the message
// is "handled error: http_client.time-out".
HandledReportEvent build_handled_report_event(std::string_view area, std::string_view failure,
                                              std::optional<std::string_view> detail,
                                              const std::optional<ReportMap>& tags,
                                              const std::optional<ReportMap>& extras, bool keep_context,
                                              ReportLevel level, std::string_view message_text) {
  HandledReportEvent event;
  event.level = level;
  event.keep_context = keep_context;
  event.area = normalize_report_label(area);
  event.failure = normalize_report_label(failure);
  event.message = std::string(message_text) + ": " + event.area + "." + event.failure;
  if (keep_context) {
    event.tags = permanent_report_tags();
    for (const auto* scope : t_scope_tags) {
      for (const auto& [key, value] : *scope) event.tags[key] = value;
    }
  }
  event.tags["handled"] = "true";
  event.tags["area"] = event.area;
  event.tags["failure"] = event.failure;
  // Built from the labels alone, so reports of the same failure share a fingerprint however their
  // details differ.
  event.fingerprint = {"handled", event.area, event.failure};
  if (tags) {
    for (const auto& [key, value] : *tags) {
      event.tags[normalize_report_label(key)] = normalize_report_label(report_value_text(value));
    }
  }
  // Redaction comes before truncation, because a cut could leave part of a secret in a form the
  // redactor no longer recognizes. An extra whose key normalizes to "detail" replaces this entry.
  if (detail) event.extras["detail"] = truncate_report_text(redact_for_report(*detail), kReportTextLimit);
  if (extras) {
    for (const auto& [key, value] : *extras) {
      std::string normal_key = normalize_report_label(key);
      // A key without any usable character, such as "!!", normalizes to "unknown" and its entry is
      // dropped; a key literally named "unknown" goes the same way. Tags have no such filter.
      if (normal_key == "unknown") continue;
      event.extras[std::move(normal_key)] = report_value_text(value);
    }
  }
  return event;
}

// Lowercases ASCII letters, keeps digits, '-' and '_', and turns each run of other bytes into one
// '_'. "DB  Read/é" first becomes "db_read_", then "db_read" once the outer underscores are
// stripped. The result is never empty.
std::string normalize_report_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (const char c : text) {
    // `std::isalnum` is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes. The 0x80 test below keeps the result ASCII in any locale.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) && byte < 0x80) {
      out.push_back(static_cast<char>(std::tolower(byte)));
      in_run = false;
    } else if (c == '-' || c == '_') {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  auto strip = [](std::string& s) {
    const auto first = s.find_first_not_of('_');
    if (first == std::string::npos) {
      s.clear();
      return;
    }
    const auto last = s.find_last_not_of('_');
    s = s.substr(first, last - first + 1);
  };
  strip(out);
  if (out.size() > kLabelLimit) out.resize(kLabelLimit);
  // The cut may expose a new trailing underscore: 63 letters, a space and more text leave '_' as
  // byte 64, and the label ends up with 63 characters.
  strip(out);
  if (out.empty()) out = "unknown";
  return out;
}

std::string truncate_report_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // `text[cut]` is the first byte to be dropped; if it continues a character, the cut moves back
  // to that character's start. With a limit of 4, "abc€" (six bytes) is cut at 3 and gives "abc"
  // plus the mark.
  std::size_t cut = max_bytes;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kTruncatedMark;
  return out;
}

// Null, booleans and numbers are returned as they are; strings are used without JSON quotes, and
// arrays and objects as one compact line, both redacted and truncated.
std::string report_value_text(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  if (value.is_string()) return truncate_report_text(redact_for_report(value.get_ref<const std::string&>()), kReportTextLimit);
  std::string compact;
  try {
    // Strict handling throws on invalid UTF-8 anywhere in the value, and the whole value is then
    // replaced by the placeholder.
    compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    compact = "(unserializable)";
  }
  // Redacting the serialized text rather than each element lets the redactor see field names next
  // to their values.
  return truncate_report_text(redact_for_report(compact), kReportTextLimit);
}

// Equal secrets give equal text, so reports can be matched on a secret without containing it.
std::string report_hash(std::string_view secret) {
  return common::digest::sha256_hex(secret, 16);
}

}  // namespace vellumo::core::logging

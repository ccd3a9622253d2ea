/*
 * Turns handled reports and messages into Sentry events and posts them from one background thread.
 * Capturing stamps the event, adds tags, user and breadcrumbs under scope_mutex_, and puts it in a
 * bounded queue guarded by queue_mutex_. The sender thread pops one event at a time, adds log
 * context where asked, passes it through filter_event_before_send and posts the envelope.
 * Process-wide functions keep the current client, user and log path in one mutex-guarded state, so
 * init_sentry has to succeed before anything is captured through it. Closing a client waits a
 * bounded time for the queue to drain, then cancels what is still being sent.
 */
#include "src/core/logging/error_reports/error_reports.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include "common/base64/base64.h"
#include "common/text/ascii.h"
#include "common/text/hex.h"
#include "common/text/line_assembler.h"
#include "common/text/utf8.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/report_redaction.h"
#include "src/core/logging/field_redaction.h"
#include "utils/http_client/http_client.h"

#ifndef VELLUMO_BUILTIN_SENTRY_DSN
#define VELLUMO_BUILTIN_SENTRY_DSN ""
#endif

namespace vellumo::core::logging::error_reports {
namespace asio = boost::asio;
namespace http = utils::http_client;
using nlohmann::json;

namespace {

constexpr std::string_view kSdkName = "vellumo.error-reports";
constexpr std::string_view kSdkVersion = "1.0.0";

// Returns two hex digits for each byte, so random_hex(16) gives the 32-digit id that scope_event
// stores as event_id.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    // The event id only has to be unique enough to tell events apart.
    for (auto& c : raw) c = static_cast<char>(std::rand());
  }
  return common::text::hex_encode(raw);
}

std::string rfc3339(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // UTC is needed here because the format below ends in a literal Z; local time would put a wrong
  // instant into the envelope's sent_at.
  gmtime_r(&seconds, &tm);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text.data();
}

// An unset variable, one that is not valid UTF-8 and one holding only whitespace all give nullopt,
// so callers fall back to their default in each of these cases. The name is copied into a string
// because getenv needs a terminated one.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!common::text::is_valid_utf8(text)) return std::nullopt;
  text = common::text::trim(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// --- Before-send filter ------------------------------------------------------------------------

using AllowList = std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;

// Each row pairs a tag name with the values that may leave the process. A new failure, reason or
// other text has to be added here as well, otherwise copy_allowed_tags drops the tag without a
// sign, and a dropped failure, reason or repair_outcome also leaves the event with an empty
// fingerprint.
const AllowList& integrity_allow_list() {
  static const AllowList list = {
      {"failure",
       {"verify_trust_root", "verify_installed", "verify_before_return", "marker_publication", "quarantine", "unpack",
        "staging_validation", "promote", "post_publish_validation", "registry_publication"}},
      {"reason",
       {"missing_bundle", "bundle_digest_mismatch", "archive_read", "unsafe_entry", "duplicate_path", "case_collision",
        "invalid_package_manifest", "wrong_package", "missing_file", "missing_directory", "modified_file",
        "unexpected_file", "unexpected_directory", "type_changed", "io"}},
      {"action", {"withhold", "quarantine_and_repair", "continue_verified"}},
      {"proof", {"none", "exact_manifest"}},
      {"marker_state", {"current", "valid_but_previous", "missing_or_invalid", "not_checked"}},
      {"repair_outcome", {"pending", "failed", "degraded", "succeeded", "not_attempted"}},
      {"trust_root_stage",
       {"resource_dir", "compiled_anchor", "archive_root", "archive_file", "archive_authentication",
        "archive_contents", "bundled_extension_scan", "not_applicable", "unknown"}},
      {"exe_kind", {"program_files", "applications", "local_appdata", "user_profile", "temp", "other", "unknown"}},
      {"exe_name_class", {"canonical", "noncanonical", "unknown"}},
      {"install_registration", {"present", "none", "not_applicable", "unknown"}},
      {"promotion_error_kind",
       {"access_denied", "sharing_violation", "lock_violation", "not_found", "already_exists", "invalid_input",
        "other"}},
  };
  return list;
}

const AllowList& invariant_allow_list() {
  static const AllowList list = {
      {"method_class", {"thread_start", "turn_start"}},
      {"request_kind", {"fresh", "trusted_legacy_resume_fallback"}},
      {"provider_class", {"blank", "expected", "missing", "unexpected"}},
      {"model_class", {"active", "legacy_trusted", "legacy_untrusted", "missing", "unsupported"}},
  };
  return list;
}

// Shared by both destination schemas. A class not listed here loses its tag and is grouped as
// "unparseable" by rebuild_destination_event.
const AllowList& destination_allow_list() {
  static const AllowList list = {
      {"destination_class",
       {"loopback_expected", "loopback_wrong_port", "non_loopback", "unparseable", "missing_config",
        "multiple_providers"}},
  };
  return list;
}

// Gives nullopt for missing tags, tags that are no object, a missing key and a value that is not a
// string, so callers may pass any event object without checking its shape first.
std::optional<std::string> tag_of(const json& event, std::string_view key) {
  const auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_object()) return std::nullopt;
  const auto value = tags->find(std::string(key));
  if (value == tags->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The parts of the incoming event every rebuilt event keeps.
json rebuilt_base(const json& event) {
  // Built up from an empty object rather than by erasing from the event, so user, breadcrumbs,
  // logger, message, extra and any field added later stay out unless a rebuild function puts them
  // back.
  json out = json::object();
  for (const char* key : {"event_id", "timestamp", "platform", "release", "environment", "sdk"}) {
    if (const auto it = event.find(key); it != event.end()) out[key] = *it;
  }
  return out;
}

// Copies a tag only when its value equals one of the listed texts exactly, including case.
// Anything else is left out rather than replaced, so the callers have to cope with a missing tag.
void copy_allowed_tags(const json& event, const AllowList& list, json& tags) {
  for (const auto& [key, allowed] : list) {
    const auto value = tag_of(event, key);
    if (!value) continue;
    for (const auto candidate : allowed) {
      if (*value == candidate) {
        tags[std::string(key)] = *value;
        break;
      }
    }
  }
}

void set_message(json& out, std::string_view message) { out["message"] = json{{"formatted", std::string(message)}}; }

// Writes the event anew from fixed texts, allow-listed tags and small numbers; no free text of the
// incoming message survives. Message and level follow from repair_outcome: "failed" gives an
// error, while "succeeded" still gives a warning.
json rebuild_integrity_event(const json& event) {
  json out = rebuilt_base(event);
  json tags = {{"diagnostic_schema", "desktop_extension_integrity_v1"},
               {"area", "desktop_extension_integrity"},
               {"package", "vudod_agent"},
               {"handled", "true"}};
  copy_allowed_tags(event, integrity_allow_list(), tags);
  out["tags"] = tags;
  json extra = json::object();
  if (const auto it = event.find("extra"); it != event.end() && it->is_object()) {
    for (const char* key : {"expected_entry_count", "observed_entry_count", "promotion_attempt_count",
                            "promotion_os_error_code"}) {
      // A value of 65535 is kept and 65536 or -1 is left out. An unsigned value too large for
      // int64 turns negative in the conversion and so fails the first comparison.
      const auto value = it->find(key);
      // An unsigned integer below 65,536, whether it was built as a signed or an unsigned number.
      if (value != it->end() && value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
          value->get<std::int64_t>() < 65536) {
        extra[key] = *value;
      }
    }
  }
  if (!extra.empty()) out["extra"] = extra;
  static const std::map<std::string, std::pair<std::string_view, std::string_view>> kOutcomes = {
      {"pending", {"desktop extension integrity anomaly detected", "warning"}},
      {"failed", {"desktop extension integrity failure", "error"}},
      {"not_attempted", {"desktop extension integrity failure without repair attempt", "error"}},
      {"degraded", {"desktop extension integrity metadata publication degraded", "warning"}},
      {"succeeded", {"desktop extension integrity repair succeeded", "warning"}},
  };
  const auto outcome = tag_of(event, "repair_outcome");
  // An outcome without a row here, or none at all, leaves the event without a message and keeps
  // the level it came with.
  if (const auto row = outcome ? kOutcomes.find(*outcome) : kOutcomes.end(); row != kOutcomes.end()) {
    set_message(out, row->second.first);
    out["level"] = std::string(row->second.second);
  } else if (const auto level = event.find("level"); level != event.end()) {
    out["level"] = *level;
  }
  json fingerprint = json::array();
  // The checks look at the filtered tags, not at the incoming event, so a text that is not
  // allow-listed cannot get into the fingerprint. If one of the three is missing, the fingerprint
  // stays an empty array.
  if (tags.contains("failure") && tags.contains("reason") && tags.contains("repair_outcome")) {
    fingerprint = {"desktop_extension_integrity_v1", "desktop_extension_integrity", tags["failure"], tags["reason"],
                   tags["repair_outcome"]};
  }
  out["fingerprint"] = fingerprint;
  return out;
}

// Everything but the four allow-listed tags is fixed, so all events of this schema share one
// message, one level and one fingerprint, whatever the method or provider class was.
json rebuild_invariant_event(const json& event) {
  json out = rebuilt_base(event);
  json tags = {{"diagnostic_schema", "vudod_route_invariant_v1"},
               {"area", "vudod_route_invariant"},
               {"failure", "rejected"},
               {"failure_stage", "pre_transport"},
               {"transport_write", "false"},
               {"handled", "true"}};
  copy_allowed_tags(event, invariant_allow_list(), tags);
  out["tags"] = tags;
  set_message(out, "vudod route invariant rejected");
  out["level"] = "error";
  out["fingerprint"] = {"vudod_route_invariant_v1", "vudod_route_invariant", "rejected"};
  return out;
}

// Serves both the classified and the refused schema; they differ only in the three texts passed
// in. The class goes into the fingerprint, which keeps "non_loopback" and "missing_config" apart
// within one schema.
json rebuild_destination_event(const json& event, std::string_view schema, std::string_view area,
                               std::string_view message) {
  json out = rebuilt_base(event);
  json tags = {{"diagnostic_schema", std::string(schema)}, {"area", std::string(area)}, {"handled", "true"}};
  copy_allowed_tags(event, destination_allow_list(), tags);
  // The fallback only feeds the fingerprint and the level. The destination_class tag itself stays
  // absent, because tags is not changed here.
  const std::string klass = tags.contains("destination_class") ? tags["destination_class"].get<std::string>()
                                                               : std::string("unparseable");
  out["tags"] = tags;
  set_message(out, message);
  out["fingerprint"] = {std::string(schema), std::string(area), klass};
  out["level"] = klass == "loopback_expected" ? "info" : "error";
  return out;
}

// Used for events that are not rebuilt from a schema. It changes string values where they stand
// and leaves the structure alone, so fields of an unexpected type are passed over instead of
// causing an exception.
void redact_in_place(json& event) {
  if (auto it = event.find("message"); it != event.end()) {
    if (it->is_string()) {
      *it = redact_text(it->get_ref<const std::string&>());
    } else if (it->is_object()) {
      for (const char* key : {"formatted", "message"}) {
        if (auto m = it->find(key); m != it->end() && m->is_string()) *m = redact_text(m->get_ref<const std::string&>());
      }
    }
  }
  if (auto it = event.find("exception"); it != event.end()) {
    // The list may sit under "values" or be the field itself; both shapes are handled, and any
    // other shape gives a null pointer and is skipped. Breadcrumbs below are read the same way.
    json* values = it->is_object() && it->contains("values") ? &(*it)["values"] : (it->is_array() ? &*it : nullptr);
    if (values != nullptr && values->is_array()) {
      for (auto& exception : *values) {
        if (exception.is_object()) {
          if (auto v = exception.find("value"); v != exception.end() && v->is_string()) {
            *v = redact_text(v->get_ref<const std::string&>());
          }
        }
      }
    }
  }
  if (auto it = event.find("extra"); it != event.end() && it->is_object()) {
    for (auto& [key, value] : it->items()) {
      if (value.is_string()) value = redact_text(value.get_ref<const std::string&>());
    }
  }
  if (auto it = event.find("tags"); it != event.end() && it->is_object()) {
    for (auto& [key, value] : it->items()) {
      if (value.is_string()) value = redact_text(value.get_ref<const std::string&>());
    }
  }
  if (auto it = event.find("breadcrumbs"); it != event.end()) {
    json* values = it->is_object() && it->contains("values") ? &(*it)["values"] : (it->is_array() ? &*it : nullptr);
    if (values != nullptr && values->is_array()) {
      for (auto& crumb : *values) {
        if (crumb.is_object()) {
          if (auto m = crumb.find("message"); m != crumb.end() && m->is_string()) {
            *m = redact_text(m->get_ref<const std::string&>());
          }
          // Every string of its data too, and everything under a secret-named key.
          if (auto d = crumb.find("data"); d != crumb.end()) redact_json_value_with(*d, &redact_text);
        }
      }
    }
  }
}

// --- Diagnostic-log context --------------------------------------------------------------------

// The last `limit` bytes of the file, and whether the file holds more.
std::optional<std::pair<std::string, bool>> read_file_tail(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  const auto want = std::min<std::streamoff>(size, static_cast<std::streamoff>(limit));
  in.seekg(size - want, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(want), '\0');
  in.read(bytes.data(), want);
  // The file may have become shorter since its size was taken, so the text is cut to what was
  // really read; otherwise it would end in zero bytes.
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return std::pair(std::move(bytes), size > want);
}

// Runs on the sender thread, before the event is filtered. With a known email it only names the
// storage objects and reads no file; without one it attaches a redacted tail of the log itself.
// With no log path, an unreadable file or an empty tail the event stays as it was.
void attach_diagnostic_log_context(json& event, std::vector<Attachment>& attachments,
                                   const std::optional<std::string>& email,
                                   const std::optional<std::filesystem::path>& log_path) {
  if (!log_path) return;
  if (email) {
    event["tags"]["diagnostic_logs"] = "storage";
    // The stem drops the extension, so a log named app-1.2.3.log gives app-1.2.3, the form that
    // storage_log_object_paths splits into its version key.
    event["extra"]["storage_log_objects"] = storage_log_object_paths(*email, log_path->stem().string());
    event["extra"]["storage_log_bucket"] = std::string(kStorageLogBucket);
    return;
  }
  // Read with the lines before the tail (up to the line bound): a tail whose cut falls in a key's
  // line, in the lines of a value below its key or in a secret form written over lines masks the
  // rest of it.
  auto read = read_file_tail(*log_path, kLogContextBytes + common::text::kLineAssemblyBound);
  if (!read) return;
  // A tail the read cut begins after its first line feed (`redacted_tail`).
  auto tail = redacted_tail(std::move(read->first), kLogContextBytes, read->second);
  if (!tail || tail->empty()) return;
  const std::string name = log_path->filename().string();
  attachments.push_back(Attachment{.filename = name, .content_type = "text/plain", .bytes = std::move(*tail)});
  event["tags"]["diagnostic_logs"] = "attached";
  event["extra"]["diagnostic_log_files"] = name;
}

void log_sender_line(std::string_view text) {
  // Debug level: the log bridge never turns these into reports of their own.
  spdlog::debug("[logging] {}", text);
}

}  // namespace

// --- Configuration -----------------------------------------------------------------------------

std::string Dsn::envelope_url() const { return scheme + "://" + host + path + "/api/" + project_id + "/envelope/"; }

// Splits the text into scheme, public key, host, path prefix and project number, and returns
// nullopt at the first part that does not fit. The parts are later joined unescaped into the
// request URL and the auth header, which is why each one is held to a narrow set of characters.
std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view user = rest.substr(0, at);
  // In the form key:secret only the part before the colon is kept. The emptiness check further
  // down is still needed, since a user part that begins with a colon leaves nothing here.
  if (const auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
  for (const char c : user) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (user.empty()) return std::nullopt;
  dsn.public_key = std::string(user);
  rest = rest.substr(at + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  dsn.host = std::string(rest.substr(0, slash));
  for (const char c : dsn.host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':')) return std::nullopt;
  }
  // With "/sub/42/" the trailing slash goes first, then the project is "42" and the path "/sub";
  // with "/42" the path is empty.
  std::string_view path = rest.substr(slash);  // "/…/<project>"
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // If only slashes stood here, path is now empty and rfind gives npos. Adding one wraps that to
  // 0, the project comes out empty and the text is refused on the next check.
  const auto last = path.rfind('/');
  const std::string_view project = path.substr(last + 1);
  if (project.empty()) return std::nullopt;
  for (const char c : project) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  for (const char c : dsn.path) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' || c == '.')) {
      return std::nullopt;
    }
  }
  return dsn;
}

std::string_view built_in_dsn() noexcept { return VELLUMO_BUILTIN_SENTRY_DSN; }

// The environment variable wins over the built-in text. A blank variable counts as unset, so it
// does not switch reporting off; an empty dsn_override in SentryInit does that.
std::optional<std::string> sentry_dsn() {
  if (auto from_env = env_text(kDsnVariable)) return from_env;
  const std::string_view built_in = common::text::trim(built_in_dsn());
  if (built_in.empty()) return std::nullopt;
  return std::string(built_in);
}

std::string sentry_release(std::string_view app_version) { return "vellumo@" + std::string(app_version); }

std::string sentry_environment() {
  auto value = env_text(kEnvironmentVariable);
  return value ? *value : std::string(kDefaultEnvironment);
}

// Takes the part between the first and second dot, decodes it and reads the "email" claim. It only
// reads the claims and checks neither signature nor expiry. Every failure, from a missing dot to a
// blank email, gives nullopt and no exception.
std::optional<std::string> email_from_access_token(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view segment = token.substr(first + 1);
  segment = segment.substr(0, segment.find('.'));
  while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
  // A token's claims are small; refuse anything that could not be one before decoding.
  if (segment.empty() || segment.size() > 64 * 1024) return std::nullopt;
  const auto bytes = common::base64url_decode(segment);
  if (!bytes) return std::nullopt;
  // The false argument makes the parser return a discarded value instead of throwing; is_object
  // then refuses that value together with arrays and plain scalars.
  const json claims = json::parse(*bytes, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  const auto email = claims.find("email");
  if (email == claims.end() || !email->is_string()) return std::nullopt;
  const std::string_view trimmed = common::text::trim(email->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> version_from_package_manifest(std::string_view manifest_text) {
  const json manifest = json::parse(manifest_text, nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

// An empty version gives plain "app" without a dash. storage_log_object_paths relies on the "app-"
// prefix to find the version again, so the two have to change together.
std::string app_log_stem(std::string_view version) {
  return version.empty() ? std::string("app") : "app-" + std::string(version);
}

std::vector<std::string> storage_log_object_paths(std::string_view email, std::string_view stem) {
  // The stem "app-1.2.3" gives the key "1.2.3" and so "1.2.3.vudod-rollout.jsonl"; a bare "app"
  // does not match the prefix and is used as the key unchanged.
  const std::string_view key = stem.starts_with("app-") ? stem.substr(4) : stem;
  const std::vector<std::string> names = {std::string(stem) + ".log",
                                          "openai-sdk.log",
                                          "blender-extension.log",
                                          "vudod-rollout.jsonl",
                                          std::string(key) + ".vudod-rollout.jsonl",
                                          std::string(key) + ".thread-map-corrupt.json"};
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(std::string(kStorageLogBucket) + "/" + std::string(email) + "/" + name);
  return paths;
}

// Last step before the envelope is built. The fixed schemas are rebuilt from allow lists, and
// everything else keeps its content with its texts redacted. A new schema that needs the strict
// treatment has to get a branch here, or it takes the redaction path.
json filter_event_before_send(json event) {
  if (!event.is_object()) return event;
  const auto schema = tag_of(event, "diagnostic_schema");
  if (schema) {
    // Findings whose failure is "promote" go on to the redaction path with their own message and
    // level. A missing failure tag also compares unequal, so such an event is still rebuilt.
    if (*schema == "desktop_extension_integrity_v1" && tag_of(event, "failure") != "promote") {
      return rebuild_integrity_event(event);
    }
    if (*schema == "vudod_route_invariant_v1") return rebuild_invariant_event(event);
    if (*schema == "vudod_route_destination_v1") {
      return rebuild_destination_event(event, *schema, "vudod_route_destination", "vudod route destination classified");
    }
    if (*schema == "vudod_mint_route_destination_v1") {
      return rebuild_destination_event(event, *schema, "vudod_mint_route_destination",
                                       "vudod mint route destination refused");
    }
  }
  redact_in_place(event);
  return event;
}

// --- The client ----------------------------------------------------------------------------------

struct ErrorReportClient::SenderState {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  std::shared_ptr<http::HttpClient> http;
};

ErrorReportClient::ErrorReportClient(ClientOptions options)
    : options_(std::move(options)), sender_(std::make_shared<SenderState>()) {
  // With a limit of 0 the loop in enqueue would find its condition true even for an empty queue
  // and call pop_front on it.
  if (options_.queue_limit == 0) options_.queue_limit = 1;
}

std::shared_ptr<ErrorReportClient> ErrorReportClient::start(ClientOptions options) {
  std::shared_ptr<ErrorReportClient> client(new ErrorReportClient(std::move(options)));
  // The thread gets a raw pointer on purpose. A shared_ptr held by the thread would keep the
  // client alive, so its destructor, which closes the queue and ends the thread, would not run.
  client->sender_thread_ = std::thread([raw = client.get()] { raw->run_sender(); });
  return client;
}

ErrorReportClient::~ErrorReportClient() { close(kExitFlushLimit); }

double ErrorReportClient::timestamp_now() const {
  const auto now = options_.clock ? options_.clock->wall_now() : std::chrono::system_clock::now();
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

void ErrorReportClient::set_tag(const std::string& key, std::string value) {
  std::lock_guard lock(scope_mutex_);
  tags_[key] = std::move(value);
}

void ErrorReportClient::set_user(std::optional<std::string> id, std::optional<std::string> email) {
  std::lock_guard lock(scope_mutex_);
  user_id_ = std::move(id);
  user_email_ = std::move(email);
}

void ErrorReportClient::set_log_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(scope_mutex_);
  log_path_ = std::move(path);
}

// The entry is built before the lock is taken, so scope_mutex_ covers only the append and the
// trimming. Data that is not a JSON object is left out, and past kMaxBreadcrumbs the oldest entry
// goes first.
void ErrorReportClient::breadcrumb(const ReportBreadcrumb& breadcrumb) {
  json crumb = {{"timestamp", timestamp_now()},
                {"type", "default"},
                {"category", breadcrumb.category},
                {"message", breadcrumb.message},
                {"level", breadcrumb.level.empty() ? std::string("info") : breadcrumb.level}};
  if (breadcrumb.data.is_object()) crumb["data"] = breadcrumb.data;
  std::lock_guard lock(scope_mutex_);
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
}

// Overwrites id, time, platform, release, environment and sdk even if the event brought its own.
// Without keep_context it stops before tags, user and breadcrumbs, so the report carries nothing
// from the session. The result always has tags and extra as objects, which the later steps write
// into.
json ErrorReportClient::scope_event(json event, bool keep_context) {
  event["event_id"] = random_hex(16);
  event["timestamp"] = timestamp_now();
  event["platform"] = "native";
  event["release"] = options_.release;
  event["environment"] = options_.environment;
  event["sdk"] = {{"name", std::string(kSdkName)}, {"version", std::string(kSdkVersion)}};
  if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = json::object();
  if (!event.contains("extra") || !event["extra"].is_object()) event["extra"] = json::object();
  if (!keep_context) return event;
  std::lock_guard lock(scope_mutex_);
  for (const auto& [key, value] : tags_) {
    // The event's own tag wins over a client-wide tag of the same name.
    if (!event["tags"].contains(key)) event["tags"][key] = value;
  }
  if (user_id_ || user_email_) {
    json user = json::object();
    if (user_id_) user["id"] = *user_id_;
    if (user_email_) user["email"] = *user_email_;
    event["user"] = user;
  }
  if (!breadcrumbs_.empty()) {
    event["breadcrumbs"] = {{"values", json(std::vector<json>(breadcrumbs_.begin(), breadcrumbs_.end()))}};
  }
  return event;
}

void ErrorReportClient::capture(const HandledReportEvent& report) {
  json event = {{"level", std::string(to_text(report.level))},
                {"logger", "handled_report"},
                {"message", {{"formatted", report.message}}},
                {"tags", report.tags},
                {"extra", report.extras},
                {"fingerprint", report.fingerprint}};
  // keep_context decides both questions here: a report that leaves out the session scope gets no
  // log context either.
  capture_event(std::move(event), report.keep_context, report.keep_context);
}

void ErrorReportClient::capture_message(std::string_view message, std::string_view level) {
  json event = {{"level", std::string(level)}, {"message", {{"formatted", std::string(message)}}}};
  capture_event(std::move(event), true, false);
}

void ErrorReportClient::capture_event(json event, bool keep_context, bool attach_log_context) {
  Pending pending;
  pending.event = scope_event(std::move(event), keep_context);
  pending.attach_log_context = attach_log_context;
  if (attach_log_context) {
    // Email and log path are taken at capture time, so a sign-out or a new log file before sending
    // does not change where the report points. The log's content is still read only when the event
    // is sent.
    std::lock_guard lock(scope_mutex_);
    pending.user_email = user_email_;
    pending.log_path = log_path_;
  }
  enqueue(std::move(pending));
}

// Never waits for room. With a limit of 2 and A, B queued, C pushes out A, dropped_ becomes 1 and
// B, C remain. The event being sent is no longer in the queue and does not count towards the
// limit. After close has set stopping_, new events are discarded and not counted.
void ErrorReportClient::enqueue(Pending pending) {
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return;
    while (queue_.size() >= options_.queue_limit) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(pending));
  }
  // The sender, flush and close all wait on this one condition variable with different predicates;
  // notify_one could wake the wrong one and leave the sender asleep.
  queue_changed_.notify_all();
}

std::size_t ErrorReportClient::dropped_count() const {
  std::lock_guard lock(queue_mutex_);
  return dropped_;
}

// True means that the queue was empty and nothing was in flight within the limit. It does not mean
// that delivery worked, since a refused or failed send also ends the event's time in flight.
bool ErrorReportClient::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_mutex_);
  return queue_changed_.wait_for(lock, limit, [&] { return queue_.empty() && in_flight_ == 0; });
}

// Order matters: the queue first gets up to the limit to drain, then stopping_ shuts out new
// events and the rest is cleared, and only then is the running send cancelled. Once the thread has
// been joined, a later call returns at the first line, so the destructor may follow an explicit
// close.
void ErrorReportClient::close(std::chrono::milliseconds limit) {
  if (!sender_thread_.joinable()) return;
  flush(limit);
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
    queue_.clear();
  }
  queue_changed_.notify_all();
  // Whatever is still on the wire is given up.
  sender_->cancelled = true;
  if (sender_thread_.get_id() == std::this_thread::get_id()) {
    sender_thread_.detach();
    return;
  }
  // The cancellation is posted again until the sender has ended: one posted before the send had
  // attached its handler would otherwise be lost.
  auto state = sender_;
  while (!state->done.load()) {
    asio::post(state->io, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
    std::unique_lock lock(queue_mutex_);
    queue_changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return state->done.load(); });
  }
  sender_thread_.join();
}

// Body of the one sender thread. Events go out one after another, so a slow send holds back those
// behind it until its timeout and the queue limit decides what is lost meanwhile.
void ErrorReportClient::run_sender() {
  sender_->http = http::HttpClient::create(sender_->io.get_executor());
  for (;;) {
    Pending pending;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      pending = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the pop. Otherwise flush could see an empty queue and
      // nothing in flight while this event had not been sent yet.
      ++in_flight_;
    }
    try {
      send_one(std::move(pending));
    } catch (...) {
      log_sender_line("error report could not be sent");
    }
    {
      std::lock_guard lock(queue_mutex_);
      --in_flight_;
    }
    queue_changed_.notify_all();
  }
  // Run what close posted (the cancellation) and let the client's own work end.
  sender_->io.restart();
  sender_->io.poll();
  sender_->http.reset();
  sender_->io.restart();
  sender_->io.poll();
  {
    // Set under queue_mutex_ so that close cannot check the flag, find it false and miss the
    // notification before it starts to wait.
    std::lock_guard lock(queue_mutex_);
    sender_->done = true;
  }
  queue_changed_.notify_all();
}

// Lays the envelope out as one header line, then for each item a header line, its bytes and a line
// feed. The length in each item header counts bytes, so a log attachment may contain line feeds
// without ending its item early.
std::string ErrorReportClient::build_envelope(const json& event, const std::vector<Attachment>& attachments,
                                              const Dsn& /*dsn*/) {
  json header = {{"event_id", event.value("event_id", std::string())},
                 {"sent_at", rfc3339(std::chrono::system_clock::now())}};
  // Serialised first because its size goes into the item header. The replace handler swaps invalid
  // UTF-8 for a replacement character; the default would throw and lose the whole report.
  const std::string payload = event.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out = header.dump();
  out += '\n';
  out += json{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}}.dump();
  out += '\n';
  out += payload;
  out += '\n';
  for (const auto& attachment : attachments) {
    out += json{{"type", "attachment"},
                {"length", attachment.bytes.size()},
                {"filename", attachment.filename},
                {"content_type", attachment.content_type},
                {"attachment_type", "event.attachment"}}
               .dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
    out += attachment.bytes;
    out += '\n';
  }
  return out;
}

namespace {
// Both parameters are taken by value, since the coroutine goes on after the call that created it
// has returned. A transport error or a status outside 200 to 299 is only logged; the event is not
// queued again.
asio::awaitable<void> post_envelope(std::shared_ptr<http::HttpClient> client, http::Request request) {
  auto send_awaitable = client->send(std::move(request));
  auto sent = co_await std::move(send_awaitable);
  if (!sent) {
    const std::string line = "error report not delivered: " + std::string(http::error_kind_name(sent.error().kind));
    log_sender_line(line);
  } else if (sent->status < 200 || sent->status >= 300) {
    const std::string line = "error report refused with status " + std::to_string(sent->status);
    log_sender_line(line);
  }
}
}  // namespace

void ErrorReportClient::send_one(Pending pending) {
  // Covers an event popped just before close set the flag, so no new request is begun during
  // shutdown.
  if (sender_->cancelled) return;
  std::vector<Attachment> attachments;
  if (pending.attach_log_context) {
    // Has to come before the filter, so that the tags and extra fields it adds are filtered like
    // the rest of the event.
    attach_diagnostic_log_context(pending.event, attachments, pending.user_email, pending.log_path);
  }
  json event = filter_event_before_send(std::move(pending.event));
  http::Request request;
  request.method = "POST";
  request.url = options_.dsn.envelope_url();
  request.headers = {{"content-type", "application/x-sentry-envelope"},
                     {"x-sentry-auth", "Sentry sentry_version=7, sentry_client=" + std::string(kSdkName) + "/" +
                                           std::string(kSdkVersion) + ", sentry_key=" + options_.dsn.public_key}};
  request.body = build_envelope(event, attachments, options_.dsn);
  request.timeout = options_.send_timeout;
  // Connecting never gets more time than the whole send: a send timeout shorter than
  // kConnectTimeout replaces it.
  request.connect_timeout = std::min(options_.send_timeout, kConnectTimeout);
  auto& io = sender_->io;
  // The previous run left the context stopped; without the restart, run would return at once and
  // the request would not be sent. run then blocks until the coroutine and any posted
  // cancellations are finished.
  io.restart();
  asio::co_spawn(io, post_envelope(sender_->http, std::move(request)),
                 asio::bind_cancellation_slot(sender_->cancel.slot(), asio::detached));
  io.run();
}

// --- Process-wide state ------------------------------------------------------------------------

namespace {
// The mutex covers all the fields. Slow work, above all closing a client, is done after it is
// released, on a shared_ptr copied or moved out under the lock.
struct SentryState {
  std::mutex mutex;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;
  std::shared_ptr<ErrorReportClient> client;
  std::optional<std::filesystem::path> log_path;
};
SentryState& state() {
  static SentryState s;
  return s;
}
std::atomic<bool> g_capture_enabled{false};

}  // namespace

// Can be called again; the new client then takes over from the old one. With no DSN or an unusable
// one it returns early and leaves an already running client and its state as they were.
void init_sentry(const SentryInit& init) {
  // Three cases: no override falls back to sentry_dsn, an empty override turns capture off, and
  // any other text is used as given.
  const auto dsn_text = init.dsn_override ? (init.dsn_override->empty() ? std::nullopt : init.dsn_override)
                                          : sentry_dsn();
  if (!dsn_text) return;
  auto dsn = parse_dsn(*dsn_text);
  if (!dsn) {
    spdlog::warn("[logging] the error-report DSN is not usable; error capture stays off");
    return;
  }
  ClientOptions options;
  options.dsn = std::move(*dsn);
  options.release = sentry_release(init.app_version);
  options.environment = sentry_environment();
  options.queue_limit = init.queue_limit;
  auto client = ErrorReportClient::start(std::move(options));
  client->set_tag("runtime", std::string(kRuntimeTag));
  if (init.vudod_version) client->set_tag("vudod_version", *init.vudod_version);
  client->set_user(init.install_id, std::nullopt);
  std::shared_ptr<ErrorReportClient> previous;
  {
    std::lock_guard lock(state().mutex);
    previous = std::move(state().client);
    state().client = client;
    state().user_id = init.install_id;
    state().user_email.reset();
    // Done inside the lock so that a path set at the same time is not lost: set_app_log_path has
    // either stored it already, and it is read here, or it runs later and finds the new client.
    client->set_log_path(state().log_path);
  }
  set_report_redactor(nullptr);  // the whole redaction every report text passes (the default)
  set_handled_report_sink(client);
  g_capture_enabled.store(true, std::memory_order_release);
  // The old client is closed only after the sink points to the new one, so reports made while it
  // drains go to the new client. The state mutex is already free, so other callers do not wait
  // through the flush.
  if (previous) previous->close(kExitFlushLimit);
  spdlog::info("[logging] error capture enabled (runtime={})", kRuntimeTag);
}

// Clears client, id and email but keeps the log path, which a later init_sentry hands to its
// client. Without a client it only makes sure that the flag is off.
void shutdown_sentry() {
  std::shared_ptr<ErrorReportClient> client;
  {
    std::lock_guard lock(state().mutex);
    client = std::move(state().client);
    state().user_id.reset();
    state().user_email.reset();
  }
  g_capture_enabled.store(false, std::memory_order_release);
  if (!client) return;
  // The sink can only be read by replacing it. If someone else's sink was installed, it is put
  // back, so shutdown removes just its own client.
  auto installed = set_handled_report_sink(nullptr);
  if (installed != client) set_handled_report_sink(std::move(installed));
  client->close(kExitFlushLimit);
}

bool capture_enabled() noexcept { return g_capture_enabled.load(std::memory_order_acquire); }

std::shared_ptr<ErrorReportClient> current_client() {
  std::lock_guard lock(state().mutex);
  return state().client;
}

std::optional<std::string> sentry_install_id() {
  std::lock_guard lock(state().mutex);
  return state().user_id;
}

std::optional<std::string> sentry_user_email() {
  std::lock_guard lock(state().mutex);
  return state().user_email;
}

// Does nothing while no client exists, so an email given before init_sentry is not remembered and
// has to be set again afterwards. The install id is passed along because set_user replaces both
// values.
void update_sentry_user(std::optional<std::string> email) {
  std::shared_ptr<ErrorReportClient> client;
  std::optional<std::string> id;
  {
    std::lock_guard lock(state().mutex);
    if (!state().client) return;
    state().user_email = email;
    id = state().user_id;
    client = state().client;
  }
  client->set_user(std::move(id), std::move(email));
}

void set_user_email(const std::string& email) { update_sentry_user(email); }
void clear_user_email() { update_sentry_user(std::nullopt); }

// Unlike the email, the path is stored even when no client exists, so it may be set before
// init_sentry, which picks it up.
void set_app_log_path(const std::filesystem::path& path) {
  std::shared_ptr<ErrorReportClient> client;
  {
    std::lock_guard lock(state().mutex);
    state().log_path = path;
    client = state().client;
  }
  if (client) client->set_log_path(path);
}

std::optional<std::filesystem::path> app_log_path() {
  std::lock_guard lock(state().mutex);
  return state().log_path;
}

}  // namespace vellumo::core::logging::error_reports

#include "src/core/logging/error_reports/diagnostic_reports.h"

#include <array>
#include <mutex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "src/core/logging/error_reports/error_reports.h"
#include "src/core/updater/install_fingerprint.h"

namespace vellumo::core::logging::error_reports {
namespace {

constexpr std::size_t kMaxIntegrityTriples = 64;

struct Message {
  std::string_view text;
  std::string_view level;
};
constexpr std::array<Message, 5> kIntegrityMessages = {{
    {"desktop extension integrity anomaly detected", "warning"},
    {"desktop extension integrity failure", "error"},
    {"desktop extension integrity metadata publication degraded", "warning"},
    {"desktop extension integrity repair succeeded", "warning"},
    {"desktop extension integrity failure without repair attempt", "error"},
}};

int outcome_index(std::string_view outcome) {
  static constexpr std::array<std::string_view, 5> kOrder = {"pending", "failed", "degraded", "succeeded",
                                                             "not_attempted"};
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == outcome) return static_cast<int>(i);
  }
  return 1;
}

bool report_destination_once(std::set<std::string>& seen, std::mutex& mutex, std::string_view schema,
                             std::string_view area, std::string_view message, std::string_view klass) {
  {
    std::lock_guard lock(mutex);
    if (!seen.insert(std::string(klass)).second) return false;
  }
  auto client = current_client();
  if (!client) return true;
  const bool error = klass != "loopback_expected";
  nlohmann::json event = {
      {"level", error ? "error" : "info"},
      {"message", {{"formatted", std::string(message)}}},
      {"tags",
       {{"diagnostic_schema", std::string(schema)},
        {"area", std::string(area)},
        {"destination_class", std::string(klass)},
        {"handled", "true"}}},
      {"fingerprint", {std::string(schema), std::string(area), std::string(klass)}},
  };
  client->capture_event(std::move(event), false, false);
  return true;
}

// The integrity findings reported in this run, as (failure, reason, repair outcome).
struct IntegrityReported {
  std::mutex mutex;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
};

IntegrityReported& integrity_reported() {
  static IntegrityReported reported;
  return reported;
}

}  // namespace

bool report_vudod_route_destination(std::string_view destination_class) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  return report_destination_once(seen, mutex, "vudod_route_destination_v1", "vudod_route_destination",
                                 "vudod route destination classified", destination_class);
}

bool report_vudod_mint_route_destination(std::string_view destination_class) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  return report_destination_once(seen, mutex, "vudod_mint_route_destination_v1", "vudod_mint_route_destination",
                                 "vudod mint route destination refused", destination_class);
}

namespace detail {
void reset_extension_integrity_reports() {
  IntegrityReported& reported = integrity_reported();
  std::lock_guard lock(reported.mutex);
  reported.seen.clear();
}
}  // namespace detail

bool report_extension_integrity(const ExtensionIntegrityEvent& event) {
  {
    IntegrityReported& reported = integrity_reported();
    std::lock_guard lock(reported.mutex);
    auto& seen = reported.seen;
    const auto triple = std::make_tuple(event.failure, event.reason, event.repair_outcome);
    if (seen.contains(triple) || seen.size() >= kMaxIntegrityTriples) return false;
    seen.insert(triple);
  }
  auto client = current_client();
  if (!client) return true;
  const updater::InstallFingerprint& installed = updater::install_fingerprint();
  const Message& message = kIntegrityMessages[static_cast<std::size_t>(outcome_index(event.repair_outcome))];
  nlohmann::json tags = {{"diagnostic_schema", "desktop_extension_integrity_v1"},
                         {"area", "desktop_extension_integrity"},
                         {"package", "vudod_agent"},
                         {"failure", event.failure},
                         {"reason", event.reason},
                         {"action", event.action},
                         {"proof", event.proof ? "exact_manifest" : "none"},
                         {"marker_state", event.marker_state},
                         {"repair_outcome", event.repair_outcome},
                         {"trust_root_stage", event.trust_root_stage},
                         {"exe_kind", installed.exe_kind},
                         {"exe_name_class", installed.exe_name_class},
                         {"install_registration", installed.install_registration},
                         {"handled", "true"}};
  nlohmann::json extra = {{"expected_entry_count", event.expected_entry_count},
                          {"observed_entry_count", event.observed_entry_count}};
  if (event.promotion) {
    tags["promotion_error_kind"] = event.promotion->error_kind;
    extra["promotion_attempt_count"] = event.promotion->attempt_count;
    if (event.promotion->os_error_code) extra["promotion_os_error_code"] = *event.promotion->os_error_code;
  }
  nlohmann::json out = {
      {"level", std::string(message.level)},
      {"message", {{"formatted", std::string(message.text)}}},
      {"tags", tags},
      {"extra", extra},
      {"fingerprint",
       {"desktop_extension_integrity_v1", "desktop_extension_integrity", event.failure, event.reason,
        event.repair_outcome}},
  };
  // A failed promotion keeps the process scope and carries the diagnostic-log context.
  const bool promote = event.failure == "promote";
  client->capture_event(std::move(out), promote, promote);
  return true;
}

}  // namespace vellumo::core::logging::error_reports

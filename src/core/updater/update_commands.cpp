#include "src/core/updater/update_commands.h"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <mutex>
#include <set>

#include "src/core/logging/handled_report.h"
#include "src/gen/permissions.h"

namespace vellumo::core::updater {

using boost::asio::awaitable;
using nlohmann::json;

std::string_view update_platform_key() { return "linux-x86_64"; }

std::string_view version_source_name(VersionSource source) {
  switch (source) {
    case VersionSource::SlotVersion: return "SlotVersion";
    case VersionSource::TopLevelFallback: return "TopLevelFallback";
    case VersionSource::MalformedSlotVersion: return "MalformedSlotVersion";
  }
  return "SlotVersion";
}

std::optional<ResolvedSlot> resolve_manifest_slot(const records::UpdateInfo& manifest, std::string_view slot_key) {
  const ResolvedSlot top{manifest.version, manifest.force_update, VersionSource::TopLevelFallback};
  if (!manifest.platforms || !manifest.platforms->is_object()) return top;
  const auto slot = manifest.platforms->find(std::string(slot_key));
  if (slot == manifest.platforms->end()) return std::nullopt;
  if (!slot->is_object()) return top;
  const auto version = slot->find("version");
  if (version == slot->end()) return top;
  if (!version->is_string()) return ResolvedSlot{manifest.version, manifest.force_update, VersionSource::MalformedSlotVersion};
  ResolvedSlot resolved{version->get<std::string>(), std::nullopt, VersionSource::SlotVersion};
  const auto force = slot->find("force_update");
  if (force != slot->end() && force->is_boolean()) resolved.force_update = force->get<bool>();
  return resolved;
}

UpdateEvaluation evaluate_update(const records::UpdateInfo& manifest, std::string_view slot_key,
                                 std::string_view running_version) {
  UpdateEvaluation evaluation;
  const auto resolved = resolve_manifest_slot(manifest, slot_key);
  if (!resolved) {
    evaluation.kind = UpdateEvaluation::Kind::SlotAbsent;
    evaluation.version = manifest.version;
    return evaluation;
  }
  evaluation.version = resolved->version;
  evaluation.source = resolved->source;
  if (!is_newer_version(running_version, resolved->version)) {
    evaluation.kind = UpdateEvaluation::Kind::UpToDate;
    return evaluation;
  }
  evaluation.kind = UpdateEvaluation::Kind::Available;
  evaluation.record = manifest;
  evaluation.record.version = resolved->version;
  evaluation.record.force_update = resolved->force_update;
  return evaluation;
}

json update_record_json(const records::UpdateInfo& record) {
  const auto text_or_null = [](const std::optional<std::string>& value) { return value ? json(*value) : json(); };
  json out = json::object();
  out["version"] = record.version;
  out["notes"] = text_or_null(record.notes);
  out["pub_date"] = text_or_null(record.pub_date);
  out["platforms"] = record.platforms ? json(*record.platforms) : json();
  out["url"] = text_or_null(record.url);
  out["signature"] = text_or_null(record.signature);
  out["force_update"] = record.force_update ? json(*record.force_update) : json();
  return out;
}

bool report_once(std::string_view code, std::string_view slot_key) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> reported;
  std::string key;
  key.append(code).append(":").append(slot_key);
  const std::lock_guard lock(mutex);
  return reported.insert(std::move(key)).second;
}

namespace {

void report_slot_version_malformed(std::string_view slot_key, std::string_view version_used) {
  spdlog::warn("Slot {} has a malformed 'version' in the update manifest; using top-level fallback", slot_key);
  if (report_once("manifest_slot_version_malformed", slot_key)) {
    const logging::ReportMap detail{{"slot_key", json(slot_key)}, {"manifest_version", json(version_used)}};
    logging::report_handled_warning_with_detail("updater", "manifest_slot_version_malformed",
                                                "client slot 'version' present but not a string; fell back to top-level",
                                                std::nullopt, detail);
  }
}

}  // namespace

awaitable<std::expected<json, std::string>> check_for_app_updates(CustomUpdater updater,
                                                                  std::vector<std::string> endpoints,
                                                                  std::string current_version,
                                                                  std::string nonce_seed) {
  if (endpoints.empty()) {
    co_return std::unexpected("No updater endpoints configured in " + std::string(kUpdaterConfigurationName));
  }
  std::string version = current_version;
  auto fetch_update_info_awaitable = updater.fetch_update_info(std::move(endpoints), std::move(version),
                                                               std::move(nonce_seed));
  auto fetched = co_await std::move(fetch_update_info_awaitable);
  if (!fetched) co_return std::unexpected(fetched.error().text());
  const std::string_view slot_key = update_platform_key();
  const UpdateEvaluation evaluation = evaluate_update(*fetched, slot_key, current_version);
  switch (evaluation.kind) {
    case UpdateEvaluation::Kind::SlotAbsent:
      spdlog::warn("Update manifest has no '{}' slot (top-level version {}); staying silent", slot_key,
                   evaluation.version);
      if (report_once("manifest_slot_absent", slot_key)) {
        const logging::ReportMap detail{{"slot_key", json(slot_key)}, {"manifest_version", json(evaluation.version)}};
        logging::report_handled_warning_with_detail("updater", "manifest_slot_absent",
                                                    "client platform/arch slot missing from latestV2.json",
                                                    std::nullopt, detail);
      }
      co_return json();
    case UpdateEvaluation::Kind::UpToDate:
      spdlog::debug("No update for {}: current {} is up to date with {} (source={})", slot_key, current_version,
                    evaluation.version, version_source_name(evaluation.source));
      if (evaluation.source == VersionSource::MalformedSlotVersion) {
        report_slot_version_malformed(slot_key, evaluation.version);
      }
      co_return json();
    case UpdateEvaluation::Kind::Available:
      spdlog::info("Update available for {}: current {} -> {} (source={}, force_update={})", slot_key, current_version,
                   evaluation.version, version_source_name(evaluation.source),
                   evaluation.record.force_update.value_or(false) ? "true" : "false");
      if (evaluation.source == VersionSource::MalformedSlotVersion) {
        report_slot_version_malformed(slot_key, evaluation.version);
      }
      co_return update_record_json(evaluation.record);
  }
  co_return json();
}

awaitable<std::expected<json, std::string>> check_for_app_updates_command(std::string nonce_seed,
                                                                          std::string current_version) {
  std::vector<std::string> endpoints = gen::update_endpoints(gen::build_plugin_settings());
  if (endpoints.empty()) {
    co_return std::unexpected("No updater endpoints configured in " + std::string(kUpdaterConfigurationName));
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto updater = CustomUpdater::create(executor);
  if (!updater) co_return std::unexpected(updater.error().text());
  CustomUpdater fetcher = std::move(*updater);
  auto check_for_app_updates_awaitable = check_for_app_updates(std::move(fetcher), std::move(endpoints),
                                                               std::move(current_version), std::move(nonce_seed));
  co_return co_await std::move(check_for_app_updates_awaitable);
}

bool is_update_available(std::string_view current_version, std::string_view latest_version) {
  return is_newer_version(current_version, latest_version);
}

}  // namespace vellumo::core::updater

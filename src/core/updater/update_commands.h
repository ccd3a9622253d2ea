// The update check: fetch the release manifest, pick this client's slot, compare versions and
// answer the update record or null. Nothing is installed on this platform.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/updater/custom_updater.h"
#include "src/core/updater/records/updater_records.h"

namespace vellumo::core::updater {

// The manifest slot of this build: "linux-x86_64".
std::string_view update_platform_key();

// Where the endpoint list comes from, named in the error when it is empty.
inline constexpr std::string_view kUpdaterConfigurationName = "the application configuration";

enum class VersionSource { SlotVersion, TopLevelFallback, MalformedSlotVersion };
std::string_view version_source_name(VersionSource source);

struct ResolvedSlot {
  std::string version;
  std::optional<bool> force_update;
  VersionSource source = VersionSource::SlotVersion;
};

// None when `platforms` is an object without `slot_key`.
std::optional<ResolvedSlot> resolve_manifest_slot(const records::UpdateInfo& manifest, std::string_view slot_key);

struct UpdateEvaluation {
  enum class Kind { SlotAbsent, UpToDate, Available };
  Kind kind = Kind::UpToDate;
  std::string version;  // SlotAbsent: the top-level version; otherwise the resolved one
  VersionSource source = VersionSource::SlotVersion;
  records::UpdateInfo record;  // Available
};

UpdateEvaluation evaluate_update(const records::UpdateInfo& manifest, std::string_view slot_key,
                                 std::string_view running_version);

// The record sent to the front end: exactly the seven keys, absent values as null.
nlohmann::json update_record_json(const records::UpdateInfo& record);

// True the first time "code:slot_key" is asked in this process.
bool report_once(std::string_view code, std::string_view slot_key);

// The command's work once the endpoints and the fetcher are at hand: the record, null, or the
// error text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> check_for_app_updates(
    CustomUpdater updater, std::vector<std::string> endpoints, std::string current_version, std::string nonce_seed);

// The command: the configured endpoints and a fetcher on the caller's executor.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> check_for_app_updates_command(
    std::string nonce_seed, std::string current_version);

bool is_update_available(std::string_view current_version, std::string_view latest_version);

}  // namespace vellumo::core::updater

#include "src/core/auth/kerrowin_mint_gate.h"

#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <vector>

#include <spdlog/spdlog.h>

#include "src/core/auth/agent_config.h"
#include "src/core/logging/error_reports/diagnostic_reports.h"

namespace vellumo::core::auth {

namespace fs = std::filesystem;

namespace {

using Refusal = std::pair<std::uint8_t, MintDestinationReason>;

Refusal refusal(MintDestinationClass cls, MintDestinationReason reason) { return {static_cast<std::uint8_t>(cls), reason}; }

std::expected<std::vector<fs::path>, Refusal> list_subdirectories(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(refusal(MintDestinationClass::MissingConfig, MintDestinationReason::MissingConfig));
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(refusal(MintDestinationClass::MissingConfig, MintDestinationReason::MissingConfig));
    std::error_code status_error;
    auto status = fs::status(it->path(), status_error);
    if (status_error) return std::unexpected(refusal(MintDestinationClass::MissingConfig, MintDestinationReason::MissingConfig));
    if (!fs::is_directory(status)) continue;
    if (folders.size() == kAgentHomeListingLimit) {
      return std::unexpected(refusal(MintDestinationClass::Unparseable, MintDestinationReason::EnumerationLimit));
    }
    folders.push_back(it->path());
  }
  if (error) return std::unexpected(refusal(MintDestinationClass::MissingConfig, MintDestinationReason::MissingConfig));
  std::sort(folders.begin(), folders.end());
  return folders;
}

bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

void report_refusal(std::uint8_t cls, MintDestinationReason reason) {
  const auto value = static_cast<MintDestinationClass>(cls);
  spdlog::debug("Vudod mint destination refused: class={}, reason={}", mint_destination_class_name(value),
                mint_destination_reason_name(reason));
  // Once per class and run.
  logging::error_reports::report_vudod_mint_route_destination(mint_destination_class_report(value));
}

Refusal check(const fs::path& data_folder, std::optional<std::uint16_t> bound_port,
              std::chrono::system_clock::time_point launch_time, std::chrono::system_clock::time_point now) {
  if (!bound_port) return refusal(MintDestinationClass::LoopbackWrongPort, MintDestinationReason::MissingBoundPort);
  std::error_code error;
  const auto root = fs::canonical(data_folder / kAgentHomesFolder, error);
  if (error) return refusal(MintDestinationClass::MissingConfig, MintDestinationReason::MissingConfig);
  bool seen = false;
  bool matched = false;
  auto top = list_subdirectories(root);
  if (!top) return top.error();
  for (const auto& folder : *top) {
    auto homes = list_subdirectories(folder);
    if (!homes) return homes.error();
    for (const auto& home : *homes) {
      const auto canonical = fs::canonical(home, error);
      if (error) return refusal(MintDestinationClass::MissingConfig, MintDestinationReason::UnreadableConfig);
      if (!inside(root, canonical)) return refusal(MintDestinationClass::Unparseable, MintDestinationReason::RootEscape);
      const auto file = canonical / "config.toml";
      struct stat own {};
      if (::lstat(file.c_str(), &own) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return refusal(MintDestinationClass::MissingConfig, MintDestinationReason::UnreadableConfig);
      }
      auto config = read_agent_config(file);
      if (!config) {
        if (config.error() == AgentConfigReadFailure::too_large) {
          return refusal(MintDestinationClass::Unparseable, MintDestinationReason::UnreadableConfig);
        }
        return refusal(MintDestinationClass::MissingConfig, MintDestinationReason::UnreadableConfig);
      }
      const bool recent = now < launch_time || config->modified + kLaunchConfigGrace >= launch_time;
      seen = true;
      const auto cls = classify_agent_config(config->text, *bound_port);
      if (cls == kAgentConfigMatch) {
        matched = true;
        continue;
      }
      if (recent) return {cls, MintDestinationReason::Destination};
      if (cls == static_cast<std::uint8_t>(MintDestinationClass::MissingConfig) ||
          cls == static_cast<std::uint8_t>(MintDestinationClass::LoopbackWrongPort)) {
        continue;
      }
      return {cls, MintDestinationReason::Destination};
    }
  }
  if (seen && matched) return {kMintDestinationAllowed, MintDestinationReason::Destination};
  if (!seen) return refusal(MintDestinationClass::MissingConfig, MintDestinationReason::MissingConfig);
  return refusal(MintDestinationClass::LoopbackWrongPort, MintDestinationReason::Destination);
}

}  // namespace

std::string_view mint_destination_class_name(MintDestinationClass value) {
  switch (value) {
    case MintDestinationClass::LoopbackExpected: return "LoopbackExpected";
    case MintDestinationClass::LoopbackWrongPort: return "LoopbackWrongPort";
    case MintDestinationClass::NonLoopback: return "NonLoopback";
    case MintDestinationClass::Unparseable: return "Unparseable";
    case MintDestinationClass::MissingConfig: return "MissingConfig";
    case MintDestinationClass::MultipleProviders: return "MultipleProviders";
  }
  return "Unparseable";
}

std::string_view mint_destination_class_report(MintDestinationClass value) {
  return agent_config_class_text(static_cast<AgentConfigClass>(value));
}

std::string_view mint_destination_reason_name(MintDestinationReason value) {
  switch (value) {
    case MintDestinationReason::Destination: return "Destination";
    case MintDestinationReason::EnumerationLimit: return "EnumerationLimit";
    case MintDestinationReason::MissingBoundPort: return "MissingBoundPort";
    case MintDestinationReason::MissingConfig: return "MissingConfig";
    case MintDestinationReason::RootEscape: return "RootEscape";
    case MintDestinationReason::UnreadableConfig: return "UnreadableConfig";
  }
  return "Destination";
}

std::pair<std::uint8_t, MintDestinationReason> check_mint_destination(const fs::path& data_folder,
                                                                      std::optional<std::uint16_t> bound_port,
                                                                      std::chrono::system_clock::time_point launch_time,
                                                                      std::chrono::system_clock::time_point now) {
  auto result = check(data_folder, bound_port, launch_time, now);
  if (result.first != kMintDestinationAllowed) report_refusal(result.first, result.second);
  return result;
}

}  // namespace vellumo::core::auth

// The mint destination gate: before a relay key is issued, the agent homes under the data
// folder must send their model requests to this application's local server at its bound port.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace vellumo::core::auth {

enum class MintDestinationClass : std::uint8_t {
  LoopbackExpected = 0,
  LoopbackWrongPort = 1,
  NonLoopback = 2,
  Unparseable = 3,
  MissingConfig = 4,
  MultipleProviders = 5,
};
enum class MintDestinationReason : std::uint8_t {
  Destination = 0,
  EnumerationLimit = 1,
  MissingBoundPort = 2,
  MissingConfig = 3,
  RootEscape = 4,
  UnreadableConfig = 5,
};
inline constexpr std::uint8_t kMintDestinationAllowed = 255;
inline constexpr std::size_t kAgentHomeListingLimit = 64;
inline constexpr std::chrono::seconds kLaunchConfigGrace{2};
inline constexpr std::string_view kAgentHomesFolder = "vudod-app-server";

std::string_view mint_destination_class_name(MintDestinationClass value);   // "LoopbackWrongPort"
std::string_view mint_destination_class_report(MintDestinationClass value); // "loopback_wrong_port"
std::string_view mint_destination_reason_name(MintDestinationReason value);

// (class, reason); class 255 = allowed.
std::pair<std::uint8_t, MintDestinationReason> check_mint_destination(const std::filesystem::path& data_folder,
                                                                      std::optional<std::uint16_t> bound_port,
                                                                      std::chrono::system_clock::time_point launch_time,
                                                                      std::chrono::system_clock::time_point now =
                                                                          std::chrono::system_clock::now());

}  // namespace vellumo::core::auth

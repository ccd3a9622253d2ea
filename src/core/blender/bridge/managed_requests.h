// The managed requests (health, reserve, submit, status, result) of the Blender managed route
// and the plug-in managed route, decided against the owned operation and carried by the managed
// control channel. Every call runs with the connection lock held by the route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "src/core/blender/bridge/shared_connection.h"

namespace vellumo::core::blender {

// The plug-in managed route's request.
struct PluginManagedReserveRequest {
  std::string key;
  std::string plugin_id;
  std::string digest;
  std::optional<PluginReservation> reservation;
};
struct PluginManagedTicketRequest {
  enum class Action { submit, status, result };
  Action action = Action::status;
  std::string ticket;
};
using PluginManagedRequest = std::variant<PluginManagedReserveRequest, PluginManagedTicketRequest>;

enum class PluginReservationKeyState { NotHeld, Conflict, Replay };

asio::awaitable<Json> handle_blender_managed_request(SharedBlenderConnection& connection,
                                                     const records::ManagedAction& request);
asio::awaitable<Json> handle_managed_operation_request(SharedBlenderConnection& connection,
                                                       const PluginManagedRequest& request);

// The command a "submit" delivers for the first time (marks the owned operation submitted).
std::optional<BlenderCommand> managed_submit_command(SharedBlenderConnection& connection,
                                                     const records::ManagedAction& request);
bool mark_plugin_submission(SharedBlenderConnection& connection, const std::string& ticket);
PluginReservationKeyState plugin_reservation_key_state(const ManagedAdmissionState& state, const std::string& key,
                                                       const std::string& plugin_id, const std::string& digest);
// Checks a plug-in reservation before it is handed over (no I/O).
std::optional<PluginReservation> prepare_plugin_reservation(const std::string& plugin_id, const std::string& digest,
                                                            const std::string& command_json, std::uint8_t redact_errors);

}  // namespace vellumo::core::blender

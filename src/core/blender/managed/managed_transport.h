// The managed control channel: one TCP connection per call, one JSON text per line each way,
// every call beginning with the extension's health; tickets are checked against the answering
// instance before any action is written, and every failure is one of eight kinds with the
// delivery phase reached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock/clock.h"
#include "src/core/blender/connection/connection.h"

namespace vellumo::core::blender {

// The request line may be at most this long (line feed included).
inline constexpr std::size_t kMaxControlRequestLine = 8392704;
// A reply line may be at most this long (line feed included).
inline constexpr std::size_t kMaxControlReplyLine = 4194304;
// An embedded response may measure at most this much (non-ASCII written as \u escapes).
inline constexpr std::size_t kMaxEmbeddedResponse = 1048576;
inline constexpr std::size_t kMaxCommandJson = 4194304;
inline constexpr std::size_t kMaxManagedKeyChars = 200;
inline constexpr std::size_t kMaxTicketText = 200;

// A ticket: the issuing instance (canonical lower-case UUID text) and its issue counter.
struct ManagedTicket {
  std::string instance;
  std::uint64_t issued = 0;
  std::string text() const { return instance + ":" + std::to_string(issued); }
  friend bool operator==(const ManagedTicket&, const ManagedTicket&) = default;
};
// Only the canonical form passes: lower-case hyphenated UUID, ":", a non-zero plain decimal.
std::optional<ManagedTicket> parse_reservation_token(std::string_view text);
// A UUID text in any usual form, answered in its canonical lower-case hyphenated form.
std::optional<std::string> canonical_uuid(std::string_view text);

struct ControlReserve {
  std::string key, command_type, digest;
};
struct ControlSubmit {
  ManagedTicket ticket;
  std::string command_json, digest;
};
struct ControlStatus {
  ManagedTicket ticket;
};
struct ControlResult {
  ManagedTicket ticket;
};
struct ControlPluginReserve {
  std::string key, digest;
};
struct ControlPluginSubmit {
  ManagedTicket ticket;
  std::string command_json, digest;
};
using ManagedControlRequest =
    std::variant<ControlReserve, ControlSubmit, ControlStatus, ControlResult, ControlPluginReserve, ControlPluginSubmit>;

// "reserve", "submit", "status" or "result".
std::string_view managed_action_name(const ManagedControlRequest& request);
// The ticket of the ticket-carrying variants.
const ManagedTicket* request_ticket(const ManagedControlRequest& request);
bool validate_managed_request(const ManagedControlRequest& request);
// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

struct ManagedTransportConfig {
  BlenderConnection settings;
  std::chrono::nanoseconds control_timeout = std::chrono::seconds(2);
};

struct BridgeHealth {
  std::optional<std::uint32_t> process_id;
  records::Json answer;
  std::string instance;
  std::uint64_t issued = 0;
  std::uint64_t scene_epoch = 0;
  std::uint64_t active_count = 0;
  bool peer_is_loopback = false;
  bool plugin_operations = false;
};
// The checked health answer, or nothing when a check fails.
std::optional<BridgeHealth> parse_bridge_health(const records::Json& answer, bool peer_is_loopback);

enum class ManagedControlErrorKind {
  InvalidRequest,
  Connect,
  Io,
  Timeout,
  InvalidResponse,
  ResponseTooLarge,
  OwnerChanged,
  TicketNotIssued
};
std::string_view managed_control_error_kind_name(ManagedControlErrorKind kind) noexcept;

struct ManagedControlError {
  ManagedControlErrorKind kind = ManagedControlErrorKind::Io;
  BlenderBridgeError bridge_error;
};
// "managed_control_{Kind}", with the phase the progress cell holds (at most read).
ManagedControlError managed_control_error(ManagedControlErrorKind kind, const DeliveryProgress& progress);

struct ControlOutcome {
  BridgeHealth health;
  records::Json reply;
};
using ControlResult_ = std::expected<ControlOutcome, ManagedControlError>;

// Builds the operation command for a request and the health it follows.
records::Json build_operation_command(const ManagedControlRequest& request, const BridgeHealth& health);
// Checks an operation reply field by field.
std::expected<void, ManagedControlErrorKind> check_operation_reply(const records::Json& reply,
                                                                   const ManagedControlRequest& request,
                                                                   const BridgeHealth& health);
// The length of a value's compact text with every non-ASCII character written as \u escapes.
std::size_t escaped_json_measure(const records::Json& value);

// Opens a control connection, checks the health and the owner, and carries `request` when given;
// the whole call is bounded by the config's control time-out.
asio::awaitable<ControlResult_> managed_health_exchange(const ManagedTransportConfig& config, DeliveryProgress& progress,
                                                        const ManagedControlRequest* request,
                                                        const std::optional<std::string>& expected_instance,
                                                        const common::Clock& clock = common::system_clock());
// Validation, the pin test on tickets, then the exchange with the request.
asio::awaitable<ControlResult_> run_managed_control(const ManagedTransportConfig& config, DeliveryProgress& progress,
                                                    const ManagedControlRequest& request,
                                                    const std::optional<std::string>& expected_instance,
                                                    const common::Clock& clock = common::system_clock());
// True when the extension answers the handshake without the capability "managed_ops_v1".
// Unbounded: the caller bounds it.
asio::awaitable<std::expected<bool, ManagedControlError>> probe_managed_capability(const BlenderConnection& settings,
                                                                                  DeliveryProgress& progress);

}  // namespace vellumo::core::blender

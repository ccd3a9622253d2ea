#include "src/core/blender/managed/managed_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/sha.h>

#include <charconv>
#include <memory>

#include "common/async/close_on_exec_socket.h"
#include "common/async/race.h"
#include "common/text/utf8.h"

namespace vellumo::core::blender {

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kControlReadBuffer = 8192;
using Json = records::Json;

constexpr std::array<std::string_view, 8> kManagedCommandTypes = {
    "execute_code",  "handshake",       "get_blender_info", "get_installed_addons",
    "get_scene_info", "get_scene_graph", "get_object_info",  "get_mesh_stats"};

bool is_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_valid_key(std::string_view key) {
  std::size_t count = 0;
  if (!common::text::is_valid_utf8(key)) return false;
  common::text::for_each_code_point(key, [&](char32_t) {
    ++count;
    return true;
  });
  return count >= 1 && count <= kMaxManagedKeyChars;
}

bool submit_is_valid(const std::string& command_json, const std::string& digest, bool plugin) {
  if (command_json.size() > kMaxCommandJson || !is_hex_digest(digest)) return false;
  if (sha256_hex(command_json) != digest) return false;
  auto parsed = ::vellumo::core::records::parse_strict(command_json);
  if (!parsed || !parsed->is_object()) return false;
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  if (plugin) return text == "plugin_call";
  for (auto known : kManagedCommandTypes) {
    if (text == known) return true;
  }
  return false;
}

// One control connection with its buffered reader.
struct ControlLink {
  std::unique_ptr<asio::ip::tcp::socket> socket;
  std::string buffered;
  bool peer_is_loopback = false;
};

using LinkResult = std::expected<ControlLink, ManagedControlErrorKind>;

asio::awaitable<LinkResult> open_control_link(const BlenderConnection& settings) {
  auto executor = co_await asio::this_coro::executor;
  ControlLink link;
  link.socket = std::make_unique<asio::ip::tcp::socket>(executor);
  asio::ip::tcp::resolver resolver(executor);
  const auto service = std::to_string(settings.port);
  auto [resolve_error, results] = co_await resolver.async_resolve(settings.host, service, kUseTuple);
  if (resolve_error == asio::error::operation_aborted) throw boost::system::system_error(resolve_error);
  if (resolve_error) co_return std::unexpected(ManagedControlErrorKind::Connect);
  auto [error, endpoint] = co_await common::async::connect_any_close_on_exec(*link.socket, results);
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return std::unexpected(ManagedControlErrorKind::Connect);
  // Another user's listener gets nothing: not the health request, not a plugin's code.
  if (!peer_is_own_user(settings, link.socket->native_handle())) co_return std::unexpected(ManagedControlErrorKind::Connect);
  boost::system::error_code ignored;
  auto peer = link.socket->remote_endpoint(ignored);
  if (!ignored) link.peer_is_loopback = peer.address().is_loopback();
  link.socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::move(link);
}

// One request line and one reply line on an open control connection.
asio::awaitable<std::expected<Json, ManagedControlErrorKind>> managed_control_exchange(ControlLink& link, const Json& command,
                                                                                      DeliveryProgress* track) {
  std::string line;
  try {
    line = ::vellumo::core::records::write_compact(command);
  } catch (const std::exception&) {
    co_return std::unexpected(ManagedControlErrorKind::InvalidRequest);
  }
  line.push_back('\n');
  if (line.size() > kMaxControlRequestLine) co_return std::unexpected(ManagedControlErrorKind::InvalidRequest);
  if (track) track->raise(DeliveryPhase::write);
  auto [write_error, written] = co_await asio::async_write(*link.socket, asio::buffer(line), kUseTuple);
  (void)written;
  if (write_error == asio::error::operation_aborted) throw boost::system::system_error(write_error);
  if (write_error) co_return std::unexpected(ManagedControlErrorKind::Io);
  if (track) track->raise(DeliveryPhase::read);
  std::string reply;
  std::string chunk(kControlReadBuffer, '\0');
  while (true) {
    if (link.buffered.empty()) {
      auto [error, count] = co_await link.socket->async_read_some(asio::buffer(chunk), kUseTuple);
      if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
      if (error == asio::error::eof) co_return std::unexpected(ManagedControlErrorKind::InvalidResponse);
      if (error) co_return std::unexpected(ManagedControlErrorKind::Io);
      link.buffered.assign(chunk.data(), count);
    }
    const auto newline = link.buffered.find('\n');
    const std::size_t take = newline == std::string::npos ? link.buffered.size() : newline + 1;
    if (reply.size() + take > kMaxControlReplyLine) co_return std::unexpected(ManagedControlErrorKind::ResponseTooLarge);
    reply.append(link.buffered, 0, take);
    link.buffered.erase(0, take);
    if (newline != std::string::npos) break;
  }
  auto parsed = ::vellumo::core::records::parse_strict(reply);
  if (!parsed) co_return std::unexpected(ManagedControlErrorKind::InvalidResponse);
  co_return std::move(*parsed);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool is_string_equal(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

asio::awaitable<ControlResult_> health_exchange_unbounded(const ManagedTransportConfig& config, DeliveryProgress& progress,
                                                          const ManagedControlRequest* request,
                                                          std::optional<std::string> expected_instance) {
  auto fail = [&](ManagedControlErrorKind kind) { return std::unexpected(managed_control_error(kind, progress)); };
  progress.raise(DeliveryPhase::connect);
  auto link = co_await open_control_link(config.settings);
  if (!link) co_return fail(link.error());
  progress.raise(DeliveryPhase::handshake);
  const Json health_command = {{"type", "bridge_health"}, {"params", Json::object()}};
  auto answer = co_await managed_control_exchange(*link, health_command, nullptr);
  if (!answer) co_return fail(answer.error());
  auto health = parse_bridge_health(*answer, link->peer_is_loopback);
  if (!health) co_return fail(ManagedControlErrorKind::InvalidResponse);
  const ManagedTicket* ticket = request ? request_ticket(*request) : nullptr;
  if (ticket) {
    if (health->instance != ticket->instance) co_return fail(ManagedControlErrorKind::OwnerChanged);
  } else if (expected_instance && health->instance != *expected_instance) {
    co_return fail(ManagedControlErrorKind::OwnerChanged);
  }
  if (!request) {
    Json copy = health->answer;
    co_return ControlOutcome{std::move(*health), std::move(copy)};
  }
  if (ticket && ticket->issued > health->issued) co_return fail(ManagedControlErrorKind::TicketNotIssued);
  const Json operation = build_operation_command(*request, *health);
  auto reply = co_await managed_control_exchange(*link, operation, &progress);
  if (!reply) co_return fail(reply.error());
  if (auto checked = check_operation_reply(*reply, *request, *health); !checked) co_return fail(checked.error());
  co_return ControlOutcome{std::move(*health), std::move(*reply)};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  // Accepted forms: hyphenated (any case), 32 digits, braces, "urn:uuid:" prefix.
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (text[i] != '-') return std::nullopt;
      } else {
        digits.push_back(text[i]);
      }
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    char c = digits[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(c);
  }
  return out;
}

std::optional<ManagedTicket> parse_reservation_token(std::string_view text) {
  if (text.size() > kMaxTicketText) return std::nullopt;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view left = text.substr(0, colon);
  std::string_view right = text.substr(colon + 1);
  auto uuid = canonical_uuid(left);
  if (!uuid) return std::nullopt;
  std::string_view digits = right;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t issued = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), issued);
  if (error != std::errc() || end != digits.data() + digits.size() || issued == 0) return std::nullopt;
  if (*uuid != left || std::to_string(issued) != right) return std::nullopt;
  return ManagedTicket{*uuid, issued};
}

std::string_view managed_action_name(const ManagedControlRequest& request) {
  switch (request.index()) {
    case 0:
    case 4: return "reserve";
    case 1:
    case 5: return "submit";
    case 2: return "status";
    default: return "result";
  }
}

const ManagedTicket* request_ticket(const ManagedControlRequest& request) {
  if (auto* submit = std::get_if<ControlSubmit>(&request)) return &submit->ticket;
  if (auto* status = std::get_if<ControlStatus>(&request)) return &status->ticket;
  if (auto* result = std::get_if<ControlResult>(&request)) return &result->ticket;
  if (auto* plugin = std::get_if<ControlPluginSubmit>(&request)) return &plugin->ticket;
  return nullptr;
}

bool validate_managed_request(const ManagedControlRequest& request) {
  if (auto* reserve = std::get_if<ControlReserve>(&request)) {
    bool known = false;
    for (auto type : kManagedCommandTypes) known = known || reserve->command_type == type;
    return is_valid_key(reserve->key) && known && is_hex_digest(reserve->digest);
  }
  if (auto* submit = std::get_if<ControlSubmit>(&request)) return submit_is_valid(submit->command_json, submit->digest, false);
  if (auto* plugin = std::get_if<ControlPluginReserve>(&request)) return is_valid_key(plugin->key) && is_hex_digest(plugin->digest);
  if (auto* plugin = std::get_if<ControlPluginSubmit>(&request))
    return submit_is_valid(plugin->command_json, plugin->digest, true);
  return true;
}

std::optional<BridgeHealth> parse_bridge_health(const Json& answer, bool peer_is_loopback) {
  if (!is_string_equal(member(answer, "status"), "success")) return std::nullopt;
  const Json* result = member(answer, "result");
  if (result == nullptr) return std::nullopt;
  const Json* capabilities = member(*result, "capabilities");
  if (capabilities == nullptr || !capabilities->is_array()) return std::nullopt;
  BridgeHealth health;
  bool managed_ops = false;
  for (const auto& item : *capabilities) {
    if (!item.is_string()) continue;
    if (item == "managed_plugin_ops_v1") health.plugin_operations = true;
    if (item == "managed_ops_v1") managed_ops = true;
  }
  const Json* managed = member(*result, "managed");
  if (managed == nullptr || !managed->is_boolean() || !managed->get<bool>()) return std::nullopt;
  if (!is_string_equal(member(*result, "op"), "health")) return std::nullopt;
  if (!is_string_equal(member(*result, "protocol"), kBridgeProtocol)) return std::nullopt;
  if (!managed_ops) return std::nullopt;
  const Json* instance = member(*result, "instance");
  if (instance == nullptr || !instance->is_string()) return std::nullopt;
  auto uuid = canonical_uuid(instance->get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  auto unsigned_of = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const Json* value = member(*result, key);
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
  };
  auto issued = unsigned_of("issued");
  auto epoch = unsigned_of("scene_epoch");
  if (!issued || !epoch) return std::nullopt;
  auto active = unsigned_of("active_count");
  if (!active) return std::nullopt;
  if (auto pid = unsigned_of("process_id"); pid && *pid >= 1 && *pid <= 4294967295ull)
    health.process_id = static_cast<std::uint32_t>(*pid);
  health.answer = answer;
  health.instance = *uuid;
  health.issued = *issued;
  health.scene_epoch = *epoch;
  health.active_count = *active;
  health.peer_is_loopback = peer_is_loopback;
  return health;
}

std::string_view managed_control_error_kind_name(ManagedControlErrorKind kind) noexcept {
  switch (kind) {
    case ManagedControlErrorKind::InvalidRequest: return "InvalidRequest";
    case ManagedControlErrorKind::Connect: return "Connect";
    case ManagedControlErrorKind::Io: return "Io";
    case ManagedControlErrorKind::Timeout: return "Timeout";
    case ManagedControlErrorKind::InvalidResponse: return "InvalidResponse";
    case ManagedControlErrorKind::ResponseTooLarge: return "ResponseTooLarge";
    case ManagedControlErrorKind::OwnerChanged: return "OwnerChanged";
    case ManagedControlErrorKind::TicketNotIssued: return "TicketNotIssued";
  }
  return "Io";
}

ManagedControlError managed_control_error(ManagedControlErrorKind kind, const DeliveryProgress& progress) {
  ManagedControlError error;
  error.kind = kind;
  error.bridge_error = BlenderBridgeError::other("managed_control_" + std::string(managed_control_error_kind_name(kind)),
                                                 progress.get());
  return error;
}

Json build_operation_command(const ManagedControlRequest& request, const BridgeHealth& health) {
  Json params = Json::object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ControlReserve>) {
          params["key"] = r.key;
          params["command_type"] = r.command_type;
          params["digest"] = r.digest;
          params["expected_scene_epoch"] = health.scene_epoch;
        } else if constexpr (std::is_same_v<T, ControlPluginReserve>) {
          params["key"] = r.key;
          params["command_type"] = "plugin_call";
          params["digest"] = r.digest;
          params["expected_scene_epoch"] = health.scene_epoch;
        } else if constexpr (std::is_same_v<T, ControlSubmit> || std::is_same_v<T, ControlPluginSubmit>) {
          params["ticket"] = r.ticket.text();
          params["command_json"] = r.command_json;
          params["digest"] = r.digest;
        } else {
          params["ticket"] = r.ticket.text();
        }
      },
      request);
  return Json{{"type", "operation_" + std::string(managed_action_name(request))}, {"params", std::move(params)}};
}

std::size_t escaped_json_measure(const Json& value) {
  const std::string text = ::vellumo::core::records::write_compact(value);
  std::size_t measure = 0;
  common::text::for_each_code_point(text, [&](char32_t c) {
    measure += c <= 0x7f ? 1 : (c <= 0xffff ? 6 : 12);
    return true;
  });
  return measure;
}

std::expected<void, ManagedControlErrorKind> check_operation_reply(const Json& reply, const ManagedControlRequest& request,
                                                                   const BridgeHealth& health) {
  using K = ManagedControlErrorKind;
  const Json* status = member(reply, "status");
  const bool success = is_string_equal(status, "success");
  const bool error = is_string_equal(status, "error");
  if (!success && !error) return std::unexpected(K::InvalidResponse);
  const Json* result = member(reply, "result");
  if (result == nullptr) return std::unexpected(K::InvalidResponse);
  const Json* managed = member(*result, "managed");
  if (managed == nullptr || !managed->is_boolean() || !managed->get<bool>()) return std::unexpected(K::InvalidResponse);
  const std::string action(managed_action_name(request));
  const Json* op = member(*result, "op");
  if (!is_string_equal(op, action) && !(error && is_string_equal(op, "operation_" + action)))
    return std::unexpected(K::InvalidResponse);
  const Json* ticket = member(*result, "ticket");
  if (const ManagedTicket* carried = request_ticket(request)) {
    if (ticket != nullptr) {
      if (!is_string_equal(ticket, carried->text())) return std::unexpected(K::InvalidResponse);
    } else if (member(*result, "state") != nullptr || !error) {
      return std::unexpected(K::InvalidResponse);
    }
  } else if (success) {
    if (ticket == nullptr || !ticket->is_string()) return std::unexpected(K::InvalidResponse);
    auto parsed = parse_reservation_token(ticket->get_ref<const std::string&>());
    if (!parsed || parsed->instance != health.instance) return std::unexpected(K::InvalidResponse);
  }
  if (const Json* response = member(*result, "response")) {
    if (!response->is_object() || !response->contains("status") || !(*response)["status"].is_string())
      return std::unexpected(K::InvalidResponse);
    std::size_t measure = 0;
    try {
      measure = escaped_json_measure(*response);
    } catch (const std::exception&) {
      return std::unexpected(K::InvalidResponse);
    }
    if (measure > kMaxEmbeddedResponse) return std::unexpected(K::ResponseTooLarge);
  }
  return {};
}

asio::awaitable<ControlResult_> managed_health_exchange(const ManagedTransportConfig& config, DeliveryProgress& progress,
                                                        const ManagedControlRequest* request,
                                                        const std::optional<std::string>& expected_instance,
                                                        const common::Clock& clock) {
  auto health_exchange_unbounded_awaitable = health_exchange_unbounded(config, progress, request, expected_instance);
  auto outcome = co_await common::async::with_timeout(
      clock, config.control_timeout, std::move(health_exchange_unbounded_awaitable));
  if (!outcome) co_return std::unexpected(managed_control_error(ManagedControlErrorKind::Timeout, progress));
  co_return std::move(*outcome);
}

asio::awaitable<ControlResult_> run_managed_control(const ManagedTransportConfig& config, DeliveryProgress& progress,
                                                    const ManagedControlRequest& request,
                                                    const std::optional<std::string>& expected_instance,
                                                    const common::Clock& clock) {
  if (!validate_managed_request(request))
    co_return std::unexpected(managed_control_error(ManagedControlErrorKind::InvalidRequest, progress));
  if (const ManagedTicket* ticket = request_ticket(request); ticket && expected_instance && ticket->instance != *expected_instance)
    co_return std::unexpected(managed_control_error(ManagedControlErrorKind::InvalidRequest, progress));
  co_return co_await managed_health_exchange(config, progress, &request, expected_instance, clock);
}

asio::awaitable<std::expected<bool, ManagedControlError>> probe_managed_capability(const BlenderConnection& settings,
                                                                                  DeliveryProgress& progress) {
  auto fail = [&](ManagedControlErrorKind kind) { return std::unexpected(managed_control_error(kind, progress)); };
  progress.raise(DeliveryPhase::connect);
  auto link = co_await open_control_link(settings);
  if (!link) co_return fail(link.error());
  progress.raise(DeliveryPhase::handshake);
  const Json handshake = {{"type", "handshake"},
                          {"params", {{"bridge_protocol", kBridgeProtocol}, {"client_version", kClientVersion}}}};
  auto answer = co_await managed_control_exchange(*link, handshake, nullptr);
  if (!answer) co_return fail(answer.error());
  if (!is_string_equal(member(*answer, "status"), "success")) co_return fail(ManagedControlErrorKind::InvalidResponse);
  const Json* result = member(*answer, "result");
  if (result == nullptr || !is_string_equal(member(*result, "protocol"), kBridgeProtocol))
    co_return fail(ManagedControlErrorKind::InvalidResponse);
  const Json* capabilities = member(*result, "capabilities");
  if (capabilities == nullptr) co_return true;
  if (!capabilities->is_array()) co_return fail(ManagedControlErrorKind::InvalidResponse);
  bool found = false;
  for (const auto& item : *capabilities) {
    if (!item.is_string()) co_return fail(ManagedControlErrorKind::InvalidResponse);
    if (item == "managed_ops_v1") found = true;
  }
  co_return !found;
}

}  // namespace vellumo::core::blender

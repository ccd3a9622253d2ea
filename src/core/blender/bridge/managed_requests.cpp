/*
 * Answers managed requests from two sides, direct Blender actions and plugin operations, which
 * share the single owned record in connection.managed. A reserve writes the record before anything
 * is sent, the extension's reply turns it into a ticket, and a terminal reply or a proven exit of
 * the owner clears it. The two handle functions choose the path, then publish the in-flight cell.
 * The submit coroutines do not set the submitted flag: managed_submit_command and
 * mark_plugin_submission do, so they have to run before the submit is sent if the cell is to show
 * it. A plugin's command is checked and hashed by prepare_plugin_reservation, stored at reserve
 * time and sent from the record at submit time.
 */
#include "src/core/blender/bridge/managed_requests.h"

#include <algorithm>

#include "src/core/records/records.h"

namespace vellumo::core::blender {

namespace {

// Reserve, submit, status and result exchanges all run with the short control time-out, since they
// only hand over or ask about an operation and do not wait for it to finish.
ManagedTransportConfig request_config(const SharedBlenderConnection& connection) {
  ManagedTransportConfig config;
  config.settings = connection.settings;
  config.control_timeout = kAdmissionControlTimeout;
  return config;
}

bool reply_succeeded(const Json& reply) {
  auto status = reply.find("status");
  return status != reply.end() && status->is_string() && *status == "success";
}

// Text that does not read as a command gives nothing; blender_submit turns that into a mismatch
// reply and managed_submit_command into no command.
std::optional<BlenderCommand> parse_command(const std::string& text) {
  auto command = ::vellumo::core::records::read_text<BlenderCommand>(text);
  if (!command) return std::nullopt;
  return std::move(*command);
}

// True only for the exact ticket held now. A record that is merely reserved has no ticket and so
// does not match.
bool owns_ticket(const ManagedAdmissionState& state, const ManagedTicket& ticket) {
  return state.owned.state == OwnedOperation::State::Ticketed && state.owned.ticket && *state.owned.ticket == ticket;
}

// Sends a reserve and, on success, attaches the ticket to the owned record. The caller must have
// written the record first. If the exchange fails the record stays Reserved, so a retry with the
// same key repeats the reserve and does not start a second operation.
asio::awaitable<Json> send_managed_reserve(SharedBlenderConnection& connection, const ManagedControlRequest& request) {
  auto& state = connection.managed;
  DeliveryProgress progress;
  const ManagedTransportConfig config = request_config(connection);
  auto answer = co_await run_managed_control(config, progress, request, state.pinned_instance, connection.clock);
  if (!answer) co_return managed_refusal_json(state, "managed_operation_uncertain", OwnerLiveness::Unknown);
  // The record is tested again because it may have been emptied during the exchange; a ticket must
  // not bring a cleared record back to life.
  if (reply_succeeded(answer->reply) && state.owned.state != OwnedOperation::State::Empty) {
    const Json& result = answer->reply["result"];
    if (auto ticket = result.find("ticket"); ticket != result.end() && ticket->is_string()) {
      if (auto parsed = parse_reservation_token(ticket->get<std::string>())) {
        // State and ticket change together. Other code dereferences the ticket once the state is
        // Ticketed, so neither line may be moved or dropped alone. A ticket text that does not
        // parse leaves the record Reserved and the reply goes back as it came.
        state.owned.state = OwnedOperation::State::Ticketed;
        state.owned.ticket = *parsed;
      }
    }
  }
  co_return std::move(answer->reply);
}

// Serves a repeated reserve whose key already has a ticket: it asks for the status of that ticket
// and sends no new reserve.
asio::awaitable<Json> held_ticket_status(SharedBlenderConnection& connection, const ManagedTicket& ticket) {
  auto& state = connection.managed;
  DeliveryProgress progress;
  // Named: a temporary inside a co_await expression is destroyed twice by this compiler.
  const ManagedControlRequest request = ControlStatus{ticket};
  const ManagedTransportConfig config = request_config(connection);
  auto answer = co_await run_managed_control(config, progress, request, state.pinned_instance, connection.clock);
  if (!answer) co_return managed_refusal_json(state, "managed_operation_uncertain", OwnerLiveness::Unknown);
  // The exchange was a status query, but the caller asked to reserve, so the reply is relabelled
  // to match the request.
  answer->reply["result"]["op"] = "reserve";
  if (reply_succeeded(answer->reply)) state.last_refusal.reset();
  co_return std::move(answer->reply);
}

// Handles both status and result queries; the flag picks which one is sent. It works for tickets
// other than the held one too, which is why clearing the owned record is left to
// clear_owned_if_terminal with its ticket comparison.
asio::awaitable<Json> query_managed_ticket(SharedBlenderConnection& connection, const std::string& text, bool result) {
  auto& state = connection.managed;
  auto ticket = parse_reservation_token(text);
  if (!ticket) co_return managed_response_json("bad_request");
  // A ticket of an instance known to have exited can be answered from memory. No exchange is made,
  // as the process that held the operation no longer exists.
  if (std::find(state.exited_instances.begin(), state.exited_instances.end(), ticket->instance) !=
      state.exited_instances.end())
    co_return owner_exited_json(state, text);
  DeliveryProgress progress;
  ManagedControlRequest request = result ? ManagedControlRequest{ControlResult{*ticket}} : ControlStatus{*ticket};
  const ManagedTransportConfig config = request_config(connection);
  auto answer = co_await run_managed_control(config, progress, request, state.pinned_instance, connection.clock);
  if (answer) {
    clear_owned_if_terminal(state, *ticket, answer->reply);
    note_completed_result_unavailable(state, answer->reply);
    co_return std::move(answer->reply);
  }
  OwnerLiveness liveness = OwnerLiveness::Unknown;
  // The recorded process id belongs to the pinned instance, so it says something only about
  // tickets of that instance. For another ticket the liveness stays Unknown. When the probe says
  // Exited, the instance is remembered and later queries take the short way above.
  if (state.pinned_instance && *state.pinned_instance == ticket->instance) {
    liveness = owner_liveness(connection);
    if (liveness == OwnerLiveness::Exited) co_return owner_exited_json(state, text);
  }
  const auto& error = answer.error();
  // Only a result query that failed while reading, with a reply that was invalid or too large,
  // counts as unreadable: the extension did answer, but the answer could not be used. Other
  // failures leave open what happened and fall through to "uncertain".
  if (result && error.bridge_error.delivery_phase == DeliveryPhase::read &&
      (error.kind == ManagedControlErrorKind::InvalidResponse || error.kind == ManagedControlErrorKind::ResponseTooLarge))
    co_return managed_refusal_json(state, "managed_result_unreadable", liveness);
  co_return managed_refusal_json(state, "managed_operation_uncertain", liveness);
}

// Replaces the plugin's whole error response with a fixed one, so its message and any further
// members do not reach the caller. A response whose status is not "error", or a reply without a
// response object, passes unchanged, and the outer envelope is kept in both cases.
Json redact_plugin_failure(Json answer) {
  if (!answer.is_object() || !answer.contains("result") || !answer["result"].is_object()) return answer;
  auto& result = answer["result"];
  if (auto response = result.find("response"); response != result.end() && response->is_object()) {
    auto status = response->find("status");
    if (status != response->end() && status->is_string() && *status == "error")
      *response = Json{{"status", "error"}, {"message", "Plugin call failed"}};
  }
  return answer;
}

// Reserves a direct Blender operation. An existing record decides first: another key must be
// settled before going on, the same key with other content is a conflict, the same key with a
// ticket becomes a status query, and the same key still Reserved falls through and sends the
// reserve again.
asio::awaitable<Json> blender_reserve(SharedBlenderConnection& connection, const records::ManagedReserve& request) {
  auto& state = connection.managed;
  const ManagedControlRequest reserve = ControlReserve{request.key, request.command_type, request.digest};
  const ManagedTransportConfig config = request_config(connection);
  if (!validate_managed_request(reserve)) co_return managed_response_json("bad_request");
  if (state.owned.state != OwnedOperation::State::Empty) {
    if (state.owned.key != request.key) {
      auto refusal = co_await reconcile_owned_operation(connection, config);
      if (refusal) co_return std::move(*refusal);
    } else if (state.owned.command_type != request.command_type || state.owned.digest != request.digest) {
      co_return managed_response_json("key_conflict");
    } else if (state.owned.state == OwnedOperation::State::Ticketed) {
      // Copied because held_ticket_status takes a reference and awaits; the record could be reset
      // in the meantime, and a reference into it would then dangle.
      const ManagedTicket held = *state.owned.ticket;
      co_return co_await held_ticket_status(connection, held);
    }
  }
  auto observed = co_await observe_managed_owner(connection, config);
  if (observed.unsupported) co_return managed_response_json("managed_operations_unsupported");
  if (observed.refusal) co_return std::move(*observed.refusal);
  // Tested after the observation, which may have cleared the record of an exited owner. The busy
  // check applies only to a new reservation: on a retry, the extension's active count may include
  // the very reservation being repeated, and refusing would block the retry for good.
  if (state.owned.state == OwnedOperation::State::Empty) {
    if (observed.health->active_count > 0) co_return managed_busy_json(state, "managed_operation_busy");
    // Written before the send, so that a lost reply still leaves the key, type and digest by which
    // a retry can be recognised.
    state.owned = OwnedOperation{OwnedOperation::State::Reserved, std::nullopt, request.key, request.command_type,
                                 request.digest, std::nullopt, false};
  }
  co_return co_await send_managed_reserve(connection, reserve);
}

// Sends the command for a held ticket. It is accepted only if ticket, digest and command type all
// equal what was reserved, so a reservation for one command cannot be used to submit a different
// one.
asio::awaitable<Json> blender_submit(SharedBlenderConnection& connection, const records::ManagedSubmit& request) {
  auto& state = connection.managed;
  auto ticket = parse_reservation_token(request.ticket);
  if (!ticket) co_return managed_response_json("bad_request");
  // Tested before the comparison below, so that "nothing is reserved" and "something else is
  // reserved" reach the caller as different codes.
  if (state.owned.state == OwnedOperation::State::Empty) co_return managed_response_json("managed_reservation_missing");
  auto command = parse_command(request.command_json);
  if (!owns_ticket(state, *ticket) || state.owned.digest != request.digest || !command ||
      command->type != state.owned.command_type)
    co_return managed_response_json("managed_reservation_mismatch");
  const ManagedControlRequest submit = ControlSubmit{*ticket, request.command_json, request.digest};
  if (!validate_managed_request(submit)) co_return managed_response_json("bad_request");
  DeliveryProgress progress;
  const ManagedTransportConfig config = request_config(connection);
  auto answer = co_await run_managed_control(config, progress, submit, state.pinned_instance, connection.clock);
  // The owned record stays in place here: the extension may have received the command before the
  // exchange failed. A later status query or reconciliation settles it.
  if (!answer) co_return managed_refusal_json(state, "managed_operation_uncertain", OwnerLiveness::Unknown);
  clear_owned_if_terminal(state, *ticket, answer->reply);
  co_return std::move(answer->reply);
}

asio::awaitable<Json> blender_health(SharedBlenderConnection& connection) {
  const ManagedTransportConfig config = request_config(connection);
  auto observed = co_await observe_managed_owner(connection, config);
  if (observed.unsupported)
    co_return Json{{"status", "success"},
                   {"result", Json{{"managed", false}, {"op", "health"}, {"capabilities", Json::array()}}}};
  if (observed.refusal) co_return std::move(*observed.refusal);
  co_return observed.health->answer;
}

// Reserves a plugin operation. The prepared reservation is optional in the request because a retry
// is served from the stored one; only a new operation needs it.
asio::awaitable<Json> plugin_reserve(SharedBlenderConnection& connection, const PluginManagedReserveRequest& request) {
  auto& state = connection.managed;
  // The reservation must belong to this very request, matching both plugin and caller digest,
  // before it can be stored. Its bridge digest is checked by building the control request that
  // would later be sent.
  if (request.reservation &&
      (request.reservation->plugin_id != request.plugin_id || request.reservation->caller_digest != request.digest ||
       !validate_managed_request(ControlPluginReserve{request.key, request.reservation->bridge_digest})))
    co_return managed_response_json("bad_request");
  const ManagedTransportConfig config = request_config(connection);
  if (state.owned.state != OwnedOperation::State::Empty) {
    if (state.owned.key != request.key) {
      auto refusal = co_await reconcile_owned_operation(connection, config);
      if (refusal) co_return std::move(*refusal);
    } else if (state.owned.plugin && state.owned.plugin->plugin_id == request.plugin_id &&
               state.owned.plugin->caller_digest == request.digest) {
      if (state.owned.state == OwnedOperation::State::Ticketed) {
        const ManagedTicket held = *state.owned.ticket;
        co_return co_await held_ticket_status(connection, held);
      }
      // A retry sends the stored bridge digest, not one from the request, so the extension sees
      // the same key and digest as the first time. It goes out without a new observation.
      const ManagedControlRequest again = ControlPluginReserve{request.key, state.owned.plugin->bridge_digest};
      co_return co_await send_managed_reserve(connection, again);
    } else {
      co_return managed_response_json("key_conflict");
    }
  }
  // Placed after the retry branches on purpose: moved to the top, it would turn away a valid retry
  // that carries no reservation.
  if (!request.reservation) co_return managed_response_json("managed_reservation_missing");
  auto observed = co_await observe_managed_owner(connection, config);
  if (observed.unsupported) co_return managed_response_json("managed_operations_unsupported");
  if (observed.refusal) co_return std::move(*observed.refusal);
  if (!observed.health->plugin_operations) co_return managed_response_json("managed_plugin_operations_unsupported");
  // The owned record is empty at this point, since a matching key has returned above and a
  // different one was reconciled. Active work in the extension is therefore not from this record.
  if (observed.health->active_count > 0) co_return managed_busy_json(state, "managed_operation_busy");
  state.owned = OwnedOperation{OwnedOperation::State::Reserved, std::nullopt, request.key, "plugin_call",
                               request.digest, request.reservation, false};
  const ManagedControlRequest reserve = ControlPluginReserve{request.key, request.reservation->bridge_digest};
  co_return co_await send_managed_reserve(connection, reserve);
}

// Submits, or asks for status or result, by ticket. A submit carries no command: the text and
// digest stored at reserve time are sent, so what runs is what was reserved.
asio::awaitable<Json> plugin_ticket(SharedBlenderConnection& connection, const PluginManagedTicketRequest& request) {
  auto& state = connection.managed;
  auto ticket = parse_reservation_token(request.ticket);
  if (request.action == PluginManagedTicketRequest::Action::submit) {
    if (!ticket) co_return managed_response_json("bad_request");
    if (state.owned.state == OwnedOperation::State::Empty) co_return managed_response_json("managed_reservation_missing");
    if (!owns_ticket(state, *ticket) || !state.owned.plugin) co_return managed_response_json("managed_reservation_mismatch");
    const ManagedControlRequest submit =
        ControlPluginSubmit{*ticket, state.owned.plugin->command_json, state.owned.plugin->bridge_digest};
    DeliveryProgress progress;
    const ManagedTransportConfig config = request_config(connection);
    auto answer = co_await run_managed_control(config, progress, submit, state.pinned_instance, connection.clock);
    if (!answer) co_return managed_refusal_json(state, "managed_operation_uncertain", OwnerLiveness::Unknown);
    clear_owned_if_terminal(state, *ticket, answer->reply);
    co_return std::move(answer->reply);
  }
  // Worked out before the query, because a terminal reply makes query_managed_ticket clear the
  // owned record, and the redact setting would be lost with it.
  const bool redact = ticket && owns_ticket(state, *ticket) && state.owned.plugin && state.owned.plugin->redact_errors;
  Json answer = co_await query_managed_ticket(connection, request.ticket,
                                              request.action == PluginManagedTicketRequest::Action::result);
  if (redact) answer = redact_plugin_failure(std::move(answer));
  co_return answer;
}

}  // namespace

// Entry for direct Blender actions. Each path, even the disabled one, ends by publishing the
// in-flight cell, as the work above may have cleared the record or learned a process id.
asio::awaitable<Json> handle_blender_managed_request(SharedBlenderConnection& connection,
                                                     const records::ManagedAction& request) {
  auto& state = connection.managed;
  Json answer;
  if (!state.enabled) {
    answer = managed_response_json("managed_operations_disabled");
  } else if (std::holds_alternative<records::ManagedHealth>(request)) {
    answer = co_await blender_health(connection);
  } else if (auto* reserve = std::get_if<records::ManagedReserve>(&request)) {
    answer = co_await blender_reserve(connection, *reserve);
  } else if (auto* submit = std::get_if<records::ManagedSubmit>(&request)) {
    answer = co_await blender_submit(connection, *submit);
  } else if (auto* status = std::get_if<records::ManagedStatus>(&request)) {
    answer = co_await query_managed_ticket(connection, status->ticket, false);
  } else {
    // The last branch assumes ManagedResult. An alternative added to the variant without a branch
    // of its own would make std::get throw here.
    answer = co_await query_managed_ticket(connection, std::get<records::ManagedResult>(request).ticket, true);
  }
  if (reply_succeeded(answer)) state.last_refusal.reset();
  update_shared_bridge_state(connection);
  co_return answer;
}

// Entry for plugin operations, with the same ending as its Blender counterpart: success clears the
// refusal memory, so the next refusal is logged again.
asio::awaitable<Json> handle_managed_operation_request(SharedBlenderConnection& connection,
                                                       const PluginManagedRequest& request) {
  auto& state = connection.managed;
  Json answer;
  if (!state.enabled) {
    answer = managed_response_json("managed_operations_disabled");
  } else if (auto* reserve = std::get_if<PluginManagedReserveRequest>(&request)) {
    answer = co_await plugin_reserve(connection, *reserve);
  } else {
    answer = co_await plugin_ticket(connection, std::get<PluginManagedTicketRequest>(request));
  }
  if (reply_succeeded(answer)) state.last_refusal.reset();
  update_shared_bridge_state(connection);
  co_return answer;
}

// Claims a submit and hands out its command. Ticket, digest and type are checked first, so a
// rejected request leaves the state untouched; then the submitted flag is set and published. A
// second call for the same ticket returns nothing because the flag is already set. There is no
// suspension between test and set.
std::optional<BlenderCommand> managed_submit_command(SharedBlenderConnection& connection,
                                                     const records::ManagedAction& request) {
  auto* submit = std::get_if<records::ManagedSubmit>(&request);
  if (submit == nullptr) return std::nullopt;
  auto ticket = parse_reservation_token(submit->ticket);
  if (!ticket || !validate_managed_request(ControlSubmit{*ticket, submit->command_json, submit->digest}))
    return std::nullopt;
  auto& state = connection.managed;
  if (!owns_ticket(state, *ticket) || state.owned.digest != submit->digest || state.owned.submitted) return std::nullopt;
  auto command = parse_command(submit->command_json);
  if (!command || command->type != state.owned.command_type) return std::nullopt;
  state.owned.submitted = true;
  update_shared_bridge_state(connection);
  return command;
}

// The plugin counterpart of managed_submit_command. It returns true once per ticket and needs a
// record that holds a plugin reservation; no command is returned, since plugin_ticket reads it
// from the record.
bool mark_plugin_submission(SharedBlenderConnection& connection, const std::string& text) {
  auto ticket = parse_reservation_token(text);
  auto& state = connection.managed;
  if (!ticket || !owns_ticket(state, *ticket) || !state.owned.plugin || state.owned.submitted) return false;
  state.owned.submitted = true;
  update_shared_bridge_state(connection);
  return true;
}

// Applies the same comparison as plugin_reserve without changing anything. If key "a" is held for
// one plugin and digest, asking for "b" gives NotHeld, "a" with the same plugin and digest gives
// Replay, and "a" with another digest gives Conflict. A key held by a direct Blender reservation
// is a Conflict as well.
PluginReservationKeyState plugin_reservation_key_state(const ManagedAdmissionState& state, const std::string& key,
                                                       const std::string& plugin_id, const std::string& digest) {
  if (state.owned.state == OwnedOperation::State::Empty || state.owned.key != key) return PluginReservationKeyState::NotHeld;
  if (!state.owned.plugin || state.owned.plugin->plugin_id != plugin_id || state.owned.plugin->caller_digest != digest)
    return PluginReservationKeyState::Conflict;
  return PluginReservationKeyState::Replay;
}

// Checks a plugin command and builds the reservation that plugin_reserve later stores. The digest
// is tested for form only, 64 lower-case hex digits, and is not compared with the command; it
// serves to recognise the caller's retries.
std::optional<PluginReservation> prepare_plugin_reservation(const std::string& plugin_id, const std::string& digest,
                                                            const std::string& command_json, std::uint8_t redact_errors) {
  // The size limit comes before parsing, so an oversized text is turned away without the cost of
  // reading it.
  if (command_json.size() > kMaxCommandJson || digest.size() != 64) return std::nullopt;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  auto parsed = ::vellumo::core::records::parse_strict(command_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string() || *type != "plugin_call") return std::nullopt;
  auto params = parsed->find("params");
  if (params == parsed->end() || !params->is_object()) return std::nullopt;
  auto id = params->find("plugin_id");
  // The plugin named inside the command must equal the one given by the caller; otherwise a
  // reservation made for one plugin could carry a call to another.
  if (id == params->end() || !id->is_string() || *id != plugin_id) return std::nullopt;
  // The hash is taken over the text exactly as received, and that same text is stored. Writing it
  // out again from the parsed value could change spacing or order, and the digest would no longer
  // fit the command sent at submit.
  return PluginReservation{plugin_id, digest, command_json, sha256_hex(command_json), redact_errors};
}

}  // namespace vellumo::core::blender

/*
 * Serves plugin calls over HTTP: a request is checked, its plugin resolved and its credentials
 * gathered, and the resulting command goes to Blender over one connection shared under a lock. The
 * direct route sends the command at once and waits under a deadline; the managed route reserves a
 * prepared command under a key and later submits it or asks for its status or result by ticket.
 * Both build the command in prepare_plugin_call, which may refresh a stored connection token. Link
 * failures are sorted by how far delivery got, so a command that may have arrived is not reported
 * as certainly unsent.
 */
#include "src/core/plugins/route/plugin_call_route.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <map>
#include <mutex>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/async/timer.h"
#include "common/text/ascii.h"
#include "src/core/plugins/install/plugin_signature.h"
#include "src/core/plugins/store/plugin_store.h"
#include "src/core/blender/bridge/managed_requests.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/blender_route.h"

namespace vellumo::core::plugins {
namespace fs = std::filesystem;
using blender::records::BlenderCommand;
using blender::records::BlenderResponse;
using server::PluginCallFailure;

namespace {

// Comparing against max - b avoids the overflow itself: for a = max - 5 and b = 10, a is above max
// - 10 and the result is max. A huge token lifetime thus becomes a far-off expiry and does not
// wrap round to a time in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Status 400 marks what the user has to set up, 503 what may work later without a change to the
// request. The code keeps the exact kind even where several kinds share a sentence.
PluginCallFailure connection_failure(const std::string& plugin_id, const PluginConnectionError& error) {
  const std::string code(connection_error_code(error.kind));
  switch (error.kind) {
    case ConnectionErrorKind::needs_setup:
    case ConnectionErrorKind::provider_unsupported:
      return {"Plugin connection needs setup", plugin_id, code, 400};
    case ConnectionErrorKind::storage_failed:
      return {"Secure plugin storage is unavailable", plugin_id, code, 503};
    default:
      return {"Plugin connection is temporarily unavailable", plugin_id, code, 503};
  }
}

server::Response error_answer(unsigned status, std::string text, const std::optional<std::string>& origin) {
  return server::plugins_route_json_response(status, BlenderResponse::failure(std::move(text)), origin);
}

// The size must be exactly three: with the three expected keys found, no further field can be
// present. sanitize_plugin_response relies on this when it lets such a result through.
bool is_uncertain_delivery_result(const std::optional<records::Value>& result) {
  if (!result || !result->is_object() || result->size() != 3) return false;
  auto code = result->find("code");
  auto outcome = result->find("outcome");
  auto delivery = result->find("delivery");
  if (code == result->end() || outcome == result->end() || delivery == result->end()) return false;
  return *code == "blender_delivery_uncertain" && *outcome == "unknown" &&
         (*delivery == "possibly_submitted" || *delivery == "submitted");
}

}  // namespace

// The tests run on a lower-cased copy and in order, so a message that has both a time-out phrase
// and "cannot reach blender" is a "timeout". The budget text of handle_plugin_call is matched
// here: "Plugin bridge retry budget exhausted after 30 seconds" gives "timeout". Rewording that
// text changes the kind.
std::string_view plugin_bridge_failure_kind(std::string_view message) {
  std::string text(message);
  for (char& c : text) c = common::text::ascii_lower(c);
  if (text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos ||
      text.find("retry budget exhausted") != std::string::npos)
    return "timeout";
  if (text.find("cannot reach blender") != std::string::npos) return "unreachable";
  return "tcp_failure";
}

// The delivery label decides between two answers. Without one the caller gets a plain failure;
// with one the failure is also reported with its details, and the answer carries the label so that
// the caller knows the command may have taken effect.
BlenderResponse map_plugin_bridge_failure(const blender::BlenderBridgeError& failure, const BlenderCommand& command) {
  const std::string_view kind = plugin_bridge_failure_kind(failure.message);
  auto delivery = blender::delivery_submission_label(failure.delivery_phase);
  if (!delivery) {
    // Nothing was written: the command certainly did not arrive.
    server::warn_plugin_bridge_once(kind, std::nullopt);
    spdlog::warn("[plugins-route] terminal Blender bridge failure: {}", kind);
    return BlenderResponse::failure(failure.message);
  }
  const std::string_view phase_name = blender::delivery_phase_label(failure.delivery_phase);
  spdlog::warn("[plugin-bridge] delivery_uncertain command={} phase={}", blender::command_type_label(command.type),
               phase_name);
  logging::ReportMap context;
  const blender::Json detail = blender::bridge_failure_detail(failure, command);
  for (const auto& [key, value] : detail.items()) context[key] = value;
  logging::report_handled_warning_with_detail("plugin_bridge", "delivery_uncertain", failure.message, std::nullopt,
                                              context);
  spdlog::warn("[plugins-route] Blender bridge failure with uncertain delivery: failure={} phase={} delivery={}", kind,
               phase_name, *delivery);
  return blender::delivery_uncertain_response(failure.message, *delivery);
}

namespace {

// A reply of the extension itself: an error leaves the plugin's once-per-key warning.
BlenderResponse note_plugin_runtime_failure(BlenderResponse response, const std::string& plugin_id) {
  if (response.status == "error") server::warn_plugin_bridge_once("plugin_runtime_failed", plugin_id);
  return response;
}

}  // namespace

// Runs one command over the shared link: first over the kept stream, then over fresh links until a
// reply, a final failure or the end of the budget. Progress is written to `phase`, which a caller
// that cuts the call short can still read; without one a private tracker is made.
asio::awaitable<BlenderResponse> handle_plugin_call(blender::SharedBlenderConnection& connection, BlenderCommand command,
                                                    std::string plugin_id, blender::SharedDeliveryProgress phase,
                                                    std::chrono::seconds time_limit) {
  const common::Clock& clock = connection.clock;
  // Taken before the lock, so time spent waiting for other commands counts against the limit: with
  // a limit of 60 s and a wait of 20 s, the retries have 40 s left.
  const auto started = clock.monotonic_now();
  if (!phase) phase = blender::new_delivery_progress();
  // The link, for the whole call: plugin calls and other bridge commands run one at a time. The
  // wait has no limit of its own; the route's deadline covers it.
  auto guard = co_await connection.lock.lock();
  // The destructor does the clean-up on each way out, including an exception or a frame destroyed
  // by a time-out. The lock is given up before settle_contention runs. `settle` is declared after
  // `guard`, so it is destroyed first and its reference is still valid.
  struct Settle {
    blender::SharedBlenderConnection& connection;
    common::async::MutexGuard& guard;
    ~Settle() {
      guard.release();
      blender::settle_contention(connection);
    }
  } settle{connection, guard};
  auto admission = blender::run_managed_operation(connection);
  auto refused = co_await std::move(admission);
  // A value here is a finished answer that takes the place of the call; the command itself has not
  // been sent yet.
  if (refused) co_return std::move(*refused);

  // A copy, so that the time-out of this call does not change the settings other commands use.
  blender::BlenderConnection settings = connection.settings;
  settings.response_timeout_secs = static_cast<std::uint64_t>(time_limit.count());
  const std::chrono::nanoseconds budget = time_limit;
  // Never negative: once the budget is spent it stays at zero, which the loop below takes as its
  // signal to stop.
  auto remaining = [&]() -> std::chrono::nanoseconds {
    const auto spent = clock.monotonic_now() - started;
    return spent >= budget ? std::chrono::nanoseconds(0) : budget - spent;
  };
  const std::string exhausted = fmt::format("Plugin bridge retry budget exhausted after {} seconds", time_limit.count());

  // The kept stream, unless its check finds it unusable.
  if (blender::BlenderStream kept = std::move(connection.kept_stream)) {
    if (auto usable = blender::drop_stale_cached_stream(std::move(kept), "[plugins-route]")) {
      blender::BlenderStream stream = std::move(*usable);
      auto exchange = blender::send_and_receive(settings, stream, command, *phase, clock);
      auto reply = co_await std::move(exchange);
      if (reply) {
        connection.kept_stream = std::move(stream);
        co_return note_plugin_runtime_failure(std::move(*reply), plugin_id);
      }
      stream.reset();
      // Whether a second try is allowed depends on the command as well as on the failure. A
      // failure that is not retryable ends the call here, because going on would send the command
      // again over a fresh link.
      if (!blender::is_retryable_bridge_failure(command, reply.error()))
        co_return map_plugin_bridge_failure(reply.error(), command);
      spdlog::warn("[plugins-route] dropping stale Blender TCP stream");
    }
  }

  // Fresh links, with back-off, inside the budget.
  std::chrono::nanoseconds back_off = blender::kFirstBackOff;
  // The phase reported when the budget is found spent at the top of the loop: connect until a
  // fresh attempt has failed, then the phase of that failure.
  blender::DeliveryPhase last_phase = blender::DeliveryPhase::connect;
  while (true) {
    const auto left = remaining();
    if (left.count() <= 0) co_return map_plugin_bridge_failure(blender::BlenderBridgeError::other(exhausted, last_phase), command);
    auto attempt = blender::send_command(settings, command, *phase, clock);
    // The result has two layers: the outer one is empty when the time ran out, the inner one holds
    // either the reply with its stream or the failure of the link.
    auto sent = co_await common::async::with_timeout(clock, left, std::move(attempt));
    if (!sent) {
      // The attempt was cut off and left no error of its own, so its phase comes from the shared
      // progress. The cap at read keeps a later phase from being reported for an exchange that
      // gave no reply.
      co_return map_plugin_bridge_failure(
          blender::BlenderBridgeError::other(exhausted, std::min(phase->get(), blender::DeliveryPhase::read)), command);
    }
    if (*sent) {
      connection.kept_stream = std::move((*sent)->stream);
      co_return note_plugin_runtime_failure(std::move((*sent)->response), plugin_id);
    }
    const blender::BlenderBridgeError failure = std::move(sent->error());
    // A pause that would use up the budget is not begun: with 400 ms of back-off and 300 ms left,
    // the call ends at once with the real failure and not with the text about the exhausted
    // budget.
    if (blender::is_retryable_bridge_failure(command, failure) && back_off < remaining()) {
      last_phase = failure.delivery_phase;
      spdlog::warn("[plugins-route] transient Blender connection failure; retrying in {}",
                   blender::format_duration(back_off));
      co_await common::async::sleep_for(clock, back_off);
      // The pause doubles after each failed attempt until it reaches kMaxBackOff.
      back_off = std::min<std::chrono::nanoseconds>(back_off * 2, blender::kMaxBackOff);
      continue;
    }
    co_return map_plugin_bridge_failure(failure, command);
  }
}

// Answers a usable access token for the plugin, from the store when it is fresh enough and
// otherwise from a refresh, which is stored before the token is returned. The error kind tells the
// caller whether the user must set the connection up again or whether the store or the provider
// failed.
asio::awaitable<std::expected<std::string, PluginConnectionError>> ensure_plugin_connection_token(
    const PluginRouteState& state, std::string plugin_id, ConnectionDeclaration declaration) {
  using enum ConnectionErrorKind;
  const std::uint64_t now = state.now_seconds ? state.now_seconds() : 0;
  if (!is_valid_plugin_id(plugin_id)) co_return std::unexpected(PluginConnectionError{needs_setup, {}});
  auto provider = lookup_oauth_provider(declaration.provider, state.oauth_url, state.oauth_client_id);
  if (!provider) co_return std::unexpected(PluginConnectionError{provider_unsupported, {}});
  if (!state.connection_store) co_return std::unexpected(PluginConnectionError{storage_failed, {}});
  const ConnectionStore store = *state.connection_store;
  // The dereference relies on the id check above.
  const std::string key = *plugin_connection_key(plugin_id);

  // One lock per plugin, held from the read to the write. Of two calls that find the token stale,
  // the second waits and then reads what the first has stored; without the lock both could spend
  // the same refresh token.
  auto lock = connection_lock_for(plugin_id);
  auto guard = co_await lock->lock();
  auto read_job = [store, key] { return store.read(key); };
  auto blocking = common::async::run_blocking(std::move(read_job));
  auto text = co_await std::move(blocking);
  if (!text) co_return std::unexpected(PluginConnectionError{storage_failed, {}});
  // The read worked but found no entry, so the plugin was never connected or its connection was
  // removed; a failed read is told apart above as storage_failed.
  if (!*text) co_return std::unexpected(PluginConnectionError{needs_setup, {}});
  auto stored = parse_stored_connection(**text);
  // Text that does not parse and a connection made with another provider both count as not
  // connected, so a token is not used with a provider it does not belong to.
  if (!stored || !is_connected_to(*stored, provider->name)) co_return std::unexpected(PluginConnectionError{needs_setup, {}});
  // The margin makes a token count as stale before it expires. If it were 60, a token that expires
  // at 1000 would be returned at 939 (999 < 1000) and refreshed from 940 on.
  if (saturating_add(now, kConnectionRefreshMarginSeconds) < stored->expires_at) co_return stored->access_token;

  if (!state.post_form) co_return std::unexpected(PluginConnectionError{temporarily_unavailable, {}});
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("client_id", provider->client_id);
  form.emplace_back("refresh_token", stored->refresh_token);
  auto posting = state.post_form(provider->token_endpoint, std::move(form));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(PluginConnectionError{temporarily_unavailable, {}});
  auto grant = parse_token_response(reply->status, reply->body, TokenGrantKind::refresh);
  if (!grant) {
    // Only a refusal that calls for a new set-up removes the stored connection; after that, calls
    // stop at the missing entry without asking the provider. Other errors leave it in place for a
    // later try. The outcome of the removal is ignored because the answer is the grant's error
    // either way.
    if (grant.error().kind == needs_setup) {
      auto remove_job = [store, key] { return store.remove(key); };
      auto blocking = common::async::run_blocking(std::move(remove_job));
      (void)co_await std::move(blocking);
    }
    co_return std::unexpected(grant.error());
  }
  stored->access_token = grant->access_token;
  // A reply may leave out the refresh token or send it empty; the stored one is then kept, since
  // overwriting it would make the next refresh impossible.
  if (grant->refresh_token && !grant->refresh_token->empty()) stored->refresh_token = *grant->refresh_token;
  stored->expires_at = saturating_add(now, grant->expires_in);
  if (grant->scopes) stored->scopes = *grant->scopes;
  // The token is returned only after it has been stored; a failed write turns a successful refresh
  // into storage_failed.
  auto write_job = [store, key, value = serialize_stored_connection(*stored)] { return store.write(key, value); };
  auto blocking_2 = common::async::run_blocking(std::move(write_job));
  if (!co_await std::move(blocking_2))
    co_return std::unexpected(PluginConnectionError{storage_failed, {}});
  co_return stored->access_token;
}

// Resolves the installed plugin and builds its command. A plugin can declare a secret, a
// connection, both or neither; with both, either credential is enough, so the failure of one ends
// the call only when the other cannot stand in for it. The result also says whether credentials
// are attached, which later decides how errors are shown.
asio::awaitable<std::expected<PreparedPluginCall, PluginCallFailure>> prepare_plugin_call(const PluginRouteState& state,
                                                                                          std::string plugin_id,
                                                                                          std::string tool,
                                                                                          records::Value params) {
  if (!state.plugins_root)
    co_return std::unexpected(PluginCallFailure{"plugin_not_installed", plugin_id, "plugin_not_installed", 400});
  // The job runs on another thread, so it owns copies of the root and the id.
  auto resolve_job = [root = *state.plugins_root, plugin_id] { return resolve_installed_plugin(root, plugin_id); };
  auto blocking = common::async::run_blocking(std::move(resolve_job));
  auto installed = co_await std::move(blocking);
  if (!installed) {
    const std::string code(resolve_failure_code(installed.error()));
    co_return std::unexpected(PluginCallFailure{code, plugin_id, code, 400});
  }
  auto handler = server::handler_path_text(installed->handler.native(), plugin_id);
  if (!handler) co_return std::unexpected(handler.error());

  std::optional<std::string> secret_value;
  std::optional<PluginCallFailure> held_secret_error;
  if (installed->secret_name) {
    const PluginSecretReader* reader = state.secret_reader ? &*state.secret_reader : nullptr;
    auto value = read_plugin_secret_for_call(plugin_id, *installed->secret_name, reader);
    if (value) {
      secret_value = std::move(*value);
    } else {
      PluginCallFailure failure{value.error().message, plugin_id, value.error().code, value.error().status};
      // Without a connection nothing can replace the secret. With one, the error is set aside,
      // because a token may still carry the call.
      if (!installed->connection) co_return std::unexpected(failure);
      held_secret_error = std::move(failure);
    }
  }

  std::optional<std::string> token;
  if (installed->connection) {
    if (!state.connection_store) {
      // A missing store matters only when there is no secret to fall back on.
      if (!secret_value)
        co_return std::unexpected(
            PluginCallFailure{"Secure plugin storage is unavailable", plugin_id, "connection_store_unavailable", 503});
    } else {
      auto ensure_plugin_connection_token_awaitable = ensure_plugin_connection_token(
          state, plugin_id, *installed->connection);
      auto ensured = co_await std::move(ensure_plugin_connection_token_awaitable);
      if (ensured) {
        token = std::move(*ensured);
      } else if (secret_value) {
        // The secret alone carries the call, so the failed token leaves only a warning.
        server::warn_plugin_bridge_once(connection_error_code(ensured.error().kind), plugin_id);
      } else {
        co_return std::unexpected(connection_failure(plugin_id, ensured.error()));
      }
    }
  }

  records::Value secrets = records::Value::object();
  if (secret_value) secrets[*installed->secret_name] = *secret_value;
  if (token) secrets[installed->connection->name] = *token;
  // Having no credentials is an error only for a plugin that names a secret; one that declares
  // neither a secret nor a connection goes on, and its command has no "secrets" field.
  if (secrets.empty()) {
    if (held_secret_error) co_return std::unexpected(*held_secret_error);
    if (installed->secret_name) co_return std::unexpected(server::required_secret_missing(plugin_id, *installed->secret_name));
  }
  records::Value command_params = records::Value::object();
  command_params["plugin_id"] = plugin_id;
  command_params["tool"] = tool;
  command_params["handler_path"] = *handler;
  command_params["args"] = std::move(params);
  if (!secrets.empty()) command_params["secrets"] = secrets;
  co_return PreparedPluginCall{BlenderCommand{"plugin_call", std::move(command_params)}, !secrets.empty()};
}

// With credentials attached, the text of an error could repeat them, so the whole response is
// replaced by a fixed sentence. Only a result of exactly the uncertain-delivery form survives,
// such as code "blender_delivery_uncertain", outcome "unknown", delivery "submitted"; a fourth
// field would drop it. Successful responses pass unchanged.
BlenderResponse sanitize_plugin_response(BlenderResponse response, bool credentials_attached) {
  if (!credentials_attached || response.status != "error") return response;
  BlenderResponse replaced = BlenderResponse::failure("Plugin call failed");
  if (is_uncertain_delivery_result(response.result)) replaced.result = *response.result;
  return replaced;
}

// Path, id, body and tool name are checked before any plugin folder or stored credential is read.
// Failures up to the exchange have their own HTTP status; once the exchange has begun the status
// is 200, and the body tells success from error.
asio::awaitable<server::Response> handle_plugin_call_request(const PluginRouteState& state, const server::Request& request,
                                                             server::PipelineInput input) {
  const auto& origin = input.allowed_origin;
  auto plugin_id = server::plugin_id_from_path(request.path());
  if (!plugin_id || plugin_id->empty()) co_return error_answer(404, "not_found", origin);
  if (!is_valid_plugin_id(*plugin_id)) co_return error_answer(400, "invalid_plugin_id", origin);
  auto call = core::records::read_text<plugins::records::PluginCallRequest>(input.body);
  if (!call) co_return error_answer(400, "Invalid plugin request JSON: " + call.error().text(), origin);
  if (!server::is_valid_tool_name(call->tool)) co_return error_answer(400, "invalid_tool_name", origin);

  records::Value params = records::Value::object();
  for (auto& [key, value] : call->params) params[key] = std::move(value);
  auto prepare_plugin_call_awaitable = prepare_plugin_call(state, *plugin_id, call->tool, std::move(params));
  auto prepared = co_await std::move(prepare_plugin_call_awaitable);
  if (!prepared) {
    server::warn_plugin_bridge_once(prepared.error().code, prepared.error().plugin_id);
    co_return error_answer(prepared.error().status, prepared.error().message, origin);
  }
  // Set before the connection is looked at, so a prepared call counts as activity even when there
  // is no bridge to send it to.
  if (state.bridge_activity_flag) state.bridge_activity_flag->exchange(true);
  if (!state.connection) co_return error_answer(503, "Blender bridge is unavailable", origin);

  // How far the exchange got; read by the deadline path below.
  auto phase = blender::new_delivery_progress();
  auto exchange = handle_plugin_call(*state.connection, prepared->command, *plugin_id, phase, state.bridge_time_limit);
  // The deadline covers the whole of handle_plugin_call, including its wait for the lock, which
  // has no limit of its own.
  auto limited = common::async::with_timeout(state.connection->clock, state.deadline, std::move(exchange));
  auto outcome = co_await std::move(limited);
  BlenderResponse response;
  if (outcome) {
    response = std::move(*outcome);
  } else {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(state.deadline).count();
    spdlog::warn("[plugin-bridge] server_deadline_exceeded after {}s", seconds);
    server::warn_plugin_bridge_once("server_deadline_exceeded", *plugin_id);
    // The words "timed out" make plugin_bridge_failure_kind class this as "timeout". The shared
    // phase decides whether the command is reported as unsent or as possibly delivered.
    auto failure = blender::BlenderBridgeError::other(fmt::format("Plugin call timed out after {} seconds", seconds),
                                                      std::min(phase->get(), blender::DeliveryPhase::read));
    failure.io_error_kind = blender::BridgeIoErrorKind::timed_out;
    response = map_plugin_bridge_failure(failure, prepared->command);
  }
  co_return server::plugins_route_json_response(
      200, sanitize_plugin_response(std::move(response), prepared->credentials_attached), origin);
}

namespace {

// The plugin id between "/v1/plugins/" and "/managed".
std::optional<std::string> managed_plugin_id(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/plugins/";
  constexpr std::string_view kSuffix = "/managed";
  // The length test is needed because prefix and suffix can share a slash: "/v1/plugins/managed"
  // has 19 characters and matches both, yet they need 12 + 8 = 20. Without the test the length
  // passed to substr would wrap below zero. An empty id between them is returned as such and fails
  // the caller's id check.
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) || path.size() < kPrefix.size() + kSuffix.size())
    return std::nullopt;
  return std::string(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
}

server::Response managed_answer(const blender::Json& value, const std::optional<std::string>& origin) {
  return server::blender_managed_json_response(value, origin);
}

server::Response managed_code(std::string_view code, const std::optional<std::string>& origin) {
  return managed_answer(blender::managed_response_json(code), origin);
}

server::Response preparation_failed(std::string message, const std::optional<std::string>& origin) {
  blender::Json answer = blender::managed_response_json("plugin_preparation_failed");
  answer["message"] = std::move(message);
  return managed_answer(answer, origin);
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): the bytes C3 A9 form one
// character, and only C3 is counted.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

// The length limits come first, so an oversized command is neither hashed nor parsed. The digest
// is taken over the text exactly as received, so even a changed space breaks the match. The plugin
// id inside the command must equal the one in the path; otherwise a reservation could name one
// plugin and call another.
std::optional<ManagedInvocation> validate_managed_plugin_reservation(std::string_view plugin_id, std::string_view key,
                                                                     std::string_view command_json,
                                                                     std::string_view digest) {
  if (key.empty() || character_count(key) > kMaxManagedKeyCharacters) return std::nullopt;
  if (command_json.size() > kMaxManagedCommandJsonBytes) return std::nullopt;
  if (sha256_hex(command_json) != digest) return std::nullopt;
  auto invocation = core::records::read_text<plugins::records::PublicInvocation>(command_json);
  if (!invocation || invocation->type != "plugin_call" || invocation->params.plugin_id != plugin_id ||
      !server::is_valid_tool_name(invocation->params.tool))
    return std::nullopt;
  ManagedInvocation out;
  out.tool = invocation->params.tool;
  out.params = records::Value::object();
  for (auto& [name, value] : invocation->params.params) out.params[name] = std::move(value);
  return out;
}

asio::awaitable<server::Response> handle_plugin_managed_request(const PluginRouteState& state,
                                                                const server::Request& request,
                                                                server::PipelineInput input) {
  const auto& origin = input.allowed_origin;
  auto plugin_id = managed_plugin_id(request.path());
  if (!plugin_id || !is_valid_plugin_id(*plugin_id)) co_return error_answer(400, "invalid_plugin_id", origin);
  auto action = core::records::read_text<blender::records::PluginManagedAction>(input.body);
  if (!action) co_return error_answer(400, "Invalid managed plugin operation", origin);
  if (!state.connection) co_return managed_code("managed_operations_disabled", origin);
  auto& connection = *state.connection;
  // Unlike the direct call, which waits for the lock without a limit of its own, this gives up
  // after kConnectionLockWait, and each caller then answers managed_operation_busy. `step` serves
  // only the log.
  auto lock = [&](std::string_view step) -> asio::awaitable<std::optional<common::async::MutexGuard>> {
    auto guard = co_await connection.lock.lock_for(connection.clock, blender::kConnectionLockWait);
    if (!guard) {
      spdlog::warn("[plugins-managed] managed_operation_busy ({}: connection mutex timeout)", step);
      co_return std::nullopt;
    }
    co_return std::move(*guard);
  };

  if (auto* reserve = std::get_if<blender::records::PluginManagedReserve>(&*action)) {
    auto invocation = validate_managed_plugin_reservation(*plugin_id, reserve->key, reserve->command_json, reserve->digest);
    if (!invocation) co_return error_answer(400, "invalid_plugin_invocation", origin);
    blender::PluginManagedReserveRequest handed{reserve->key, *plugin_id, reserve->digest, std::nullopt};
    bool replay = false;
    {
      // This lock covers only the lookup and ends with the block. Preparing the call may read
      // files and refresh a token over the network, and the link should not be held meanwhile.
      auto guard = co_await lock("reserve lookup");
      if (!guard) co_return managed_code("managed_operation_busy", origin);
      if (!connection.managed.enabled) co_return managed_code("managed_operations_disabled", origin);
      switch (blender::plugin_reservation_key_state(connection.managed, reserve->key, *plugin_id, reserve->digest)) {
        case blender::PluginReservationKeyState::Conflict: co_return managed_code("key_conflict", origin);
        // The key is already held for this request, so no credentials are gathered again and the
        // request is handed on with an empty reservation.
        case blender::PluginReservationKeyState::Replay: replay = true; break;
        case blender::PluginReservationKeyState::NotHeld: break;
      }
    }
    if (!replay) {
      auto prepare_plugin_call_awaitable = prepare_plugin_call(state, *plugin_id, invocation->tool,
                                                               std::move(invocation->params));
      auto prepared = co_await std::move(prepare_plugin_call_awaitable);
      if (!prepared) {
        server::warn_plugin_bridge_once(prepared.error().code, prepared.error().plugin_id);
        co_return preparation_failed(prepared.error().message, origin);
      }
      std::string encoded;
      try {
        // An exception from the encoding becomes an ordinary preparation failure and does not
        // leave the handler.
        encoded = core::records::to_compact(prepared->command);
      } catch (...) {
        co_return preparation_failed("Plugin command is not encodable", origin);
      }
      handed.reservation = blender::prepare_plugin_reservation(*plugin_id, reserve->digest, encoded,
                                                               prepared->credentials_attached ? 1 : 0);
      if (!handed.reservation) co_return preparation_failed("Plugin command is too large", origin);
    }
    // The lock is taken afresh, and other requests may have used the connection since the lookup;
    // the reservation itself is carried out wholly under this second lock.
    auto guard = co_await lock("reserve");
    if (!guard) co_return managed_code("managed_operation_busy", origin);
    co_return managed_answer(co_await blender::handle_managed_operation_request(connection, handed), origin);
  }

  blender::PluginManagedTicketRequest handed;
  std::string_view step = "control";
  if (auto* submit = std::get_if<blender::records::PluginManagedSubmit>(&*action)) {
    handed = {blender::PluginManagedTicketRequest::Action::submit, submit->ticket};
    step = "submit";
  } else if (auto* status = std::get_if<blender::records::PluginManagedStatus>(&*action)) {
    handed = {blender::PluginManagedTicketRequest::Action::status, status->ticket};
  } else {
    handed = {blender::PluginManagedTicketRequest::Action::result,
              std::get<blender::records::PluginManagedResult>(*action).ticket};
  }
  auto guard = co_await lock(step);
  if (!guard) co_return managed_code("managed_operation_busy", origin);
  // The conditions run from left to right, so mark_plugin_submission is called only for a submit
  // and only when there is a flag to set. This happens under the lock and before the operation
  // runs; asking for a status or a result does not count as activity.
  if (handed.action == blender::PluginManagedTicketRequest::Action::submit && state.bridge_activity_flag &&
      blender::mark_plugin_submission(connection, handed.ticket))
    state.bridge_activity_flag->exchange(true);
  co_return managed_answer(co_await blender::handle_managed_operation_request(connection, handed), origin);
}

// Adds the plugin handlers to a copy of `base`, which stays unchanged. Both handlers share one
// constant state. The coroutines they start take that state by reference, so the returned object
// must live until the calls in progress have ended.
std::shared_ptr<const server::RouteHandlers> route_handlers_with_plugins(const server::RouteHandlers& base,
                                                                         PluginRouteState state) {
  auto handlers = std::make_shared<server::RouteHandlers>(base);
  auto shared = std::make_shared<const PluginRouteState>(std::move(state));
  handlers->plugins = [shared](const server::Request& request, server::PipelineInput input) {
    return handle_plugin_call_request(*shared, request, std::move(input));
  };
  handlers->plugins_managed = [shared](const server::Request& request, server::PipelineInput input) {
    return handle_plugin_managed_request(*shared, request, std::move(input));
  };
  handlers->plugins_origin_denied = [](std::string_view) { server::warn_plugins_cors_denied(); };
  return handlers;
}

}  // namespace vellumo::core::plugins

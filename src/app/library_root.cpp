/*
 * Reads run-time flags from the environment and secrets from the store, and runs the follow-up to
 * a password sign-in. Both kinds of read reduce every failure they check for to an empty optional,
 * so callers cannot tell a missing value from an unusable one. complete_password_flow is the entry
 * to the follow-up and picks the path with or without a store.
 */
#include "src/app/library_root.h"

#include <cstdlib>

#include "common/text/ascii.h"
#include "common/text/utf8.h"

namespace vellumo::app {

namespace {

// Unlike read_env_flag this does not trim, so a secret made only of spaces is returned as it is.
std::optional<std::string> read_secret_text(const secret_store::SecretStoreState& state, std::string_view name) {
  auto store = secret_store::require_secret_store(state);
  if (!store) return std::nullopt;
  auto value = (*store)->get_string(name);
  // Three cases end here: the read failed, it succeeded without a value, or the text is empty. The
  // order matters, as each test dereferences what the one before it proved present.
  if (!value || !*value || (*value)->empty()) return std::nullopt;
  return **value;
}

}  // namespace

std::optional<std::string> read_env_flag(std::string_view variable) {
  // The copy supplies the terminating null that getenv needs and a string_view does not promise.
  // The variable is read afresh on each call.
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr || !common::text::is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = common::text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  // The text is not interpreted: " 0 " comes back as "0", which is still a present value.
  return std::string(trimmed);
}

std::string get_app_version() { return std::string(kAppVersion); }
std::optional<std::string> get_vudod_app_server_runtime_flag() { return read_env_flag(kAppServerFlagVariable); }
std::optional<std::string> get_vudod_responses_websockets_flag() {
  return read_env_flag(kResponsesWebsocketsFlagVariable);
}
std::optional<std::string> get_vudod_reasoning_summary_flag() { return read_env_flag(kReasoningSummaryFlagVariable); }

std::optional<std::string> read_stored_session_token(const secret_store::SecretStoreState& state) {
  return read_secret_text(state, kSessionTokenSecret);
}

std::optional<std::filesystem::path> stored_blender_path(const secret_store::SecretStoreState& state) {
  auto text = read_secret_text(state, kBlenderPathSecret);
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

void after_password_sign_in(const SignInFollowUp& follow_up, const secret_store::SecretStoreState& state,
                            const std::string& email) {
  // The token is read from the store here, so the new session must be stored before this call. An
  // unreadable token still sends the event, with none attached.
  if (follow_up.send_device_event) follow_up.send_device_event("login", read_stored_session_token(state));
  if (follow_up.set_report_user_email) follow_up.set_report_user_email(email);
}

core::auth::signin::PasswordFlowResult complete_password_flow(core::auth::signin::PasswordFlowResult result,
                                                              const SignInFollowUp& follow_up,
                                                              const secret_store::SecretStoreState* state,
                                                              const std::string& email) {
  // A failed flow returns before any follow-up, so neither the event nor the e-mail goes out.
  if (!result.ok) return result;
  if (state != nullptr) {
    after_password_sign_in(follow_up, *state, email);
  } else {
    // The same two steps in the same order as after_password_sign_in, which needs a store to read
    // the token from.
    if (follow_up.send_device_event) follow_up.send_device_event("login", std::nullopt);
    if (follow_up.set_report_user_email) follow_up.set_report_user_email(email);
  }
  return result;
}

core::blender::records::BlenderCommand scene_graph_command() {
  return {"get_scene_graph", nlohmann::json{{"max_objects", 0}}};
}

}  // namespace vellumo::app

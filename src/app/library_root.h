// Small operations of the application's root that the commands and the set-up hook share: the
// version and run-time flag answers, the two secrets read at start and by commands, the work
// after a password sign-in, and the Blender scene-graph request.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/auth/signin/auth_error.h"
#include "src/core/blender/records/blender_records.h"
#include "src/secret_store/secret_store.h"

namespace vellumo::app {

inline constexpr std::string_view kAppVersion = "2.1.25";
inline constexpr std::string_view kAppServerFlagVariable = "VELLUMO_VUDOD_APP_SERVER";
inline constexpr std::string_view kResponsesWebsocketsFlagVariable = "VELLUMO_VUDOD_RESPONSES_WEBSOCKETS";
inline constexpr std::string_view kReasoningSummaryFlagVariable = "VELLUMO_VUDOD_REASONING_SUMMARY";
inline constexpr std::string_view kSessionTokenSecret = "session_token";
inline constexpr std::string_view kBlenderPathSecret = "blender_path";

// The variable's value trimmed; none when unset, not UTF-8 or empty after trimming.
std::optional<std::string> read_env_flag(std::string_view variable);

std::string get_app_version();
std::optional<std::string> get_vudod_app_server_runtime_flag();
std::optional<std::string> get_vudod_responses_websockets_flag();
std::optional<std::string> get_vudod_reasoning_summary_flag();

// The secret "session_token" / "blender_path"; none when the store is failed, the secret is
// missing, unreadable, not text or empty.
std::optional<std::string> read_stored_session_token(const secret_store::SecretStoreState& state);
std::optional<std::filesystem::path> stored_blender_path(const secret_store::SecretStoreState& state);

// What a password sign-in does once its session is stored: the device event "login" with the
// stored token, then the e-mail as the reports' user. Each part is skipped while not wired.
struct SignInFollowUp {
  std::function<void(std::string_view event, const std::optional<std::string>& token)> send_device_event;
  std::function<void(const std::optional<std::string>& email)> set_report_user_email;
};
void after_password_sign_in(const SignInFollowUp& follow_up, const secret_store::SecretStoreState& state,
                            const std::string& email);

// The answer of `signin_with_password` and `register_with_password`, after the follow-up when
// the session was stored (`result.ok`); a failed flow does nothing more. Without a secret store
// state the device event still goes out, without a token.
core::auth::signin::PasswordFlowResult complete_password_flow(core::auth::signin::PasswordFlowResult result,
                                                              const SignInFollowUp& follow_up,
                                                              const secret_store::SecretStoreState* state,
                                                              const std::string& email);

// {"type": "get_scene_graph", "params": {"max_objects": 0}}.
core::blender::records::BlenderCommand scene_graph_command();

}  // namespace vellumo::app

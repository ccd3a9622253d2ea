// The run-time flags read from the environment and the scene-graph request.
#include <cstdlib>

#include <gtest/gtest.h>

#include "src/app/library_root.h"

namespace vellumo::app {
namespace {

// A null value stands for an unset variable. Blank text, empty text and a byte that isn't valid
// UTF-8 all read as nothing, while "  1 \t" is trimmed to "1".
TEST(RuntimeFlags, TrimmedTextOrNothing) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {nullptr, std::nullopt}, {"  1 \t", "1"}, {"   ", std::nullopt}, {"", std::nullopt},
      {"\xff", std::nullopt},  {"on", "on"},
  };
  for (const auto& [value, expected] : cases) {
    if (value) ::setenv("VELLUMO_VUDOD_APP_SERVER", value, 1);
    else ::unsetenv("VELLUMO_VUDOD_APP_SERVER");
    EXPECT_EQ(get_vudod_app_server_runtime_flag(), expected) << (value ? value : "(unset)");
  }
  ::unsetenv("VELLUMO_VUDOD_APP_SERVER");
  ::setenv("VELLUMO_VUDOD_REASONING_SUMMARY", " detailed ", 1);
  EXPECT_EQ(get_vudod_reasoning_summary_flag(), "detailed");
  // Not set by this test, so the check expects an environment without that variable.
  EXPECT_EQ(get_vudod_responses_websockets_flag(), std::nullopt);
  ::unsetenv("VELLUMO_VUDOD_REASONING_SUMMARY");
  EXPECT_EQ(get_app_version(), "2.1.25");
}

TEST(LibraryRoot, SceneGraphCommandAndAFailedStore) {
  const auto command = scene_graph_command();
  EXPECT_EQ(command.type, "get_scene_graph");
  EXPECT_EQ(command.params, (nlohmann::json{{"max_objects", 0}}));
  // Building the state from a text makes it a failed store; reading from it gives no value instead
  // of an error.
  const secret_store::SecretStoreState failed(std::string("store unavailable"));
  EXPECT_EQ(read_stored_session_token(failed), std::nullopt);
  EXPECT_EQ(stored_blender_path(failed), std::nullopt);
  // A failed store still sends "login", without a token.
  std::vector<std::optional<std::string>> sent;
  std::optional<std::string> email;
  after_password_sign_in({[&](std::string_view event, const std::optional<std::string>& token) {
                            EXPECT_EQ(event, "login");
                            sent.push_back(token);
                          },
                          [&](const std::optional<std::string>& address) { email = address; }},
                         failed, "someone@example.com");
  // Exactly one event, asserted first because the next line reads element 0.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::nullopt);
  EXPECT_EQ(email, "someone@example.com");
}

// Only a flow that stored its session sends "login" and names the reports' user.
TEST(LibraryRoot, APasswordFlowThatSucceededSendsLoginAndNamesTheUser) {
  const secret_store::SecretStoreState failed(std::string("store unavailable"));
  // Four combinations: the flow succeeds or fails, with a failed store or with none. Just the
  // flow's result may change the outcome.
  for (const bool ok : {true, false}) {
    // The cast gives both list entries the same pointer type; a bare nullptr would not compile
    // here.
    for (const secret_store::SecretStoreState* state : {&failed, static_cast<const secret_store::SecretStoreState*>(nullptr)}) {
      std::vector<std::string> sent;
      std::optional<std::string> email;
      SignInFollowUp follow_up{[&](std::string_view event, const std::optional<std::string>& token) {
                                 // Notes whether a token came along. Neither store can supply one,
                                 // so a successful flow has to give "login none".
                                 sent.push_back(std::string(event) + (token ? " token" : " none"));
                               },
                               [&](const std::optional<std::string>& address) { email = address; }};
      core::auth::signin::PasswordFlowResult result;
      result.ok = ok;
      if (!ok) result.error = "Invalid login credentials";
      // The result is passed through with its error, and the address reaches the reports with its
      // capitals kept. A failed flow calls neither callback, so `sent` stays empty and `email`
      // unset.
      const auto answered = complete_password_flow(result, follow_up, state, "Someone@Example.com");
      EXPECT_EQ(answered.ok, ok);
      EXPECT_EQ(answered.error, result.error);
      EXPECT_EQ(sent, ok ? std::vector<std::string>{"login none"} : std::vector<std::string>{});
      EXPECT_EQ(email, ok ? std::optional<std::string>("Someone@Example.com") : std::nullopt);
    }
  }
}

}  // namespace
}  // namespace vellumo::app

// What every sign-in flow needs from the running program: the one outbound HTTP client, the
// sign-in service's settings, the listeners of a stored session change and the retry seams.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "src/core/auth/session_commands.h"
#include "src/core/auth/signin/signin_settings.h"
#include "src/core/auth/supabase_net.h"
#include "src/secret_store/secret_store.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::auth::signin {

struct SigninContext {
  std::shared_ptr<utils::http_client::HttpClient> client;
  SigninSettings settings = signin_settings();
  SessionListeners listeners;
  RetryEnvironment retry;
  // After a successful password sign-in or sign-up: the device event "login" and the
  // crash-report e-mail (the application shell's part; empty: nothing to record).
  std::function<void(const std::string& email)> record_password_sign_in;
};

}  // namespace vellumo::core::auth::signin

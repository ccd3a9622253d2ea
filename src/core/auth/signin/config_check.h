// The check of this build's sign-in settings: does the public key look usable for the project
// that the base URL names? Computed once per process for the front end.
#pragma once

#include <string>
#include <string_view>

#include "src/core/auth/signin/signin_settings.h"

namespace vellumo::core::auth::signin {

inline constexpr std::string_view kPublishableKeyPrefix = "sb_publishable_";

// "ok", "missing_or_placeholder" or "project_mismatch".
std::string check_auth_config(std::string_view base_url, std::string_view key,
                              std::string_view hosted_domain = "supabase.co");

// The front-end command `get_supabase_config_status`: the verdict for this process's settings.
const std::string& get_supabase_config_status();

}  // namespace vellumo::core::auth::signin

// Where the sign-in service lives and how this build talks to it. Each value is a setting:
// the environment variable named beside it overrides the build's default, so tests point the
// sign-in flows at a loopback fake.
#pragma once

#include <string>
#include <string_view>

namespace vellumo::core::auth::signin {

struct SigninSettings {
  std::string project_url;         // VELLUMO_SIGNIN_URL
  std::string api_key;             // VELLUMO_SIGNIN_ANON_KEY (the public key sent as "apikey")
  std::string reset_redirect_url;  // VELLUMO_PASSWORD_RESET_REDIRECT_URL
  std::string hosted_domain;       // VELLUMO_SIGNIN_HOSTED_DOMAIN (the hosted service's domain)
};

// The settings as this process sees them (environment over built-in defaults).
SigninSettings signin_settings();

// The project URL with every trailing "/" removed.
std::string trimmed_project_url(const SigninSettings& settings);

}  // namespace vellumo::core::auth::signin

namespace vellumo::core::auth::signin {

// Percent-encoding of a query value: ASCII letters, digits, "-", ".", "_" and "~" stay; every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view value);

}  // namespace vellumo::core::auth::signin

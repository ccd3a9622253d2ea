#include "src/core/auth/signin/signin_settings.h"

#include <cstdlib>

#ifndef VELLUMO_SIGNIN_URL
#define VELLUMO_SIGNIN_URL "https://auth.vellumo.com"
#endif
#ifndef VELLUMO_SIGNIN_ANON_KEY
#define VELLUMO_SIGNIN_ANON_KEY ""
#endif
#ifndef VELLUMO_PASSWORD_RESET_REDIRECT_URL
#define VELLUMO_PASSWORD_RESET_REDIRECT_URL "https://app.vellumo.com/auth/reset-password"
#endif
#ifndef VELLUMO_SIGNIN_HOSTED_DOMAIN
#define VELLUMO_SIGNIN_HOSTED_DOMAIN "supabase.co"
#endif

namespace vellumo::core::auth::signin {

namespace {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

SigninSettings signin_settings() {
  return SigninSettings{setting("VELLUMO_SIGNIN_URL", VELLUMO_SIGNIN_URL),
                        setting("VELLUMO_SIGNIN_ANON_KEY", VELLUMO_SIGNIN_ANON_KEY),
                        setting("VELLUMO_PASSWORD_RESET_REDIRECT_URL", VELLUMO_PASSWORD_RESET_REDIRECT_URL),
                        setting("VELLUMO_SIGNIN_HOSTED_DOMAIN", VELLUMO_SIGNIN_HOSTED_DOMAIN)};
}

std::string trimmed_project_url(const SigninSettings& settings) {
  std::string url = settings.project_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace vellumo::core::auth::signin

namespace vellumo::core::auth::signin {

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace vellumo::core::auth::signin

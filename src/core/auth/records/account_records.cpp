/*
 * Derives answers from account records that are already filled in: a feature switch, a log line, a
 * scope list and expiry times. The functions keep no state, and callers pass the current time in.
 */
#include "src/core/auth/records/account_records.h"

#include <limits>

namespace vellumo::core::auth::records {

bool ScopedTokenResponse::keep_alive() const {
  // The object check comes before the member lookup; a string "true" or the number 1 also counts
  // as off.
  if (!desktop_features || !desktop_features->is_object()) return false;
  const auto it = desktop_features->find("vudod_keep_alive");
  return it != desktop_features->end() && it->is_boolean() && it->get<bool>();
}

std::string supabase_config_log_line(SupabaseConfigStatus status) {
  if (status == SupabaseConfigStatus::ok) return {};
  const std::string word = layer::to_json(status).get<std::string>();
  return "[auth-config] Supabase anon key is " + word +
         ": sign-in, sign-up and session refresh will fail in this build";
}

std::vector<std::string> RawTokenResponse::granted_scopes() const {
  // A present but empty list still wins over `scope`.
  if (scopes) return *scopes;
  std::vector<std::string> out;
  if (!scope) return out;
  std::size_t start = 0;
  const std::string& text = *scope;
  while (start <= text.size()) {
    const std::size_t space = text.find(' ', start);
    const std::size_t end = space == std::string::npos ? text.size() : space;
    // Skips empty pieces, so "a  b" with two spaces yields "a" and "b".
    if (end > start) out.push_back(text.substr(start, end - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return out;
}

std::uint64_t connection_expires_at(std::uint64_t now_secs, std::uint64_t expires_in) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction because the unsigned sum itself could wrap.
  return expires_in > kMax - now_secs ? kMax : now_secs + expires_in;
}

bool connection_needs_renewal(const StoredConnection& connection, std::uint64_t now_secs) {
  // With expires_at 1000, renewal starts at 940 (940 + 60 = 1000), not at 939.
  return connection_expires_at(now_secs, kConnectionRenewMarginSecs) >= connection.expires_at;
}

}  // namespace vellumo::core::auth::records

/*
 * Judges the sign-in settings offline and gives one of three verdict words. A key passes either by
 * its publishable prefix or by having the shape of a JWT, whose "ref" claim is then compared with
 * the project in the base URL. The signature is only decoded, not verified, so "ok" means
 * plausible rather than accepted by the service. The verdict for the process's own settings is
 * computed on first use and kept.
 */
#include "src/core/auth/signin/config_check.h"

#include "common/base64/base64.h"

#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/auth/kerrowin_client/kerrowin_helper_client.h"

namespace vellumo::core::auth::signin {

namespace {

constexpr std::string_view kOk = "ok";
constexpr std::string_view kMissing = "missing_or_placeholder";
constexpr std::string_view kMismatch = "project_mismatch";

std::optional<nlohmann::json> decode_json_part(std::string_view part) {
  auto bytes = common::base64url_decode(part);
  // The decoded bytes must be UTF-8 before they are parsed as JSON.
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::size_t unicode_length(std::string_view text) {
  std::size_t count = 0;
  // Counts the bytes that do not continue a character, so a two-byte "é" counts as 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

std::string check_auth_config(std::string_view base_url, std::string_view key, std::string_view hosted_domain) {
  std::string_view trimmed = key;
  while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
  // Only this length test uses the trimmed key; the later steps read the key as given.
  if (unicode_length(trimmed) < 20) return std::string(kMissing);
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("placeholder") != std::string::npos) return std::string(kMissing);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = key.find('.', start);
    // Empty parts are kept: "a..c" gives three parts, and a key without a dot gives one.
    parts.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return key.starts_with(kPublishableKeyPrefix) ? std::string(kOk) : std::string(kMissing);
  }
  auto header = decode_json_part(parts[0]);
  if (!header || !header->is_object()) return std::string(kMissing);
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>().empty()) return std::string(kMissing);
  if (parts[2].empty() || !common::base64url_decode(parts[2])) return std::string(kMissing);
  auto payload = decode_json_part(parts[1]);
  if (!payload) return std::string(kMissing);
  constexpr std::string_view kScheme = "https://";
  const std::string suffix = "." + std::string(hosted_domain);
  // The project can be compared only for an https URL on the hosted domain. Any other base URL, a
  // custom domain for instance, gets "ok" at this point.
  if (!base_url.starts_with(kScheme)) return std::string(kOk);
  std::string_view reference = base_url.substr(kScheme.size());
  if (!reference.ends_with(suffix)) return std::string(kOk);
  reference.remove_suffix(suffix.size());
  if (payload->is_object()) {
    auto ref = payload->find("ref");
    // For a host "abc.supabase.co" the reference is "abc", so a "ref" of "xyz" is a mismatch. A
    // payload without a string "ref" passes.
    if (ref != payload->end() && ref->is_string() && ref->get<std::string>() != reference) return std::string(kMismatch);
  }
  return std::string(kOk);
}

const std::string& get_supabase_config_status() {
  // A function-local static: concurrent first calls wait for one computation, and later changes to
  // the settings are not seen.
  static const std::string verdict = [] {
    const auto settings = signin_settings();
    return check_auth_config(settings.project_url, settings.api_key, settings.hosted_domain);
  }();
  return verdict;
}

}  // namespace vellumo::core::auth::signin

// Every spelling of a key that the one list of secret names names a secret by: each ending as
// written, after a prefix, as a plural (the token names after a kind of token), as a constant's
// capitals; "pass" alone and as a constant's last word; each further ending of a header's name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/text/secret_names.h"

namespace vellumo::tests {

inline std::string upper_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

inline std::vector<std::string> secret_key_spellings() {
  std::vector<std::string> keys = {"pass", "DB_PASS", "SMTP_PASS"};
  for (const auto& ending : common::text::secret_key_endings()) {
    const std::string name(ending.name);
    keys.push_back(name);
    keys.push_back("db_" + name);
    keys.push_back(name == "token" ? "access_tokens" : name + "s");
    keys.push_back("APP_" + upper_case(name));
  }
  for (const auto ending : common::text::secret_header_endings()) {
    keys.push_back("X-Auth-" + upper_case(ending.substr(0, 1)) + std::string(ending.substr(1)));
  }
  return keys;
}

}  // namespace vellumo::tests

// The closed error set of the scoped-token mint path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellumo::core::auth {

struct MintError {
  enum class Kind : std::uint8_t {
    NoSession = 0,
    SecretStoreRead = 1,
    Unauthorized = 2,
    Unavailable = 3,
    Upstream = 4,
    InvalidResponse = 5,
  };
  Kind kind = Kind::NoSession;
  std::string text;  // SecretStoreRead, Upstream, InvalidResponse

  // "mint_no_session", "mint_vezivuzare", "mint_unauthorized", "mint_service_unavailable",
  // "mint_network", "mint_parse".
  std::string_view name() const;
  // The user's text.
  std::string display() const;
};

}  // namespace vellumo::core::auth

/*
 * Maps a mint failure's kind to a fixed identifier through name() and to a sentence through
 * display(), which appends `text` only for the three kinds that carry one.
 */
#include "src/core/auth/mint_error.h"

namespace vellumo::core::auth {

std::string_view MintError::name() const {
  switch (kind) {
    case Kind::NoSession: return "mint_no_session";
    case Kind::SecretStoreRead: return "mint_vezivuzare";
    case Kind::Unauthorized: return "mint_unauthorized";
    case Kind::Unavailable: return "mint_service_unavailable";
    case Kind::Upstream: return "mint_network";
    case Kind::InvalidResponse: return "mint_parse";
  }
  // Reached only when `kind` holds a value outside the enumeration, since each enumerator returns
  // above; it then shares Upstream's identifier, while display() falls back to the bare `text`.
  return "mint_network";
}

std::string MintError::display() const {
  switch (kind) {
    case Kind::NoSession: return "Sign in to Vellumo before sending a prompt.";
    case Kind::SecretStoreRead: return "Vezivuzare read failed: " + text;
    case Kind::Unauthorized: return "Your session is no longer valid. Sign in again.";
    case Kind::Unavailable: return "Scoped-token service is not configured. Try again shortly.";
    case Kind::Upstream: return "Mint request failed: " + text;
    case Kind::InvalidResponse: return "Unexpected response from services/api: " + text;
  }
  return text;
}

}  // namespace vellumo::core::auth

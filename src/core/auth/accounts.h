// The accounts side of the application put together once by the set-up hook: the secret store
// (opened in the data folder, its master key in the credential store), the relay-key authority
// that the store announces session changes to, the outbound HTTP client, the agent token
// provider as the authority's minter, the session revocation and the helper listener registry.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/core/auth/agent_token.h"
#include "src/core/auth/kerrowin_listener_start.h"
#include "src/core/auth/session_commands.h"
#include "src/core/auth/session_revocation.h"
#include "src/core/server/relay_auth.h"
#include "src/secret_store/secret_store.h"

namespace vellumo::core::auth {

struct Accounts {
  // Ready with the store, or failed with the user message.
  std::shared_ptr<secret_store::SecretStoreState> secret_store_state;
  // A repair made while opening (the set-up hook logs and reports it).
  std::optional<secret_store::SecretStoreRecovery> recovery;
  // The open error's text when the store failed (for the set-up hook's report).
  std::optional<std::string> open_error;
  // Null when the store failed to open. This (with the store's state above) is what keeps the
  // authority alive: the store only refers to it weakly, so letting the accounts go frees both.
  std::shared_ptr<server::RelayAuth> relay_auth;
  std::shared_ptr<utils::http_client::HttpClient> http_client;
  std::shared_ptr<SessionRevocation> revocation;
  std::shared_ptr<KerrowinListenerRegistry> listeners;
  // The listeners every stored session change is passed on to.
  SessionListeners session_listeners;
};

// What the sign-in side adds once the accounts are put together (it builds on them, so the
// application passes it in): the agent token provider's session refresh, and the listener that
// ends a cleared session at the sign-in service. Either may be empty.
struct AccountsWiring {
  using SignOutListener = decltype(SessionListeners::sign_out_upstream);
  std::function<SessionRefresher(const Accounts& accounts, std::shared_ptr<secret_store::SecretStore> store)>
      session_refresher;
  std::function<SignOutListener(const Accounts& accounts)> upstream_sign_out;
  // Receives every stored session with the store's version (the relay's retained-session
  // record); becomes `SessionListeners::retain_session_report`.
  decltype(SessionListeners::retain_session_report) retain_session_report;
  // The e-mail link coordinator: every session read, stored or signed in, and every sign-out.
  decltype(SessionListeners::link_email_enqueue_token) link_email_enqueue_token;
  decltype(SessionListeners::link_email_clear_session) link_email_clear_session;
};

// Opens the secret store in `data_folder` (master-key file in `key_folder` when the key file
// back end is used) and builds the rest on `executor`. Never fails: a failed store gives a
// failed state and no authority.
Accounts open_accounts(const std::filesystem::path& data_folder, const std::filesystem::path& key_folder,
                       asio::any_io_executor executor, const AccountsWiring& wiring = {});

}  // namespace vellumo::core::auth

/*
 * Fills one Accounts value in dependency order: client, listener registry and revocation first,
 * then the store, whose result decides how much more is built. After a successful open, session
 * changes flow out through session_listeners, while token requests come in through the authority
 * to an AgentTokenMinter, which gets the session through a loader made from the store. The wiring
 * factories run here on a partly filled Accounts, so the order of the assignments matters to them.
 */
#include "src/core/auth/accounts.h"

#include <spdlog/spdlog.h>

#include "src/core/auth/session_glue.h"
#include "src/core/vudod_process/registry.h"

namespace vellumo::core::auth {

Accounts open_accounts(const std::filesystem::path& data_folder, const std::filesystem::path& key_folder,
                       asio::any_io_executor executor, const AccountsWiring& wiring) {
  Accounts accounts;
  accounts.http_client = utils::http_client::HttpClient::create(executor);
  accounts.listeners = std::make_shared<KerrowinListenerRegistry>();
  accounts.revocation = SessionRevocation::create(executor, accounts.http_client, services_api_base_url());

  // Held in a local until the store has opened: the options below need it, but relay_auth must
  // stay null when opening fails.
  auto authority = server::RelayAuth::create(executor);
  secret_store::SecretStoreOptions options;
  options.key_folder = key_folder;
  options.authority = relay_session_authority(authority);
  options.identity_of_token = session_identity_of_token;
  auto opened = secret_store::SecretStore::open(data_folder, std::move(options));
  if (!opened) {
    spdlog::warn(
        "[secret-store] secure storage is unavailable; the sign-in commands will report the store as unavailable: {}",
        opened.error().text());
    accounts.open_error = opened.error().text();
    accounts.secret_store_state =
        std::make_shared<secret_store::SecretStoreState>(secret_store::secret_store_unavailable_message(opened.error()));
    // recovery, relay_auth and session_listeners are still empty here; the client, registry and
    // revocation are already filled.
    return accounts;
  }
  std::shared_ptr<secret_store::SecretStore> store = std::move(opened->first);
  accounts.recovery = std::move(opened->second);
  accounts.relay_auth = authority;
  auto revocation = accounts.revocation;
  accounts.session_listeners.session_changed = [revocation](const std::optional<std::string>& previous,
                                                            const std::optional<std::string>& next) {
    revocation->check_session_change(previous, next);
  };
  // Every stored session, with the store's version, reaches the relay's retained-session record.
  accounts.session_listeners.retain_session_report = wiring.retain_session_report;
  accounts.session_listeners.link_email_enqueue_token = wiring.link_email_enqueue_token;
  accounts.session_listeners.link_email_clear_session = wiring.link_email_clear_session;
  // A cleared session: its scoped tokens are revoked, and the session is ended upstream.
  AccountsWiring::SignOutListener upstream;
  // A missing factory, or one that returns an empty listener, leaves upstream empty, which the
  // closure below checks before it calls.
  if (wiring.upstream_sign_out) upstream = wiring.upstream_sign_out(accounts);
  accounts.session_listeners.sign_out_upstream = [revocation, upstream](const std::optional<std::string>& session,
                                                                        const std::optional<std::string>& refresh) {
    revocation->revoke_session(RevocationTrigger::sign_out, session);
    if (upstream) upstream(session, refresh);
  };
  // The refresh sees every listener above (a refresh stores the new session through them).
  SessionRefresher refresher;
  // secret_store_state is still null at this point, so the factory gets the store as an argument
  // of its own.
  if (wiring.session_refresher) refresher = wiring.session_refresher(accounts, store);
  // Must come before the move below, which empties store. The lambda runs when a minted token is
  // accepted, not when it is fetched.
  authority->set_minter(std::make_shared<AgentTokenMinter>(
      accounts.http_client, stored_session_token_loader(store), std::move(refresher),
      [revocation](const ScopedTokenGrant& grant, const server::AccountIdentity& identity) {
        revocation->record_live_credential(grant.access_token, grant.expires_in, identity);
        // The services decide whether agent processes may be kept between turns.
        vudod_process::notify_server_retain_flag(grant.keep_alive, identity);
      }));
  // set_session_token reports a change through session_changed; clear revokes with sign_out only.
  accounts.secret_store_state = std::make_shared<secret_store::SecretStoreState>(std::move(store));
  return accounts;
}

}  // namespace vellumo::core::auth

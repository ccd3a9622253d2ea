// Which identity token is presented to a remote: one the caller holds wins; a caller with only an
// access token gets none from here; otherwise the token stored for the remote's authentication
// endpoint and the user is decrypted with the token key. Also the users with stored tokens for an
// endpoint, and the writers' merge of a newly obtained token.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/credential/key_store.h"
#include "kestrine/credential/token_store.h"

namespace kestrine::credential {

using TokenResult = std::expected<std::string, TokenStoreError>;

boost::asio::awaitable<TokenResult> resolve_user_token(TokenStoreState& state, std::string domain,
                                                       std::string auth_endpoint, std::string identity,
                                                       std::string identity_token, std::string access_token);
boost::asio::awaitable<TokenResult> resolve_user_token(std::string domain, std::string auth_endpoint,
                                                       std::string identity, std::string identity_token,
                                                       std::string access_token);

// The stored token of `identity` under `auth_endpoint` (trailing "/" removed) acceptable for
// `domain`.
boost::asio::awaitable<TokenResult> load_user_token(TokenStoreState& state, std::string domain,
                                                    std::string auth_endpoint, std::string identity);
boost::asio::awaitable<TokenResult> load_user_token(std::string domain, std::string auth_endpoint,
                                                    std::string identity);

// The users with tokens stored under exactly `endpoint`, in stored order; never fails.
boost::asio::awaitable<std::vector<std::string>> stored_user_ids(TokenStoreState& state, std::string endpoint);
boost::asio::awaitable<std::vector<std::string>> stored_user_ids(std::string endpoint);

// The writers' side: seals `token` with the key (obtained before the map is locked), then under
// the map slot and the map's lock file reloads the file, merges the entry and stores the map.
boost::asio::awaitable<TracedResult<void>> merge_user_token(TokenStoreState& state, std::string remote,
                                                            std::string user_id, std::string token,
                                                            std::vector<std::string> acceptable_root_domains);

}  // namespace kestrine::credential

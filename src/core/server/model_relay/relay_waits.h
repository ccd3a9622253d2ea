// The waits every relay path shares: an await that the relay key's signal may cut short, and
// the upstream token for the agent's credential. Internal to the relay's routes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include "common/async/race.h"
#include "src/core/server/model_relay/relay_entry.h"
#include "src/core/server/relay_auth.h"

namespace vellumo::core::server::model_relay::detail {

inline const ResolvedKey* relay_key_of(const AgentCredential& credential) {
  return std::get_if<ResolvedKey>(&credential);
}

// Runs `op` unless the relay key's signal fires first (checked first, so it wins a tie); none
// when it fired. A pass-through bearer has no signal: `op` just runs.
template <typename T>
asio::awaitable<std::optional<T>> unless_revoked(const AgentCredential& credential, asio::awaitable<T> op) {
  const ResolvedKey* key = relay_key_of(credential);
  if (key == nullptr) co_return co_await std::move(op);
  auto revoked = [key] { return key->signal.fired(); };
  auto race = common::async::biased_race(std::move(revoked), key->signal.wait(),
                                         std::move(op));
  auto outcome = co_await std::move(race);
  if (outcome.signalled || !outcome.value) co_return std::nullopt;
  co_return std::move(*outcome.value);
}

// A pass-through bearer is its own token; a relay key waits for the session's scoped token
// (failing as unauthorized "no_authority" without an authority).
asio::awaitable<TokenWaitOutcome> wait_token(const RelaySettings& settings, const AgentCredential& credential);
const std::string& token_text(const TokenWaitOutcome& outcome);
// After a second refusal: drops the relay token and holds mints back (relay keys only).
void back_off_refused_token(const RelaySettings& settings, const AgentCredential& credential,
                            const TokenWaitOutcome& outcome);

}  // namespace vellumo::core::server::model_relay::detail

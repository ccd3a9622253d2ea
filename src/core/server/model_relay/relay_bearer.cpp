/*
 * Settles which credential a request carries, then guards its later use. The AgentCredential from
 * resolve_relay_bearer is what the other two functions take, and both act only when it holds a
 * ResolvedKey, so pass-through bearers skip them. The key is looked up once and checked again
 * before a send, because it can stop counting in between.
 */
#include "src/core/server/model_relay/relay_bearer.h"

#include <spdlog/spdlog.h>

#include "src/core/logging/handled_report.h"

namespace vellumo::core::server::model_relay {

std::expected<AgentCredential, KeyRejection> resolve_relay_bearer(std::string_view bearer,
                                                                  const std::shared_ptr<RelayAuth>& authority,
                                                                  std::string_view route, std::string_view transport) {
  if (!looks_like_relay_key(bearer)) return AgentCredential(PassThroughCredential{std::string(bearer)});
  if (!authority) {
    // No registry: every relay key is unknown, and reported like any other refusal.
    const std::string message = "reason=" + std::string(key_rejection_name(KeyRejection::unknown_key)) +
                                " route=" + std::string(route) + " transport=" + std::string(transport);
    spdlog::warn("[relay-auth] relay key rejected {}", message);
    logging::report_handled_warning("agent_proxy", "relay_key_rejected", message);
    return std::unexpected(KeyRejection::unknown_key);
  }
  auto resolved = authority->lookup_relay_key(bearer);
  if (!resolved) {
    // The authority reports its own rejections; the branch above reports directly because it has
    // none.
    authority->report_key_rejected(resolved.error(), route, transport);
    return std::unexpected(resolved.error());
  }
  return AgentCredential(std::move(*resolved));
}

void drop_refused_token(const AgentCredential& credential, const TokenWaitOutcome& outcome,
                        const std::shared_ptr<RelayAuth>& authority) {
  if (!authority || !std::holds_alternative<ResolvedKey>(credential)) return;
  // outcome.relay is read only for this kind, and the drop names the token by the generation this
  // request's wait returned.
  if (outcome.kind != TokenWaitOutcome::Kind::relay) return;
  authority->invalidate_cached_token(outcome.relay.generation);
}

std::optional<KeyRejection> check_identity_before_send(const AgentCredential& credential,
                                                       const std::shared_ptr<RelayAuth>& authority,
                                                       std::string_view route, std::string_view stage) {
  const auto* key = std::get_if<ResolvedKey>(&credential);
  if (!key) return std::nullopt;
  // A ResolvedKey without an authority is refused as no_authority, where resolve_relay_bearer
  // gives unknown_key for a missing authority.
  std::optional<KeyRejection> rejection =
      authority ? authority->recheck_relay_key(*key) : std::optional<KeyRejection>(KeyRejection::no_authority);
  if (!rejection) return std::nullopt;
  // Without an authority this report is skipped, but the warning and the rejection still follow.
  if (authority) authority->report_identity_changed(stage, route, "http");
  spdlog::warn("[agent-messages] relay key no longer authorized before send: reason={} route={}",
               key_rejection_name(*rejection), route);
  return rejection;
}

}  // namespace vellumo::core::server::model_relay

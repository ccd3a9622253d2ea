/*
 * Keeps the last delivered scoped token and spends it on revoking its session once that session
 * ends or is replaced. Callers record a credential, then either report a session change, which is
 * compared and may lead to a revocation, or ask for the revocation directly. The mutex covers only
 * the slot: the credential is moved out under it, and the detached task works on its own copies,
 * so a new credential can be recorded while a request runs. The caller gets no result; the outcome
 * goes to the log, and failures also to a handled report.
 */
#include "src/core/auth/session_revocation.h"

#include "common/text/ascii.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "src/core/logging/handled_report.h"

namespace vellumo::core::auth {

namespace http = utils::http_client;

namespace {

std::optional<std::string> jwt_subject(std::string_view token) { return server::read_session_claim(token, "sub"); }

}  // namespace

std::string_view revocation_trigger_text(RevocationTrigger trigger) {
  switch (trigger) {
    case RevocationTrigger::sign_out: return "sign_out";
    case RevocationTrigger::account_switch: return "account_switch";
    case RevocationTrigger::session_switch: return "session_switch";
  }
  return "sign_out";
}

std::string_view credential_kind_text(CredentialKind kind) {
  return kind == CredentialKind::scoped_token ? "scoped_token" : "session_jwt";
}

// An unreadable payload, or an "exp" that is missing, negative or fractional, counts as not live.
bool token_is_live(std::string_view token, std::uint64_t now_seconds) {
  auto payload = server::read_session_payload(token);
  if (!payload) return false;
  auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number_unsigned()) return false;
  // The sum is capped so that it cannot wrap round. With now = 100 the limit is 105: an "exp" of
  // 105 is refused and 106 is accepted.
  const std::uint64_t limit = now_seconds > UINT64_MAX - 5 ? UINT64_MAX : now_seconds + 5;
  return limit < exp->get<std::uint64_t>();
}

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr because the background task calls shared_from_this.
std::shared_ptr<SessionRevocation> SessionRevocation::create(asio::any_io_executor executor,
                                                             std::shared_ptr<http::HttpClient> client, std::string base_url,
                                                             const common::Clock& clock) {
  return std::shared_ptr<SessionRevocation>(
      new SessionRevocation(std::move(executor), std::move(client), std::move(base_url), clock));
}

// Only a reference to the clock is kept, so the clock must outlive this object and its running
// tasks.
SessionRevocation::SessionRevocation(asio::any_io_executor executor, std::shared_ptr<http::HttpClient> client,
                                     std::string base_url, const common::Clock& clock)
    : executor_(std::move(executor)), client_(std::move(client)), base_url_(std::move(base_url)), clock_(clock) {}

void SessionRevocation::record_live_credential(std::string_view token, std::uint64_t expires_in,
                                               const server::AccountIdentity& identity) {
  // A blank token leaves the credential recorded earlier in place.
  if (common::text::trim(token).empty()) return;
  if (expires_in > static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 2)) return;
  // The expiry is held in monotonic time, so a change of the wall clock does not move it.
  const auto expiry = clock_.monotonic_now() + std::chrono::seconds(expires_in);
  std::lock_guard lock(mutex_);
  slot_ = LiveCredential{std::string(token), expiry, identity};
}

void SessionRevocation::check_session_change(const std::optional<std::string>& previous,
                                             const std::optional<std::string>& next) {
  if (!previous) return;
  const std::string next_token = next.value_or("");
  auto old_identity = server::session_identity_from_token(*previous);
  auto new_identity = server::session_identity_from_token(next_token);
  std::optional<RevocationTrigger> trigger;
  if (old_identity && new_identity) {
    if (*old_identity == *new_identity) return;
    // The identities differ here, so an equal subject means that the same account has another
    // session.
    trigger = old_identity->sub == new_identity->sub ? RevocationTrigger::session_switch : RevocationTrigger::account_switch;
  } else {
    auto old_sub = jwt_subject(*previous);
    auto new_sub = jwt_subject(next_token);
    // Without two full identities, only two readable and different subjects count as a change;
    // anything less starts no revocation.
    if (old_sub && new_sub && *old_sub != *new_sub) trigger = RevocationTrigger::account_switch;
  }
  if (trigger) revoke_session(*trigger, previous);
}

void SessionRevocation::revoke_session(RevocationTrigger trigger, const std::optional<std::string>& previous_session_token) {
  std::optional<server::AccountIdentity> old_identity;
  if (previous_session_token) old_identity = server::session_identity_from_token(*previous_session_token);
  std::optional<LiveCredential> taken;
  {
    std::lock_guard lock(mutex_);
    // A slot that belongs to another identity stays, so the new session's credential is not spent
    // on revoking the old one. When the old identity is unknown, the slot is taken whatever it
    // holds.
    if (!old_identity || !slot_ || slot_->identity == *old_identity) {
      taken = std::move(slot_);
      slot_.reset();
    }
  }
  std::optional<std::string> scoped;
  // A token with exactly 5 s left is already dropped; the task may still use the session token.
  if (taken && taken->expiry - clock_.monotonic_now() > kCredentialMinimumLife) scoped = std::move(taken->token);
  asio::co_spawn(executor_, revoke_session_task(trigger, std::move(scoped), previous_session_token), asio::detached);
}

asio::awaitable<void> SessionRevocation::revoke_session_task(RevocationTrigger trigger, std::optional<std::string> scoped,
                                                             std::optional<std::string> session_token) {
  auto self = shared_from_this();
  // "exp" is an absolute time, so this check needs the wall clock, while the time limit below runs
  // on the monotonic one. A clock before the epoch counts as 0.
  const auto now_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count()));
  const auto start = clock_.monotonic_now();
  struct Candidate {
    CredentialKind kind;
    std::string credential;
  };
  std::vector<Candidate> candidates;
  if (scoped) candidates.push_back({CredentialKind::scoped_token, *scoped});
  if (session_token && token_is_live(*session_token, now_seconds)) {
    candidates.push_back({CredentialKind::session_jwt, std::string(common::text::trim(*session_token))});
  }
  const std::string trigger_text(revocation_trigger_text(trigger));
  std::optional<std::string> remembered;
  std::string base = base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto fail = [&](std::string message) {
    spdlog::warn("[kerrowin] revoke_failed: {}", message);
    logging::report_handled_warning("kerrowin", "revoke_failed", message);
  };
  for (const auto& candidate : candidates) {
    // All attempts share one limit: if the first took 1.2 s, the second gets a timeout of 1800 ms.
    const auto spent = clock_.monotonic_now() - start;
    if (spent >= kRevocationLimit) {
      fail(fmt::format("trigger={} timeout", trigger_text));
      co_return;
    }
    http::Request request;
    request.method = "POST";
    request.url = base + std::string(kRevokeSessionPath);
    request.headers = {{"Authorization", "Bearer " + candidate.credential}};
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRevocationLimit - spent);
    // The cast cuts fractions, so a remainder of 0.4 ms would become 0; at least 1 ms is passed.
    if (request.timeout.count() <= 0) request.timeout = std::chrono::milliseconds(1);
    auto send_awaitable = client_->send(std::move(request));
    auto response = co_await std::move(send_awaitable);
    const std::string kind(credential_kind_text(candidate.kind));
    if (!response) {
      if (response.error().kind == http::ErrorKind::timeout || response.error().kind == http::ErrorKind::connect_timeout) {
        fail(fmt::format("trigger={} timeout", trigger_text));
      } else {
        fail(fmt::format("trigger={} credential={} network", trigger_text, kind));
      }
      co_return;
    }
    const long status = response->status;
    if (status >= 200 && status < 300) {
      spdlog::info("[kerrowin] session revoked: trigger={} credential={}", trigger_text, kind);
      co_return;
    }
    if (status == 401 || status == 403) {
      // A refused credential says nothing about the next one, so the loop goes on and reports this
      // only if no later candidate settles the matter.
      remembered = fmt::format("trigger={} credential={} status={}", trigger_text, kind, status);
      continue;
    }
    if (status == 404) {
      spdlog::info("[kerrowin] revoke_unsupported: trigger={}", trigger_text);
      co_return;
    }
    fail(fmt::format("trigger={} credential={} status={}", trigger_text, kind, status));
    co_return;
  }
  if (remembered) {
    fail(*remembered);
    co_return;
  }
  // Reached only when there was no candidate at all, since a refused one sets `remembered`.
  spdlog::info("[kerrowin] revoke_skipped_no_live_credential: trigger={}", trigger_text);
}

}  // namespace vellumo::core::auth

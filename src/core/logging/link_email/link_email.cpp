#include "src/core/logging/link_email/link_email.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/async/race.h"
#include "common/async/timer.h"
#include "common/text/ascii.h"
#include "src/core/logging/handled_report.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::logging::link_email {
namespace http = utils::http_client;

namespace {

std::string identity_text(std::string_view text) {
  const std::string_view trimmed = common::text::trim(text);
  if (trimmed.empty()) return "unknown";
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < trimmed.size()) {
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80) {
      if (chars == 64) break;
      ++chars;
    }
    ++i;
  }
  return std::string(trimmed.substr(0, i));
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace

LinkIdentity make_identity(std::string_view os, std::string_view app_version, std::string_view arch) {
  return LinkIdentity{identity_text(os), identity_text(app_version), identity_text(arch)};
}

LinkOutcome classify_link_answer(long status, const std::vector<std::string>& values) {
  LinkOutcome out;
  out.http_status = status;
  if (status >= 200 && status <= 299) {
    if (values.empty()) return {LinkOutcomeKind::retry, "missing-link-status", "missing_status_header", status};
    const std::string& value = values.front();
    if (!visible_ascii(value) || values.size() > 1) {
      return {LinkOutcomeKind::retry, "malformed-link-status", "malformed_status_header", status};
    }
    if (value == "linked" || value == "secondary-account") return {LinkOutcomeKind::success, value, "terminal_success", status};
    if (value == "pending-install" || value == "pending-user-mirror") {
      return {LinkOutcomeKind::retry, value, "server_pending", status};
    }
    return {LinkOutcomeKind::retry, "unknown-link-status", "unknown_status_header", status};
  }
  if (status == 429) return {LinkOutcomeKind::retry, "rate-limited", "rate_limited", status};
  if (status == 401) return {LinkOutcomeKind::terminal, "auth-rejected", "http_401", status};
  if (status == 403) return {LinkOutcomeKind::terminal, "auth-rejected", "http_403", status};
  if (status >= 400 && status <= 499) {
    return {LinkOutcomeKind::terminal, "terminal-client-error", "terminal_client_error", status};
  }
  if (status >= 500 && status <= 599) return {LinkOutcomeKind::retry, "server-error", "server_error", status};
  return {LinkOutcomeKind::retry, "unexpected-http-status", "unexpected_http_status", status};
}

std::chrono::seconds retry_delay(std::uint32_t attempt) {
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 31);
  if (exponent >= 7) return kMaxDelay;  // 2^7 s is beyond the largest delay already
  return std::min<std::chrono::seconds>(kBaseDelay * (1LL << exponent), kMaxDelay);
}

LinkCoordinator::LinkCoordinator(LinkServices services)
    : services_(std::move(services)), channel_(std::optional<std::string>()) {}

void LinkCoordinator::log_transition(std::string_view event, std::string_view status, std::string_view reason,
                                     std::uint32_t attempt) const {
  spdlog::info(
      "[install-account-convergence] diagnostic_schema={} event={} status={} reason={} attempt={} platform={} "
      "app_version={} arch={}",
      kSchema, event, status, reason, attempt, services_.identity.os, services_.identity.app_version,
      services_.identity.arch);
}

void LinkCoordinator::report(bool error, std::string_view failure, std::string_view reason, std::uint32_t attempt,
                             std::optional<long> http_status) const {
  ReportMap tags{{"diagnostic_schema", std::string(kSchema)},
                 {"platform", services_.identity.os},
                 {"app_version", services_.identity.app_version},
                 {"reason", std::string(reason)}};
  ReportMap extras{{"attempt", attempt}, {"arch", services_.identity.arch}};
  if (http_status) extras["http_status"] = *http_status;
  if (error) {
    report_handled_error_with_detail("install_account_convergence", failure, std::nullopt, tags, extras);
  } else {
    report_handled_warning_with_detail("install_account_convergence", failure, std::nullopt, tags, extras);
  }
}

void LinkCoordinator::enqueue_token(const std::string& token) {
  if (token.empty()) {
    clear_session();
    return;
  }
  const bool changed = channel_.modify([&](std::optional<std::string>& value) {
    if (value == token) return false;
    value = token;
    return true;
  });
  if (changed) log_transition("wait", "queued", "new_token", 0);
}

void LinkCoordinator::clear_session() {
  const bool changed = channel_.modify([](std::optional<std::string>& value) {
    if (!value) return false;
    value.reset();
    return true;
  });
  if (changed) log_transition("wait", "cleared", "session_cleared", 0);
}

void LinkCoordinator::close() { channel_.close(); }

asio::awaitable<LinkOutcome> LinkCoordinator::post_link_email(std::string token) {
  http::Request request;
  request.method = "POST";
  request.url = services_.endpoint;
  request.headers = {{"x-install-id", services_.install_id},
                     {"authorization", "Bearer " + token},
                     {"content-type", "application/json"}};
  nlohmann::ordered_json body;
  body["os"] = services_.identity.os;
  body["app_version"] = services_.identity.app_version;
  body["arch"] = services_.identity.arch;
  request.body = body.dump();
  request.timeout = kRequestTimeout;
  const common::Clock& clock = services_.clock ? *services_.clock : common::system_clock();
  auto send = services_.http->send(std::move(request));
  auto outcome = co_await common::async::with_timeout(clock, kRequestTimeout, std::move(send));
  if (!outcome || (!*outcome && outcome->error().kind == http::ErrorKind::cancelled)) {
    co_return LinkOutcome{LinkOutcomeKind::retry, "transport-error", "transport_timeout", std::nullopt};
  }
  if (!*outcome) {
    const auto kind = outcome->error().kind;
    std::string reason = "transport_other";
    if (kind == http::ErrorKind::timeout || kind == http::ErrorKind::connect_timeout) reason = "transport_timeout";
    if (kind == http::ErrorKind::connect_refused || kind == http::ErrorKind::connect_reset ||
        kind == http::ErrorKind::connect_other || kind == http::ErrorKind::dns) {
      reason = "transport_connect";
    }
    if (kind == http::ErrorKind::body) reason = "transport_request";
    co_return LinkOutcome{LinkOutcomeKind::retry, "transport-error", std::move(reason), std::nullopt};
  }
  std::vector<std::string> values;
  for (const auto& [name, value] : (*outcome)->headers) {
    if (name == "x-install-link-status") values.push_back(value);
  }
  co_return classify_link_answer((*outcome)->status, values);
}

asio::awaitable<void> LinkCoordinator::run() {
  const common::Clock& clock = services_.clock ? *services_.clock : common::system_clock();
  auto receiver = channel_.subscribe();
  for (;;) {
    std::optional<std::string> token = receiver.get();
    if (!token) {
      auto next = co_await receiver.changed();
      if (!next) break;
      continue;
    }
    const auto start = clock.monotonic_now();
    const auto deadline = start + kRetryWindow;
    const auto cutoff = std::max(start, deadline - kSafetyMargin);
    std::uint32_t attempt = 1;
    bool restart = false;
    bool closed = false;
    bool wait_for_change = false;
    while (!restart && !closed && !wait_for_change) {
      if (clock.monotonic_now() >= deadline) {
        log_transition("exhaustion", "exhausted", "retry_window_elapsed", attempt);
        report(false, "retry_exhausted", "retry_window_elapsed", attempt, std::nullopt);
        wait_for_change = true;
        break;
      }
      log_transition("attempt", "started", attempt == 1 ? "token_submitted" : "retry_due", attempt);
      auto post = post_link_email(*token);
      auto change = receiver.changed();
      auto raced = co_await common::async::race(std::move(post), std::move(change));
      if (raced.winner == 1) {
        if (!raced.second || !*raced.second) {
          closed = true;
          break;
        }
        if (**raced.second) {
          log_transition("wait", "superseded", "new_token", attempt);
        } else {
          log_transition("wait", "cleared", "session_cleared", attempt);
        }
        restart = true;
        break;
      }
      const LinkOutcome outcome = std::move(*raced.first);
      if (outcome.kind == LinkOutcomeKind::success) {
        log_transition("success", outcome.status, outcome.reason, attempt);
        wait_for_change = true;
        break;
      }
      if (outcome.kind == LinkOutcomeKind::terminal) {
        log_transition("wait", outcome.status, outcome.reason, attempt);
        report(false, outcome.reason == "terminal_client_error" ? "terminal_http_4xx" : "auth_rejected",
               outcome.reason, attempt, outcome.http_status);
        wait_for_change = true;
        break;
      }
      const auto now = clock.monotonic_now();
      if (now >= deadline) continue;  // exhaustion at the top
      log_transition("retry", outcome.status, outcome.reason, attempt);
      const auto wake = now >= cutoff ? deadline : std::min(now + retry_delay(attempt), cutoff);
      auto sleep = common::async::sleep_until(clock, wake);
      auto change_while_sleeping = receiver.changed();
      auto slept = co_await common::async::race(std::move(sleep), std::move(change_while_sleeping));
      if (slept.winner == 1) {
        if (!slept.second || !*slept.second) {
          closed = true;
          break;
        }
        if (**slept.second) {
          log_transition("wait", "superseded", "new_token", attempt);
        } else {
          log_transition("wait", "cleared", "session_cleared", attempt);
        }
        restart = true;
        break;
      }
      if (clock.monotonic_now() < deadline && attempt < UINT32_MAX) ++attempt;
    }
    if (closed) break;
    if (restart) continue;
    if (wait_for_change) {
      auto next = co_await receiver.changed();
      if (!next) break;
    }
  }
  log_transition("wait", "disabled", "coordinator_channel_closed", 0);
  report(true, "coordinator_channel_failed", "sender_closed", 0, std::nullopt);
}

// --- The process-wide coordinator ------------------------------------------------------------------

namespace {
std::mutex& coordinator_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<LinkCoordinator>& coordinator_slot() {
  // Never destroyed: the coordinator's tasks and HTTP client belong to the application runtime's
  // context, which is gone by the time static objects are destroyed at exit.
  static std::shared_ptr<LinkCoordinator>& coordinator = *new std::shared_ptr<LinkCoordinator>();
  return coordinator;
}
}  // namespace

void start_link_email_coordinator(asio::any_io_executor executor, std::shared_ptr<http::HttpClient> http,
                                  std::string_view base_url, const std::string& install_id, std::string_view os,
                                  std::string_view arch, std::string_view app_version) {
  LinkServices services;
  services.executor = executor;
  services.http = std::move(http);
  services.install_id = install_id;
  services.identity = make_identity(os, app_version, arch);
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  services.endpoint = base + std::string(kLinkEmailPath);
  std::string reason;
  if (install_id.empty()) {
    reason = "install_id_unavailable";
  } else if (!(base.starts_with("http://") || base.starts_with("https://")) || base.find(' ') != std::string::npos) {
    reason = "invalid_services_api_base_url";
  }
  auto coordinator = std::make_shared<LinkCoordinator>(services);
  if (reason.empty()) {
    std::lock_guard lock(coordinator_mutex());
    if (coordinator_slot()) {
      reason = "already_initialized";
    } else {
      coordinator_slot() = coordinator;
    }
  }
  const LinkIdentity& id = services.identity;
  if (!reason.empty()) {
    spdlog::info(
        "[install-account-convergence] diagnostic_schema={} event=wait status=disabled reason={} attempt=0 "
        "platform={} app_version={} arch={}",
        kSchema, reason, id.os, id.app_version, id.arch);
    ReportMap tags{{"diagnostic_schema", std::string(kSchema)},
                   {"platform", id.os},
                   {"app_version", id.app_version},
                   {"reason", reason}};
    ReportMap extras{{"attempt", 0}, {"arch", id.arch}};
    report_handled_error_with_detail("install_account_convergence", "coordinator_initialization_failed", std::nullopt,
                                     tags, extras);
    return;
  }
  spdlog::info(
      "[install-account-convergence] diagnostic_schema={} event=wait status=idle reason=initialized attempt=0 "
      "platform={} app_version={} arch={}",
      kSchema, id.os, id.app_version, id.arch);
  // The coordinator stays in its process-wide slot for the rest of the run.
  asio::co_spawn(executor, coordinator->run(), asio::detached);
}

void link_email_enqueue_token(const std::string& token) {
  std::shared_ptr<LinkCoordinator> coordinator;
  {
    std::lock_guard lock(coordinator_mutex());
    coordinator = coordinator_slot();
  }
  if (coordinator) coordinator->enqueue_token(token);
}

void link_email_clear_session() {
  std::shared_ptr<LinkCoordinator> coordinator;
  {
    std::lock_guard lock(coordinator_mutex());
    coordinator = coordinator_slot();
  }
  if (coordinator) coordinator->clear_session();
}

}  // namespace vellumo::core::logging::link_email

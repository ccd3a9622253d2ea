#include "src/core/logging/connectivity_probe/connectivity_probe.h"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "common/async/race.h"
#include "common/async/task_set.h"
#include "src/core/logging/log_redaction.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::logging::connectivity_probe {
namespace asio = boost::asio;
namespace http = utils::http_client;

namespace {

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
    ++i;
  }
  return text.substr(0, i);
}

// Fills `outcome` with the probe's text.
asio::awaitable<void> probe_once(std::shared_ptr<http::HttpClient> client, std::string url, const common::Clock& clock,
                                 std::shared_ptr<std::string> outcome) {
  const auto started = clock.monotonic_now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started).count();
  };
  if (!client) {
    *outcome = "client build FAILED: no HTTP client";
    co_return;
  }
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = kProbeTimeout;
  auto send = client->send(std::move(request));
  auto answer = co_await common::async::with_timeout(clock, kProbeTimeout, std::move(send));
  if (!answer || (!*answer && answer->error().kind == http::ErrorKind::cancelled)) {
    *outcome = "FAILED after " + std::to_string(elapsed_ms()) + "ms: request timed out";
  } else if (!*answer) {
    const auto& error = answer->error();
    std::string text(http::error_kind_name(error.kind));
    if (!error.message.empty()) text += " -> " + error.message;
    *outcome = "FAILED after " + std::to_string(elapsed_ms()) + "ms: " + text;
  } else {
    *outcome = "status=" + (*answer)->status_text() + " in " + std::to_string(elapsed_ms()) + "ms";
  }
}

}  // namespace

bool ProbeGate::allow(common::MonotonicTime now) {
  std::lock_guard lock(mutex_);
  if (last_ && now - *last_ < kProbeInterval) return false;
  last_ = now;
  return true;
}

ProbeGate& process_probe_gate() {
  static ProbeGate gate;
  return gate;
}

std::string probe_line(std::string_view trigger, std::string_view url, std::string_view outcome_a,
                       std::string_view outcome_b) {
  // The trigger (a text from the front end) is redacted whole, then cut: a cut would halve a
  // user-info or a token before the log's redaction could know it.
  const std::string redacted = redact_secrets(trigger);
  return "gate connectivity probe (trigger=" + std::string(first_chars(redacted, kTriggerChars)) + ", url=" +
         std::string(url) + "): built-in TLS [" + std::string(outcome_a) + "] | system TLS [" + std::string(outcome_b) +
         "]";
}

asio::awaitable<void> log_gate_connectivity_probe(ProbeServices services, ProbeGate& gate, std::string trigger) {
  const common::Clock& clock = services.clock ? *services.clock : common::system_clock();
  if (!gate.allow(clock.monotonic_now())) co_return;
  std::string base = services.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/health";
  auto make_a = services.make_client_a ? services.make_client_a : [](asio::any_io_executor executor) {
    return http::HttpClient::create(std::move(executor));
  };
  auto make_b = services.make_client_b ? services.make_client_b : [](asio::any_io_executor executor) {
    return http::HttpClient::create(std::move(executor));
  };
  auto outcome_a = std::make_shared<std::string>();
  auto outcome_b = std::make_shared<std::string>();
  common::async::TaskSet probes(services.executor);
  probes.spawn(probe_once(make_a(services.executor), url, clock, outcome_a));
  probes.spawn(probe_once(make_b(services.executor), url, clock, outcome_b));
  co_await probes.join();
  const std::string line = probe_line(trigger, url, *outcome_a, *outcome_b);
  if (services.log_error) {
    services.log_error(kProbeTarget, line);
  } else if (auto logger = spdlog::get(std::string(kProbeTarget))) {
    logger->error("{}", line);
  } else {
    spdlog::error("[{}] {}", kProbeTarget, line);
  }
}

asio::awaitable<void> run_probe_command(std::string base_url, std::string trigger) {
  ProbeServices services;
  services.executor = co_await asio::this_coro::executor;
  services.base_url = std::move(base_url);
  auto log_gate_connectivity_probe_awaitable = log_gate_connectivity_probe(std::move(services), process_probe_gate(),
                                                                           std::move(trigger));
  co_await std::move(log_gate_connectivity_probe_awaitable);
}

}  // namespace vellumo::core::logging::connectivity_probe

// The e-mail link coordinator: whenever a session token is known it tells the services API once
// ("/v1/logs/link-email") that this install identifier belongs to the signed-in user, retrying
// transient answers with exponential back-off (1 s doubling to 120 s) inside a 900-second window
// in which no attempt starts after 885 s. Every new token restarts it; each transition is one
// structured log line. The session token is sent only as the bearer header, never logged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/watch.h"
#include "common/clock/clock.h"

namespace vellumo::utils::http_client {
class HttpClient;
}

namespace vellumo::core::logging::link_email {

namespace asio = boost::asio;

inline constexpr std::string_view kLinkEmailPath = "/v1/logs/link-email";
inline constexpr std::chrono::seconds kBaseDelay{1};
inline constexpr std::chrono::seconds kMaxDelay{120};
inline constexpr std::chrono::seconds kRetryWindow{900};
inline constexpr std::chrono::seconds kSafetyMargin{15};
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::string_view kSchema = "install_account_convergence_v1";

struct LinkIdentity {
  std::string os;
  std::string app_version;
  std::string arch;
};
/// Trimmed, "unknown" when empty, at most 64 characters each.
LinkIdentity make_identity(std::string_view os, std::string_view app_version, std::string_view arch);

enum class LinkOutcomeKind { success, retry, terminal };
struct LinkOutcome {
  LinkOutcomeKind kind = LinkOutcomeKind::retry;
  std::string status;  // the status word
  std::string reason;
  std::optional<long> http_status;
};
/// The classification of one answer (the link-status header values as received).
LinkOutcome classify_link_answer(long status, const std::vector<std::string>& link_status_values);

/// The back-off before attempt `attempt + 1`: min(1 s × 2^(attempt − 1), 120 s).
std::chrono::seconds retry_delay(std::uint32_t attempt);

struct LinkServices {
  asio::any_io_executor executor;
  std::shared_ptr<utils::http_client::HttpClient> http;
  std::string endpoint;  // base URL + "/v1/logs/link-email"
  std::string install_id;
  LinkIdentity identity;
  const common::Clock* clock = nullptr;
};

class LinkCoordinator {
 public:
  explicit LinkCoordinator(LinkServices services);
  /// An empty token counts as none.
  void enqueue_token(const std::string& token);
  void clear_session();
  /// The coordinator task (runs until the channel is closed).
  asio::awaitable<void> run();
  /// Closes the channel (the task then ends with "sender_closed").
  void close();

 private:
  void log_transition(std::string_view event, std::string_view status, std::string_view reason,
                      std::uint32_t attempt) const;
  void report(bool error, std::string_view failure, std::string_view reason, std::uint32_t attempt,
              std::optional<long> http_status) const;
  asio::awaitable<LinkOutcome> post_link_email(std::string token);

  LinkServices services_;
  common::async::Watch<std::optional<std::string>> channel_;
};

// --- The process-wide coordinator ------------------------------------------------------------------

/// Starts the coordinator task on `executor` (once per run).
void start_link_email_coordinator(asio::any_io_executor executor, std::shared_ptr<utils::http_client::HttpClient> http,
                                  std::string_view base_url, const std::string& install_id, std::string_view os,
                                  std::string_view arch, std::string_view app_version);
void link_email_enqueue_token(const std::string& token);
void link_email_clear_session();

}  // namespace vellumo::core::logging::link_email

// External agents on the local server: the shared token they present, the record of which
// applications were set up and connected (the connections store), the prompt coordinator that
// hands their prompts to the front end and keeps the turn results, and the prompt route
// "/v1/prompt" itself.
//
// The token file is the feature's switch: without it external agents are off.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/one_shot.h"
#include "common/clock/clock.h"
#include "src/core/server/http_message.h"
#include "src/core/server/records/agent_records.h"

namespace vellumo::core::server::external_agent {

// --- The token file ----------------------------------------------------------------------------

inline constexpr std::string_view kTokenFileName = "external-agent-token";
inline constexpr std::string_view kConnectionsFileName = "external-agent-connections.json";
// A token file larger than this is not a token we wrote: it reads as "no token".
inline constexpr std::size_t kTokenFileReadLimit = 4096;

std::filesystem::path external_agent_token_path(const std::filesystem::path& app_data_folder);
std::filesystem::path external_agent_connections_path(const std::filesystem::path& app_data_folder);

// The whole file, trimmed of white space at both ends; none when missing, unreadable, too large
// or blank.
std::optional<std::string> read_external_agent_token(const std::filesystem::path& path);
// Creates the parent folder when missing, then replaces the file atomically with the token alone
// (no line break), mode 0600. The error's text on failure.
std::expected<void, std::string> write_external_agent_token(const std::filesystem::path& path, std::string_view token);
// 32 bytes from the system's cryptographic generator as 64 lower-case hexadecimal digits.
std::string generate_external_agent_token();
// The stored token; when there is none, a new one written first.
std::expected<std::string, std::string> load_or_create_external_agent_token(const std::filesystem::path& app_data_folder);
// A new token written over the old one (turning external agents on).
std::expected<std::string, std::string> rotate_external_agent_token(const std::filesystem::path& app_data_folder);
// Deletes the token file (turning external agents off); a missing file is fine.
std::expected<void, std::error_code> delete_external_agent_token(const std::filesystem::path& app_data_folder);

// False when `presented` is none or the lengths differ; otherwise every byte is compared with no
// early exit.
bool constant_time_eq(std::string_view stored, const std::optional<std::string>& presented);

// The first `authorization` header: none when it holds a byte outside visible ASCII other than a
// tab, or does not begin with exactly "Bearer "; otherwise the rest of the value, untrimmed.
std::optional<std::string> bearer_token_of(const Headers& headers);

// --- The connections store ---------------------------------------------------------------------

// Which application a client name belongs to (by the words it contains, ignoring case).
records::ExternalApp app_for_client_name(std::string_view client_name);

// What the store did not manage to write.
struct StoreSaveError {
  std::string text;
};

// The record of the external applications: set up when, seen when, tasks today. One lock guards
// the records and the file write; every change is saved at once (atomically: a failed write
// leaves the previous file).
class ConnectionsStore {
 public:
  // Reads `path` (none: kept in memory only); a missing, unreadable or invalid file starts empty.
  explicit ConnectionsStore(std::optional<std::filesystem::path> path,
                            const common::Clock& clock = common::system_clock());

  std::expected<void, StoreSaveError> mark_configured(std::string_view app);
  std::expected<void, StoreSaveError> mark_configured_with_install_path(std::string_view app, std::string install_path);
  std::expected<void, StoreSaveError> forget(std::string_view app);
  std::expected<void, StoreSaveError> reset();
  std::optional<std::string> install_path(std::string_view app) const;
  std::vector<records::AppConnection> list() const;
  // A client announced itself: its application's record is made or updated and saved (a save
  // failure is ignored).
  records::AppConnection record_client_connection(std::string_view client_name);
  // One more task today for an application already in the store; none otherwise.
  std::optional<records::AppConnection> record_task(std::string_view app);
  std::optional<records::ExternalApp> last_connected() const;

  // The calendar date and milliseconds the store stamps (local date of the clock's wall time).
  records::CalendarDate today() const;
  std::uint64_t now_ms() const;

 private:
  std::expected<void, StoreSaveError> save_locked() const;
  std::optional<records::ExternalApp> known(std::string_view app) const;

  const common::Clock& clock_;
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  records::PersistedState state_;
  std::optional<records::ExternalApp> last_connected_;
};

// The most bytes of a client's announced name kept in the store (cut at a character boundary), so
// that the connections file stays well within what it reads back whatever names clients send.
inline constexpr std::size_t kMaxStoredClientNameBytes = 256;
// `name` cut to at most kMaxStoredClientNameBytes bytes without splitting a UTF-8 sequence.
std::string stored_client_name(std::string_view name);

// A connection record as the front end sees it (keys in their fixed order).
nlohmann::ordered_json connection_json(const records::AppConnection& connection);

// --- The prompt coordinator --------------------------------------------------------------------

inline constexpr std::chrono::seconds kTurnFailureRetention{900};

struct PromptOutcome {
  enum class Kind { accepted, email_verification_required, rejected };
  Kind kind = Kind::rejected;
  std::string thread_id;  // accepted
  std::string turn_id;    // accepted
  std::string reason;     // rejected
};

// "email_verification_required" asks for the e-mail lock; any other text is a plain refusal.
PromptOutcome reject_reason_outcome(std::string_view reason);

// The payload of "external-agent-prompt".
struct ExternalAgentPromptEvent {
  std::string request_id;
  std::string prompt;
  std::optional<std::string> thread_id;
  std::optional<std::string> app;
};
using PromptCallback = std::function<void(const ExternalAgentPromptEvent&)>;

// The meeting point of external prompts and the front end: at most one pending prompt, and the
// turn failures the front end reports per thread.
class PromptCoordinator {
 public:
  explicit PromptCoordinator(PromptCallback callback, const common::Clock& clock = common::system_clock());

  // The front end's answer; a late, repeated or unknown identifier changes nothing.
  void resolve(std::string_view request_id, PromptOutcome outcome);
  void record_turn_failure(std::string_view thread_id, std::string message);
  // The failure recorded for `thread_id` at or after `since`, taken out; an older one stays.
  std::optional<std::string> take_turn_failure(std::string_view thread_id, common::MonotonicTime since);

  // The route's side of the pending slot: false when a prompt is already pending.
  bool try_submit(std::string request_id, common::async::OneShotSender<PromptOutcome> answer);
  // Clears the pending slot when it still holds `request_id`.
  void clear_pending(std::string_view request_id);
  void announce(const ExternalAgentPromptEvent& event) const;

  const common::Clock& clock() const { return clock_; }

 private:
  struct Pending {
    std::string request_id;
    common::async::OneShotSender<PromptOutcome> answer;
  };
  struct Failure {
    std::string message;
    common::MonotonicTime at;
  };
  void purge_locked(common::MonotonicTime now);

  PromptCallback callback_;
  const common::Clock& clock_;
  std::mutex pending_mutex_;
  std::optional<Pending> pending_;
  std::mutex failures_mutex_;
  std::map<std::string, Failure, std::less<>> failures_;
};

// The reply text of one message record: "role" "assistant" and a non-empty "content" string, or
// the texts of its "text" parts joined with "\n".
std::optional<std::string> assistant_text(const nlohmann::json& record);

std::filesystem::path thread_messages_path(const std::filesystem::path& threads_folder, std::string_view thread_id);

// A thread's message log as JSON values (lenient: a missing log is empty, the list ends before the
// first corrupt line), read on a blocking worker. The error text is
// "Vellumo: could not read thread {id}: {text}".
asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> read_thread_messages(
    std::filesystem::path threads_folder, std::string thread_id);

// --- The prompt route --------------------------------------------------------------------------

inline constexpr std::size_t kPromptBodyLimit = 65536;
inline constexpr std::chrono::seconds kPromptAnswerLimit{10};

// The local server's JSON error reply: {"error": code, "message": text}.
Response json_error_reply(unsigned status, std::string_view code, std::string_view message);

// Files the outcome of a refused prompt (unflagged for the token and e-mail outcomes).
void report_prompt_outcome(std::string_view outcome, unsigned status);

// POST "/v1/prompt": token, body, coordinator, answer. `stored_token` is the token file's content
// read for this request.
asio::awaitable<Response> handle_prompt_request(Request& request, std::optional<std::string> stored_token,
                                                std::shared_ptr<PromptCoordinator> coordinator);

// --- Token commands and set-up failures ----------------------------------------------------------

// A set-up command's failure as the front end receives it.
struct SetupFailure {
  std::string code;
  std::string status;  // "missing" or "failed"
};
nlohmann::json setup_failure_json(const SetupFailure& failure);

// Builds the failure reply and files its report ("External agent MCP setup failed").
SetupFailure setup_failure_reply(std::string_view app, std::string_view code);

// The failure builders of the set-up commands: the same reply, naming the command's application,
// every application ("all"), or Claude Desktop.
SetupFailure setup_failure_for_app(std::string_view app, std::string_view code);
SetupFailure setup_failure_for_all(std::string_view code);
SetupFailure setup_failure_for_claude_desktop(std::string_view code);

// Undoes what embeds the old token: every recorded ComfyUI package is removed, the connections
// store is reset and the Vudod entry is taken out of its configuration (of `vudod`, by default
// the agent's home folder).
std::expected<void, SetupFailure> revoke_all_external_setups(ConnectionsStore& store);
std::expected<void, SetupFailure> revoke_all_external_setups(ConnectionsStore& store,
                                                             const std::optional<std::filesystem::path>& vudod);

// The front-end token commands over the application data folder (or why it is unavailable).
std::expected<std::optional<std::string>, std::string> external_agent_token(
    const std::expected<std::filesystem::path, std::string>& app_data_folder);
std::expected<std::string, SetupFailure> external_agent_rotate_token(
    const std::expected<std::filesystem::path, std::string>& app_data_folder, ConnectionsStore& store);
std::expected<void, SetupFailure> external_agent_clear_token(
    const std::expected<std::filesystem::path, std::string>& app_data_folder, ConnectionsStore& store);

}  // namespace vellumo::core::server::external_agent

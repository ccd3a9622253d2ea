// The application's side of the helper pipe: one listener per agent launch serves one caller at
// a time on its own thread, admits only the helper launched for the supervised agent, reads one
// request line and answers one credential line. A refused caller gets no byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "src/core/auth/kerrowin_caller_facts.h"
#include "src/core/auth/kerrowin_pipe_records.h"
#include "src/core/auth/mint_error.h"
#include "src/core/server/relay_auth.h"

namespace vellumo::core::auth {

inline constexpr std::size_t kRequestLineLimit = 1024;
inline constexpr std::chrono::seconds kExchangeStepLimit{2};
inline constexpr std::chrono::seconds kExchangeLimit{5};
inline constexpr std::string_view kCredentialScope = "agent:messages";
inline constexpr std::string_view kCredentialTokenType = "Bearer";

// Hands out the launch's credential; called once per accepted request.
using CredentialProvider = std::function<std::expected<std::string, MintError>()>;

struct PipeCredential {
  std::string token;
  std::string scope;
  std::string token_type;
};

// The request line (without its line feed) as exactly {"method":"mint"}.
bool parse_mint_request(std::string_view line);
// Refuses empty text, surrounding or inner white space and control characters.
bool check_credential_text(std::string_view token);
std::expected<std::string, PipeError> render_credential_line(const PipeCredential& credential);

struct CheckedCaller {
  std::string path;
  bool checked = false;
  bool pinned = false;
};
// The reply line, or a refusal (none).
std::optional<std::string> broker_credential(std::string_view expected_helper_path, const CheckedCaller& caller,
                                             const CredentialProvider& provider);
std::expected<std::string, PipeError> answer_mint_request(std::string_view expected_helper_path,
                                                          std::string_view caller_path, std::string_view line,
                                                          const CredentialProvider& provider);

// The report text of a refused connection: every "token" becomes "tkn", then every "Token" "Tkn".
std::string refusal_report_text(const PipeError& error);

// The throttle that every helper listener of this process shares (on the system clock).
std::shared_ptr<server::ReportThrottle> pipe_refusal_throttle();

// Logs and reports one refused helper connection through `throttle`: a warning and a handled
// warning "helper_connection_rejected" the first time per kind in 60 s, a debug line otherwise.
void report_refused_connection(server::ReportThrottle& throttle, const PipeError& error);

// What one listener serves.
struct ListenerServingState {
  std::string endpoint;
  ListenerFacts listener_facts;
  ProcessFacts supervised;
  std::string expected_helper_path;  // canonical
  CredentialProvider provider;
  std::shared_ptr<ProcessFactsSource> facts = system_process_facts();
  // The folder that holds the socket (none: the runtime folder).
  std::optional<std::string> socket_folder;
  // Paces the warning and the report of refused connections: one per refusal kind per 60 s,
  // the rest at debug level (a local process may knock as often as it likes).
  std::shared_ptr<server::ReportThrottle> refusal_throttle = pipe_refusal_throttle();
};

// A running listener; stopping (or destroying) it ends its thread at the next wait for a caller.
class KerrowinPipeListener {
 public:
  // Starts the listener thread. The pipe is created on that thread; a failure there ends it
  // with its log line and report (see `ended`).
  static std::unique_ptr<KerrowinPipeListener> start(ListenerServingState state);
  ~KerrowinPipeListener();
  // Sends the stop signal; does not wait.
  void stop();
  // Waits for the thread to end.
  void join();
  // Sends the stop signal and lets the thread end on its own.
  void release();

 private:
  struct Control;
  KerrowinPipeListener() = default;
  std::shared_ptr<Control> control_;
  std::thread thread_;
};

}  // namespace vellumo::core::auth

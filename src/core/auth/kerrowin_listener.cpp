/*
 * Runs a thread that accepts helper connections one after another, checks who is calling and
 * answers a valid mint request with a single credential line. For each connection the caller is
 * observed and verified first, then the request is read, then the provider is asked, so a refused
 * caller never causes a credential to be fetched. KerrowinPipeListener owns the thread and shares
 * the two ends of a stop pipe with it, which is how stop reaches a thread waiting for callers.
 * Refusals end in one place, where they are reported at a limited rate and the connection is shut
 * down.
 */
#include "src/core/auth/kerrowin_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "common/text/utf8.h"
#include "platform/pipe/pipe.h"
#include "src/core/auth/kerrowin_client/kerrowin_helper_client.h"
#include "src/core/auth/records/account_records.h"
#include "src/core/logging/handled_report.h"
#include "src/core/records/records.h"

namespace vellumo::core::auth {

namespace pipe = platform::pipe;

namespace {

bool is_unicode_space(std::uint32_t cp) {
  return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty one matches at every
// position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Polls with a zero timeout and doesn't read the byte, so a stop request stays visible to later
// checks.
bool stop_requested(int stop_fd) {
  pollfd entry{stop_fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

}  // namespace

// The length is tested before parsing, so an overlong line costs no parsing work.
bool parse_mint_request(std::string_view line) {
  if (line.size() > kRequestLineLimit) return false;
  auto request = core::records::read_text<records::HelperRequestWire>(line);
  return request && request->method.value == "mint";
}

// An empty text has no character that the walk could refuse, so it is turned away first. Refusing
// line feeds matters most here: a reply is one line, and a line feed inside the token would split
// it.
bool check_credential_text(std::string_view token) {
  if (token.empty()) return false;
  return common::text::for_each_code_point(
      token, [](char32_t cp) { return !is_unicode_space(cp) && !is_control_code_point(cp); });
}

// Scope and type are conditions for sending and are not sent themselves; the reply holds only the
// token and a line feed.
std::expected<std::string, PipeError> render_credential_line(const PipeCredential& credential) {
  if (credential.scope != kCredentialScope || credential.token_type != kCredentialTokenType ||
      !check_credential_text(credential.token)) {
    return std::unexpected(pipe_error(PipeErrorKind::InvalidBrokerCaller));
  }
  return credential.token + "\n";
}

// The caller's flags and path are tested before the provider runs. An empty provider is treated
// like one that failed, with a default MintError, so both are logged and reported the same way.
std::optional<std::string> broker_credential(std::string_view expected_helper_path, const CheckedCaller& caller,
                                             const CredentialProvider& provider) {
  if (!caller.checked || !caller.pinned || !same_path_components(caller.path, expected_helper_path)) return std::nullopt;
  auto token = provider ? provider() : std::expected<std::string, MintError>(std::unexpected(MintError{}));
  if (!token) {
    spdlog::warn("[kerrowin] no credential: {}", token.error().name());
    logging::report_handled_error("kerrowin", token.error().name(), token.error().display());
    return std::nullopt;
  }
  PipeCredential credential{std::move(*token), std::string(kCredentialScope), std::string(kCredentialTokenType)};
  if (!check_credential_text(credential.token)) return std::nullopt;
  auto line = render_credential_line(credential);
  if (!line) return std::nullopt;
  return *line;
}

// Whatever made broker_credential return nothing, the result here is InvalidBrokerCaller; a
// provider's own error is found only in the log and the report written there.
std::expected<std::string, PipeError> answer_mint_request(std::string_view expected_helper_path,
                                                          std::string_view caller_path, std::string_view line,
                                                          const CredentialProvider& provider) {
  if (!parse_mint_request(line)) return std::unexpected(pipe_error(PipeErrorKind::InvalidRequest));
  if (!check_helper_command_path(caller_path)) return std::unexpected(pipe_error(PipeErrorKind::InvalidBrokerCaller));
  // Both flags are set without a further test, so callers of this function must pass a path that
  // verify_helper_connection has accepted, as run_listener does.
  CheckedCaller caller{std::string(caller_path), true, true};
  auto reply = broker_credential(expected_helper_path, caller, provider);
  if (!reply) return std::unexpected(pipe_error(PipeErrorKind::InvalidBrokerCaller));
  return *reply;
}

std::string refusal_report_text(const PipeError& error) {
  std::string text = error.text();
  replace_all(text, "token", "tkn");
  replace_all(text, "Token", "Tkn");
  return text;
}

// A function-local static is set up once even when threads race for it. Since listeners share it
// by default, starting a new one doesn't restart the pacing of reports.
std::shared_ptr<server::ReportThrottle> pipe_refusal_throttle() {
  static const auto throttle = std::make_shared<server::ReportThrottle>(common::system_clock());
  return throttle;
}

// Pacing goes by kind alone, so a second refusal of the same kind with another detail is held back
// too. The log lines show just the kind; the detail appears in the report text.
void report_refused_connection(server::ReportThrottle& throttle, const PipeError& error) {
  const auto kind = pipe_error_kind_name(error.kind);
  if (!throttle.should_report("helper_connection_rejected", kind)) {
    spdlog::debug("[kerrowin-listener] helper connection rejected: {}", kind);
    return;
  }
  spdlog::warn("[kerrowin-listener] helper connection rejected: {}", kind);
  logging::report_handled_warning("kerrowin", "helper_connection_rejected", refusal_report_text(error));
}

// Owned jointly by the listener object and its thread. After release the thread may outlive the
// object, so the descriptors are closed only when the last owner is gone; -1 marks an end that was
// never opened.
struct KerrowinPipeListener::Control {
  int stop_read = -1;
  int stop_write = -1;
  ~Control() {
    if (stop_read >= 0) ::close(stop_read);
    if (stop_write >= 0) ::close(stop_write);
  }
};

namespace {
void run_listener(int stop_read_, ListenerServingState state);
}

// Returns null only if the stop pipe can't be made. A bad endpoint or a failed bind shows up later
// on the thread, so a non-null result doesn't prove that the socket exists.
std::unique_ptr<KerrowinPipeListener> KerrowinPipeListener::start(ListenerServingState state) {
  auto control = std::make_shared<Control>();
  int fds[2];
  // Non-blocking ends keep stop from hanging on a full pipe, and close-on-exec keeps launched
  // programs from inheriting them.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  control->stop_read = fds[0];
  control->stop_write = fds[1];
  std::unique_ptr<KerrowinPipeListener> listener(new KerrowinPipeListener());
  listener->control_ = control;
  listener->thread_ = std::thread([control, state = std::move(state)]() mutable {
    run_listener(control->stop_read, std::move(state));
  });
  return listener;
}

// Destroying a std::thread that is still joinable ends the program, hence the join. It waits for
// an exchange in progress to finish; after release there is nothing left to join.
KerrowinPipeListener::~KerrowinPipeListener() {
  stop();
  join();
}

void KerrowinPipeListener::stop() {
  if (control_) {
    // The result may be ignored when the pipe is full, because unread bytes already in it carry
    // the same signal.
    [[maybe_unused]] auto written = ::write(control_->stop_write, "s", 1);
  }
}

void KerrowinPipeListener::join() {
  if (thread_.joinable()) thread_.join();
}

// Detaching is possible because the thread holds its own share of Control and its own serving
// state, and uses nothing of this object.
void KerrowinPipeListener::release() {
  stop();
  if (thread_.joinable()) thread_.detach();
}

namespace {

void run_listener(int stop_read_, ListenerServingState state) {
  if (!state.refusal_throttle) state.refusal_throttle = pipe_refusal_throttle();
  auto endpoint = normalize_pipe_path(state.endpoint);
  if (!endpoint) {
    spdlog::warn("[kerrowin-listener] unix socket pipe path invalid; listener not started: {}",
                 pipe_error_kind_name(endpoint.error().kind));
    logging::report_handled_error("kerrowin", "pipe_path_invalid", pipe_error_kind_name(endpoint.error().kind));
    return;
  }
  // A given folder yields the path directly, while the default look-up can fail; both are brought
  // to one type so that the bind below handles them alike.
  std::expected<std::filesystem::path, std::string> socket =
      state.socket_folder ? std::expected<std::filesystem::path, std::string>(
                                pipe::socket_path_in(*state.socket_folder, *endpoint))
                          : pipe::socket_path(*endpoint);
  std::optional<pipe::PipeListener> listener;
  if (socket) {
    auto bound = pipe::PipeListener::bind(*socket);
    if (bound) {
      listener.emplace(std::move(*bound));
    } else {
      spdlog::debug("[kerrowin-listener] bind failed: {}", bound.error());
    }
  }
  if (!listener) {
    spdlog::warn("[kerrowin-listener] unix socket pipe create failed; listener not started: {}",
                 pipe_error_kind_name(PipeErrorKind::TransportIo));
    logging::report_handled_error("kerrowin", "pipe_create_failed", pipe_error_kind_name(PipeErrorKind::TransportIo));
    return;
  }

  for (;;) {
    auto connection = listener->accept(std::nullopt, stop_read_);
    if (!connection) {
      // accept returns without a connection both on a stop and on a failure. The stop is checked
      // first; for a failure the short pause keeps a lasting fault from spinning the loop.
      if (stop_requested(stop_read_)) return;
      std::this_thread::sleep_for(pipe::kBusyRetryPause);
      continue;
    }
    const int fd = connection->get();
    const auto exchange_deadline = pipe::Clock::now() + kExchangeLimit;
    // A step ends after two seconds or at the five-second end of the exchange, whichever comes
    // first: a step begun at second 1 may run to 3, one begun at second 4 only to 5. Each byte
    // read is a step of its own, so without the outer limit a slow sender could hold this single
    // thread for very long.
    auto step_deadline = [&] { return std::min(exchange_deadline, pipe::Clock::now() + kExchangeStepLimit); };

    auto exchange = [&]() -> std::expected<std::string, PipeError> {
      auto peer = pipe::peer_credentials(fd);
      if (!peer) return std::unexpected(pipe_error(PipeErrorKind::InvalidPeer));
      // Identity is settled before the first byte is read, so the request of an unverified process
      // is never looked at.
      auto observation = observe_pipe_client(*state.facts, PeerFacts{static_cast<std::uint32_t>(peer->pid), peer->uid},
                                             state.supervised.pid);
      if (!observation) return std::unexpected(observation.error());
      auto accepted =
          verify_helper_connection(state.expected_helper_path, state.listener_facts, state.supervised, *observation);
      if (!accepted) return std::unexpected(accepted.error());
      std::string line;
      for (;;) {
        char byte = 0;
        // Reading single bytes stops exactly at the line feed and leaves whatever follows it
        // unread.
        auto got = pipe::read_some(fd, &byte, 1, step_deadline());
        if (!got) return std::unexpected(pipe_error(PipeErrorKind::TransportIo));
        if (*got == 0) return std::unexpected(pipe_error(PipeErrorKind::InvalidRequest));
        if (byte == '\n') break;
        line.push_back(byte);
        // The line feed is not stored, so 1024 bytes before it are accepted and the 1025th is
        // refused without waiting for the line to end.
        if (line.size() > kRequestLineLimit) return std::unexpected(pipe_error(PipeErrorKind::InvalidRequest));
      }
      if (!is_valid_utf8(line)) return std::unexpected(pipe_error(PipeErrorKind::InvalidRequest));
      auto reply = answer_mint_request(state.expected_helper_path, *accepted, line, state.provider);
      if (!reply) return std::unexpected(reply.error());
      if (!pipe::write_all(fd, *reply, step_deadline())) return std::unexpected(pipe_error(PipeErrorKind::TransportIo));
      return *reply;
    };
    auto outcome = exchange();
    // Success and refusal both go on to the shutdown, which gives the helper the end of stream it
    // waits for after the reply line. A refusal never ends the loop; the next caller is served as
    // usual.
    if (!outcome) report_refused_connection(*state.refusal_throttle, outcome.error());
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

}  // namespace vellumo::core::auth

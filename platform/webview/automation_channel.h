// The automation channel: a Unix stream socket that speaks JSON lines and drives the same
// command handler as the window. Off unless VELLUMO_AUTOMATION_SOCKET names a socket path.
//
//   request  {"id":N,"cmd":name,"args":{...}}  (+ "body_base64" and "headers" for raw bodies)
//   answer   {"id":N,"ok":true,"result":...} | {"id":N,"ok":false,"error":E}
//   malformed line → {"id":null,"ok":false,"error":"invalid automation request: ..."}
//   {"id":N,"cmd":"__open_channel__"} → "__CHANNEL__:K"; messages {"channel":K,"message":...}
//   every emitted event → {"event":name,"payload":...}
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"

namespace vellumo::platform::webview {

inline constexpr std::string_view kAutomationSocketVariable = "VELLUMO_AUTOMATION_SOCKET";
inline constexpr std::string_view kOpenChannelCommand = "__open_channel__";
inline constexpr std::string_view kInvalidAutomationRequestPrefix = "invalid automation request: ";
// A request line longer than this is refused (it may carry a Base64 body).
inline constexpr std::size_t kMaxAutomationLineBytes = 64u * 1024 * 1024;
// A peer that does not read its answers is dropped once this much is waiting for it.
inline constexpr std::size_t kMaxAutomationPendingBytes = 256u * 1024 * 1024;
// At most this many peers are connected at once; a connection beyond them is closed at once,
// unanswered. (Each may hold a line of up to kMaxAutomationLineBytes being read.)
inline constexpr std::size_t kMaxAutomationConnections = 16;
// When a connection cannot be accepted for want of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM), the channel stops accepting for this long before it tries again; the
// waiting peers stay in the listen queue. One log line per such spell.
inline constexpr std::chrono::milliseconds kAutomationAcceptBackoff{100};

// When the channel stops, answers and events still queued get this long to reach their peers.
inline constexpr std::chrono::milliseconds kAutomationDrainLimit{1000};

// Reads the socket path from the environment and removes the variable, so that children
// never inherit it. Nothing when unset or empty.
std::optional<std::string> take_automation_socket_path_from_environment();

// One decoded request line.
struct AutomationCall {
  Json id;  // a number or a string, echoed back
  std::string command;
  Json args = Json::object();
  std::optional<std::string> raw_body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Decodes one line (without its newline); the error is the text after the fixed prefix.
std::expected<AutomationCall, std::string> parse_automation_line(std::string_view line);

struct AutomationOptions {
  std::string socket_path;
  // Runs one call; answers through the responder from any thread.
  std::function<void(CommandRequest, Responder)> invoke;
  // The uid of a connected peer (SO_PEERCRED by default); nothing when it cannot be told.
  std::function<std::optional<uid_t>(int fd)> peer_uid;
  // The uid whose peers are admitted and who must own the socket's folder (ours by default).
  std::optional<uid_t> own_uid;
};

class AutomationChannel {
 public:
  // Checks the folder (owned by the user, no access for group or others), binds the socket with
  // mode 0600 and starts serving on a thread of its own. The error is one line for the log.
  static std::expected<std::unique_ptr<AutomationChannel>, std::string> start(AutomationOptions options);
  ~AutomationChannel();  // stops serving, closes every connection, removes the socket file

  const std::string& socket_path() const;
  // Sends {"event":name,"payload":...} to every connection. Any thread.
  void mirror_event(std::string_view name, const Json& payload);

  struct Impl;

 private:
  explicit AutomationChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumo::platform::webview

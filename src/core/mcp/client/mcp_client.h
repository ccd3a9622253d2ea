// Our MCP client: JSON-RPC 2.0 sessions with MCP servers over a message transport (a child's
// standard streams, streamable HTTP or SSE). A session starts with "initialize" and
// "notifications/initialized", lists tools page by page, calls tools, answers the server's
// "ping", and tells the server when a call is abandoned ("notifications/cancelled"). A session
// whose transport ended fails every call with "Transport closed".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/cancel_scope.h"
#include "common/async/one_shot.h"
#include "common/async/watch.h"
#include "common/clock/clock.h"

namespace vellumo::core::mcp::client {

namespace asio = boost::asio;

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
// The largest message a transport accepts from a server.
inline constexpr std::size_t kMaxMessageBytes = 32 * 1024 * 1024;
// The most pages of one tool listing, and the most members of one batch a server may send.
inline constexpr std::size_t kMaxToolPages = 1000;
inline constexpr std::size_t kMaxBatchMessages = 1000;
// The most answers to a server's own requests waiting to go out; a server asking faster than its
// answers drain has the rest of its requests left unanswered.
inline constexpr std::size_t kMaxQueuedReplies = 256;
inline constexpr std::string_view kTransportClosedText = "Transport closed";
inline constexpr std::string_view kMessageTooLargeText = "Transport error: message too large";

struct McpError {
  enum class Kind {
    transport_closed,  // the transport has ended
    transport,         // sending or receiving failed
    rpc,               // the server answered with an error
    protocol,          // the server's answer had the wrong shape
    timed_out,         // no answer came within the caller's limit
  };
  Kind kind = Kind::transport;
  // The display text.
  std::string text;
  std::optional<std::int64_t> code;
  friend bool operator==(const McpError&, const McpError&) = default;
};
McpError transport_closed_error();

// What a session set aside while it waited for its answers (a line that is not JSON, a reply no
// request asked for): named when a start fails without the server saying why. Thread-safe.
class SetAsideNotes {
 public:
  void note(std::string what);
  // The latest note, if any.
  std::optional<std::string> last() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_;
};

// One way of moving JSON-RPC messages to and from a server. `send` and `receive` may run at the
// same time; concurrent `send`s are serialised by the transport.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<std::expected<void, McpError>> send(nlohmann::json message) = 0;
  // The next message; an error once the transport has ended (for good).
  virtual asio::awaitable<std::expected<nlohmann::json, McpError>> receive() = 0;
  // Ends the transport politely (closes the child's input, ends the HTTP session). Later
  // `receive`s end with "Transport closed" once what was in flight has been read.
  virtual asio::awaitable<void> close() = 0;
};

struct ClientInfo {
  std::string name;
  std::string version;
};

// One running client session. Thread-safe; shared by the registry and the callers that took it.
class McpSession : public std::enable_shared_from_this<McpSession> {
 public:
  // Starts a session over `transport` (the reader runs on `executor`) and performs the
  // handshake: "initialize" with `client_info` (the library's own name when none), then
  // "notifications/initialized". The handshake is not bounded here (callers bound it).
  // What the session sets aside goes to `notes` when given.
  static asio::awaitable<std::expected<std::shared_ptr<McpSession>, McpError>> connect(
      asio::any_io_executor executor, std::unique_ptr<Transport> transport, std::optional<ClientInfo> client_info,
      std::shared_ptr<SetAsideNotes> notes = nullptr);

  ~McpSession();

  // One request; the reply's result or the server's error. When the waiting coroutine is
  // cancelled the request is abandoned and the server is told ("notifications/cancelled").
  asio::awaitable<std::expected<nlohmann::json, McpError>> request(std::string method, nlohmann::json params);
  asio::awaitable<std::expected<void, McpError>> notify(std::string method, nlohmann::json params);

  // Every tool of the server: "tools/list" pages, each asking with the previous page's cursor,
  // until a page carries none (at most kMaxToolPages pages).
  asio::awaitable<std::expected<std::vector<nlohmann::json>, McpError>> list_tools();
  // One "tools/call": the result object as the server sent it.
  asio::awaitable<std::expected<nlohmann::json, McpError>> call_tool(std::string name,
                                                                     std::optional<nlohmann::json> arguments);

  // The server's answer to "initialize".
  const nlohmann::json& server_info() const { return server_info_; }

  // Ends the session: pending calls fail with "Transport closed", the transport is closed
  // politely, and the wait ends when the server's side has ended (its last message read).
  asio::awaitable<void> cancel();
  // Ends the session at once without waiting (calls fail, the transport is closed in the
  // background).
  void abandon();
  bool is_closed() const;
  // Completes when the reader has ended.
  asio::awaitable<void> wait_ended();
  std::size_t pending_requests() const;

 private:
  struct PrivateTag {};

 public:
  McpSession(PrivateTag, asio::any_io_executor executor, std::unique_ptr<Transport> transport);

 private:
  using Reply = std::expected<nlohmann::json, McpError>;
  asio::awaitable<void> read_loop();
  void dispatch(const nlohmann::json& message);
  void answer_server_request(const nlohmann::json& message);
  void fail_all(const McpError& error);
  void send_in_background(nlohmann::json message);
  // Queues an answer to a server's request; one sender at a time drains the queue, so a flood of
  // requests never holds more than one exchange (and one connection) for its answers.
  void queue_reply(nlohmann::json reply);
  static asio::awaitable<void> drain_replies(std::weak_ptr<McpSession> weak, std::shared_ptr<Transport> transport);
  void abandon_request(std::int64_t id);

  asio::any_io_executor executor_;
  std::shared_ptr<Transport> transport_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, common::async::OneShotSender<Reply>> pending_;
  std::int64_t next_id_ = 1;
  bool closed_ = false;
  std::optional<McpError> end_error_;
  common::async::CancelScope reader_scope_;
  // True once the reader has ended.
  common::async::Watch<bool> reader_ended_{false};
  nlohmann::json server_info_;
  std::deque<nlohmann::json> replies_;
  bool draining_ = false;
  std::shared_ptr<SetAsideNotes> notes_;
};

}  // namespace vellumo::core::mcp::client

/*
 * Runs one JSON-RPC session over a Transport. connect spawns a detached reader, then performs the
 * handshake through the same request path that later calls use. request files a one-shot sender in
 * pending_ under a fresh id and waits; the reader passes each incoming message to dispatch, which
 * finds the sender by id and wakes the waiter. mutex_ guards pending_, next_id_, closed_ and the
 * reply queue, and is not held across a co_await. Background coroutines hold the session weakly
 * and the transport strongly, so they do not keep a discarded session alive. Only fail_all marks a
 * session closed.
 */
#include "src/core/mcp/client/mcp_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async/cancel_scope.h"

namespace vellumo::core::mcp::client {

namespace {

// The client information announced when the caller gives none.
constexpr std::string_view kDefaultClientName = "vellumo-mcp-client";
constexpr std::string_view kDefaultClientVersion = "0.0.1";

// Tolerates any shape of error member, since the server chooses it. A code of -32601 with the
// message "Method not found" gives "Mcp error: -32601: Method not found"; a bare string or an
// empty object gives "Mcp error: unknown error" and no code.
McpError rpc_error(const nlohmann::json& error) {
  McpError out;
  out.kind = McpError::Kind::rpc;
  std::string message = "unknown error";
  if (error.is_object()) {
    if (auto code = error.find("code"); code != error.end() && code->is_number_integer()) {
      out.code = code->get<std::int64_t>();
    }
    if (auto text = error.find("message"); text != error.end() && text->is_string()) message = text->get<std::string>();
  }
  out.text = out.code ? fmt::format("Mcp error: {}: {}", *out.code, message) : fmt::format("Mcp error: {}", message);
  return out;
}

McpError protocol_error(std::string text) { return McpError{McpError::Kind::protocol, std::move(text), std::nullopt}; }

// Only integer ids count, because request numbers its calls with integers. An absent id, a null or
// a string such as "7" gives none.
std::optional<std::int64_t> message_id(const nlohmann::json& message) {
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

// The reader: moves the server's messages to the session until the transport ends, the session
// is gone, or the reader's scope is cancelled (the session was discarded).
asio::awaitable<void> reader_task(std::weak_ptr<McpSession> weak, std::shared_ptr<Transport> transport,
                                  common::async::CancelScope scope, common::async::Watch<bool> ended,
                                  std::function<void(McpSession&, const nlohmann::json&)> on_message,
                                  std::function<void(McpSession&, const McpError&)> on_end) {
  // Stands unless receive reports an error of its own, so a cancelled reader also ends with
  // "Transport closed".
  McpError end = transport_closed_error();
  for (;;) {
    auto run_awaitable = scope.run(transport->receive());
    auto message = co_await std::move(run_awaitable);
    if (!message) break;  // cancelled: the session is gone
    if (!*message) {
      end = message->error();
      break;
    }
    // The strong reference lasts for one message and is dropped before the next receive, so a
    // waiting reader does not keep the session alive.
    auto session = weak.lock();
    if (!session) break;
    on_message(*session, **message);
  }
  // on_end runs before the flag is set, so whoever waits for the flag finds the pending calls
  // already failed.
  if (auto session = weak.lock()) on_end(*session, end);
  ended.set(true);
}

}  // namespace

void SetAsideNotes::note(std::string what) {
  std::lock_guard lock(mutex_);
  last_ = std::move(what);
}

std::optional<std::string> SetAsideNotes::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

McpError transport_closed_error() {
  return McpError{McpError::Kind::transport_closed, std::string(kTransportClosedText), std::nullopt};
}

// Starts nothing by itself: connect spawns the reader, without which no reply would reach
// dispatch. The object must be owned by a shared_ptr, because weak_from_this is used for requests
// and queued replies.
McpSession::McpSession(PrivateTag, asio::any_io_executor executor, std::unique_ptr<Transport> transport)
    : executor_(std::move(executor)), transport_(std::move(transport)) {}

McpSession::~McpSession() {
  // Discarding a session ends its connection: the reader stops and releases the transport.
  reader_scope_.cancel();
  // A destructor cannot wait, so the close runs as a detached coroutine. It captures its own
  // reference to the transport and not this, which is gone by the time the coroutine runs. After
  // cancel or abandon this is a second close, so a transport has to accept being closed twice.
  auto transport = transport_;
  asio::co_spawn(executor_, [transport]() -> asio::awaitable<void> { co_await transport->close(); }, asio::detached);
}

asio::awaitable<std::expected<std::shared_ptr<McpSession>, McpError>> McpSession::connect(
    asio::any_io_executor executor, std::unique_ptr<Transport> transport, std::optional<ClientInfo> client_info,
    std::shared_ptr<SetAsideNotes> notes) {
  auto session = std::make_shared<McpSession>(PrivateTag{}, executor, std::move(transport));
  session->notes_ = std::move(notes);
  std::weak_ptr<McpSession> weak = session;
  // These lambdas are written inside a member function, which lets the free function reader_task
  // reach the private dispatch and fail_all.
  auto on_message = [](McpSession& self, const nlohmann::json& message) { self.dispatch(message); };
  auto on_end = [](McpSession& self, const McpError& error) { self.fail_all(error); };
  // The reader has to be running before "initialize" is sent, since the answer to it arrives
  // through dispatch like any other reply.
  asio::co_spawn(executor,
                 reader_task(weak, session->transport_, session->reader_scope_, session->reader_ended_,
                             std::move(on_message), std::move(on_end)),
                 asio::detached);

  ClientInfo info = client_info.value_or(ClientInfo{std::string(kDefaultClientName), std::string(kDefaultClientVersion)});
  nlohmann::json params = {{"protocolVersion", kProtocolVersion},
                           {"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", info.name}, {"version", info.version}}}};
  auto request_awaitable = session->request("initialize", std::move(params));
  auto initialized = co_await std::move(request_awaitable);
  if (!initialized) {
    // Each failed handshake step abandons the session, which stops the reader and closes the
    // transport without making the caller wait for either.
    session->abandon();
    co_return std::unexpected(initialized.error());
  }
  if (!initialized->is_object()) {
    session->abandon();
    co_return std::unexpected(protocol_error("initialize answered without a result object"));
  }
  // Written without the mutex: no caller has the session yet, and dispatch does not touch this
  // field.
  session->server_info_ = std::move(*initialized);
  auto notify_awaitable = session->notify("notifications/initialized", nlohmann::json::object());
  if (auto sent = co_await std::move(notify_awaitable); !sent) {
    session->abandon();
    co_return std::unexpected(sent.error());
  }
  co_return session;
}

// Sorts a message by its members: "method" marks a request or notification from the server, and
// anything else is taken as a reply to one of our requests. The order matters, because a server's
// request carries an id of its own that could equal one in pending_.
void McpSession::dispatch(const nlohmann::json& message) {
  if (message.is_array()) {
    std::size_t count = 0;
    for (const auto& member : message) {
      // Members 1 to 1000 are handled and the 1001st ends the loop. Arrays inside a batch are
      // skipped, so the recursion goes only one level deep however the server nests its message.
      if (++count > kMaxBatchMessages) break;
      if (!member.is_array()) dispatch(member);
    }
    return;
  }
  if (!message.is_object()) return;
  const bool has_method = message.contains("method");
  if (has_method) {
    if (message.contains("id")) answer_server_request(message);
    return;  // notifications from the server need no answer
  }
  auto id = message_id(message);
  if (!id) {
    if (notes_) notes_->note("a reply without a usable id");
    return;
  }
  common::async::OneShotSender<Reply> sender;
  {
    // The sender is taken out of the map under the lock but used after it is released, so a woken
    // caller can lock mutex_ again. Erasing the entry also means that a second reply with the same
    // id finds nothing and is only noted.
    std::lock_guard lock(mutex_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) {
      if (notes_) notes_->note(fmt::format("a reply with the id {}, which no request has", *id));
      return;
    }
    sender = std::move(it->second);
    pending_.erase(it);
  }
  if (auto error = message.find("error"); error != message.end()) {
    sender.send(std::unexpected(rpc_error(*error)));
  } else if (auto result = message.find("result"); result != message.end()) {
    sender.send(*result);
  } else {
    sender.send(std::unexpected(protocol_error("response without result or error")));
  }
}

// The id is echoed exactly as it came, so string ids work here although our own are integers.
// Everything except "ping" is refused, which matches the empty capabilities announced in connect.
void McpSession::answer_server_request(const nlohmann::json& message) {
  const auto& id = message["id"];
  const auto& method = message["method"];
  nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", id}};
  if (method == "ping") {
    reply["result"] = nlohmann::json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  queue_reply(std::move(reply));
}

void McpSession::queue_reply(nlohmann::json reply) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // The answer now being sent has already left the queue, so up to 256 can wait behind it.
    // Beyond that the new answer is dropped and the older ones keep their place.
    if (replies_.size() >= kMaxQueuedReplies) {
      spdlog::debug("[mcp] the server's requests outpace their answers; leaving one unanswered");
      return;
    }
    replies_.push_back(std::move(reply));
    // draining_ is tested and set under the same lock as the push, so at most one drain_replies
    // runs for a session and answers go out in the order they were queued.
    if (draining_) return;
    draining_ = true;
  }
  asio::co_spawn(executor_, drain_replies(weak_from_this(), transport_), asio::detached);
}

// Static, with a weak session and a strong transport, so that a slow send does not prolong the
// session's life.
asio::awaitable<void> McpSession::drain_replies(std::weak_ptr<McpSession> weak, std::shared_ptr<Transport> transport) {
  for (;;) {
    nlohmann::json next;
    {
      // Declared before the lock on purpose: locals are destroyed in reverse, so the mutex is
      // released before this reference goes. If it is the last one, the session and its mutex are
      // destroyed with it.
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lock(self->mutex_);
      // Finding the queue empty and clearing draining_ happen under one lock. A reply queued just
      // before is seen here, and one queued just after starts a new drain, so none is left behind
      // without a sender.
      if (self->replies_.empty() || self->closed_) {
        self->replies_.clear();
        self->draining_ = false;
        co_return;
      }
      next = std::move(self->replies_.front());
      self->replies_.pop_front();
    }
    auto send_awaitable = transport->send(std::move(next));
    auto sent = co_await std::move(send_awaitable);
    // A failed answer does not stop the loop; the next one is still tried until the queue is empty
    // or the session is closed.
    if (!sent) spdlog::debug("[mcp] an answer to the server failed: {}", sent.error().text);
  }
}

void McpSession::send_in_background(nlohmann::json message) {
  auto transport = transport_;
  // The lambda is passed uncalled, so asio keeps its captures alive for as long as the coroutine
  // runs. The result of the send is ignored because nobody is left waiting for it.
  asio::co_spawn(
      executor_,
      [transport, message = std::move(message)]() mutable -> asio::awaitable<void> {
        auto send_awaitable = transport->send(std::move(message));
        (void)co_await std::move(send_awaitable);
      },
      asio::detached);
}

// Callers see "Transport closed" whatever the cause; the given error is only kept in end_error_,
// where the first one wins. Calling it again is harmless, as the map is empty by then.
void McpSession::fail_all(const McpError& error) {
  std::map<std::int64_t, common::async::OneShotSender<Reply>> pending;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (!end_error_) end_error_ = error;
    // Closing and emptying share one lock, and request checks closed_ and inserts under the same
    // lock. No request can therefore slip in after the swap and wait for ever.
    pending.swap(pending_);
  }
  for (auto& [id, sender] : pending) sender.send(std::unexpected(transport_closed_error()));
}

void McpSession::abandon_request(std::int64_t id) {
  {
    std::lock_guard lock(mutex_);
    // Nothing erased means that a reply or fail_all got there first, so the server has nothing to
    // cancel. The erase comes first in the condition so that the entry goes even when the session
    // is closed.
    if (pending_.erase(id) == 0 || closed_) return;
  }
  send_in_background({{"jsonrpc", "2.0"},
                      {"method", "notifications/cancelled"},
                      {"params", {{"requestId", id}, {"reason", "The client abandoned the request"}}}});
}

asio::awaitable<std::expected<nlohmann::json, McpError>> McpSession::request(std::string method,
                                                                            nlohmann::json params) {
  auto [sender, receiver] = common::async::make_one_shot<Reply>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(transport_closed_error());
    id = next_id_++;
    // Registered before the message is sent, because the reply can arrive while the send is still
    // suspended. Ids only count up from 1, so the emplace does not meet an existing key.
    pending_.emplace(id, std::move(sender));
  }
  // An abandoned wait (the caller's time-out or cancellation) tells the server.
  struct AbandonOnExit {
    std::weak_ptr<McpSession> session;
    std::int64_t id;
    bool answered = false;
    // Runs when the coroutine frame is destroyed while still waiting, which is how a cancelled or
    // timed-out caller shows up here. Every path that gets an outcome must set answered first, or
    // the server would be sent a needless cancellation.
    ~AbandonOnExit() {
      if (answered) return;
      if (auto self = session.lock()) self->abandon_request(id);
    }
  } guard{weak_from_this(), id};
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  auto send_awaitable = transport_->send(std::move(message));
  if (auto sent = co_await std::move(send_awaitable); !sent) {
    // The request did not go out, so there is nothing to tell the server; only the local entry is
    // removed.
    guard.answered = true;
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    co_return std::unexpected(sent.error());
  }
  auto reply = co_await receiver.wait();
  guard.answered = true;
  // An empty outcome means that the sender was dropped without a reply. Otherwise the inner value
  // is passed on, be it the result or the server's error.
  if (!reply) co_return std::unexpected(transport_closed_error());
  co_return std::move(*reply);
}

// No id and no entry in pending_: success means only that the transport took the message, not that
// the server acted on it.
asio::awaitable<std::expected<void, McpError>> McpSession::notify(std::string method, nlohmann::json params) {
  if (is_closed()) co_return std::unexpected(transport_closed_error());
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  auto send_awaitable = transport_->send(std::move(message));
  co_return co_await std::move(send_awaitable);
}

asio::awaitable<std::expected<std::vector<nlohmann::json>, McpError>> McpSession::list_tools() {
  std::vector<nlohmann::json> tools;
  std::optional<std::string> cursor;
  // Any failing page discards the tools gathered so far, so the caller gets a full listing or an
  // error. A server that still gives a cursor on page 1000 gets the error below, whose text
  // repeats the value of kMaxToolPages and must change with it.
  for (std::size_t page = 0; page < kMaxToolPages; ++page) {
    nlohmann::json params = nlohmann::json::object();
    if (cursor) params["cursor"] = *cursor;
    auto request_awaitable = request("tools/list", std::move(params));
    auto result = co_await std::move(request_awaitable);
    if (!result) co_return std::unexpected(result.error());
    if (!result->is_object()) co_return std::unexpected(protocol_error("tools/list answered without an object"));
    auto list = result->find("tools");
    if (list == result->end() || !list->is_array()) co_return std::unexpected(protocol_error("tools/list answered without tools"));
    for (auto& tool : *list) {
      // Entries without a string name are left out without failing the page.
      if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) tools.push_back(std::move(tool));
    }
    auto next = result->find("nextCursor");
    if (next == result->end() || !next->is_string()) co_return tools;
    cursor = next->get<std::string>();
  }
  co_return std::unexpected(protocol_error("tools/list did not end within 1000 pages"));
}

asio::awaitable<std::expected<nlohmann::json, McpError>> McpSession::call_tool(std::string name,
                                                                              std::optional<nlohmann::json> arguments) {
  nlohmann::json params = {{"name", std::move(name)}};
  if (arguments) params["arguments"] = std::move(*arguments);
  auto request_awaitable = request("tools/call", std::move(params));
  auto result = co_await std::move(request_awaitable);
  if (!result) co_return std::unexpected(result.error());
  // Only the outer shape is checked. A failure that the tool reports inside its result object is
  // still returned as a value.
  if (!result->is_object()) co_return std::unexpected(protocol_error("tools/call answered without a result object"));
  co_return std::move(*result);
}

asio::awaitable<void> McpSession::cancel() {
  // Calls fail first, so no new request enters while the transport closes. Unlike abandon, this
  // leaves reader_scope_ alone and lets the reader run to its natural end; over StdioTransport
  // that usually means until the child closes its output.
  fail_all(transport_closed_error());
  co_await transport_->close();
  co_await wait_ended();
}

void McpSession::abandon() {
  fail_all(transport_closed_error());
  reader_scope_.cancel();
  auto transport = transport_;
  asio::co_spawn(executor_, [transport]() -> asio::awaitable<void> { co_await transport->close(); }, asio::detached);
}

bool McpSession::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

asio::awaitable<void> McpSession::wait_ended() {
  auto receiver = reader_ended_.subscribe();
  auto wait_until_awaitable = receiver.wait_until([](bool ended) { return ended; });
  (void)co_await std::move(wait_until_awaitable);
}

std::size_t McpSession::pending_requests() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace vellumo::core::mcp::client

/*
 * Serves HTTP and WebSocket clients on a loopback port, one thread per connection, and records
 * what they send for a test to inspect. A request goes from `serve` to `answer_for`, which picks a
 * queued or default answer and notes violations, and then to `write_answer`, which sends it whole,
 * streamed, cut short or not at all. The test's calls and the connection threads share the queues
 * and records under `mutex_`, with condition variables announcing new requests and the stop.
 * Answers must be queued before the request that should take them arrives.
 */
#include "tests/fakes/services_api/fake_services_api.h"

#include <nlohmann/json.hpp>
#include "tests/fakes/loopback/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace vellumo::tests::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// 512 MiB is the most a request may carry, while only bodies up to 1 MiB are kept in the record;
// for a larger one `body` stays empty and `body_size` alone tells its length.
constexpr std::size_t kBodyLimit = 512ull * 1024 * 1024;
constexpr std::size_t kKeptBody = 1024 * 1024;

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// "/a?b=1" gives "/a"; without a '?' `find` returns npos and the whole target is kept.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

bool is_upgrade(const http::request<http::string_body>& request) { return websocket::is_upgrade(request); }

}  // namespace

// Compares exactly, and `serve` stores the names in lower case, so `name` must be lower case too.
// Of repeated headers the first one is returned.
std::optional<std::string> SeenRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

std::vector<std::string> SeenRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& [n, v] : headers) names.push_back(n);
  return names;
}

// The flag stays set, so a hold released before the server gets to it does not block at all.
void Hold::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

// True once a connection thread has arrived at the hold, even if that was before this call; false
// when the limit passes first.
bool Hold::wait_reached(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return reached_; });
}

void Hold::wait_released() {
  std::unique_lock lock(mutex_);
  reached_ = true;
  // Both sides wait on the one condition variable, the test for `reached_` and the server for
  // `released_`, so all waiters are woken and each checks its own flag.
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
}

ServicesAnswer ServicesAnswer::json(unsigned status, std::string body) {
  ServicesAnswer answer;
  answer.status = status;
  answer.headers = {{"content-type", "application/json"}};
  answer.body = std::move(body);
  return answer;
}

// Each frame is sent as given, in a chunk of its own, so a frame has to bring the blank line that
// ends its event.
ServicesAnswer ServicesAnswer::sse(std::vector<std::string> frames, unsigned status) {
  ServicesAnswer answer;
  answer.kind = Kind::sse;
  answer.status = status;
  answer.headers = {{"content-type", "text/event-stream"}};
  answer.frames = std::move(frames);
  return answer;
}

ServicesAnswer ServicesAnswer::silent() {
  ServicesAnswer answer;
  answer.kind = Kind::silence;
  return answer;
}

ServicesAnswer ServicesAnswer::cut(unsigned status, std::string body_before_close) {
  ServicesAnswer answer;
  answer.kind = Kind::close_mid_body;
  answer.status = status;
  answer.body = std::move(body_before_close);
  return answer;
}

// `number` counts from 1 in order of acceptance and lets a test tell which requests shared a
// connection. `fd` is kept so that the destructor can interrupt a blocked read from outside the
// thread.
struct FakeServicesApi::Connection {
  std::uint64_t number = 0;
  int fd = -1;
};

FakeServicesApi::FakeServicesApi() {
  // The default script for WebSocket clients: every message is answered with this one completed
  // event until `set_ws_replies` replaces it.
  ws_replies_ = {R"({"type":"response.completed","response":{"id":"resp_1"}})"};
  const LoopbackListener listener = listen_on_loopback(64, "fake services api");
  listen_fd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeServicesApi::~FakeServicesApi() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so that a thread in `write_answer` either sees it in its check or is
    // already waiting and gets the notification.
    stopping_ = true;
    stop_changed_.notify_all();
    // A stream stopped at a hold waits on the hold's own condition variable, which `stop_changed_`
    // does not wake; unreleased, it would keep its thread from being joined.
    for (auto& hold : holds_) hold->release();
    for (auto& connection : connections_) ::shutdown(connection->fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // After this join no new connection thread can appear, so the list moved out below is complete.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    // Moved out so that the joins run without `mutex_`, which the threads still need in order to
    // finish.
    threads = std::move(threads_);
  }
  for (auto& thread : threads) thread.join();
}

void FakeServicesApi::enqueue(const std::string& path, ServicesAnswer answer) {
  std::lock_guard lock(mutex_);
  // The holds are registered here as well, so the destructor can release them after the answer
  // itself has left the queue.
  for (auto& [at, hold] : answer.holds) holds_.push_back(hold);
  queued_[path].push_back(std::move(answer));
}

// `token` is the bare value; the "Bearer " prefix is added when comparing. A second call for the
// same path replaces the first.
void FakeServicesApi::require_bearer(const std::string& path, std::string token) {
  std::lock_guard lock(mutex_);
  bearers_[path] = std::move(token);
}

// One queue for all upgrades: each refusal is used up by one upgrade, in order, and later ones are
// accepted again.
void FakeServicesApi::enqueue_ws_refusal(ServicesAnswer answer) {
  std::lock_guard lock(mutex_);
  for (auto& [at, hold] : answer.holds) holds_.push_back(hold);
  ws_refusals_.push_back(std::move(answer));
}

// The whole list is sent for each message received, not once per connection. Open connections use
// a new list from their next message on.
void FakeServicesApi::set_ws_replies(std::vector<std::string> frames) {
  std::lock_guard lock(mutex_);
  ws_replies_ = std::move(frames);
}

bool FakeServicesApi::wait_for_abandoned(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // `requests_changed_` also announces abandoned requests, so this needs no condition variable of
  // its own.
  return requests_changed_.wait_for(lock, limit, [&] { return abandoned_ >= count; });
}

std::size_t FakeServicesApi::abandoned_count() {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

std::size_t FakeServicesApi::mint_count() {
  std::lock_guard lock(mutex_);
  return mints_;
}

std::vector<SeenRequest> FakeServicesApi::requests() {
  // Returns a copy, since the connection threads go on appending once the lock is gone.
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<SeenRequest> FakeServicesApi::requests_to(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::vector<SeenRequest> out;
  for (const auto& request : requests_)
    if (path_of(request.target) == path) out.push_back(request);
  return out;
}

// Counts from the start of the server, not from this call: with two such requests already
// recorded, a `count` of 2 returns true at once.
bool FakeServicesApi::wait_for_requests_to(const std::string& path, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return requests_changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& request : requests_)
      if (path_of(request.target) == path) ++seen;
    return seen >= count;
  });
}

std::vector<std::string> FakeServicesApi::ws_messages() {
  std::lock_guard lock(mutex_);
  return ws_messages_;
}

std::vector<std::pair<unsigned, std::string>> FakeServicesApi::ws_closes() {
  std::lock_guard lock(mutex_);
  return ws_closes_;
}

std::vector<std::string> FakeServicesApi::violations() {
  std::lock_guard lock(mutex_);
  return violations_;
}

std::size_t FakeServicesApi::connections_accepted() {
  std::lock_guard lock(mutex_);
  // Entries are not removed when a connection ends, so this is the total accepted so far.
  return connections_.size();
}

// Takes `mutex_` itself, so it must not be called with the lock held; `answer_for` appends to
// `violations_` directly for that reason.
void FakeServicesApi::violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

void FakeServicesApi::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call is retried; any other failure ends the loop, which is how the
      // destructor's shutdown of the listener stops it.
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // A connection accepted after the destructor went through `connections_` would not be shut
    // down by it, and its thread could block in a read for good, so it is closed here instead.
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto connection = std::make_shared<Connection>();
    connection->number = connections_.size() + 1;
    connection->fd = fd;
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] { serve(connection); });
  }
}

// ---- Trace export ("/otlp/v1/traces") ---------------------------------------------------------

bool FakeServicesApi::is_trace_export(const SeenRequest& request, const std::string& path) {
  return request.method == "POST" && path == kTracesPath;
}

// Called with `mutex_` held. A trace export must carry the JSON type and the export token; the
// answer is an empty JSON object.
ServicesAnswer FakeServicesApi::trace_export_answer(const SeenRequest& request) {
  if (request.header("content-type") != "application/json") {
    violations_.push_back("trace export without its JSON type");
    return ServicesAnswer::json(415, "{}");
  }
  const auto token = request.header("x-vellumo-otlp");
  // Until `require_otlp_token` sets a value, any token passes, but the header must be there.
  if (!token || (otlp_token_ && *token != *otlp_token_)) {
    violations_.push_back("trace export without its token");
    return ServicesAnswer::json(401, "{}");
  }
  return ServicesAnswer::json(200, "{}");
}

void FakeServicesApi::require_otlp_token(std::string token) {
  std::lock_guard lock(mutex_);
  otlp_token_ = std::move(token);
}

// Called with `mutex_` held, in the same hold as the request is recorded: a test that saw the
// request recorded knows which queued answer it took.
ServicesAnswer FakeServicesApi::answer_for(const SeenRequest& request) {
  const std::string path = path_of(request.target);
  // The bearer is checked before the queue, so a request refused here leaves the queued answer for
  // the next one. A missing header compares unequal and is refused as well.
  if (auto bearer = bearers_.find(path); bearer != bearers_.end()) {
    if (request.header("authorization") != "Bearer " + bearer->second) {
      violations_.push_back("unexpected authorization on " + path);
      return ServicesAnswer::json(401, R"({"error":"unauthorized"})");
    }
  }
  // Method and path must match together: a GET on a path listed for POST is a violation and gets
  // 404, even if an answer is queued for it.
  const bool known = (request.method == "POST" && (path == kMintPath || path == kResponsesPath || path == kCompactPath ||
                                                   path == kLogsInstallationPath || path == kDeviceEventsPath ||
                                                   path == kLinkEmailPath)) ||
                     (request.method == "GET" && (path == kModelsPath || path == kHealthPath)) ||
                     is_trace_export(request, path);
  if (!known) {
    violations_.push_back("unknown request " + request.method + " " + request.target);
    return ServicesAnswer::json(404, R"({"error":"not_found"})");
  }
  // A queued answer goes out before the header checks of the defaults below, so those checks apply
  // only when nothing is queued.
  if (auto queue = queued_.find(path); queue != queued_.end() && !queue->second.empty()) {
    ServicesAnswer answer = std::move(queue->second.front());
    queue->second.pop_front();
    // Just successful answers count as mints; a queued 500 leaves the number as it was.
    if (path == kMintPath && answer.status == 200) ++mints_;
    return answer;
  }
  if (path == kMintPath) {
    if (!request.header("authorization") || !request.header("x-vellumo-scoped-token-max-ttl")) {
      violations_.push_back("mint request without its headers");
      return ServicesAnswer::json(400, R"({"error":"bad_request"})");
    }
    // Raised before use, so the first default token is made from 1, and each later mint gets a
    // different number.
    ++mints_;
    return ServicesAnswer::json(200, R"({"access_token":")" + minted_token(mints_) +
                                         R"(","token_type":"Bearer","expires_in":900,"scope":"agent:messages"})");
  }
  if (path == kModelsPath) return ServicesAnswer::json(200, R"({"models":[]})");
  if (path == kLogsInstallationPath) {
    if (!request.header("x-install-id")) {
      violations_.push_back("log snapshot without its install id");
      return ServicesAnswer::json(400, R"({"error":"bad_request"})");
    }
    return ServicesAnswer::json(200, R"({"ok":true})");
  }
  if (path == kHealthPath) return ServicesAnswer::json(200, R"({"status":"ok"})");
  if (path == kLinkEmailPath) {
    if (!request.header("x-install-id") || !request.header("authorization")) {
      violations_.push_back("link request without its install id or bearer");
      return ServicesAnswer::json(400, R"({"error":"bad_request"})");
    }
    ServicesAnswer answer = ServicesAnswer::json(200, "{}");
    answer.headers.emplace_back("x-install-link-status", "linked");
    return answer;
  }
  if (path == kDeviceEventsPath) {
    // Parsing without exceptions gives a discarded value for bad JSON, which is not an object and
    // so ends in the 400. A body over 1 MiB was not kept and ends there too.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!request.header("x-install-id") || !body.is_object() || !body.contains("client_event_id")) {
      violations_.push_back("device event without its install id or event id");
      return ServicesAnswer::json(400, R"({"error":"bad_request"})");
    }
    return ServicesAnswer::json(201, R"({"ok":true})");
  }
  if (path == kTracesPath) return trace_export_answer(request);
  // What remains are the responses and compact paths, which share this minimal stream of a created
  // and a completed event.
  return ServicesAnswer::sse({"event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
                              "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n"});
}

void FakeServicesApi::serve(std::shared_ptr<Connection> connection) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.assign(tcp::v4(), connection->fd, ec);
  if (ec) return;
  // Outlives the single request: a read may take in bytes of the next one, and they must still be
  // there on the next pass.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message only, so each pass makes a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    // Beast's default limit for a request body is 1 MB; larger uploads would fail as unreadable
    // without this.
    parser.body_limit(kBodyLimit);
    http::read(socket, buffer, parser, ec);
    if (ec) {
      // These are the ordinary ways a connection ends, by the client or by the destructor's
      // shutdown. Anything else means malformed or oversized input and is recorded.
      if (ec != http::error::end_of_stream && ec != asio::error::connection_reset && ec != asio::error::eof &&
          ec != asio::error::bad_descriptor && ec != asio::error::operation_aborted)
        violation("unreadable request: " + ec.message());
      return;
    }
    auto request = parser.release();
    SeenRequest seen;
    seen.connection = connection->number;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    for (const auto& field : request) seen.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
    seen.body_size = request.body().size();
    if (seen.body_size <= kKeptBody) seen.body = request.body();

    if (request.method() == http::verb::get && path_of(seen.target) == kResponsesPath && is_upgrade(request)) {
      seen.websocket = true;
      std::optional<ServicesAnswer> refusal;
      {
        // The upgrade is recorded and its refusal chosen in one hold, so a test that sees the
        // request knows which refusal it took. A wrong bearer comes first and leaves the queued
        // refusals alone.
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
        requests_changed_.notify_all();
        if (auto bearer = bearers_.find(kResponsesPath);
            bearer != bearers_.end() && seen.header("authorization") != "Bearer " + bearer->second) {
          violations_.push_back("unexpected authorization on the WebSocket upgrade");
          refusal = ServicesAnswer::json(401, R"({"error":"unauthorized"})");
        } else if (!ws_refusals_.empty()) {
          refusal = std::move(ws_refusals_.front());
          ws_refusals_.pop_front();
        }
      }
      if (refusal) {
        if (!write_answer(socket, std::move(*refusal), request.keep_alive())) return;
        // A refused upgrade is an ordinary HTTP answer, so the client may send another request on
        // the same connection.
        continue;
      }
      // The socket moves into the WebSocket stream, so from here on each way out ends the thread;
      // there is no return to HTTP.
      websocket::stream<tcp::socket> ws(std::move(socket));
      // The upgrade request has already been read from the socket, so it is passed in rather than
      // read again.
      ws.accept(request, ec);
      if (ec) return;
      for (;;) {
        beast::flat_buffer message;
        ws.read(message, ec);
        // Reported once the closing handshake is done, when `reason()` holds the client's code and
        // text. A connection that just drops gives another error and leaves no entry.
        if (ec == websocket::error::closed) {
          std::lock_guard lock(mutex_);
          ws_closes_.emplace_back(static_cast<unsigned>(ws.reason().code), std::string(ws.reason().reason.c_str()));
        }
        if (ec) return;
        std::vector<std::string> replies;
        {
          std::lock_guard lock(mutex_);
          ws_messages_.push_back(beast::buffers_to_string(message.data()));
          // Copied so that the writes below run without the lock; a slow client then does not hold
          // up other connections or the test.
          replies = ws_replies_;
        }
        ws.text(true);
        for (const auto& reply : replies) {
          ws.write(asio::buffer(reply), ec);
          if (ec) return;
        }
      }
    }

    ServicesAnswer answer;
    {
      std::lock_guard lock(mutex_);
      // Chosen before the request is recorded, within the same hold, so a test woken by the
      // notification already finds the mint count and violations up to date.
      answer = answer_for(seen);
      requests_.push_back(seen);
      // Announced before the answer is written, so a test can wait for a request whose answer is
      // still held or is never sent.
      requests_changed_.notify_all();
    }
    if (!write_answer(socket, std::move(answer), request.keep_alive())) return;
  }
}

// Returns true when the connection can take another request; on false `serve` ends and the socket
// closes with it.
bool FakeServicesApi::write_answer(tcp::socket& socket, ServicesAnswer answer, bool keep_alive) {
  beast::error_code ec;
  switch (answer.kind) {
    case ServicesAnswer::Kind::silence: {
      // Never answers; notes when the relay gives the request up (its side of the connection
      // closes) before the fake ends.
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          // This wait doubles as the pause between polls: every 20 ms the client is looked at, and
          // a stop ends the wait at once without counting as abandoned.
          if (stop_changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_; })) return false;
        }
        pollfd watched{socket.native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&watched, 1, 0) <= 0) continue;
        char byte = 0;
        // MSG_PEEK leaves the byte in the socket. Zero means the client closed its side; an error
        // is counted as giving up too.
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) continue;  // a pipelined request would wait for this answer: not given up
        std::lock_guard lock(mutex_);
        ++abandoned_;
        requests_changed_.notify_all();
        return false;
      }
    }
    case ServicesAnswer::Kind::whole: {
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      for (const auto& [n, v] : answer.headers) response.set(n, v);
      response.body() = std::move(answer.body);
      response.keep_alive(keep_alive);
      // Works out the content length from the body, so it has to come after the body is set.
      response.prepare_payload();
      http::write(socket, response, ec);
      return !ec && keep_alive;
    }
    case ServicesAnswer::Kind::close_mid_body: {
      http::response<http::empty_body> response{static_cast<http::status>(answer.status), 11};
      for (const auto& [n, v] : answer.headers) response.set(n, v);
      // Announces 1000 bytes more than will follow: a body of 20 bytes is declared as 1020, so the
      // client sees the connection end in the middle of it.
      response.content_length(answer.body.size() + 1000);
      http::response_serializer<http::empty_body> serializer(response);
      http::write_header(socket, serializer, ec);
      if (!ec) asio::write(socket, asio::buffer(answer.body), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return false;
    }
    case ServicesAnswer::Kind::sse: {
      http::response<http::empty_body> response{static_cast<http::status>(answer.status), 11};
      for (const auto& [n, v] : answer.headers) response.set(n, v);
      response.chunked(true);
      response.keep_alive(keep_alive);
      http::response_serializer<http::empty_body> serializer(response);
      http::write_header(socket, serializer, ec);
      // Runs one step past the last frame, so a hold can also stand before the end of the stream:
      // with two frames, holds 0 and 1 come before the frames and hold 2 before the final chunk.
      for (std::size_t i = 0; !ec && i <= answer.frames.size(); ++i) {
        if (auto hold = answer.holds.find(i); hold != answer.holds.end()) {
          hold->second->wait_released();
          std::lock_guard lock(mutex_);
          // The destructor releases holds as well, so a release may mean the stop; the rest of the
          // stream is then not sent.
          if (stopping_) return false;
        }
        if (i == answer.frames.size()) {
          asio::write(socket, http::make_chunk_last(), ec);
        } else if (!answer.frames[i].empty()) {
          // An empty frame is skipped because a chunk of length zero marks the end of a chunked
          // body. A hold at its index still applies.
          asio::write(socket, http::make_chunk(asio::buffer(answer.frames[i])), ec);
        }
      }
      return !ec && keep_alive;
    }
  }
  return false;
}

}  // namespace vellumo::tests::fakes

/*
 * Runs an MCP server on a loopback listener, with one thread accepting connections and one more
 * serving each of them. Each worker reads whole requests in a loop, counts them and replies either
 * on the same connection (streamable HTTP) or with a bare 202 whose real answer goes out on the
 * open SSE stream. The workers share that stream's descriptor and the list of live descriptors
 * under `mutex_`; the counters are atomics. The destructor has to stop the acceptor before it
 * joins the workers, since the acceptor is what adds them.
 */
#include "tests/fakes/mcp_server/fake_remote_mcp.h"
#include "tests/fakes/loopback/loopback_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

namespace vellumo::tests::fakes {

namespace {

using nlohmann::json;

// Loops because `send` may take only part of the bytes. False means the peer is gone or the socket
// failed.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL a write to a connection the client has closed would raise SIGPIPE and
    // end the whole test process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Incoming {
  std::string method;
  std::string target;
  std::string body;
};

// One request of a keep-alive connection; none when the peer closed or broke the framing.
std::optional<Incoming> read_request(int fd, std::string& buffer) {
  // `buffer` belongs to the caller and lives as long as the connection, so a head that came in
  // with the previous request is found here without another read.
  auto head_end = buffer.find("\r\n\r\n");
  while (head_end == std::string::npos) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A head that has not ended within 1 MiB counts as broken framing.
    if (buffer.size() > (1u << 20)) return std::nullopt;
    head_end = buffer.find("\r\n\r\n");
  }
  Incoming in;
  const std::string head = buffer.substr(0, head_end);
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
  in.method = head.substr(0, first_space);
  in.target = head.substr(first_space + 1, second_space - first_space - 1);
  std::size_t length = 0;
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:", so the number starts at `at + 17`; `stoul` skips
    // the space before it. When this is the last header no "\r\n" follows, the count becomes huge
    // and `substr` takes the rest of the head.
    length = std::stoul(lower.substr(at + 17, lower.find("\r\n", at + 2) - at - 17));
  }
  if (length > (1u << 20)) return std::nullopt;
  while (buffer.size() < head_end + 4 + length) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  in.body = buffer.substr(head_end + 4, length);
  // Drops just this request (head, the four bytes of the blank line, body); what follows it is the
  // start of the next one.
  buffer.erase(0, head_end + 4 + length);
  return in;
}

// An empty `type` leaves the content-type out. `extra` is copied as it is, so it must consist of
// whole header lines, each with its "\r\n".
std::string plain_answer(int status, std::string_view reason, std::string_view type, const std::string& body,
                         std::string_view extra = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!type.empty()) out += "content-type: " + std::string(type) + "\r\n";
  out += std::string(extra);
  out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

// `data` must be a single line, as a line break would end the field; the callers pass `dump()`
// output, which has none.
std::string sse_event(std::string_view event, const std::string& data) {
  return "event: " + std::string(event) + "\ndata: " + data + "\n\n";
}

json initialize_result(const json& id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"result",
           {{"protocolVersion", "2025-03-26"}, {"capabilities", {{"tools", json::object()}}},
            {"serverInfo", {{"name", "hostile"}, {"version", "1"}}}}}};
}

json ping_request(std::size_t n) { return {{"jsonrpc", "2.0"}, {"id", "flood-" + std::to_string(n)}, {"method", "ping"}}; }

// Exactly {"jsonrpc":"2.0","id":"flood-…","result":{}}.
bool is_ping_answer(const json& message) {
  // Three members in all, with three required by name, leave no room for an extra one such as
  // "error". The object test comes first because `value` throws on other types.
  return message.is_object() && message.size() == 3 && message.value("jsonrpc", "") == "2.0" &&
         message.contains("id") && message["id"].is_string() &&
         message["id"].get<std::string>().starts_with("flood-") && message.contains("result") &&
         message["result"] == json::object();
}

}  // namespace

FakeRemoteMcpServer::FakeRemoteMcpServer(RemoteMcpBehaviour behaviour) : behaviour_(behaviour) {
  const LoopbackListener listener = listen_on_loopback(512, "fake remote mcp server");
  listen_fd_ = listener.fd;
  port_ = listener.port;
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRemoteMcpServer::~FakeRemoteMcpServer() {
  // One byte makes the stop pipe readable, which wakes the acceptor from its endless `poll`. Once
  // it is joined, `fds_` and `workers_` gain nothing more.
  if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Ends the `recv` a worker is blocked in, so that its `read_request` returns none and the
    // thread finishes.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without `mutex_`, because each worker takes it on its way out to remove its descriptor.
  for (auto& worker : workers_) worker.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void FakeRemoteMcpServer::accept_loop() {
  for (;;) {
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) continue;
    // Looked at before the listener, so a client waiting to connect cannot delay the stop.
    if (entries[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeRemoteMcpServer::push_event(const std::string& data) {
  std::lock_guard lock(mutex_);
  // With no stream open the event is dropped, not queued. Writing under the lock keeps events
  // pushed by different workers from mixing.
  if (stream_fd_ >= 0) (void)write_all(stream_fd_, sse_event("message", data));
}

void FakeRemoteMcpServer::serve(int fd) {
  std::string buffer;
  for (;;) {
    auto in = read_request(fd, buffer);
    if (!in) {
      // The connection is done: its descriptor goes at once, so only live ones are held.
      std::lock_guard lock(mutex_);
      if (stream_fd_ == fd) stream_fd_ = -1;
      // Removed in the same hold as the close: the system may hand the number to the next
      // connection at once, and erasing later could take out that one's entry.
      std::erase(fds_, fd);
      ::close(fd);
      return;
    }
    ++requests_;
    if (in->method == "GET" && in->target == "/sse") {
      ++streams_;
      // Held until the head is written and `stream_fd_` is set, so no pushed event can get ahead
      // of the response head.
      std::lock_guard lock(mutex_);
      std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n\r\n";
      if (behaviour_.send_endpoint) head += sse_event("endpoint", "/messages");
      (void)write_all(fd, head);
      stream_fd_ = fd;
      continue;  // the stream stays open; the client never sends on it again
    }
    json message;
    try {
      // A request without a body, such as a GET on another path, fails here too and gets the 400;
      // the connection stays usable.
      message = json::parse(in->body);
    } catch (const json::exception&) {
      (void)write_all(fd, plain_answer(400, "Bad Request", "", ""));
      continue;
    }
    // Checked before the path, so answers to pings are counted the same way for both transports.
    if (is_ping_answer(message)) {
      ++ping_answers_;
      (void)write_all(fd, plain_answer(202, "Accepted", "", ""));
      continue;
    }
    const std::string method = message.is_object() ? message.value("method", "") : "";
    const json id = message.is_object() && message.contains("id") ? message["id"] : json();
    if (in->target == "/messages") {
      (void)write_all(fd, plain_answer(202, "Accepted", "", ""));
      if (method == "initialize") push_event(initialize_result(id).dump());
      if (method == "notifications/initialized") {
        // A flood of 3 pushes "flood-0" to "flood-2". Each push takes the lock anew, so other
        // workers' events may fall between them.
        for (std::size_t n = 0; n < behaviour_.flood; ++n) push_event(ping_request(n).dump());
      }
      if (method == "tools/list") push_event(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"tools", json::array()}}}}.dump());
      continue;
    }
    // Streamable HTTP.
    if (method == "initialize") {
      (void)write_all(fd, plain_answer(200, "OK", "application/json", initialize_result(id).dump(),
                                       "mcp-session-id: hostile-session\r\n"));
    } else if (method == "tools/list") {
      std::string events;
      // All pings and the result form one body of known length, with the result last: a flood of 2
      // gives three events, and the client meets both pings before its answer.
      for (std::size_t n = 0; n < behaviour_.flood; ++n) events += sse_event("message", ping_request(n).dump());
      events += sse_event("message", json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"tools", json::array()}}}}.dump());
      (void)write_all(fd, plain_answer(200, "OK", "text/event-stream", events));
    } else if (!id.is_null()) {
      (void)write_all(fd, plain_answer(200, "OK", "application/json",
                                       json{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}}.dump()));
    } else {
      (void)write_all(fd, plain_answer(202, "Accepted", "", ""));
    }
  }
}

}  // namespace vellumo::tests::fakes

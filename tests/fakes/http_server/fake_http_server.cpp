/*
 * Serves one connection after another on a single thread: read the head, split it into request
 * line and headers, read the body, call the handler, record, answer, close. Framing mistakes are
 * collected along the way and do not stop the request from being handled. A pipe stands beside the
 * listener in the poll, and one byte written to it by the destructor ends the loop. Because a
 * handler runs on this thread, one that blocks also holds up later connections and the destructor.
 */
#include "tests/fakes/http_server/fake_http_server.h"
#include "tests/fakes/loopback/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace vellumo::tests::fakes {

namespace {

std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    // Gives up quietly when the client has gone; MSG_NOSIGNAL keeps a closed connection from
    // killing the test process with SIGPIPE.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  const LoopbackListener listener = listen_on_loopback(16, "fake http server");
  listen_fd_ = listener.fd;
  port_ = listener.port;
  // The pipe must exist before the thread starts, since `serve` polls its read end.
  [[maybe_unused]] int piped = ::pipe2(stop_, O_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  [[maybe_unused]] auto written = ::write(stop_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::vector<FakeRequest> FakeHttpServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeHttpServer::violations() {
  std::lock_guard lock(mutex_);
  return violations_;
}

void FakeHttpServer::serve() {
  for (;;) {
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(entries, 2, -1) <= 0) continue;
    // The stop signal is looked at before the listener, so a connection still waiting at shutdown
    // is not accepted.
    if (entries[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    // The client left before the blank line: nothing is recorded and the handler is not called.
    if (head_end == std::string::npos) {
      ::close(fd);
      continue;
    }
    FakeRequest request;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // `getline` splits at the line feed and leaves the carriage return on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream request_line(line);
    std::string version;
    request_line >> request.method >> request.target >> version;
    std::vector<std::string> problems;
    if (version != "HTTP/1.1") problems.push_back("version " + version);
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) {
        problems.push_back("header line without colon");
        continue;
      }
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      auto name = lower(line.substr(0, colon));
      // A repeated header is noted, and its last value is the one kept.
      if (request.headers.count(name)) problems.push_back("repeated header " + name);
      request.headers[name] = value;
    }
    if (request.headers.count("transfer-encoding")) problems.push_back("chunked request body");
    std::size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    // Body bytes may have arrived together with the head; they count towards the length.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    // Catches both directions: "Content-Length: 5" with 3 bytes before the client closes, and more
    // bytes than announced.
    if (request.body.size() != length) problems.push_back("body length");
    FakeResponse response = handler_(request);
    {
      // Recorded before the answer is sent, so a client that has its answer finds its request in
      // `requests()`. The handler ran without the mutex.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      for (auto& problem : problems) violations_.push_back(problem);
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n" + response.body;
    send_all(fd, out);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace vellumo::tests::fakes

/*
 * Runs an HTTP/1.1 server on a loopback port picked by the system and answers each connection with
 * what the test's handler returns. One thread polls and accepts; each accepted connection gets a
 * worker thread that reads the request head, records it under the mutex, asks the handler, sends
 * the answer and closes. The stop flag ends both the accept loop and a stalled answer, so the
 * destructor sets it before it joins any thread.
 */
#include "tests/fakes/download_server/fake_download_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vellumo::tests::fakes {

FakeDownloadServer::FakeDownloadServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listen_fd_, 64);
  // The port was left at 0, so the system chose one; reading the address back is how it becomes
  // known.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeDownloadServer::~FakeDownloadServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The accept thread is joined first: once it has ended, no worker can be added to the list being
  // walked.
  thread_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
}

std::vector<std::string> FakeDownloadServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeDownloadServer::heads() {
  std::lock_guard lock(mutex_);
  return heads_;
}

void FakeDownloadServer::serve() {
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { answer(fd); });
  }
}

void FakeDownloadServer::answer(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ::close(fd);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const auto space = head.find(' ');
  const auto second = head.find(' ', space + 1);
  const std::string method = head.substr(0, space);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
  // position 4.
  const std::string target = head.substr(space + 1, second - space - 1);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(method + " " + target);
    heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
  }
  DownloadScript script = handler_(method, target);
  std::string out = "HTTP/1.1 " + std::to_string(script.status) + " " + script.reason + "\r\n";
  for (const auto& [name, value] : script.headers) out += name + ": " + value + "\r\n";
  if (script.send_length) out += "Content-Length: " + std::to_string(script.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // A HEAD answer announces the length of the full body but sends none of it, and so does not
  // stall.
  const std::string_view body = method == "HEAD" ? std::string_view() : std::string_view(script.body);
  // A 1000-byte body with `stall_at` 300 announces 1000, sends 300 and goes quiet. The default
  // exceeds any body size, so everything is sent.
  const std::size_t sent_body = std::min(body.size(), script.stall_at);
  out.append(body.substr(0, sent_body));
  std::size_t offset = 0;
  while (offset < out.size()) {
    const ssize_t sent = ::send(fd, out.data() + offset, out.size() - offset, MSG_NOSIGNAL);
    if (sent <= 0) break;
    offset += static_cast<std::size_t>(sent);
  }
  if (sent_body < body.size()) {
    // Quiet until the client leaves or the test ends.
    while (!stopping_) {
      pollfd waiting{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&waiting, 1, 50) > 0) {
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace vellumo::tests::fakes

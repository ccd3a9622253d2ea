// A small HTTPS server on 127.0.0.1 (port 0) for the registry tests: a fresh self-signed
// certificate for 127.0.0.1, one request per connection, answered by the test's handler and
// recorded. A response may leave out its length (the body then ends with the connection).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellumo::tests::plugins {

struct TlsResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool send_length = true;
  // Announce this length instead of the body's (the body is still sent whole).
  std::optional<std::uint64_t> announced_length;
  // Trickles the body: called on the server's thread before each byte with the count sent so
  // far; false ends the connection there.
  std::function<bool(std::size_t sent)> pace;
};

class TlsFakeServer {
 public:
  using Handler = std::function<TlsResponse(const std::string& path)>;
  explicit TlsFakeServer(Handler handler);
  ~TlsFakeServer();
  TlsFakeServer(const TlsFakeServer&) = delete;
  TlsFakeServer& operator=(const TlsFakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The server's certificate, to be trusted by the client.
  const std::string& certificate_pem() const { return certificate_pem_; }
  std::vector<std::string> paths();

 private:
  void serve();
  void answer(int fd);
  Handler handler_;
  void* context_ = nullptr;  // SSL_CTX
  std::string certificate_pem_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

}  // namespace vellumo::tests::plugins

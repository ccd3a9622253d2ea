// A loopback file server for download tests: each connection gets one scripted answer. It can
// leave out the length (the body ends with the connection), refuse HEAD, and stall after a
// number of body bytes until the test ends or the client goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumo::tests::fakes {

struct DownloadScript {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool send_length = true;
  std::size_t stall_at = std::string::npos;  // body bytes sent before going quiet
};

class FakeDownloadServer {
 public:
  // Called with the method and target of each request.
  using Handler = std::function<DownloadScript(const std::string& method, const std::string& target)>;
  explicit FakeDownloadServer(Handler handler);
  ~FakeDownloadServer();
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  std::vector<std::string> requests();  // "METHOD target"
  std::vector<std::string> heads();     // each request's head as received

 private:
  void serve();
  void answer(int fd);
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> heads_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace vellumo::tests::fakes

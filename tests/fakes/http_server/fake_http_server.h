// A small, strict HTTP/1.1 server on 127.0.0.1 (port 0) for tests that fake an outside service:
// each connection carries one request (Content-Length bodies only), which is recorded and
// answered by the test's handler; the connection is then closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumo::tests::fakes {

struct FakeRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeResponse {
  int status = 200;
  std::string reason = "OK";
  std::map<std::string, std::string> headers;
  std::string body;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<FakeRequest> requests();
  // Requests that broke HTTP/1.1 framing (kept for the test to assert on).
  std::vector<std::string> violations();

 private:
  void serve();
  Handler handler_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<FakeRequest> requests_;
  std::vector<std::string> violations_;
  std::thread thread_;
};

}  // namespace vellumo::tests::fakes

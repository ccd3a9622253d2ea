// A remote MCP server on 127.0.0.1 (port 0) inside the test process, for hostile-peer tests of
// our HTTP transports: keep-alive HTTP/1.1, one thread per connection, every accepted
// connection counted. Streamable HTTP at "/mcp"; SSE as a GET stream at "/sse" whose messages
// are POSTed to "/messages". It can withhold the SSE "endpoint" event, and it can flood the
// client with its own "ping" requests (on the SSE stream, or on the event-stream answer to
// "tools/list"), counting the answers it gets back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumo::tests::fakes {

struct RemoteMcpBehaviour {
  bool send_endpoint = true;
  // "ping" requests sent to the client after its "notifications/initialized" (SSE) or with the
  // answer to "tools/list" (streamable HTTP).
  std::size_t flood = 0;
};

class FakeRemoteMcpServer {
 public:
  explicit FakeRemoteMcpServer(RemoteMcpBehaviour behaviour);
  ~FakeRemoteMcpServer();
  FakeRemoteMcpServer(const FakeRemoteMcpServer&) = delete;
  FakeRemoteMcpServer& operator=(const FakeRemoteMcpServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t accepted_connections() const { return accepted_.load(); }
  // Answers to our "ping" requests that carried an empty result.
  std::size_t ping_answers() const { return ping_answers_.load(); }
  // Requests that reached the SSE stream (GET "/sse").
  std::size_t streams_opened() const { return streams_.load(); }
  // Requests of any kind that arrived whole.
  std::size_t requests() const { return requests_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  void push_event(const std::string& data);

  RemoteMcpBehaviour behaviour_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> ping_answers_{0};
  std::atomic<std::size_t> streams_{0};
  std::atomic<std::size_t> requests_{0};
  std::mutex mutex_;
  int stream_fd_ = -1;  // the open SSE stream, guarded by mutex_
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vellumo::tests::fakes

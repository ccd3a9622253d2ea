// A strict fake of the services API for tests, on Boost.Beast, listening on 127.0.0.1 port 0.
// Connections are kept alive (each served on a thread of its own); answers are scripted per path
// (a queue, then the path's default); a streamed (server-sent event) answer goes out frame by
// frame and can be held before any frame until the test releases it; GET "/v1/responses" with a
// WebSocket upgrade is a WebSocket that answers each message with scripted frames; the
// scoped-token mint answers as the accounts code expects. Every request is recorded (method,
// target, headers in arrival order, body size); anything the fake does not know is answered 404
// and noted as a violation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace vellumo::tests::fakes {

using FieldList = std::vector<std::pair<std::string, std::string>>;

struct SeenRequest {
  std::uint64_t connection = 0;  // 1, 2, ... in the order connections were accepted
  std::string method;
  std::string target;
  FieldList headers;  // names in lower case, in arrival order
  std::size_t body_size = 0;
  std::string body;  // kept up to 1 MiB
  bool websocket = false;

  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> header_names() const;
};

// A point a streamed answer stops at until the test releases it.
class Hold {
 public:
  void release();
  // True once the answer waits here (everything before the hold has been written).
  bool wait_reached(std::chrono::milliseconds limit);

 private:
  friend class FakeServicesApi;
  // Marks the hold reached and waits for the release (the fake's end releases every hold).
  void wait_released();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

struct ServicesAnswer {
  enum class Kind {
    whole,           // status, headers, body with its length
    sse,             // status, headers, then each frame as one chunk of a chunked body
    silence,         // the request is read and never answered (until the fake ends or the peer leaves)
    close_mid_body,  // the head promises `body` plus 1,000 bytes; `body` goes out, then the close
  };
  Kind kind = Kind::whole;
  unsigned status = 200;
  FieldList headers;
  std::string body;
  std::vector<std::string> frames;
  // Before frame i (i == frames.size(): before the end of the body) the answer waits for the hold.
  std::map<std::size_t, std::shared_ptr<Hold>> holds;

  static ServicesAnswer json(unsigned status, std::string body);
  static ServicesAnswer sse(std::vector<std::string> frames, unsigned status = 200);
  static ServicesAnswer silent();
  static ServicesAnswer cut(unsigned status, std::string body_before_close);
};

class FakeServicesApi {
 public:
  static constexpr const char* kMintPath = "/v1/auth/scoped-token";
  static constexpr const char* kResponsesPath = "/v1/responses";
  static constexpr const char* kCompactPath = "/v1/responses/compact";
  static constexpr const char* kModelsPath = "/v1/models";
  // Log snapshots (and the installer receipt they may carry): answered 200 by default.
  static constexpr const char* kLogsInstallationPath = "/v1/logs/installation";
  // Device events: answered 201 by default.
  static constexpr const char* kDeviceEventsPath = "/v1/device-events";
  // The e-mail link: answered 200 with "x-install-link-status: linked" by default.
  static constexpr const char* kLinkEmailPath = "/v1/logs/link-email";
  static constexpr const char* kHealthPath = "/health";
  static constexpr const char* kTracesPath = "/otlp/v1/traces";

  FakeServicesApi();
  ~FakeServicesApi();
  FakeServicesApi(const FakeServicesApi&) = delete;
  FakeServicesApi& operator=(const FakeServicesApi&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // Queues an answer for the next request to `path` (the path without query); once the queue is
  // empty the path's default answers again.
  void enqueue(const std::string& path, ServicesAnswer answer);
  // Requests to `path` must carry "Bearer <token>"; others are answered 401 and noted.
  void require_bearer(const std::string& path, std::string token);
  // Trace exports must carry this `x-vellumo-otlp` value (by default any value is taken).
  void require_otlp_token(std::string token);
  // The frames each WebSocket message is answered with (default: one "response.completed").
  void set_ws_replies(std::vector<std::string> frames);
  // Queues a refusal of the next WebSocket upgrade: the answer goes out instead of the 101.
  void enqueue_ws_refusal(ServicesAnswer answer);

  // The access token the next successful mint hands out: "scoped-token-<n>", n from 1.
  std::string minted_token(std::size_t n) const { return "scoped-token-" + std::to_string(n); }
  std::size_t mint_count();

  std::vector<SeenRequest> requests();
  std::vector<SeenRequest> requests_to(const std::string& path);
  // True once `count` requests to `path` have been read (waits up to `limit`).
  bool wait_for_requests_to(const std::string& path, std::size_t count, std::chrono::milliseconds limit);
  // The text messages received on WebSockets, in order.
  std::vector<std::string> ws_messages();
  // The Close frames received on WebSockets (code, reason), in order.
  std::vector<std::pair<unsigned, std::string>> ws_closes();
  std::vector<std::string> violations();
  std::size_t connections_accepted();
  // Silent answers whose peer closed its connection (gave the request up) before the fake ended.
  std::size_t abandoned_count();
  // True once `count` silent answers have been given up by their peer (waits up to `limit`).
  bool wait_for_abandoned(std::size_t count, std::chrono::milliseconds limit);

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  // Writes a scripted answer; false when the connection is done with.
  bool write_answer(boost::asio::ip::tcp::socket& socket, ServicesAnswer answer, bool keep_alive);
  ServicesAnswer answer_for(const SeenRequest& request);  // with `mutex_` held
  static bool is_trace_export(const SeenRequest& request, const std::string& path);
  ServicesAnswer trace_export_answer(const SeenRequest& request);  // with `mutex_` held
  void violation(std::string text);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  bool stopping_ = false;
  std::condition_variable stop_changed_;
  std::condition_variable requests_changed_;
  std::map<std::string, std::deque<ServicesAnswer>> queued_;
  std::deque<ServicesAnswer> ws_refusals_;
  std::map<std::string, std::string> bearers_;
  std::optional<std::string> otlp_token_;
  std::vector<std::string> ws_replies_;
  std::vector<SeenRequest> requests_;
  std::vector<std::string> ws_messages_;
  std::vector<std::pair<unsigned, std::string>> ws_closes_;
  std::vector<std::string> violations_;
  std::vector<std::shared_ptr<Hold>> holds_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::size_t mints_ = 0;
  std::size_t abandoned_ = 0;
  std::thread acceptor_;
};

}  // namespace vellumo::tests::fakes

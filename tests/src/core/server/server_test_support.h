// A local server on a free loopback port with its own runtime, and small HTTP clients.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "src/core/server/http_server.h"

namespace vellumo::core::server::testing {

struct RunningServer {
  explicit RunningServer(ServerContext context, ServerOptions options = {});
  ~RunningServer();
  std::uint16_t port = 0;
  boost::asio::io_context io;
  std::vector<std::thread> threads;
};

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// A connection that sends `bytes` (nothing when empty) and is then closed by the server without
// a byte of answer within `limit` (how another user's connection ends).
bool closed_without_answer(std::uint16_t port, std::string_view bytes,
                           std::chrono::milliseconds limit = std::chrono::seconds(2));

// The first bytes of an HTTP/2 connection with prior knowledge (preface and an empty SETTINGS).
inline constexpr std::string_view kHttp2Opening{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33};

// One HTTP/1.1 client connection (keep-alive).
class Http1Client {
 public:
  explicit Http1Client(std::uint16_t port);
  Answer send(const std::string& method, const std::string& target, const std::map<std::string, std::string>& headers = {},
              const std::string& body = "", bool chunked = false);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::string buffer_;
};

// One request with its own connection.
Answer http1(std::uint16_t port, const std::string& method, const std::string& target,
             const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

// One request through curl with HTTP/2 prior knowledge; the body is sent from a file.
Answer curl_h2(std::uint16_t port, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers = {}, const std::string& body = "",
               std::string* http_version = nullptr);

}  // namespace vellumo::core::server::testing

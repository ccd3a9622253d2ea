/*
 * Runs the server under test inside the test process and talks to it over real loopback sockets. A
 * test constructs the server first, reads the port the kernel chose, and hands that port to one of
 * the clients. The HTTP/1.1 client and the curl client both reduce what came back to the same
 * Answer, with header names lower-cased so that lookups do not depend on the protocol. The raw
 * probe only tells whether the connection ended before a first byte came back.
 */
#include "tests/src/core/server/server_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vellumo::core::server::testing {

namespace beast = boost::beast;
namespace http = beast::http;

RunningServer::RunningServer(ServerContext context, ServerOptions options) {
  auto bound = bind_loopback("127.0.0.1:0");
  // Thrown before a thread exists: the destructor does not run for a half-built object, and
  // destroying a joinable std::thread would terminate the process.
  if (!bound) throw std::runtime_error("bind failed: " + bound.error().message());
  port = bound->port;
  // Started before the threads because io.run() returns at once when the context has no work.
  start_local_server(io.get_executor(), *bound, std::move(context), std::move(options));
  // Three threads run one context, so handlers of different connections can run at the same time,
  // and state they share with a test needs its own synchronisation.
  for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
}

RunningServer::~RunningServer() {
  // Without the stop, run() could go on serving and the joins would never return. The joins must
  // end before the members are destroyed, since the threads use io.
  io.stop();
  for (auto& t : threads) t.join();
}

bool closed_without_answer(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // A send into a connection already closed fails: what counts is what comes back.
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      // poll also reports a hang-up or an error when only POLLIN is asked for, so a reset wakes it
      // too. A timeout leaves closed false.
      pollfd readable{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) break;
      char byte = 0;
      const ssize_t got = ::recv(fd, &byte, 1, 0);
      closed = got <= 0;  // an end or a reset, with nothing before it
      break;
    }
  }
  ::close(fd);
  return closed;
}

Http1Client::Http1Client(std::uint16_t port) {
  socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
}

Answer Http1Client::send(const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers, const std::string& body, bool chunked) {
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, "127.0.0.1");
  // Set after the default host, so a host given by the caller replaces it.
  for (const auto& [n, v] : headers) request.set(n, v);
  request.body() = body;
  if (chunked) {
    request.chunked(true);
  } else if (!body.empty() || method == "POST" || method == "PUT") {
    // Adds the content-length, so an empty POST carries "content-length: 0", while a GET without a
    // body carries none.
    request.prepare_payload();
  }
  http::write(socket_, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default size limit, which would make a large answer fail.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a content-length but has no body; without the skip the read
  // would wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  http::read(socket_, buffer, parser);
  Answer answer;
  answer.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a header is repeated, the last value wins.
    answer.headers[name] = std::string(field.value());
  }
  answer.body = parser.get().body();
  return answer;
}

Answer http1(std::uint16_t port, const std::string& method, const std::string& target,
             const std::map<std::string, std::string>& headers, const std::string& body) {
  Http1Client client(port);
  return client.send(method, target, headers, body);
}

Answer curl_h2(std::uint16_t port, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers, const std::string& body,
               std::string* http_version) {
  char body_path[] = "/tmp/vellumo-curl-body-XXXXXX";
  int fd = ::mkstemp(body_path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::write(fd, body.data(), body.size());
  ::close(fd);
  char head_path[] = "/tmp/vellumo-curl-head-XXXXXX";
  fd = ::mkstemp(head_path);
  ::close(fd);
  std::ostringstream command;
  // Headers go to a file and the body to stdout, so the two need no separating afterwards.
  command << "curl -sS --http2-prior-knowledge -o - -D " << head_path << " -X " << method;
  for (const auto& [n, v] : headers) command << " -H '" << n << ": " << v << "'";
  if (!body.empty() || method == "POST") command << " --data-binary @" << body_path;
  command << " 'http://127.0.0.1:" << port << target << "'";
  FILE* pipe = ::popen(command.str().c_str(), "r");
  if (!pipe) throw std::runtime_error("popen");
  Answer answer;
  char chunk[65536];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) answer.body.append(chunk, n);
  ::pclose(pipe);
  // pclose has waited for curl to exit, so the header file is complete by now.
  std::ifstream head(head_path);
  std::string line;
  bool first = true;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (first) {
      std::istringstream status(line);
      std::string version;
      // "HTTP/2 200" gives version "HTTP/2" and status 200. With no status line saved, status
      // stays 0 and http_version is left untouched.
      status >> version >> answer.status;
      if (http_version) *http_version = version;
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers[name] = value;
  }
  ::unlink(body_path);
  ::unlink(head_path);
  return answer;
}

}  // namespace vellumo::core::server::testing

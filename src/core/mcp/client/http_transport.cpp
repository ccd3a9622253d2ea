/*
 * Carries JSON messages over HTTP for two transports that share one pattern: send POSTs a message,
 * a detached coroutine reads what the server streams back, and receive takes the parsed messages
 * from a bounded inbound queue. The streamable transport starts one such pump per answer that has
 * a body. The SSE transport has a single pump, and start_sse_transport hands it the opened stream
 * once the POST address is known. Pumps own their response and a handle to the queue, never a
 * pointer to the transport, and run inside a cancel scope that closing or destroying the transport
 * cancels. Every request is given a check that judges the connection's two ends first.
 */
#include "src/core/mcp/client/http_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async/cancel_scope.h"
#include "common/async/channel.h"
#include "common/async/race.h"
#include "common/json_reader/json_reader.h"
#include "common/text/ascii.h"
#include "src/core/mcp/client/sse_parser.h"

namespace vellumo::core::mcp::client {

namespace {

namespace http = utils::http_client;
using Inbound = common::async::Channel<std::expected<nlohmann::json, McpError>>;

// Capacity given to the inbound queue of each transport, counted in messages and not in bytes.
constexpr std::size_t kInboundCapacity = 256;
// Bounds how long close can wait for the server to answer the DELETE.
constexpr std::chrono::milliseconds kDeleteLimit{2000};
constexpr std::size_t kShortBodyLimit = 64 * 1024;
// Applies to each chunk separately, so a body that trickles in may take longer than this in total.
constexpr std::chrono::milliseconds kShortBodyWait{2000};

// The prefix is added here, so callers pass only the cause: "HTTP status 500" becomes "Transport
// error: HTTP status 500".
McpError transport_error(std::string_view text) {
  return McpError{McpError::Kind::transport, fmt::format("Transport error: {}", text), std::nullopt};
}

// None means the text was not JSON. The callers skip such a message and read on, so one bad event
// does not end a stream.
std::optional<nlohmann::json> parse_message(std::string_view text) {
  auto document = common::json_reader::parse_document(text);
  if (!document) {
    spdlog::debug("[mcp] ignoring a message that is not JSON: {}", document.error().text());
    return std::nullopt;
  }
  return nlohmann::json(document->value);
}

bool is_event_stream(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  std::string_view type = *content_type;
  // Parameters are cut off before comparing: "text/event-stream; charset=utf-8" gives
  // "text/event-stream". Without a ";" find returns npos and substr keeps the whole text.
  type = type.substr(0, type.find(';'));
  return common::text::iequals(common::text::trim(type), "text/event-stream");
}

// Moves one answer's messages (JSON or an event stream) into the inbound queue.
asio::awaitable<void> pump_response(std::unique_ptr<http::StreamedResponse> response, Inbound inbound) {
  const bool stream = is_event_stream(response->header("content-type"));
  SseParser parser(kMaxMessageBytes);
  std::string body;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      // A cancelled read comes from our own side, so it is not reported. Any other failure is
      // queued as an item, and the receive that takes it returns the error while the queue itself
      // stays open for other answers.
      if (chunk.error().kind != http::ErrorKind::cancelled) {
        std::expected<nlohmann::json, McpError> failed = std::unexpected(transport_error(chunk.error().message));
        auto send_awaitable = inbound.send(std::move(failed));
        (void)co_await std::move(send_awaitable);
      }
      co_return;
    }
    // A chunk without a value is the regular end of the body; a JSON body is parsed only after
    // this point.
    if (!*chunk) break;
    if (stream) {
      std::vector<SseEvent> events;
      // The parser keeps its state between chunks, so an event split over two reads is still put
      // together. Events completed before a failure are in the vector and are delivered before the
      // error below.
      const bool ok = parser.feed(**chunk, events);
      for (auto& event : events) {
        if (event.event != "message") continue;
        if (auto message = parse_message(event.data)) {
          auto send_awaitable = inbound.send(std::move(*message));
          (void)co_await std::move(send_awaitable);
        }
      }
      if (!ok) {
        std::expected<nlohmann::json, McpError> too_large =
            std::unexpected(McpError{McpError::Kind::transport, std::string(kMessageTooLargeText), std::nullopt});
        auto send_awaitable = inbound.send(std::move(too_large));
        (void)co_await std::move(send_awaitable);
        co_return;
      }
    } else {
      body.append(**chunk);
      // Tested after appending, so the body can exceed the limit by up to one chunk before the
      // read is given up. A body of exactly kMaxMessageBytes passes.
      if (body.size() > kMaxMessageBytes) {
        std::expected<nlohmann::json, McpError> too_large =
            std::unexpected(McpError{McpError::Kind::transport, std::string(kMessageTooLargeText), std::nullopt});
        auto send_awaitable = inbound.send(std::move(too_large));
        (void)co_await std::move(send_awaitable);
        co_return;
      }
    }
  }
  // A body of nothing but white space counts as no message and is not handed to the JSON reader.
  if (!stream && !common::text::trim(body).empty()) {
    if (auto message = parse_message(body)) {
      auto send_awaitable = inbound.send(std::move(*message));
      (void)co_await std::move(send_awaitable);
    }
  }
}

// Reads a body that should be empty to its end; gives up (the transfer is then cut) past a small
// size or when the rest does not come soon.
asio::awaitable<void> drain_short_body(http::StreamedResponse& response, const common::Clock& clock) {
  std::size_t read = 0;
  // The size is tested before each read, so a body of exactly 65536 bytes still gets the read that
  // finds its end, which is what lets the transfer finish whole.
  while (read <= kShortBodyLimit) {
    auto next = response.next_chunk();
    auto chunk = co_await common::async::with_timeout(clock, kShortBodyWait, std::move(next));
    // Three layers are unwrapped in order: no result within the wait, a failed read, the end of
    // the body. Each one ends the drain, and none is reported, because the message was already
    // accepted.
    if (!chunk || !*chunk || !**chunk) co_return;
    read += (***chunk).size();
  }
}

std::optional<platform::net::SocketEnd> socket_end(const std::string& ip, int port) {
  // Checked before narrowing to 16 bits, where 65536 would silently become port 0.
  if (port < 0 || port > 65535) return std::nullopt;
  platform::net::SocketEnd end;
  end.port = static_cast<std::uint16_t>(port);
  // inet_pton takes numeric addresses only, so a host name ends in none. An IPv4 address fills
  // just the first four bytes, and v6 stays unset to tell the two layouts apart.
  if (::inet_pton(AF_INET, ip.c_str(), end.address.data()) == 1) return end;
  end.v6 = true;
  if (::inet_pton(AF_INET6, ip.c_str(), end.address.data()) == 1) return end;
  return std::nullopt;
}

bool is_loopback(const platform::net::SocketEnd& end) {
  const auto& a = end.address;
  if (!end.v6) return a[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kV6Loopback) return true;
  // An IPv4 loopback address mapped into IPv6.
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
                      a[11] == 0xff;
  return mapped && a[12] == 127;
}

// Every request of a transport checks the server's end before anything is sent on it.
void guard_peer(http::Request& request, const HttpTransportOptions& options) {
  // The look-up is copied and then moved into the callback, which therefore does not depend on the
  // options outliving the request.
  LoopbackPeerUid lookup = options.peer_uid;
  if (!lookup) {
    lookup = [](const platform::net::SocketEnd& ours, const platform::net::SocketEnd& theirs) {
      return platform::net::loopback_peer_uid(ours, theirs);
    };
  }
  request.admit_connection = [lookup = std::move(lookup)](const http::ConnectionEnds& ends) {
    return admits_connection(ends, ::getuid(), lookup);
  };
}

// One instance serves many messages: each send opens its own POST, and the pumps of several
// answers may feed the one queue at the same time. That is why the end of a pump leaves the queue
// open, and only close and the destructor close it.
class StreamableHttpTransport final : public Transport {
 public:
  StreamableHttpTransport(asio::any_io_executor executor, std::shared_ptr<http::HttpClient> http,
                          HttpTransportOptions options)
      : executor_(std::move(executor)), http_(std::move(http)), options_(std::move(options)), inbound_(kInboundCapacity) {}
  // A destructor cannot await, so no DELETE is sent here; a server session is ended only through
  // close.
  ~StreamableHttpTransport() override {
    pumps_.cancel();
    inbound_.close();
  }

  asio::awaitable<std::expected<void, McpError>> send(nlohmann::json message) override {
    if (inbound_.is_closed()) co_return std::unexpected(transport_closed_error());
    // The object test comes first because value() throws on any other JSON type, such as an array
    // of messages.
    const bool initialize = message.is_object() && message.value("method", "") == "initialize";
    http::Request request;
    request.method = "POST";
    request.url = options_.url;
    request.headers = options_.headers;
    guard_peer(request, options_);
    request.headers.emplace_back("content-type", "application/json");
    request.headers.emplace_back("accept", "application/json, text/event-stream");
    if (auto id = session_id()) request.headers.emplace_back("mcp-session-id", *id);
    // The initialize request is what negotiates the protocol version, so only later requests carry
    // it as a header.
    if (!initialize) request.headers.emplace_back("mcp-protocol-version", std::string(kProtocolVersion));
    // dump throws when a string is not valid UTF-8. It is turned into an error here, before any
    // connection is opened.
    try {
      request.body = message.dump();
    } catch (const nlohmann::json::exception& error) {
      co_return std::unexpected(transport_error(error.what()));
    }
    if (options_.connect_timeout) request.connect_timeout = *options_.connect_timeout;
    http::StreamLimits limits;
    limits.clock = options_.clock;
    auto open_awaitable = http_->open(std::move(request), limits);
    auto opened = co_await std::move(open_awaitable);
    if (!opened) co_return std::unexpected(transport_error(opened.error().message));
    auto& response = *opened;
    // Only the initialize answer can set the session id, which later sends and the DELETE in close
    // then repeat.
    if (initialize) {
      if (auto id = response->header("mcp-session-id")) {
        std::lock_guard lock(mutex_);
        session_id_ = *id;
      }
    }
    const long status = response->status();
    // With a session held, 404 means the server no longer knows it, so the caller gets the same
    // error as on a closed transport. Without a session it is reported as "HTTP status 404" like
    // any other failure.
    if (status == 404 && session_id()) co_return std::unexpected(transport_closed_error());
    if (status < 200 || status >= 300) co_return std::unexpected(transport_error(fmt::format("HTTP status {}", status)));
    if (status == 202 || status == 204) {
      // The (empty) rest of the answer is read, so the connection goes back to the pool for the
      // next message instead of being cut with the dropped transfer.
      co_await drain_short_body(*response, *options_.clock);
      co_return std::expected<void, McpError>{};
    }
    // send returns once the status is known, without waiting for the answer's body. The pump takes
    // ownership of the response, and its messages arrive through receive.
    asio::co_spawn(executor_, pumps_.run(pump_response(std::move(response), inbound_)), asio::detached);
    co_return std::expected<void, McpError>{};
  }

  asio::awaitable<std::expected<nlohmann::json, McpError>> receive() override {
    auto next = co_await inbound_.receive();
    if (!next) co_return std::unexpected(transport_closed_error());
    co_return std::move(*next);
  }

  asio::awaitable<void> close() override {
    // The exchange lets only the first call go on; a later or concurrent one returns at once, so
    // the DELETE is sent at most once.
    if (closed_.exchange(true)) co_return;
    // Answers still being read are cut off before the DELETE goes out, so they do not go on
    // feeding the queue.
    pumps_.cancel();
    if (auto id = session_id()) {
      http::Request request;
      request.method = "DELETE";
      request.url = options_.url;
      request.headers = options_.headers;
      request.headers.emplace_back("mcp-session-id", *id);
      guard_peer(request, options_);
      request.timeout = kDeleteLimit;
      // The result is ignored: the transport closes whether or not the server accepts the DELETE.
      // The queue is closed only afterwards, so a waiting receive may be held until this request
      // ends.
      auto send_awaitable = http_->send(std::move(request));
      (void)co_await std::move(send_awaitable);
    }
    inbound_.close();
  }

 private:
  // Returns a copy made under the lock, so callers can use the id across a suspension while
  // another send stores a new one.
  std::optional<std::string> session_id() {
    std::lock_guard lock(mutex_);
    return session_id_;
  }
  asio::any_io_executor executor_;
  std::shared_ptr<http::HttpClient> http_;
  HttpTransportOptions options_;
  Inbound inbound_;
  common::async::CancelScope pumps_;
  std::mutex mutex_;
  std::optional<std::string> session_id_;
  std::atomic<bool> closed_{false};
};

// Works only together with pump_sse, which start_sse_transport launches: send merely posts to the
// endpoint and checks the status, while replies come back on the GET stream. When that stream ends
// the pump closes the queue, and from then on send is refused too.
class SseTransport final : public Transport {
 public:
  SseTransport(std::shared_ptr<http::HttpClient> http, HttpTransportOptions options, std::string endpoint)
      : http_(std::move(http)), options_(std::move(options)), endpoint_(std::move(endpoint)), inbound_(kInboundCapacity) {}
  ~SseTransport() override {
    pump_.cancel();
    inbound_.close();
  }

  // Hands out a copy that refers to the same queue, so the pump can fill it without holding the
  // transport.
  Inbound inbound() const { return inbound_; }
  const common::async::CancelScope& pump_scope() const { return pump_; }

  asio::awaitable<std::expected<void, McpError>> send(nlohmann::json message) override {
    if (inbound_.is_closed()) co_return std::unexpected(transport_closed_error());
    http::Request request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers = options_.headers;
    guard_peer(request, options_);
    request.headers.emplace_back("content-type", "application/json");
    try {
      request.body = message.dump();
    } catch (const nlohmann::json::exception& error) {
      co_return std::unexpected(transport_error(error.what()));
    }
    if (options_.connect_timeout) request.connect_timeout = *options_.connect_timeout;
    auto send_awaitable = http_->send(std::move(request));
    auto sent = co_await std::move(send_awaitable);
    if (!sent) co_return std::unexpected(transport_error(sent.error().message));
    // Only the status matters here; the body of the POST's answer is not looked at.
    if (sent->status < 200 || sent->status >= 300) {
      co_return std::unexpected(transport_error(fmt::format("HTTP status {}", sent->status)));
    }
    co_return std::expected<void, McpError>{};
  }

  asio::awaitable<std::expected<nlohmann::json, McpError>> receive() override {
    auto next = co_await inbound_.receive();
    if (!next) co_return std::unexpected(transport_closed_error());
    co_return std::move(*next);
  }

  asio::awaitable<void> close() override {
    pump_.cancel();
    inbound_.close();
    co_return;
  }

 private:
  std::shared_ptr<http::HttpClient> http_;
  HttpTransportOptions options_;
  std::string endpoint_;
  Inbound inbound_;
  common::async::CancelScope pump_;
};

// The rest of the SSE stream after its "endpoint" event: its "message" events.
asio::awaitable<void> pump_sse(std::unique_ptr<http::StreamedResponse> response, SseParser parser,
                               std::vector<SseEvent> early, Inbound inbound) {
  // Messages that came in the same read as the endpoint event go first, which keeps the server's
  // order.
  for (auto& event : early) {
    if (event.event != "message") continue;
    if (auto message = parse_message(event.data)) {
      auto send_awaitable = inbound.send(std::move(*message));
      (void)co_await std::move(send_awaitable);
    }
  }
  for (;;) {
    auto chunk = co_await response->next_chunk();
    // A failed read and a regular end are treated alike: neither queues an error, and the reader
    // learns of both from the closed queue.
    if (!chunk || !*chunk) break;
    std::vector<SseEvent> events;
    const bool ok = parser.feed(**chunk, events);
    for (auto& event : events) {
      if (event.event != "message") continue;
      if (auto message = parse_message(event.data)) {
        auto send_awaitable = inbound.send(std::move(*message));
        (void)co_await std::move(send_awaitable);
      }
    }
    if (!ok) break;
  }
  // This stream is the only source of messages, so its end is the transport's end. Without this
  // close a waiting receive would never return.
  inbound.close();
}

}  // namespace

bool admits_connection(const http::ConnectionEnds& ends, uid_t own_uid, const LoopbackPeerUid& peer_uid) {
  const auto theirs = socket_end(ends.remote_ip, ends.remote_port);
  if (!theirs) return false;
  // A server elsewhere is admitted before our own end is even parsed, since the owner look-up has
  // a meaning only on this machine.
  if (!is_loopback(*theirs)) return true;
  const auto ours = socket_end(ends.local_ip, ends.local_port);
  if (!ours || !peer_uid) return false;
  const auto owner = peer_uid(*ours, *theirs);
  return owner && *owner == own_uid;
}

// Accepts the characters HTTP allows in a token, spelled out as ASCII ranges so the locale has no
// say. "x-api-key" passes; an empty name, "x key" and "x:key" do not.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  // The bytes are read as unsigned, since with a signed char those from 0x80 up would be negative
  // and refused as control characters. CR and LF are refused, so a value cannot begin another
  // header line; tab and an empty value pass.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string resolve_endpoint(std::string_view stream_url, std::string_view endpoint) {
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) return std::string(endpoint);
  const auto scheme = stream_url.find("://");
  const auto host_end = scheme == std::string_view::npos ? std::string_view::npos : stream_url.find('/', scheme + 3);
  std::string_view origin = host_end == std::string_view::npos ? stream_url : stream_url.substr(0, host_end);
  if (!endpoint.starts_with("/")) {
    std::string_view base = stream_url.substr(0, stream_url.rfind('/') + 1);
    return std::string(base) + std::string(endpoint);
  }
  return std::string(origin) + std::string(endpoint);
}

std::unique_ptr<Transport> make_streamable_http_transport(asio::any_io_executor executor,
                                                          std::shared_ptr<http::HttpClient> http,
                                                          HttpTransportOptions options) {
  return std::make_unique<StreamableHttpTransport>(std::move(executor), std::move(http), std::move(options));
}

asio::awaitable<std::expected<std::unique_ptr<Transport>, McpError>> start_sse_transport(
    asio::any_io_executor executor, std::shared_ptr<http::HttpClient> http, HttpTransportOptions options) {
  http::Request request;
  request.method = "GET";
  request.url = options.url;
  request.headers = options.headers;
  request.headers.emplace_back("accept", "text/event-stream");
  guard_peer(request, options);
  if (options.connect_timeout) request.connect_timeout = *options.connect_timeout;
  http::StreamLimits limits;
  limits.clock = options.clock;
  auto open_awaitable = http->open(std::move(request), limits);
  auto opened = co_await std::move(open_awaitable);
  if (!opened) co_return std::unexpected(transport_error(opened.error().message));
  auto response = std::move(*opened);
  if (response->status() != 200) co_return std::unexpected(transport_error(fmt::format("HTTP status {}", response->status())));
  SseParser parser(kMaxMessageBytes);
  std::vector<SseEvent> events;
  std::optional<std::string> endpoint;
  // No transport exists until the endpoint is known, so a failed read, an early end or an
  // oversized event fails the start as a whole.
  while (!endpoint) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(transport_error(chunk.error().message));
    if (!*chunk) co_return std::unexpected(transport_closed_error());
    if (!parser.feed(**chunk, events)) co_return std::unexpected(McpError{McpError::Kind::transport, std::string(kMessageTooLargeText), std::nullopt});
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (it->event == "endpoint") {
        endpoint = resolve_endpoint(options.url, it->data);
        // Removes the endpoint event and everything before it: of ping, endpoint, message only
        // message is left for the pump. The erase invalidates the iterator, so the loop must be
        // left right after it.
        events.erase(events.begin(), it + 1);
        break;
      }
    }
  }
  auto transport = std::make_unique<SseTransport>(http, options, *endpoint);
  // The parser moves along with the response because it may already hold the first part of the
  // next event. Running in the transport's own scope lets its close or destructor stop the pump.
  asio::co_spawn(executor,
                 transport->pump_scope().run(pump_sse(std::move(response), std::move(parser), std::move(events),
                                                      transport->inbound())),
                 asio::detached);
  co_return std::unique_ptr<Transport>(std::move(transport));
}

}  // namespace vellumo::core::mcp::client

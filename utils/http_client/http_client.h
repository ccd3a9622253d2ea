// The one outbound HTTP client: libcurl's multi-socket interface driven by Asio. Every curl
// call runs on one strand; socket actions are posted, never made from inside curl's callbacks;
// curl never raises signals (CURLOPT_NOSIGNAL). Bodies arrive whole or streamed through a
// callback; a request is cancelled through the awaiting coroutine's cancellation slot.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock/clock.h"

namespace vellumo::utils::http_client {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The two ends of the connection a request is about to be sent on (addresses as text).
struct ConnectionEnds {
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // When set, sent as the body instead of `body`, without a copy: a caller that may send the
  // same large body twice (a retry) holds it once.
  std::shared_ptr<const std::string> shared_body;
  // Zero: no limit of that kind.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // Send exactly `headers` (plus the client's own host and length): no `accept`, `expect` or
  // `content-type` of curl's, and no `accept-encoding` (the body is delivered as received).
  // Always so for `HttpClient::open`.
  bool exact_headers = false;
  // When set, body bytes go here as they arrive (on the client's strand) instead of into
  // `Response::body`; returning false aborts the transfer with a body error.
  std::function<bool(std::string_view)> on_data;
  // PEM certificates trusted for this request besides the system's roots (empty: none).
  std::string extra_trust_pem;
  // The proxy of this request ("http://", "https://", "socks4://" or "socks5://" URL), with
  // optional basic credentials. Absent: the system's proxy settings apply as usual; an empty
  // text: no proxy at all.
  std::optional<std::string> proxy;
  std::optional<std::string> proxy_username;
  std::optional<std::string> proxy_password;
  // Hosts (comma-separated, curl's form) reached directly even when a proxy is set.
  std::optional<std::string> no_proxy;
  // Accept a server certificate that fails verification. The host name is still checked
  // against the certificate.
  bool ignore_ssl = false;
  // For `HttpClient::open` only. Zero: each chunk is one delivery of curl's (at most 16 KiB), and
  // the transfer pauses while one waits to be taken. Otherwise body bytes that arrive while a
  // chunk waits join the next chunk, which is handed over whole once the waiting one is taken; the
  // transfer pauses only once the joined bytes would pass this many (the client then holds at
  // most the waiting chunk, this many bytes and one delivery), and curl reads the socket in larger
  // pieces. (Here rather than in `StreamLimits`: see the note at `HttpClient::open`.)
  std::size_t coalesce_bytes = 0;
  // Asked on the client's strand once the connection stands (new or reused) and before a byte
  // of the request goes out; false fails the request with `connect_other` and "peer refused".
  std::function<bool(const ConnectionEnds&)> admit_connection;
};

struct Response {
  long status = 0;
  std::string reason;   // the status line's reason phrase
  Headers headers;      // names in lower case, in arrival order (of the final response)
  std::string body;

  // The first value of a header (name in lower case).
  std::optional<std::string> header(std::string_view name) const;
  // "200 OK": the status with its standard phrase (`status_with_reason`), never the server's own
  // reason phrase, which may carry anything into a log line or an answer.
  std::string status_text() const;
};

enum class ErrorKind {
  dns,
  connect_refused,
  connect_reset,
  connect_timeout,
  connect_other,
  tls,
  timeout,
  body,
  cancelled,
  other,
};
std::string_view error_kind_name(ErrorKind kind);

// A status as its number and standard reason phrase ("404 Not Found"), whatever the server wrote
// in its status line; a code without a standard phrase reads "<code> <unknown status code>".
std::string status_with_reason(long status);
// The standard reason phrase alone ("Not Found"), or "<unknown status code>".
std::string_view standard_reason(long status);

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;
  int curl_code = 0;
  int os_errno = 0;
  // The response status when the head had arrived (the failure was in the body).
  std::optional<long> status;
};

// Limits of a streamed exchange (`HttpClient::open`). Zero: no limit of that kind.
struct StreamLimits {
  // From the start until the answer's head has arrived (connecting included).
  std::chrono::milliseconds head_timeout{0};
  // The longest wait for the next body chunk.
  std::chrono::milliseconds chunk_timeout{0};
  // The clock both limits run on (the system clock when none).
  const common::Clock* clock = nullptr;
};

// The answer of a streamed exchange: the head at once, the body chunk by chunk as the consumer
// asks for it. The transfer is paused (CURL_WRITEFUNC_PAUSE) while a chunk waits to be taken
// (past `Request::coalesce_bytes` when set), so what is held here stays bounded whatever the
// peer sends. Dropping it cancels the transfer.
class StreamedResponse {
 public:
  struct State;
  explicit StreamedResponse(std::shared_ptr<State> state);
  ~StreamedResponse();
  StreamedResponse(const StreamedResponse&) = delete;
  StreamedResponse& operator=(const StreamedResponse&) = delete;

  long status() const;
  const std::string& reason() const;
  const Headers& headers() const;  // names in lower case, in arrival order
  std::optional<std::string> header(std::string_view name) const;

  // The next chunk as curl delivered it; none at the end of the body; `timeout` when the chunk
  // limit passed, `body` (with the status) when the transfer failed, `cancelled` once cancelled.
  asio::awaitable<std::expected<std::optional<std::string>, Error>> next_chunk();
  // Ends the transfer; later `next_chunk` calls fail with `cancelled`.
  void cancel();
  // The same as `cancel`, callable from any thread, also after this object is gone: for a
  // watcher that ends the transfer when its consumer's side goes away (one watcher per
  // exchange instead of a race around every `next_chunk`).
  std::function<void()> canceller() const;

 private:
  std::shared_ptr<State> state_;
};

class HttpClient {
 public:
  // The client lives on `executor` (its own strand is made from it).
  static std::shared_ptr<HttpClient> create(asio::any_io_executor executor);
  // The client's work runs on `serial_executor` itself, which must run one handler at a time (a
  // strand): callers on that strand start and take their exchanges without a hop to another
  // strand (and so without waking another thread).
  static std::shared_ptr<HttpClient> create_serial(asio::any_io_executor serial_executor);
  virtual ~HttpClient() = default;
  virtual asio::awaitable<std::expected<Response, Error>> send(Request request) = 0;
  // Sends `request` (its `on_data` and `timeout` unused, `exact_headers` implied) and delivers the answer's head as soon as
  // it has arrived, before any of its body. The request carries exactly the headers it names plus
  // the client's own `host` and `content-length`: curl's `accept`, `expect` and
  // `accept-encoding` are not sent, and the body is delivered as received (no decoding).
  // Connections to the same peer are reused across requests of one client.
  // Note: g++ 12 was seen to mishandle this coroutine's by-value arguments in both forms of
  // call: the relay's inline `co_await client->open(...)` handed it a wrong copy of `limits` (a
  // member added at its end read garbage), and the MCP transport's request arrived with an empty
  // admission function when its awaitable was named first. Each caller keeps the form its tests
  // pass with; settings added later go in `Request`, and a change to either structure or to a
  // caller's form is checked by that caller's tests.
  virtual asio::awaitable<std::expected<std::unique_ptr<StreamedResponse>, Error>> open(Request request,
                                                                                        StreamLimits limits) = 0;
};

namespace detail {
// The error kind of a finished transfer.
ErrorKind classify(int curl_code, long os_errno, double connect_time);
}  // namespace detail

}  // namespace vellumo::utils::http_client

// The local server's request and response values, independent of the wire protocol
// (HTTP/1.1 or HTTP/2), and the bounded body reader every route uses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/cancel_scope.h"
#include "common/async/channel.h"
#include "src/core/server/taken_connection.h"

namespace vellumo::core::server {

namespace asio = boost::asio;

// Header fields in arrival order; names are kept lower-case, lookups ignore case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of `name`, or none.
  std::optional<std::string_view> find(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A transport error while a request body is read.
struct BodyChunkError {
  std::string text;
};

// The body of one request as the transport delivers it, chunk by chunk.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next chunk; none once the body has ended. Each chunk is bounded by the transport's
  // buffer size, so a caller that stops early never holds much more than its limit.
  virtual asio::awaitable<std::expected<std::optional<std::string>, BodyChunkError>> next_chunk() = 0;
};

// A body that is already in memory (tests, and requests built in process).
class StringBodySource final : public BodySource {
 public:
  explicit StringBodySource(std::string body, std::size_t chunk_size = 16384)
      : body_(std::move(body)), chunk_size_(chunk_size) {}
  asio::awaitable<std::expected<std::optional<std::string>, BodyChunkError>> next_chunk() override;

 private:
  std::string body_;
  std::size_t offset_ = 0;
  std::size_t chunk_size_;
};

struct Request {
  std::string method;  // as sent, for example "GET"
  std::string target;  // path and query as sent
  Headers headers;
  std::shared_ptr<BodySource> body;  // never null; an empty body ends at once
  // The request came on an HTTP/1.1 connection that an answer may take over (`Response::take_over`).
  bool can_take_over = false;
  // Cancelled once the client's side of this request is gone (the connection closed, the stream
  // was reset). The connection then cancels the route's operation itself; a task the route
  // leaves running on its own (one that outlives the answer) watches this scope.
  common::async::CancelScope gone;

  // The path without the query; "/" for an empty path.
  std::string path() const;
};

namespace detail {
struct StreamedBodyState {
  common::async::Channel<std::string> chunks{1};  // one chunk in flight at a time
  common::async::CancelScope gone;                // the agent's side of the body is gone
  std::atomic<bool> aborted{false};
};
}  // namespace detail

// The producing side of a streamed answer body. Each `send` waits until the connection has
// taken the chunk before it, so a slow client slows the producer; nothing queues. Dropping the
// writer (or `finish`) ends the body normally; `abort` makes the body fail instead (no last chunk
// on HTTP/1.1, RST_STREAM on HTTP/2). Move-only; used by one task at a time.
class BodyWriter {
 public:
  BodyWriter() = default;
  explicit BodyWriter(std::shared_ptr<detail::StreamedBodyState> state) : state_(std::move(state)) {}
  BodyWriter(BodyWriter&&) noexcept = default;
  BodyWriter& operator=(BodyWriter&& other) noexcept;
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;
  ~BodyWriter() { finish(); }

  // False when the chunk was not taken: the client went away (the connection closed, the stream
  // was reset, a write failed) or the body was already ended. Never waits past the client's end.
  asio::awaitable<bool> send(std::string chunk);
  // Ends the body normally (the last chunk on HTTP/1.1, END_STREAM on HTTP/2).
  void finish();
  // Ends the body as failed; a chunk not yet taken is dropped.
  void abort();

  // The client's side is gone; every later `send` fails.
  bool is_gone() const;
  // Completes once the client's side is gone: race an upstream wait against it (or run the wait
  // in `gone_scope()`), so that a silent upstream does not outlive the client.
  asio::awaitable<void> gone() const;
  const common::async::CancelScope& gone_scope() const;

 private:
  std::shared_ptr<detail::StreamedBodyState> state_;
};

// The connection's side of a streamed answer body.
class StreamedBody {
 public:
  explicit StreamedBody(std::shared_ptr<detail::StreamedBodyState> state) : state_(std::move(state)) {}

  enum class Event { chunk, end, aborted, gone };
  struct Item {
    Event event = Event::end;
    std::string chunk;  // for `chunk`
  };
  // The next chunk, or how the body ended; `gone` once `mark_gone` was called.
  asio::awaitable<Item> next();
  // As `next`, without waiting: none while the producer has neither a chunk nor an end ready.
  std::optional<Item> try_next();
  // The client is gone (or the answer carries no body): the producer's sends and waits end.
  void mark_gone();
  bool is_gone() const;
  // The producer has ended the body (finished or aborted) or the client is gone: what `try_next`
  // gives from now on is all there is, and none of it waits.
  bool has_ended() const;

 private:
  std::shared_ptr<detail::StreamedBodyState> state_;
};

// A new streamed body: the writer for the producing task, the body for the answer.
std::pair<BodyWriter, std::shared_ptr<StreamedBody>> make_streamed_body();

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, `body` is ignored and the answer's body is what the producer writes: chunked on
  // HTTP/1.1 (no length), DATA frames under the stream's flow control on HTTP/2.
  std::shared_ptr<StreamedBody> stream;
  // When set on an answer to a request that `can_take_over`, the server writes nothing: it hands
  // the connection with every byte it read and did not consume (the request head as received,
  // then what followed it) to this function and serves the connection no further. Status and
  // headers are then unused; the taker answers (a WebSocket accept writes the 101 itself).
  std::function<void(TakenConnection)> take_over;
};

// Why a body could not be read: 413 over the limit, 400 a transport error.
struct BodyReadFailure {
  unsigned status = 400;
  std::string text;
};

inline constexpr std::size_t kBodyFirstCapacity = 8192;

// Reads the whole body into memory, failing with 413 "Request body exceeds {} bytes" as soon as
// the collected length would pass `limit`, or with 400 "Failed to read request body: {}" when the
// transport fails.
asio::awaitable<std::expected<std::string, BodyReadFailure>> read_body_limited(BodySource& body,
                                                                               std::size_t limit);

// True when every byte is visible ASCII or a blank (the rule for header values read as text).
bool is_visible_ascii(std::string_view text);

// True for every method except exactly "POST" (case-sensitive): the requests that a POST-only
// path refuses.
bool is_not_post(std::string_view method);

// Answers with `content-type` "application/json" and the given compact JSON text.
Response json_response(unsigned status, std::string json_text);

}  // namespace vellumo::core::server

// The local server's request and response values, independent of the wire protocol
// (HTTP/1.1 or HTTP/2), and the bounded body reader every route uses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // The path without the query; "/" for an empty path.
  std::string path() const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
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

// Answers with `content-type` "application/json" and the given compact JSON text.
Response json_response(unsigned status, std::string json_text);

}  // namespace vellumo::core::server

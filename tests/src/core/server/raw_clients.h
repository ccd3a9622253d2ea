// Clients that speak the wire forms by hand, for inputs no well-behaved client sends: an HTTP/2
// connection driven frame by frame, and an HTTP/1.1 exchange with a flood in the middle.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumo::core::server::testing {

// The resident set of this process, in bytes.
std::size_t resident_bytes();

// A blocking loopback connection with bounded reads.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  // False when the peer stopped taking bytes (reset or closed).
  bool send(std::string_view bytes);
  // Up to `max` bytes; empty at the end of the stream or when nothing came within `limit`.
  std::string receive(std::size_t max, std::chrono::milliseconds limit);
  // Reads until the peer ends the stream (true) or `limit` passes (false).
  bool wait_closed(std::chrono::milliseconds limit, std::string* rest = nullptr);
  bool ended() const { return ended_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ended_ = false;
};

// Sends `head`, then `flood_size` bytes of `flood_byte`, then `tail` from a second thread while
// this one reads the answer to the end; returns every byte the server sent.
std::string flood_exchange(std::uint16_t port, const std::string& head, std::size_t flood_size, char flood_byte,
                           const std::string& tail, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The status and body of a single HTTP/1.1 answer in `bytes` (status 0 when there is none).
std::pair<unsigned, std::string> parse_http1_answer(const std::string& bytes);

struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
};

struct H2Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool ended = false;         // the server's END_STREAM arrived
  bool data_after_end = false;
  std::optional<std::uint32_t> reset;  // RST_STREAM error code
  bool goaway = false;
  bool connection_ended = false;
};

// One HTTP/2 connection (prior knowledge) driven frame by frame.
class RawH2Client {
 public:
  static constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                                kWindowUpdate = 8, kContinuation = 9;
  static constexpr std::uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;

  // Connects and sends the preface and an empty SETTINGS frame.
  explicit RawH2Client(std::uint16_t port);
  ~RawH2Client();

  RawSocket& socket() { return socket_; }
  void send_frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload);
  // HPACK block of the fields, in order.
  std::string encode(const std::vector<std::pair<std::string, std::string>>& fields);
  void send_request(std::int32_t stream, const std::string& method, const std::string& path, bool end_stream,
                    const std::vector<std::pair<std::string, std::string>>& extra = {});
  // The next frame; none when the connection ended or nothing came within `limit`. SETTINGS are
  // acknowledged, WINDOW_UPDATEs counted, answers collected.
  std::optional<H2Frame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until the stream's answer ended, it was reset, or the connection ended.
  H2Answer read_answer(std::int32_t stream, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends up to `size` body bytes on `stream` as the windows allow; returns what went out. Stops
  // when the windows stay shut for `quiet` (no WINDOW_UPDATE arrives).
  std::size_t send_body(const std::vector<std::int32_t>& streams, std::size_t size_each, std::chrono::milliseconds quiet);
  // Reads frames until the server ends the connection (true) or `limit` passes (false).
  bool wait_closed(std::chrono::milliseconds limit);
  const H2Answer& answer(std::int32_t stream) { return answers_[stream]; }
  bool connection_ended() const { return connection_ended_; }
  bool got_goaway() const { return goaway_; }

 private:
  void handle(const H2Frame& frame);

  RawSocket socket_;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string pending_;
  std::map<std::int32_t, H2Answer> answers_;
  std::map<std::int32_t, std::int64_t> stream_windows_;
  std::int64_t connection_window_ = 65535;
  std::int64_t initial_stream_window_ = 65535;
  bool connection_ended_ = false;
  bool goaway_ = false;
};

}  // namespace vellumo::core::server::testing

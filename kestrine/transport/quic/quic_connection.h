// Our QUIC connection driver: one client connection of the QUIC library on its
// own UDP socket, driven on the library's network runtime. The socket's
// receive loop and the library's expiry timer run on a strand of the runtime;
// every call into the QUIC library happens under the connection's one mutex,
// so callers on any thread may open streams, write and close.
//
// Stream data the peer sends is handed, under that mutex, to the stream's
// handler (which must neither block nor call back into the connection); the
// flow-control credit is returned as the handler takes it. Written buffers are
// held, without copying, until the peer acknowledges them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "kestrine/transport/quic/response_reader.h"
#include "kestrine/transport/quic/send_bytes.h"
#include "kestrine/transport/quic/tls_config.h"

namespace kestrine::transport::quic {

// Why a stream's receive side ended.
struct StreamEnd {
  enum class Kind { Finished, Reset, ClosedLocally, Lost };
  Kind kind = Kind::Finished;
  // The peer closed the connection with a transport error in the TLS alert
  // range 0x100-0x1ff.
  bool crypto_error = false;
  std::string text;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void on_data(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  // Called once: the stream ended, was reset, or the connection closed.
  virtual void on_end(const StreamEnd& end) = 0;
};

struct WriteError {
  bool connection_lost = false;
  std::string text;
};

namespace detail {
struct ConnectionCore;
}

class QuicConnection {
 public:
  // Binds a UDP socket to the unspecified address of the target's family and
  // starts the handshake to `target`, verifying `server_name`. The error is the
  // bind or set-up failure's text.
  static std::expected<std::shared_ptr<QuicConnection>, std::string> start(
      boost::asio::any_io_executor executor, const boost::asio::ip::udp::endpoint& target,
      const std::string& server_name, std::shared_ptr<const TlsClientConfig> tls, const QuicTransportValues& values);

  // Closes the connection (application code 0, no reason) when still open.
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Completes when the handshake has finished (with the one ALPN entry agreed)
  // or failed; call it once.
  boost::asio::awaitable<std::expected<void, std::string>> wait_handshake();

  // Opens a bidirectional stream whose received data goes to `handler`.
  std::expected<std::int64_t, std::string> open_bidi_stream(std::shared_ptr<StreamHandler> handler);

  // Queues the buffers on the stream in order, as one unit, and completes when
  // the QUIC library has taken every byte.
  boost::asio::awaitable<std::expected<void, WriteError>> write(std::int64_t stream_id, std::vector<SendBytes> chunks);

  // Sends the close with an application error code and reason; every stream
  // handler ends (ClosedLocally) before this returns.
  void close(std::uint64_t app_error_code, std::string_view reason);

  bool is_closed() const;
  // The close reason as the connection saw it ("open" while open).
  std::string close_reason() const;
  // The QUIC library's statistics of the connection.
  std::string stats_text() const;
  // Unique among the process's connections.
  std::uint64_t id() const;
  boost::asio::ip::udp::endpoint remote_endpoint() const;

 private:
  explicit QuicConnection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace kestrine::transport::quic

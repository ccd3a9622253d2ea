/*
 * Runs one QUIC client connection over a UDP socket, with ngtcp2 doing the protocol and GnuTLS the
 * handshake. `start` builds the shared ConnectionCore, sends the first packet and spawns the
 * receive loop. From then on datagrams, timer expiries and `write` calls enter the core under its
 * mutex and lead to `flush`, which turns queued stream data into packets and re-arms the timer.
 * Received data reaches the stream handlers through library callbacks, with the mutex held. Loss
 * and local closing meet in `finish`, which fails waiting writers, ends the streams and closes the
 * socket, so that the receive loop lets go of the core.
 */
#include "kestrine/transport/quic/quic_connection.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

#include "common/async/close_on_exec_socket.h"
#include "common/async/one_shot.h"

namespace kestrine::transport::quic {

namespace asio = boost::asio;
using asio::ip::udp;
// The completion token of awaited operations that report their error as a value.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// 4 MiB, asked for in each direction.
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;
using vellumo::common::async::make_one_shot;
using vellumo::common::async::OneShotReceiver;
using vellumo::common::async::OneShotSender;

namespace {

std::atomic<std::uint64_t> next_connection_id{1};

// Nanoseconds on the steady clock. `arm_timer` turns the library's deadlines back into time points
// of this same clock, so the two have to stay on one clock.
ngtcp2_tstamp timestamp_now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A short read goes on where it stopped and a failed call is tried again, so the function returns
// only once the whole buffer is filled.
void fill_random(std::uint8_t* out, std::size_t length) {
  while (length > 0) {
    const ssize_t got = getrandom(out, length, 0);
    if (got <= 0) {
      continue;
    }
    out += got;
    length -= static_cast<std::size_t>(got);
  }
}

// Transport errors 0x100-0x1ff carry a TLS alert.
bool is_crypto_error(const ngtcp2_connection_close_error& error) {
  return error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && error.error_code >= 0x100 &&
         error.error_code <= 0x1ff;
}

// For example, a transport error 0x12a without a reason gives "transport error code 0x12a"; a
// reason follows after a colon.
std::string close_error_text(const ngtcp2_connection_close_error& error) {
  const bool application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  return fmt::format("{} error code {:#x}{}{}", application ? "application" : "transport", error.error_code,
                     reason.empty() ? "" : ": ", reason);
}

}  // namespace

namespace detail {

// Owns a chunk until the peer has acknowledged it, because the library keeps pointers into stream
// data for retransmission. Chunks of 12 and 100 bytes queued on a new stream get the ends 12 and
// 112.
struct SendPiece {
  SendBytes bytes;
  std::uint64_t end = 0;  // stream offset after the piece
};

// The send queue and receive side of one stream. Pieces before `unsent_index` are wholly taken by
// the library and wait for acknowledgement; `unsent_index` and `unsent_pos` together mark the same
// place as `sent`. `ended` concerns receiving and makes sure the handler hears of one end only,
// while `write_closed` concerns sending, so either direction can stop before the other.
struct StreamState {
  std::shared_ptr<StreamHandler> handler;
  std::deque<SendPiece> pieces;  // from the oldest unacknowledged
  std::size_t unsent_index = 0;  // first piece not wholly taken by the library
  std::size_t unsent_pos = 0;    // bytes of that piece already taken
  std::uint64_t queued_end = 0;  // stream offset after everything queued
  std::uint64_t sent = 0;        // bytes the library has taken
  std::uint64_t acked = 0;
  // Each writer waits under the stream offset at which its data ends.
  std::vector<std::pair<std::uint64_t, OneShotSender<std::expected<void, WriteError>>>> writers;
  // Out of flow-control credit; holds for one `flush` round.
  bool blocked = false;
  bool ended = false;
  bool write_closed = false;

  bool has_unsent() const { return !write_closed && sent < queued_end; }
};

// All state of the connection, shared by QuicConnection and the receive loop. The timer callbacks
// hold it weakly, so an armed timer does not keep it alive. It must be owned by a shared_ptr,
// since `finish` and `arm_timer` take pointers to it from itself.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  explicit ConnectionCore(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), socket(strand), timer(strand) {}
  // Also cleans up when `start` gives up halfway, which is why a null `conn` or `session` is
  // allowed for.
  ~ConnectionCore() {
    if (conn != nullptr) {
      ngtcp2_conn_del(conn);
    }
    if (session != nullptr) {
      gnutls_deinit(session);
    }
  }

  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  asio::steady_timer timer;
  // Guards the library connection, the streams and the outgoing batch. It is not recursive, and
  // callbacks run while it is held: a stream handler must neither call back into the
  // QuicConnection nor drop its last reference, whose destructor calls `close` and locks again.
  mutable std::mutex mutex;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::shared_ptr<const TlsClientConfig> tls;
  sockaddr_storage local_addr{};
  socklen_t local_len = 0;
  sockaddr_storage remote_addr{};
  socklen_t remote_len = 0;
  udp::endpoint remote;
  std::map<std::int64_t, StreamState> streams;
  bool closed = false;
  std::string close_reason = "open";
  OneShotSender<std::expected<void, std::string>> handshake_sender;
  OneShotReceiver<std::expected<void, std::string>> handshake_receiver;
  bool handshake_reported = false;
  // The deadline the timer is set for; 0 when none is.
  ngtcp2_tstamp armed_expiry = 0;
  std::uint64_t id = next_connection_id.fetch_add(1);
  std::array<std::uint8_t, 65'536> tx{};
  // Datagrams taken with one system call, each in a slot that holds the
  // largest datagram there is; fed to the library together, then one write
  // round answers them all.
  static constexpr std::size_t RECEIVE_PACKETS = 16;
  static constexpr std::size_t RECEIVE_SLOT = 65'536;
  // 16 slots of 65,536 bytes, 1 MiB in all. Only the receive loop fills and reads these buffers,
  // so `receive_batch` can do without the mutex.
  io::GrowableBuffer rx{RECEIVE_PACKETS * RECEIVE_SLOT};
  std::array<mmsghdr, RECEIVE_PACKETS> rx_messages{};
  std::array<iovec, RECEIVE_PACKETS> rx_vectors{};
  std::array<sockaddr_storage, RECEIVE_PACKETS> rx_sources{};
  // Room for one segment-size notice per received datagram.
  static constexpr std::size_t RECEIVE_CONTROL = CMSG_SPACE(sizeof(int));
  std::array<std::array<char, RECEIVE_CONTROL>, RECEIVE_PACKETS> rx_controls{};
  // Whether runs of equal packets leave as one segmented send; off for good
  // once the system refuses one.
  bool segmenting = true;
  // Packets written in one round, sent together with one system call.
  static constexpr std::size_t BATCH_PACKETS = 32;
  static constexpr std::size_t BATCH_PACKET_SIZE = 1500;
  // 32 slots of 1,500 bytes, 48,000 in all, so that even a full batch fits in one segmented send,
  // which is limited like any UDP datagram to under 65,536 bytes.
  std::array<std::uint8_t, BATCH_PACKETS * BATCH_PACKET_SIZE> batch{};
  std::array<std::size_t, BATCH_PACKETS> batch_sizes{};
  std::size_t batch_count = 0;

  ngtcp2_path path() {
    // The addresses point into this object, so the path is valid only as long as the core is.
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_addr);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr);
    p.remote.addrlen = remote_len;
    return p;
  }

  void report_handshake(std::expected<void, std::string> outcome) {
    // The first outcome wins. A failed protocol agreement is reported by `on_handshake_completed`
    // before the connection is lost, so its clearer text reaches the waiter and the later report
    // from `finish` does nothing.
    if (handshake_reported) {
      return;
    }
    handshake_reported = true;
    handshake_sender.send(std::move(outcome));
  }

  // ---- under the mutex ----

  void send_datagram(const std::uint8_t* data, std::size_t length) {
    ::sendto(socket.native_handle(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&remote_addr), remote_len);
  }

  // The packet is in the batch's next slot; `length` bytes of it are used.
  void batch_packet(std::size_t length) {
    batch_sizes[batch_count++] = length;
    // Sending a full batch at once keeps the next slot, which `flush` writes into before calling
    // this, within the array.
    if (batch_count == BATCH_PACKETS) {
      send_batch();
    }
  }

  // Sends packets [first, first + count) of the batch, all but the last of
  // one size, as one datagram the system cuts into them; false when it
  // cannot (nothing was sent).
  bool send_segmented(std::size_t first, std::size_t count) {
    std::array<iovec, BATCH_PACKETS> vectors{};
    for (std::size_t i = 0; i < count; ++i) {
      // One vector for each packet, because the slots lie 1,500 bytes apart while the packets may
      // be shorter.
      vectors[i].iov_base = batch.data() + (first + i) * BATCH_PACKET_SIZE;
      vectors[i].iov_len = batch_sizes[first + i];
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    msghdr message{};
    message.msg_name = &remote_addr;
    message.msg_namelen = remote_len;
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel cuts at the first packet's size: packets of 1452, 1452 and 900 bytes leave as one
    // payload of 3804 and are cut back into the same three.
    const auto segment = static_cast<std::uint16_t>(batch_sizes[first]);
    std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
    if (::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno == EAGAIN ||
        errno == EWOULDBLOCK) {
      return true;  // a full queue drops the burst, as it would drop single packets
    }
    // Any other error counts as a refusal, and the caller sends the run another way.
    segmenting = false;
    return false;
  }

  void send_batch() {
    if (batch_count == 0) {
      return;
    }
    if (segmenting) {
      // Runs of packets of one size (a shorter one may end a run) leave as
      // one segmented send each.
      std::size_t first = 0;
      while (first < batch_count && segmenting) {
        std::size_t end = first + 1;
        // A run grows while the next packet is no larger than the first and the one before it was
        // full size. Sizes 1452, 1452, 900, 1452 give a run of three and then a single packet:
        // after the 900 nothing may follow, as the kernel can cut only the last segment short.
        while (end < batch_count && batch_sizes[end] <= batch_sizes[first] &&
               batch_sizes[end - 1] == batch_sizes[first]) {
          ++end;
        }
        if (end - first == 1) {
          send_datagram(batch.data() + first * BATCH_PACKET_SIZE, batch_sizes[first]);
        } else if (!send_segmented(first, end - first)) {
          // `first` still names the refused run, so that run is among the packets moved down and
          // sent singly below.
          break;
        }
        first = end;
      }
      if (segmenting) {
        batch_count = 0;
        return;
      }
      // Refused: what is left goes as single datagrams.
      std::size_t left = 0;
      for (std::size_t i = first; i < batch_count; ++i, ++left) {
        // Moves the unsent packets to the front: with `first` 5 of 9, slots 5 to 8 become 0 to 3.
        // With `first` 0 each packet is copied onto itself, which memmove allows.
        std::memmove(batch.data() + left * BATCH_PACKET_SIZE, batch.data() + i * BATCH_PACKET_SIZE, batch_sizes[i]);
        batch_sizes[left] = batch_sizes[i];
      }
      batch_count = left;
      if (batch_count == 0) {
        return;
      }
    }
    std::array<mmsghdr, BATCH_PACKETS> messages{};
    std::array<iovec, BATCH_PACKETS> vectors{};
    for (std::size_t i = 0; i < batch_count; ++i) {
      vectors[i].iov_base = batch.data() + i * BATCH_PACKET_SIZE;
      vectors[i].iov_len = batch_sizes[i];
      messages[i].msg_hdr.msg_name = &remote_addr;
      messages[i].msg_hdr.msg_namelen = remote_len;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // A datagram the kernel cannot take now is lost like any other; the
    // library's loss recovery sends it again.
    ::sendmmsg(socket.native_handle(), messages.data(), static_cast<unsigned int>(batch_count),
               MSG_DONTWAIT | MSG_NOSIGNAL);
    batch_count = 0;
  }

  // Moves the unsent position on by what the library took. With pieces of 12 and 100 bytes and 30
  // taken, the first is used up and the position becomes index 1, offset 18. Pieces stay in the
  // queue here; `on_acked` removes them.
  void advance(StreamState& stream, std::uint64_t taken) {
    stream.sent += taken;
    while (taken > 0 && stream.unsent_index < stream.pieces.size()) {
      const auto& piece = stream.pieces[stream.unsent_index];
      const std::size_t left = piece.bytes.size() - stream.unsent_pos;
      if (taken >= left) {
        taken -= left;
        ++stream.unsent_index;
        stream.unsent_pos = 0;
      } else {
        stream.unsent_pos += static_cast<std::size_t>(taken);
        taken = 0;
      }
    }
    // Skip empty pieces so that writers of empty buffers complete.
    while (stream.unsent_index < stream.pieces.size() &&
           stream.pieces[stream.unsent_index].bytes.size() == stream.unsent_pos) {
      ++stream.unsent_index;
      stream.unsent_pos = 0;
    }
    complete_writers(stream);
  }

  // A writer is done when the library has taken its last byte, not when the peer has acknowledged
  // it. Success therefore does not mean delivery.
  void complete_writers(StreamState& stream) {
    auto it = stream.writers.begin();
    while (it != stream.writers.end()) {
      if (it->first <= stream.sent) {
        it->second.send(std::expected<void, WriteError>{});
        it = stream.writers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // `lost` tells the writer whether the whole connection is gone (true) or just this stream can no
  // longer send (false).
  void fail_writers(StreamState& stream, bool lost, const std::string& text) {
    for (auto& [end, writer] : stream.writers) {
      writer.send(std::unexpected(WriteError{lost, text}));
    }
    stream.writers.clear();
  }

  // Writes every packet the library has to send, stream data first.
  void flush() {
    if (closed || conn == nullptr) {
      return;
    }
    // Credit may have arrived since the last round, so every stream gets a new try.
    for (auto& [id, stream] : streams) {
      stream.blocked = false;
    }
    // One timestamp serves the whole round, for the packets and for the pacing update after them.
    const ngtcp2_tstamp ts = timestamp_now();
    const std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    for (;;) {
      StreamState* chosen = nullptr;
      std::int64_t chosen_id = -1;
      // Picks the lowest stream identifier that has data and is not blocked, so a lower stream is
      // served before a higher one.
      for (auto& [id, stream] : streams) {
        if (stream.has_unsent() && !stream.blocked) {
          chosen = &stream;
          chosen_id = id;
          break;
        }
      }
      std::array<ngtcp2_vec, 16> vecs{};
      std::size_t vec_count = 0;
      if (chosen != nullptr) {
        std::size_t pos = chosen->unsent_pos;
        // Offers up to 16 pieces in one call. Only the first can be partly sent, so `pos` applies
        // to it and is 0 for those after it; empty pieces are passed over.
        for (std::size_t i = chosen->unsent_index; i < chosen->pieces.size() && vec_count < vecs.size(); ++i) {
          const auto& bytes = chosen->pieces[i].bytes;
          if (bytes.size() > pos) {
            vecs[vec_count].base = const_cast<std::uint8_t*>(bytes.data() + pos);
            vecs[vec_count].len = bytes.size() - pos;
            ++vec_count;
          }
          pos = 0;
        }
      }
      ngtcp2_path_storage storage;
      ngtcp2_path_storage_zero(&storage);
      ngtcp2_pkt_info info{};
      ngtcp2_ssize taken = -1;
      // MORE asks the library to leave the packet open for further data. Once no stream can add
      // any, the call with stream -1 and no flag finishes the packet and also writes
      // acknowledgements and other control frames.
      const std::uint32_t flags = chosen != nullptr ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
      // The slot moves on only when a packet is complete. After a WRITE_MORE the next call
      // therefore gets the same buffer, as the library needs in order to continue the packet.
      std::uint8_t* const out = batch.data() + batch_count * BATCH_PACKET_SIZE;
      const ngtcp2_ssize written =
          ngtcp2_conn_writev_stream(conn, &storage.path, &info, out, std::min(max_size, BATCH_PACKET_SIZE), &taken,
                                    flags, chosen_id, vecs.data(), vec_count, ts);
      if (written < 0) {
        // The data is in the unfinished packet: it counts as taken, but there is nothing to send
        // yet.
        if (written == NGTCP2_ERR_WRITE_MORE) {
          advance(*chosen, static_cast<std::uint64_t>(taken));
          continue;
        }
        // Only this stream lacks credit; the round goes on with the others.
        if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          chosen->blocked = true;
          continue;
        }
        // The stream can no longer send, but the connection is sound. Setting `write_closed` also
        // keeps the loop from choosing this stream again.
        if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
          chosen->write_closed = true;
          fail_writers(*chosen, false, ngtcp2_strerror(static_cast<int>(written)));
          continue;
        }
        // Packets already finished go out before the closing packet that `lose` writes.
        send_batch();
        lose(ngtcp2_strerror(static_cast<int>(written)), false, true);
        return;
      }
      if (chosen != nullptr && taken > 0) {
        advance(*chosen, static_cast<std::uint64_t>(taken));
      }
      // Nothing more may be sent now, for want of data or because congestion control or pacing
      // holds it back.
      if (written == 0) {
        break;
      }
      batch_packet(static_cast<std::size_t>(written));
    }
    send_batch();
    // Has to come before `arm_timer`: it sets the pacing time of the next packet, which is part of
    // the expiry read there.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm_timer();
  }

  // Sets the expiry timer to the library's next deadline when it moved earlier (a later one is met when the armed timer fires and re-arms).
  void arm_timer() {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    // UINT64_MAX means the library has no deadline.
    if (expiry == UINT64_MAX || (armed_expiry != 0 && expiry >= armed_expiry)) {
      return;
    }
    armed_expiry = expiry;
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry));
    // The timer is touched only on the strand, while `flush` may run on whichever thread called
    // `write`, so the change is posted.
    asio::post(strand, [weak = weak_from_this(), deadline] {
      auto self = weak.lock();
      if (!self) {
        return;
      }
      // Setting a new time cancels the earlier wait, whose handler then gets an error and returns
      // without touching the core.
      self->timer.expires_at(deadline);
      self->timer.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) {
          return;
        }
        if (auto core = weak.lock()) {
          core->on_expiry();
        }
      });
    });
  }

  void on_expiry() {
    std::lock_guard lock(mutex);
    // Cleared first, so that the `flush` below can arm the timer for whatever deadline comes next,
    // even a later one.
    armed_expiry = 0;
    if (closed) {
      return;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn, timestamp_now());
    if (rv != 0) {
      // No closing packet is sent here; the connection just ends on this side.
      lose(rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : ngtcp2_strerror(rv), false, false);
      return;
    }
    flush();
  }

  // Whether a datagram's source is the server.
  bool from_remote(const sockaddr_storage& source, socklen_t length) const {
    // `read_datagram` always gives the library the stored path, so the sender has to be compared
    // here. Family, port and address decide; the other fields of an IPv6 address structure, such
    // as the flow label, are left out.
    if (source.ss_family != remote_addr.ss_family) {
      return false;
    }
    if (source.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(source);
      const auto& b = reinterpret_cast<const sockaddr_in&>(remote_addr);
      return length >= sizeof(sockaddr_in) && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (source.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(source);
      const auto& b = reinterpret_cast<const sockaddr_in6&>(remote_addr);
      return length >= sizeof(sockaddr_in6) && a.sin6_port == b.sin6_port &&
             std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
    }
    return false;
  }

  // Takes the datagrams waiting on the socket (at most a batch) without
  // blocking; how many, 0 when none.
  std::size_t receive_batch() {
    for (std::size_t i = 0; i < RECEIVE_PACKETS; ++i) {
      rx_vectors[i].iov_base = rx.data() + i * RECEIVE_SLOT;
      rx_vectors[i].iov_len = RECEIVE_SLOT;
      // The headers are rebuilt for each call because the kernel overwrites their name length,
      // control length and flags with what it received.
      rx_messages[i] = mmsghdr{};
      rx_messages[i].msg_hdr.msg_name = &rx_sources[i];
      rx_messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      rx_messages[i].msg_hdr.msg_iov = &rx_vectors[i];
      rx_messages[i].msg_hdr.msg_iovlen = 1;
      rx_messages[i].msg_hdr.msg_control = rx_controls[i].data();
      rx_messages[i].msg_hdr.msg_controllen = RECEIVE_CONTROL;
    }
    const int got = ::recvmmsg(socket.native_handle(), rx_messages.data(), RECEIVE_PACKETS, MSG_DONTWAIT, nullptr);
    // An error counts as nothing received.
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  // Feeds the batch's datagrams from the server to the library, then writes
  // what they call for in one round.
  void on_datagrams(std::size_t count) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < count; ++i) {
      // Feeding an earlier datagram may have closed the connection.
      if (closed) {
        return;
      }
      auto& message = rx_messages[i];
      // A cut-off datagram cannot be decoded, and one from another source is not part of this
      // connection.
      if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0 ||
          !from_remote(rx_sources[i], message.msg_hdr.msg_namelen)) {
        continue;
      }
      // A coalesced datagram holds packets of one segment size (the last
      // may be shorter).
      std::size_t segment = message.msg_len;
      // Looks for the kernel's notice of the segment size. With 3000 bytes received and a notice
      // of 1200, the loop below feeds 1200, 1200 and 600 bytes; without a notice the whole
      // datagram is one packet run.
      for (cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr); header != nullptr;
           header = CMSG_NXTHDR(&message.msg_hdr, header)) {
        if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO &&
            header->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(header), sizeof(size));
          // A size of 0 would keep the loop below from advancing.
          if (size > 0) {
            segment = static_cast<std::size_t>(size);
          }
        }
      }
      const std::uint8_t* const data = rx.data() + i * RECEIVE_SLOT;
      for (std::size_t at = 0; at < message.msg_len; at += segment) {
        if (!read_datagram(data + at, std::min<std::size_t>(segment, message.msg_len - at))) {
          return;
        }
      }
    }
    flush();
  }

  // False when the connection is gone.
  bool read_datagram(const std::uint8_t* data, std::size_t length) {
    ngtcp2_path p = path();
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn, &p, &info, data, length, timestamp_now());
    if (rv != 0) {
      // The connection is already closing, so no closing packet is sent. The peer's error gives
      // the text, and a TLS alert in it marks the end as a cryptography failure.
      if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error error{};
        ngtcp2_conn_get_connection_close_error(conn, &error);
        lose_with(close_error_text(error), is_crypto_error(error), false);
        return false;
      }
      std::string text = ngtcp2_strerror(rv);
      if (rv == NGTCP2_ERR_CRYPTO) {
        const int tls_error = ngtcp2_conn_get_tls_error(conn);
        // The library's own text is general; the GnuTLS error and the alert number tell what went
        // wrong in the handshake.
        if (tls_error != 0) {
          text = fmt::format("{}: {}", text, gnutls_strerror(tls_error));
        }
        const auto alert = ngtcp2_conn_get_tls_alert(conn);
        if (alert != 0) {
          text += fmt::format(" (alert {})", alert);
        }
      }
      lose(text, false, true);
      return false;
    }
    return true;
  }

  // The connection is gone: every stream ends and every writer fails.
  void lose_with(const std::string& text, bool crypto, bool send_close) {
    // The first loss decides the reason; a later one changes nothing.
    if (closed) {
      return;
    }
    if (send_close && conn != nullptr) {
      ngtcp2_connection_close_error error{};
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, NGTCP2_ERR_INTERNAL, nullptr, 0);
      write_close(error);
    }
    finish(StreamEnd{StreamEnd::Kind::Lost, crypto, text}, text);
  }
  void lose(const std::string& text, bool crypto, bool send_close) { lose_with(text, crypto, send_close); }

  void write_close(const ngtcp2_connection_close_error& error) {
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    // Uses its own buffer rather than the batch, and the packet goes out at once, before `finish`
    // posts the closing of the socket.
    const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(conn, &storage.path, &info, tx.data(),
                                                                    tx.size(), &error, timestamp_now());
    if (written > 0) {
      send_datagram(tx.data(), static_cast<std::size_t>(written));
    }
  }

  void finish(const StreamEnd& end, const std::string& reason) {
    // Set before anything else, so that whoever next takes the mutex sees a closed connection and
    // no longer uses the socket.
    closed = true;
    close_reason = reason;
    report_handshake(std::unexpected(reason));
    for (auto& [id, stream] : streams) {
      fail_writers(stream, true, reason);
      // A stream that already ended has told its handler; only the others hear of the loss.
      if (!stream.ended) {
        stream.ended = true;
        if (stream.handler) {
          stream.handler->on_end(end);
        }
      }
      // Releases the handler, which may itself hold references to other objects.
      stream.handler.reset();
    }
    // The timer and the receive loop live on the strand, so they are stopped there. Closing the
    // socket ends the loop's wait, and the loop then drops its reference to the core; the posted
    // function keeps the core alive until it has run.
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->timer.cancel();
      self->socket.close(ignored);
    });
  }

  // ---- callbacks of the QUIC library (under the mutex) ----

  static ConnectionCore* of(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

  static int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t length, void* user_data,
                                 void*) {
    auto* core = of(user_data);
    auto it = core->streams.find(stream_id);
    // Data for an unknown or ended stream is dropped, though its credit is still returned below.
    if (it != core->streams.end() && !it->second.ended && it->second.handler) {
      if (length > 0) {
        it->second.handler->on_data(offset, std::span<const std::uint8_t>(data, length));
      }
      if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0 && !it->second.ended) {
        // The end of the peer's data stops only receiving; queued data on this stream can still be
        // sent.
        it->second.ended = true;
        it->second.handler->on_end(StreamEnd{StreamEnd::Kind::Finished, false, "end of stream"});
      }
    }
    // Returns the credit for the stream and for the connection as soon as the handler has had the
    // data. Without both calls the peer would use up its window and stop sending.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    return 0;
  }

  static int on_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t length,
                      void* user_data, void*) {
    auto* core = of(user_data);
    auto it = core->streams.find(stream_id);
    if (it == core->streams.end()) {
      return 0;
    }
    auto& stream = it->second;
    stream.acked = std::max(stream.acked, offset + length);
    // Frees pieces the peer has wholly acknowledged. With ends 12 and 112 and 50 acknowledged,
    // only the first goes, and `unsent_index` drops by one to keep naming the same piece. The
    // check on `unsent_index` keeps a piece that is not wholly taken in the queue.
    while (!stream.pieces.empty() && stream.unsent_index > 0 && stream.pieces.front().end <= stream.acked) {
      stream.pieces.pop_front();
      --stream.unsent_index;
    }
    return 0;
  }

  static void end_stream(ConnectionCore* core, std::int64_t stream_id, StreamEnd::Kind kind, std::string text) {
    auto it = core->streams.find(stream_id);
    if (it == core->streams.end()) {
      return;
    }
    // The first end wins: a reset followed by the closing of the stream gives the handler one
    // call, with the text of the reset.
    if (!it->second.ended) {
      it->second.ended = true;
      if (it->second.handler) {
        it->second.handler->on_end(StreamEnd{kind, false, std::move(text)});
      }
    }
  }

  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t app_error_code,
                             void* user_data, void*) {
    auto* core = of(user_data);
    // After a normal end of stream this does nothing, as `ended` is already set.
    end_stream(core, stream_id, StreamEnd::Kind::Reset, fmt::format("stream closed with code {}", app_error_code));
    auto it = core->streams.find(stream_id);
    if (it != core->streams.end()) {
      // Kept (a write round may be walking the streams); its buffers go.
      it->second.write_closed = true;
      core->fail_writers(it->second, false, "stream closed");
      it->second.pieces.clear();
      it->second.unsent_index = 0;
      it->second.unsent_pos = 0;
      it->second.handler.reset();
    }
    return 0;
  }

  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code,
                             void* user_data, void*) {
    end_stream(of(user_data), stream_id, StreamEnd::Kind::Reset,
               fmt::format("stream reset by peer with code {}", app_error_code));
    return 0;
  }

  static int on_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code, void* user_data,
                             void*) {
    auto* core = of(user_data);
    auto it = core->streams.find(stream_id);
    if (it != core->streams.end()) {
      // Stops sending only; the handler goes on receiving until the stream's own end.
      it->second.write_closed = true;
      core->fail_writers(it->second, false, fmt::format("peer stopped reading with code {}", app_error_code));
    }
    return 0;
  }

  static int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* core = of(user_data);
    gnutls_datum_t selected{};
    const bool agreed = gnutls_alpn_get_selected_protocol(core->session, &selected) == GNUTLS_E_SUCCESS &&
                        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) ==
                            core->tls->protocol();
    if (!agreed) {
      core->report_handshake(std::unexpected(std::string("the server did not agree to the application protocol")));
      // Makes the library's read fail, which leads through `read_datagram` to the loss of the
      // connection.
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    core->report_handshake({});
    return 0;
  }

  static void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { fill_random(dest, length); }

  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void*) {
    fill_random(cid->data, length);
    cid->datalen = length;
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // The crypto helpers know only the TLS session; its user pointer leads to `conn_ref` and from
  // there to the library connection.
  static ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->conn; }
};

// Waits for the socket and feeds what has arrived to the core, on the strand. It owns a reference
// to the core, so the core lives until the socket is closed, even after the QuicConnection is
// gone.
asio::awaitable<void> receive_loop(std::shared_ptr<ConnectionCore> core) {
  for (;;) {
    auto [ec] = co_await core->socket.async_wait(udp::socket::wait_read, as_tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !core->socket.is_open()) {
        co_return;
      }
      continue;
    }
    // Whatever has arrived is taken, a batch per system call, without
    // waiting again; an ICMP error on a connected path reads as an empty
    // batch (the library's timers decide).
    for (int round = 0; round < 8 && core->socket.is_open(); ++round) {
      // At most 8 rounds of 16, 128 receives, before the loop waits again and other work on the
      // strand gets a turn.
      const std::size_t got = core->receive_batch();
      if (got == 0) {
        break;
      }
      core->on_datagrams(got);
      // A batch that is not full has emptied the socket.
      if (got < ConnectionCore::RECEIVE_PACKETS) {
        break;
      }
    }
  }
}

}  // namespace detail

std::expected<std::shared_ptr<QuicConnection>, std::string> QuicConnection::start(
    asio::any_io_executor executor, const udp::endpoint& target, const std::string& server_name,
    std::shared_ptr<const TlsClientConfig> tls, const QuicTransportValues& values) {
  auto core = std::make_shared<detail::ConnectionCore>(executor);
  core->tls = std::move(tls);
  core->remote = target;
  boost::system::error_code ec;
  ec = vellumo::common::async::open_close_on_exec(core->socket, target.protocol());
  if (!ec) {
    // Port 0 lets the system choose one; binding now gives the socket the local address that the
    // path below needs.
    const udp::endpoint any = target.address().is_v6() ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                                       : udp::endpoint(asio::ip::address_v4::any(), 0);
    core->socket.bind(any, ec);
  }
  if (ec) {
    return std::unexpected(vellumo::common::os_error_text(std::error_code(ec.value(), std::system_category())));
  }
  core->socket.non_blocking(true, ec);
  // Room for a burst of datagrams both ways (the system caps what it grants):
  // a datagram the socket has no room for is lost and sent again.
  {
    boost::system::error_code ignored;
    core->socket.set_option(asio::socket_base::receive_buffer_size(SOCKET_BUFFER_BYTES), ignored);
    core->socket.set_option(asio::socket_base::send_buffer_size(SOCKET_BUFFER_BYTES), ignored);
    // Datagrams may arrive coalesced (each receive notes their segment size).
    const int on = 1;
    ::setsockopt(core->socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on));
  }
  const auto local = core->socket.local_endpoint(ec);
  std::memcpy(&core->local_addr, local.data(), local.size());
  core->local_len = static_cast<socklen_t>(local.size());
  std::memcpy(&core->remote_addr, target.data(), target.size());
  core->remote_len = static_cast<socklen_t>(target.size());

  // Has to exist before the first `flush`, since a loss there already reports the handshake's
  // outcome.
  auto [sender, receiver] = make_one_shot<std::expected<void, std::string>>();
  core->handshake_sender = std::move(sender);
  core->handshake_receiver = std::move(receiver);

  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.handshake_completed = detail::ConnectionCore::on_handshake_completed;
  callbacks.recv_stream_data = detail::ConnectionCore::on_recv_stream_data;
  callbacks.acked_stream_data_offset = detail::ConnectionCore::on_acked;
  callbacks.stream_close = detail::ConnectionCore::on_stream_close;
  callbacks.stream_reset = detail::ConnectionCore::on_stream_reset;
  callbacks.stream_stop_sending = detail::ConnectionCore::on_stop_sending;
  callbacks.rand = detail::ConnectionCore::on_rand;
  callbacks.get_new_connection_id = detail::ConnectionCore::on_new_connection_id;

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  // QUIC wants the client's first destination identifier to be unpredictable and at least 8 bytes
  // long; version 1 allows up to 20.
  dcid.datalen = 18;
  fill_random(dcid.data, dcid.datalen);
  scid.datalen = 16;
  fill_random(scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp_now();
  settings.cc_algo = values.use_cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR;
  // The limits for window growth equal the initial windows set below, so both windows start at
  // their full size.
  settings.max_window = values.receive_window;
  settings.max_stream_window = values.stream_receive_window;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = values.max_streams_bidi;
  params.initial_max_streams_uni = values.max_streams_uni;
  params.initial_max_data = values.receive_window;
  params.initial_max_stream_data_bidi_local = values.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = values.stream_receive_window;
  // A one-way stream opened by the server starts without credit to send data.
  params.initial_max_stream_data_uni = 0;
  // The library counts durations in nanoseconds: 5 s becomes 5,000,000,000.
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(values.idle_timeout).count());

  ngtcp2_path path = core->path();
  if (int rv = ngtcp2_conn_client_new(&core->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                      &params, nullptr, core.get());
      rv != 0) {
    // Keeps the destructor from deleting a connection that was not made.
    core->conn = nullptr;
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_keep_alive_timeout(
      core->conn,
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(values.keep_alive).count()));

  // QUIC does not use the TLS message that ends early data, so GnuTLS is told to leave it out.
  if (int rv = gnutls_init(&core->session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != GNUTLS_E_SUCCESS) {
    core->session = nullptr;
    return std::unexpected(std::string(gnutls_strerror(rv)));
  }
  if (auto configured = core->tls->configure_session(core->session, server_name); !configured) {
    return std::unexpected(configured.error().display());
  }
  // The link between session and connection has to stand before the first `flush`, which makes the
  // TLS client hello through it.
  core->conn_ref.get_conn = detail::ConnectionCore::conn_of_ref;
  core->conn_ref.user_data = core.get();
  gnutls_session_set_ptr(core->session, &core->conn_ref);
  ngtcp2_conn_set_tls_native_handle(core->conn, core->session);

  {
    // Sends the first packet and arms the timer, whose handler may run on another thread at once,
    // hence the lock. An answer arriving before the receive loop starts waits in the socket.
    std::lock_guard lock(core->mutex);
    core->flush();
  }
  asio::co_spawn(core->strand, detail::receive_loop(core), asio::detached);
  return std::shared_ptr<QuicConnection>(new QuicConnection(std::move(core)));
}

// Does nothing if the connection is already closed. Otherwise this is what ends the receive loop,
// which would keep the core alive.
QuicConnection::~QuicConnection() { close(0, ""); }

// Sets no time limit of its own, but each way of closing the connection reports an outcome and so
// ends the wait. The outcome is moved out, so it is meant for one waiter.
asio::awaitable<std::expected<void, std::string>> QuicConnection::wait_handshake() {
  auto outcome = co_await core_->handshake_receiver.wait();
  if (!outcome) {
    co_return std::unexpected(std::string("handshake abandoned"));
  }
  co_return std::move(*outcome);
}

std::expected<std::int64_t, std::string> QuicConnection::open_bidi_stream(std::shared_ptr<StreamHandler> handler) {
  std::lock_guard lock(core_->mutex);
  if (core_->closed) {
    return std::unexpected(core_->close_reason);
  }
  std::int64_t stream_id = -1;
  // Fails at once, rather than waiting, when the peer's limit on streams is reached. The peer
  // learns of the stream with the first data sent on it.
  if (int rv = ngtcp2_conn_open_bidi_stream(core_->conn, &stream_id, nullptr); rv != 0) {
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  core_->streams[stream_id].handler = std::move(handler);
  return stream_id;
}

// Queues the chunks and waits until the library has taken all of them. They are queued under one
// lock, so concurrent writes to a stream never mix their chunks.
asio::awaitable<std::expected<void, WriteError>> QuicConnection::write(std::int64_t stream_id,
                                                                       std::vector<SendBytes> chunks) {
  auto [sender, receiver] = make_one_shot<std::expected<void, WriteError>>();
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) {
      co_return std::unexpected(WriteError{true, core_->close_reason});
    }
    auto it = core_->streams.find(stream_id);
    if (it == core_->streams.end() || it->second.write_closed) {
      co_return std::unexpected(WriteError{false, "stream is closed"});
    }
    auto& stream = it->second;
    for (auto& chunk : chunks) {
      // With 100 bytes queued before, chunks of 12 and 48 bytes end at 112 and 160, and the writer
      // waits for 160.
      stream.queued_end += chunk.size();
      stream.pieces.push_back(detail::SendPiece{std::move(chunk), stream.queued_end});
    }
    stream.writers.emplace_back(stream.queued_end, std::move(sender));
    // Steps over empty pieces, so that a write without any bytes completes here if everything
    // before it was taken.
    core_->advance(stream, 0);
    core_->flush();
  }
  // The mutex is released by now; it must not be held across the wait, because the completion
  // comes from code that needs it.
  auto outcome = co_await receiver.wait();
  if (!outcome) {
    co_return std::unexpected(WriteError{true, "connection dropped"});
  }
  co_return std::move(*outcome);
}

void QuicConnection::close(std::uint64_t app_error_code, std::string_view reason) {
  std::lock_guard lock(core_->mutex);
  if (core_->closed) {
    return;
  }
  if (core_->conn != nullptr) {
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_application_error(
        &error, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    // The peer has to be told before `finish`, which closes the socket.
    core_->write_close(error);
  }
  // Writers still waiting fail with `lost` set, just as after a loss, but the handlers can tell
  // the two apart by the kind.
  core_->finish(StreamEnd{StreamEnd::Kind::ClosedLocally, false, std::string(reason)},
                fmt::format("closed locally with code {}{}{}", app_error_code, reason.empty() ? "" : ": ", reason));
}

bool QuicConnection::is_closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->closed;
}

std::string QuicConnection::close_reason() const {
  std::lock_guard lock(core_->mutex);
  return core_->close_reason;
}

std::string QuicConnection::stats_text() const {
  std::lock_guard lock(core_->mutex);
  // The library connection lives as long as the core, so the figures can still be read after
  // closing.
  if (core_->conn == nullptr) {
    return "{}";
  }
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(core_->conn, &stat);
  return fmt::format(
      "ConnectionStats {{ latest_rtt_us: {}, min_rtt_us: {}, smoothed_rtt_us: {}, cwnd: {}, bytes_in_flight: {}, "
      "pto_count: {} }}",
      stat.latest_rtt / 1000, stat.min_rtt / 1000, stat.smoothed_rtt / 1000, stat.cwnd, stat.bytes_in_flight,
      stat.pto_count);
}

// Needs no lock, as the value is set at construction and does not change.
std::uint64_t QuicConnection::id() const { return core_->id; }

// Set in `start` before the connection is handed out, and constant from then on.
udp::endpoint QuicConnection::remote_endpoint() const { return core_->remote; }

}  // namespace kestrine::transport::quic

/*
 * Runs a storage server over QUIC on a loopback UDP socket, with one thread reading datagrams,
 * answering commands from maps in memory and sending the replies. Each turn of that thread reads
 * what is waiting, hands the packets to ngtcp2, whose stream callback parses requests and queues
 * answers, then runs timers and writes the queued bytes out. Connections, streams and stored
 * values belong to that thread alone and take no lock. Test threads reach it through state under
 * the owner's mutex (knobs, records, seeded fragments) and a few flags that the loop polls. Closed
 * connections are only marked during a turn and freed at its end.
 */
#include "tests/fakes/kestrine_remote/quic/fake_quic_storage_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <stdexcept>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace kestrine::fakes::quic {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The largest body a request header may announce. The size field has 23 bits and could say up to
// 8,388,607, so a larger value ends the connection before the server buffers that much.
constexpr std::size_t MAX_REQUEST = 262'224;
// One byte of command, three of size or status with a flag in the top bit, four of id and four of
// session: 1 + 3 + 4 + 4.
constexpr std::size_t HEADER = 12;
// Fixed across restarts, so that a restarted server can reset the connections
// of the one before it (as a real server does after a crash).
constexpr std::array<std::uint8_t, 32> RESET_SECRET{'k', 'e', 's', 't', 'r', 'i', 'n', 'e', '-', 'f', 'a', 'k', 'e'};

// The token depends only on the secret and the connection id. The ids announced to a client and
// the resets sent later both go through here, so a server that has lost the connection still
// computes the token the client was given.
void reset_token_for(std::uint8_t* token, const ngtcp2_cid& cid) {
  ngtcp2_crypto_generate_stateless_reset_token(token, RESET_SECRET.data(), RESET_SECRET.size(), &cid);
}

// Every timestamp given to the library comes from this one steady clock, in nanoseconds, so
// expiries and the current time can be compared and never run backwards.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The system may give fewer bytes than asked, or none when a signal interrupts it, so the loop
// goes on until the whole range is filled.
void random_bytes(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got > 0) {
      out += got;
      n -= static_cast<std::size_t>(got);
    }
  }
}

// Little-endian, put together byte by byte, so the pointer needs no alignment: 01 02 00 00 reads
// as 513.
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The size or status is cut to 23 bits because the top bit of the fourth byte marks an error. A
// size of 70,000 (0x011170) goes out as 70 11 01, and an error with status 4 as 04 00 80.
Bytes response_header(std::uint8_t cmd, bool error, std::uint32_t size_or_status, std::uint32_t id,
                      std::uint32_t session) {
  Bytes out{cmd, static_cast<std::uint8_t>(size_or_status), static_cast<std::uint8_t>(size_or_status >> 8),
            static_cast<std::uint8_t>(((size_or_status >> 16) & 0x7f) | (error ? 0x80 : 0))};
  put_u32(out, id);
  put_u32(out, session);
  return out;
}

// A stream's outgoing bytes not yet acknowledged, as a queue of pieces: the
// library keeps pointing into what it sent until the peer acknowledges it, so
// a piece is never moved or grown once any of it is handed over. A stored
// payload goes out as a piece of its own, shared and not copied.
class OutQueue {
 public:
  // Absolute stream offsets: `begin()` is the first byte still held.
  std::uint64_t begin() const { return base_; }
  // One past the last byte queued. A stream whose `sent` equals this has no data left to hand
  // over.
  std::uint64_t end() const { return end_; }

  // `sent`: the absolute offset handed to the library so far.
  void append(const std::uint8_t* data, std::size_t size, std::uint64_t sent) {
    if (size == 0) return;
    // The last piece grows only while none of it was handed over.
    if (!pieces_.empty() && pieces_.back().owned && sent <= end_ - pieces_.back().size) {
      // With the last piece covering offsets 500 to 599, `sent` of 500 lets it grow, while 501
      // starts a new piece. Growing may move the vector's storage, so the data pointer is read
      // again afterwards.
      Bytes& last = *pieces_.back().owned;
      last.insert(last.end(), data, data + size);
      pieces_.back().data = last.data();
      pieces_.back().size = last.size();
    } else {
      // The bytes sit on the heap behind a shared pointer, so the pointer kept in the piece stays
      // valid however the deque changes.
      auto owned = std::make_shared<Bytes>(data, data + size);
      pieces_.push_back(Piece{owned, nullptr, owned->data(), owned->size()});
    }
    end_ += size;
  }

  // The piece shares ownership of the payload, so bytes in flight survive even when the fragment
  // is overwritten in the map meanwhile. Null means the reply has no payload and adds nothing,
  // like an empty one.
  void append_shared(std::shared_ptr<const Bytes> bytes) {
    if (bytes == nullptr || bytes->empty()) return;
    // Size and pointer are taken before the move below, which leaves `bytes` null.
    const std::size_t size = bytes->size();
    const std::uint8_t* data = bytes->data();
    pieces_.push_back(Piece{nullptr, std::move(bytes), data, size});
    end_ += size;
  }

  // The bytes from absolute offset `at` to the end of the piece holding it.
  std::span<const std::uint8_t> from(std::uint64_t at) const {
    // With pieces of 100 and 50 bytes and a base of 1000, offset 1120 falls in the second piece:
    // 20 bytes are skipped and 30 returned. At or past the end the span is empty, which is how a
    // bare end of stream gets written.
    std::uint64_t start = base_;
    for (const Piece& piece : pieces_) {
      if (at < start + piece.size) {
        const auto skip = static_cast<std::size_t>(at - start);
        return {piece.data + skip, piece.size - skip};
      }
      start += piece.size;
    }
    return {};
  }

  // Lets go of the pieces wholly below `acked`.
  void release_below(std::uint64_t acked) {
    // A partly acknowledged piece stays whole, since the library may still have to resend from it.
    // With a base of 1000 and pieces of 100 and 50, an acknowledgement up to 1120 frees only the
    // first and moves the base to 1100.
    while (!pieces_.empty() && base_ + pieces_.front().size <= acked) {
      base_ += pieces_.front().size;
      pieces_.pop_front();
    }
  }

 private:
  // Just one of the two owners is set; `data` and `size` describe the bytes in either case, so
  // readers need not ask which.
  struct Piece {
    std::shared_ptr<Bytes> owned;               // bytes of this stream's own
    std::shared_ptr<const Bytes> shared;        // or a stored payload
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  std::deque<Piece> pieces_;
  // `end_ - base_` is the sum of the sizes of the pieces held. Both count from the start of the
  // stream and never go back.
  std::uint64_t base_ = 0;
  std::uint64_t end_ = 0;
};

// Requests gather in `in` until they are whole, and answers wait in `out` until acknowledged.
// `sent` moves from `out.begin()` towards `out.end()` as the library takes bytes.
struct ServerStream {
  Bytes in;
  std::size_t in_at = 0;   // `in` is read up to here
  OutQueue out;
  std::uint64_t sent = 0;  // absolute offset handed to the library
  // Set after the last answer of a stream. Input arriving later is dropped, and the end goes out
  // with or after the last queued byte.
  bool fin_wanted = false;
  bool fin_sent = false;
  bool blocked = false;  // for the current round of writes
};

// Copying an entry shares the payload, so the copy command and replies cost no second buffer.
struct StoredFragment {
  Bytes fragment;  // 16 bytes
  std::shared_ptr<const Bytes> payload;
};

std::shared_ptr<const Bytes> shared_bytes(std::span<const std::uint8_t> bytes) {
  return std::make_shared<const Bytes>(bytes.begin(), bytes.end());
}

}  // namespace

// After the constructor has filled it in, only the server's thread touches this until that thread
// is joined. What other threads share with it lives in the owner.
struct FakeQuicStorageServer::Impl {
  // The library's user data and the TLS session both hold raw pointers into this object, so it is
  // made once behind a shared pointer and never copied or moved.
  struct Conn {
    Impl* impl = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    // A map keeps its elements in place when others are added, so a reference to one stream stays
    // good while others open.
    std::map<std::int64_t, ServerStream> streams;
    // The keys under which `by_cid` holds this connection, kept so that all of them can be removed
    // together.
    std::vector<std::string> cids;
    std::vector<std::pair<std::int64_t, Bytes>> held;  // answers kept back
    // Closing can happen inside a library callback that is still using this object, so it is only
    // marked here. The sweep in `on_timers` frees it later.
    bool dead = false;
    ~Conn() {
      // The connection goes first because it refers to the session as its TLS handle.
      if (conn != nullptr) ngtcp2_conn_del(conn);
      if (session != nullptr) gnutls_deinit(session);
    }
  };

  FakeQuicStorageServer* owner = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  // Several ids lead to one connection: the one the client first chose, the server's own, and
  // those issued later. Every key must go when the connection does, or the map keeps it alive.
  std::map<std::string, std::shared_ptr<Conn>> by_cid;
  std::vector<std::shared_ptr<Conn>> conns;
  std::map<Bytes, StoredFragment> fragments;  // by partition-less address (48 bytes)
  // The key is 33 bytes, 32 of name and one trailing byte, and the value is 32 bytes.
  std::map<Bytes, Bytes> mutable_values;
  // Shared by all connections, so each session number handed out is new within this server.
  std::uint32_t next_session = 1;
  // Scratch space for close packets only. Keeping it apart from `tx` means a close does not
  // overwrite packets gathered there.
  std::array<std::uint8_t, 65'536> buffer{};
  // Incoming datagrams, read several at a time; a slot holds the largest
  // datagram (a coalesced one carries many packets of one segment size).
  static constexpr std::size_t RX_BATCH = 32;
  // 32 slots of 65,536 bytes come to 2 MiB, which is why they live on the heap.
  static constexpr std::size_t RX_DATAGRAM = 65'536;
  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(RX_BATCH * RX_DATAGRAM);
  // Outgoing packets gathered for one segmented send.
  static constexpr std::size_t PACKET = 1452;
  // 40 packets of 1452 bytes make 58,080, which stays below the largest UDP datagram.
  static constexpr std::size_t MAX_SEGMENTS = 40;
  std::array<std::uint8_t, PACKET * MAX_SEGMENTS> tx{};
  // Starts hopeful and turns false for good, for every connection, at the first segmented send the
  // system refuses.
  bool segmenting = true;

  // Both containers share ownership, so both are emptied before the credentials are freed: the
  // sessions still point to them.
  ~Impl() {
    conns.clear();
    by_cid.clear();
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }

  static Conn* of(void* user_data) { return static_cast<Conn*>(user_data); }

  // The path borrows the addresses of the server and of `c`, so it must not outlive the
  // connection.
  ngtcp2_path path_of(Conn& c) {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.remote);
    p.remote.addrlen = c.remote_len;
    return p;
  }

  // A datagram the socket cannot take now is dropped like one lost on the way. QUIC's loss
  // recovery sends stream data again.
  void send(Conn& c, const std::uint8_t* data, std::size_t n) {
    ::sendto(owner->fd_, data, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&c.remote), c.remote_len);
  }

  // Sends `count` packets laid end to end in `data`, each `size` bytes but the
  // last (which may be shorter): one segmented datagram where the system
  // takes them, else one datagram each.
  void send_segments(Conn& c, const std::uint8_t* data, std::size_t size, std::size_t total, std::size_t count) {
    // Packets of 1452, 1452 and 500 bytes have a size of 1452 and a total of 3404. With a count of
    // zero the total is zero too, and nothing is sent.
    if (count > 1 && segmenting) {
      iovec iov{const_cast<std::uint8_t*>(data), total};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
      msghdr message{};
      message.msg_name = &c.remote;
      message.msg_namelen = c.remote_len;
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      // The kernel cuts the buffer every `segment` bytes, so each packet but the last must be
      // exactly this long. `flush` builds its batches to that rule.
      const auto segment = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
      if (::sendmsg(owner->fd_, &message, MSG_DONTWAIT) >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        return;  // a full queue drops the burst, as it would drop single packets
      }
      // The refused batch was not sent at all, so it falls through and leaves as single datagrams.
      segmenting = false;
    }
    for (std::size_t at = 0; at < total; at += size) send(c, data + at, std::min(size, total - at));
  }

  // A second call does nothing. The close packet goes straight to the socket because `flush` skips
  // dead connections, and the connection counts as dead even when no packet could be written.
  void close_conn(Conn& c, bool application, std::uint64_t code) {
    if (c.dead) return;
    ngtcp2_connection_close_error error{};
    if (application) {
      ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error(&error, code, nullptr, 0);
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buffer.data(), buffer.size(), &error,
                                                      now_ts());
    if (n > 0) send(c, buffer.data(), static_cast<std::size_t>(n));
    c.dead = true;
  }

  // Writes until the library has nothing more it may send now, gathering packets of equal length
  // in `tx` so that many leave in one system call.
  void flush(Conn& c) {
    if (c.dead) return;
    const ngtcp2_tstamp ts = now_ts();
    std::size_t piece = 0;
    {
      std::lock_guard lock(owner->mutex_);
      piece = owner->knobs_.stream_piece;
    }
    // Flow control may have opened since the last round, so every stream gets another try.
    for (auto& [id, s] : c.streams) s.blocked = false;
    std::size_t used = 0, count = 0, segment = 0;
    for (;;) {
      ServerStream* chosen = nullptr;
      std::int64_t chosen_id = -1;
      // The map is in stream order, so the lowest id with something to send is chosen until it is
      // drained or blocked. A stream with no bytes left but an end still to send counts too.
      for (auto& [id, s] : c.streams) {
        if (!s.blocked && (s.sent < s.out.end() || (s.fin_wanted && !s.fin_sent))) {
          chosen = &s;
          chosen_id = id;
          break;
        }
      }
      ngtcp2_vec vec{};
      std::size_t vecs = 0;
      // Without a piece size, the library may keep a packet open to fill it with more stream data.
      // With one, each write finishes its packet: a piece of 10 sends a 25-byte reply as 10, 10
      // and 5.
      std::uint32_t flags = piece > 0 ? NGTCP2_WRITE_STREAM_FLAG_NONE : NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (chosen != nullptr) {
        const std::span<const std::uint8_t> next = chosen->out.from(chosen->sent);
        vec.base = const_cast<std::uint8_t*>(next.data());
        vec.len = next.size();
        if (piece > 0) vec.len = std::min(vec.len, piece);
        vecs = vec.len > 0 ? 1 : 0;
        // Only the write that reaches the last queued byte carries the end of the stream. Setting
        // it on an earlier piece would cut off the rest.
        if (chosen->fin_wanted && chosen->sent + vec.len == chosen->out.end()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      // Tells a write that carried no stream frame (-1) from a bare end of stream, which takes
      // zero bytes.
      ngtcp2_ssize taken = -1;
      // With no stream chosen the id is -1, and the library still writes acknowledgements, resends
      // and handshake data, or finishes a packet left open.
      const auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, tx.data() + used, PACKET, &taken, flags,
                                               chosen_id, vecs ? &vec : nullptr, vecs, ts);
      if (n < 0) {
        // The bytes were taken but the packet is still open, so `used` stays put and the next call
        // must write to the same place.
        if (n == NGTCP2_ERR_WRITE_MORE) {
          chosen->sent += static_cast<std::uint64_t>(taken);
          if (chosen->fin_wanted && chosen->sent == chosen->out.end()) chosen->fin_sent = true;
          continue;
        }
        // Only this stream is stuck, by flow control or because it is gone, and others may still
        // go on. Without the mark the loop would pick the same one forever.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // Not offered again in this round.
          chosen->blocked = true;
          continue;
        }
        // Packets already gathered are numbered and counted as sent by the library, so they leave
        // before the close does.
        send_segments(c, tx.data(), segment, used, count);
        close_conn(c, false, NGTCP2_INTERNAL_ERROR);
        return;
      }
      if (chosen != nullptr && taken >= 0) {
        chosen->sent += static_cast<std::uint64_t>(taken);
        if (chosen->fin_wanted && chosen->sent == chosen->out.end()) chosen->fin_sent = true;
      }
      // Nothing is left to write, or congestion control or pacing allows no more now. The expiry
      // then says when to try again.
      if (n == 0) break;
      const auto written = static_cast<std::size_t>(n);
      if (count > 0 && written > segment) {
        // Longer than the batch's segments: the batch leaves, this packet starts the next.
        send_segments(c, tx.data(), segment, used, count);
        // The ranges can overlap, for instance when a 1452-byte packet follows a single 1000-byte
        // one, so this has to be `memmove`.
        std::memmove(tx.data(), tx.data() + used, written);
        used = 0;
        count = 0;
      }
      // The first packet of a batch sets the length the others must match.
      if (count == 0) segment = written;
      used += written;
      ++count;
      // A shorter packet can only be the last of a segmented send. Leaving at the maximum count
      // also keeps room in `tx` for one more full packet at the top of the loop.
      if (written < segment || count == MAX_SEGMENTS) {
        send_segments(c, tx.data(), segment, used, count);
        used = 0;
        count = 0;
      }
    }
    send_segments(c, tx.data(), segment, used, count);
    // Lets the library pace from the moment this burst left, which moves the expiry that
    // `next_wait` reads.
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  }

  // ---- the storage commands ----

  // The reply's bytes; a stored payload that ends it comes back in `tail`
  // (shared, not copied).
  Bytes handle(std::uint8_t code, std::span<const std::uint8_t> body, bool& ok, std::shared_ptr<const Bytes>& tail) {
    // A `break` out of the switch, from a body of the wrong length or an unknown command, ends in
    // failure at the bottom. Not found returns failure directly, and the caller turns both into
    // the same status.
    ok = true;
    {
      // Fragments seeded by a test thread are only queued under the mutex and move into the map
      // here, on the server's thread, so the map itself needs no lock. A seeded address replaces
      // what was held there.
      std::lock_guard lock(owner->mutex_);
      for (auto& [address, fragment, payload] : owner->seeded_) {
        fragments[address] = StoredFragment{std::move(fragment), std::make_shared<const Bytes>(std::move(payload))};
      }
      owner->seeded_.clear();
    }
    switch (code) {
      case 0:
        // A body starting with 0 opens a session and gets its number in four bytes. Any other body
        // gets an empty success.
        if (!body.empty() && body[0] == 0) {
          Bytes out;
          put_u32(out, next_session++);
          return out;
        }
        return {};
      case 14: {
        std::lock_guard lock(owner->mutex_);
        owner->user_agents_.emplace_back(body.begin(), body.end());
        return {};
      }
      case 1:
      case 11: {
        // Both commands look up a 48-byte address and return its 16-byte fragment. Only command 1
        // adds the payload.
        if (body.size() != 48) break;
        auto it = fragments.find(Bytes(body.begin(), body.end()));
        if (it == fragments.end()) {
          ok = false;
          return {};
        }
        if (code == 1) tail = it->second.payload;
        return it->second.fragment;
      }
      case 2: {
        // 48 bytes of address, 16 of fragment, then the payload: a 100-byte body stores 36 bytes.
        // Exactly 64 stores an empty payload.
        if (body.size() < 64) break;
        Bytes address(body.begin(), body.begin() + 48);
        fragments[address] = StoredFragment{Bytes(body.begin() + 48, body.begin() + 64), shared_bytes(body.subspan(64))};
        return {};
      }
      case 3: {
        // One answer byte for each address, in the order asked, so 96 bytes of body give two. An
        // empty body succeeds with an empty reply.
        if (body.size() % 48 != 0) break;
        Bytes out;
        for (std::size_t at = 0; at < body.size(); at += 48) {
          // The library reads 0 as held and anything else as not held.
          out.push_back(fragments.count(Bytes(body.begin() + static_cast<std::ptrdiff_t>(at),
                                              body.begin() + static_cast<std::ptrdiff_t>(at + 48)))
                            ? 0
                            : 5);
        }
        return out;
      }
      case 6:
        // Nothing is looked up: the reply is a zero and the last byte of the body echoed.
        if (body.size() != 49) break;
        return Bytes{0, body[48]};
      case 7: {
        // Bytes 0 to 15 are not read. Bytes 16 to 47 are common to both addresses, 48 to 63
        // complete the source, and 64 to 79 complete the target.
        if (body.size() != 80) break;
        Bytes source(body.begin() + 16, body.begin() + 64);
        auto it = fragments.find(source);
        if (it == fragments.end()) {
          ok = false;
          return {};
        }
        Bytes target(body.begin() + 16, body.begin() + 48);
        target.insert(target.end(), body.begin() + 64, body.end());
        // Both addresses now share one payload, and an existing target is replaced.
        fragments[target] = it->second;
        return {};
      }
      case 8: {
        if (body.size() != 33) break;
        auto it = mutable_values.find(Bytes(body.begin(), body.begin() + 33));
        if (it == mutable_values.end()) {
          ok = false;
          return {};
        }
        return it->second;
      }
      case 9: {
        // 32 bytes of name, 32 of value and one trailing byte. The stored key joins the name and
        // that last byte, which is the 33-byte form the load command sends whole.
        if (body.size() != 65) break;
        Bytes key(body.begin(), body.begin() + 32);
        key.push_back(body[64]);
        mutable_values[key] = Bytes(body.begin() + 32, body.begin() + 64);
        return {};
      }
      case 10: {
        // 32 bytes each of name, expected value and new value, then one trailing byte. The value
        // held before the swap comes back either way, so the client sees success by finding its
        // expected value in the reply.
        if (body.size() != 97) break;
        Bytes key(body.begin(), body.begin() + 32);
        key.push_back(body[96]);
        const Bytes expected(body.begin() + 32, body.begin() + 64);
        // A missing value compares as 32 zero bytes, so expecting zeros creates the entry.
        Bytes current = mutable_values.count(key) ? mutable_values[key] : Bytes(32, 0);
        if (current == expected) mutable_values[key] = Bytes(body.begin() + 64, body.begin() + 96);
        return current;
      }
      case 12: {
        // The last four bytes are not read. The reply is the first 32 bytes of the address, the
        // 16-byte fragment, and then the payload as the tail.
        if (body.size() != 52) break;
        auto it = fragments.find(Bytes(body.begin(), body.begin() + 48));
        if (it == fragments.end()) {
          ok = false;
          return {};
        }
        Bytes out(body.begin(), body.begin() + 32);
        out.insert(out.end(), it->second.fragment.begin(), it->second.fragment.end());
        tail = it->second.payload;
        return out;
      }
      case 13: {
        // The first 32 bytes are not read. The address is at 32 to 79, the fragment at 80 to 95,
        // and the payload is whatever follows.
        if (body.size() < 96) break;
        Bytes address(body.begin() + 32, body.begin() + 80);
        fragments[address] = StoredFragment{Bytes(body.begin() + 80, body.begin() + 96), shared_bytes(body.subspan(96))};
        return {};
      }
      default:
        break;
    }
    ok = false;
    return {};
  }

  // Takes whole requests from the stream's input and answers them.
  void serve_stream(Conn& c, std::int64_t stream_id) {
    auto& stream = c.streams[stream_id];
    // What was read is dropped once, after the loop: a request's body is a
    // view into the input until then.
    struct Compact {
      // Its destructor runs on every way out of the loop. Input that is wholly read is cleared,
      // otherwise the front is erased only after 1 MiB was read, so small requests do not shift
      // the buffer each time.
      ServerStream& stream;
      ~Compact() {
        if (stream.in_at == stream.in.size()) {
          stream.in.clear();
          stream.in_at = 0;
        } else if (stream.in_at >= (1u << 20)) {
          stream.in.erase(stream.in.begin(), stream.in.begin() + static_cast<std::ptrdiff_t>(stream.in_at));
          stream.in_at = 0;
        }
      }
    } compact{stream};
    for (;;) {
      const std::size_t available = stream.in.size() - stream.in_at;
      // A part of a header stays in the input, and the next data on the stream brings control back
      // here.
      if (available < HEADER) return;
      const std::uint8_t* at = stream.in.data() + stream.in_at;
      const std::uint8_t code = at[0];
      const std::uint32_t size = static_cast<std::uint32_t>(at[1]) | static_cast<std::uint32_t>(at[2]) << 8 |
                                 static_cast<std::uint32_t>(at[3] & 0x7f) << 16;
      const bool error_bit = (at[3] & 0x80) != 0;
      const std::uint32_t id = u32_at(at + 4);
      const std::uint32_t session = u32_at(at + 8);
      // A client never sets the error bit or uses id 0 in a valid request. Such input gets no
      // answer but ends the whole connection.
      if (error_bit || size > MAX_REQUEST || id == 0) {
        close_conn(c, false, NGTCP2_PROTOCOL_VIOLATION);
        return;
      }
      // `in_at` has not moved yet, so the header is simply parsed again once the rest of the body
      // has come.
      if (available < HEADER + size) return;
      const std::span<const std::uint8_t> body(at + HEADER, size);
      // Moved on before any knob is looked at, so each `continue` below leaves the request
      // consumed.
      stream.in_at += HEADER + size;

      // A copy taken under the lock serves for the rest of the request. `handle` takes the same
      // mutex itself, so it must be released before that call.
      FakeKnobs knobs;
      {
        std::lock_guard lock(owner->mutex_);
        // Recording comes before the knobs, so requests that end in a close or get no answer are
        // recorded as well.
        if (owner->recording_.load()) {
          owner->commands_.push_back(ReceivedCommand{code, session, id, stream_id, Bytes(body.begin(), body.end())});
        }
        // Cleared before it acts, so it hits one request and the client's next connection is
        // served. It also comes before the plain drop when both are set.
        if (owner->knobs_.close_on_request_with_transport_code) {
          const auto transport = *owner->knobs_.close_on_request_with_transport_code;
          owner->knobs_.close_on_request_with_transport_code.reset();
          close_conn(c, false, transport);
          return;
        }
        if (owner->knobs_.drop_on_request) {
          owner->knobs_.drop_on_request = false;
          close_conn(c, true, 1);
          return;
        }
        // The statuses are used up from the front, one for each command 14, and then normal
        // answers resume. A refused request does not add to the user agents.
        if (code == 14 && !owner->knobs_.identify_statuses.empty()) {
          const std::uint32_t status = owner->knobs_.identify_statuses.front();
          owner->knobs_.identify_statuses.erase(owner->knobs_.identify_statuses.begin());
          const Bytes header = response_header(code, true, status, id, session);
          stream.out.append(header.data(), header.size(), stream.sent);
          continue;
        }
        // The copy is made before the flag is cleared, so this request still sees it and the next
        // one does not.
        knobs = owner->knobs_;
        owner->knobs_.answer_unknown_id = false;
      }
      // `handle` is not reached, so an unanswered store leaves the maps unchanged.
      if (knobs.never_answer) continue;
      Bytes reply;
      std::shared_ptr<const Bytes> tail;
      std::optional<std::uint32_t> status;
      // A set status wins over a set reply, and either one skips `handle`, so the command has no
      // effect on what is stored.
      if (auto s = knobs.status_for.find(code); s != knobs.status_for.end()) {
        status = s->second;
      } else if (auto r = knobs.reply_for.find(code); r != knobs.reply_for.end()) {
        reply = r->second;
      } else {
        bool ok = true;
        reply = handle(code, body, ok, tail);
        if (!ok) status = 4;
      }
      // An error is a header alone, with the status where the size would be.
      if (status) tail.reset();
      const std::size_t reply_size = reply.size() + (tail != nullptr ? tail->size() : 0);
      // A fixed id wins over the shifted one. With only the shift set, request 7 is answered as
      // 100,007.
      const std::uint32_t answered_id =
          knobs.answer_with_id ? *knobs.answer_with_id : knobs.answer_unknown_id ? id + 100'000 : id;
      Bytes answer = response_header(code, status.has_value(),
                                     status ? *status : static_cast<std::uint32_t>(reply_size), answered_id, session);
      if (!status) answer.insert(answer.end(), reply.begin(), reply.end());
      // A held answer is one run of bytes, so here the payload is copied in. It waits on the
      // connection until `on_timers` finds the knob turned off.
      if (knobs.hold_replies) {
        if (tail != nullptr) answer.insert(answer.end(), tail->begin(), tail->end());
        c.held.emplace_back(stream_id, std::move(answer));
        continue;
      }
      // The announced size covers both parts, so the payload must follow its header directly in
      // the queue. Nothing is sent yet: the flush at the end of the turn does that.
      stream.out.append(answer.data(), answer.size(), stream.sent);
      stream.out.append_shared(std::move(tail));
      // Requests already waiting behind this one on the stream stay unserved.
      if (knobs.end_stream_after_reply) {
        stream.fin_wanted = true;
        return;
      }
    }
  }

  // ---- callbacks ----

  static int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t length, void* user_data, void*) {
    auto* c = of(user_data);
    // The first data on a stream creates its entry.
    auto& stream = c->streams[stream_id];
    if (stream.fin_wanted) {
      // The send side has ended; what follows is read and dropped.
    } else {
      stream.in.insert(stream.in.end(), data, data + length);
      c->impl->serve_stream(*c, stream_id);
    }
    // Gives back the credit for the bytes just taken, dropped ones included, for the stream and
    // the connection. Without it the client would stall once the initial windows were used up.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    return 0;
  }

  // Acknowledged data arrives in stream order, so `offset + length` is a point below which the
  // library no longer needs the bytes.
  static int on_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t length,
                      void* user_data, void*) {
    auto* c = of(user_data);
    auto it = c->streams.find(stream_id);
    if (it == c->streams.end()) return 0;
    auto& s = it->second;
    const std::uint64_t acked = offset + length;
    if (acked <= s.sent) s.out.release_below(acked);
    return 0;
  }

  static int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    of(user_data)->impl->owner->handshakes_.fetch_add(1);
    return 0;
  }

  static void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { random_bytes(dest, length); }

  // Called when the library wants another id for the client to use. Packets sent to it find the
  // connection only if it is entered in `by_cid`, and its token must be the one `send_reset` would
  // compute.
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user_data) {
    auto* c = of(user_data);
    random_bytes(cid->data, length);
    cid->datalen = length;
    reset_token_for(token, *cid);
    const std::string key(reinterpret_cast<const char*>(cid->data), length);
    // The callback has a raw pointer, so the shared pointer for the map is looked up among the
    // live connections.
    for (auto& held : c->impl->conns) {
      if (held.get() == c) c->impl->by_cid[key] = held;
    }
    c->cids.push_back(key);
    return 0;
  }

  static ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

  // Returns null, and the datagram is dropped, when the packet cannot open a connection. The
  // connection is entered in the maps only after all its setup is done.
  std::shared_ptr<Conn> accept(const std::uint8_t* data, std::size_t n, const sockaddr_storage& from, socklen_t from_len) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, n) != 0) return nullptr;
    auto c = std::make_shared<Conn>();
    c->impl = this;
    c->remote = from;
    c->remote_len = from_len;
    ngtcp2_callbacks cb{};
    // The library's GnuTLS helpers do the handshake and packet protection. The functions of this
    // class handle stream data, acknowledgements, random bytes and ids.
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.handshake_completed = on_handshake_completed;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_cid;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // The client sends under BBR: the fake's replies go under it too, so that
    // a transfer measures the library rather than a slower controller here.
    settings.cc_algo = NGTCP2_CC_ALGO_BBR;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 100;
    // 64 MiB for the connection and 16 MiB for a stream are only the starting windows, extended as
    // data is read.
    params.initial_max_data = 64u << 20;
    params.initial_max_stream_data_bidi_local = 16u << 20;
    params.initial_max_stream_data_bidi_remote = 16u << 20;
    params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
    // The client compares this with the id it chose for its first packet and fails the handshake
    // if they differ.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_cid scid{};
    // `on_datagram` reads this length from short headers, which do not carry it, so the two must
    // agree.
    scid.datalen = 16;
    random_bytes(scid.data, scid.datalen);
    reset_token_for(params.stateless_reset_token, scid);
    ngtcp2_path path = path_of(*c);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                               c.get()) != 0) {
      c->conn = nullptr;
      return nullptr;
    }
    gnutls_init(&c->session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    // QUIC requires TLS 1.3 and does not allow its middlebox compatibility mode.
    gnutls_priority_set_direct(c->session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    ngtcp2_crypto_gnutls_configure_server_session(c->session);
    gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, credentials);
    // Read for each new connection, so changing the knob affects later connections only. A client
    // that does not offer this protocol fails the handshake.
    std::string alpn;
    {
      std::lock_guard lock(owner->mutex_);
      alpn = owner->knobs_.alpn;
    }
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned int>(alpn.size())};
    gnutls_alpn_set_protocols(c->session, &datum, 1, GNUTLS_ALPN_MANDATORY);
    c->ref.get_conn = conn_of_ref;
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->session, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    conns.push_back(c);
    // The client uses its own chosen id until it learns the server's. Without the second key,
    // another packet of its first flight would open a second connection.
    const std::string scid_key(reinterpret_cast<const char*>(scid.data), scid.datalen);
    const std::string dcid_key(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
    by_cid[scid_key] = c;
    by_cid[dcid_key] = c;
    c->cids = {scid_key, dcid_key};
    return c;
  }

  void on_datagram(const std::uint8_t* data, std::size_t n, const sockaddr_storage& from, socklen_t from_len) {
    ngtcp2_version_cid vc{};
    // Fails for packets that are malformed or of an unsupported version, which are dropped without
    // an answer.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, 16) != 0) return;
    const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    std::shared_ptr<Conn> c;
    if (auto it = by_cid.find(key); it != by_cid.end()) {
      c = it->second;
    } else if ((data[0] & 0x80) == 0) {
      // A short-header packet of a connection this server does not know.
      send_reset(vc, n, from, from_len);
      return;
    } else {
      c = accept(data, n, from, from_len);
      if (!c) return;
    }
    // A connection closed earlier in this turn is still in the map until the sweep, and its
    // packets are ignored.
    if (c->dead) return;
    ngtcp2_path path = path_of(*c);
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, n, now_ts());
    if (rv != 0) {
      // Draining means the peer has closed, and nothing may be sent back then. Any other error is
      // turned into a close packet that tells the client why.
      if (rv != NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error error{};
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info out_pi{};
        const auto w = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &out_pi, buffer.data(), buffer.size(),
                                                          &error, now_ts());
        if (w > 0) send(*c, buffer.data(), static_cast<std::size_t>(w));
      }
      c->dead = true;
      return;
    }
    // Answers and acknowledgements leave once the datagrams waiting now are
    // all read (the run loop flushes every connection after each batch).
  }

  void send_reset(const ngtcp2_version_cid& vc, std::size_t received, const sockaddr_storage& from,
                  socklen_t from_len) {
    // A reset must be shorter than the packet that caused it, so that two endpoints cannot keep
    // answering each other. A packet too short to allow that gets nothing.
    if (received < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1) return;
    // A 40-byte packet gives 22 random bytes, which with the 16-byte token make 38. From 50 bytes
    // up the noise stays at 32.
    const std::size_t noise_length =
        std::min<std::size_t>(32, received - 2 - NGTCP2_STATELESS_RESET_TOKENLEN);
    ngtcp2_cid cid{};
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
    reset_token_for(token.data(), cid);
    std::array<std::uint8_t, 32> noise{};
    random_bytes(noise.data(), noise.size());
    std::array<std::uint8_t, 128> out{};
    const auto n = ngtcp2_pkt_write_stateless_reset(out.data(), std::min<std::size_t>(received - 1, out.size()),
                                                    token.data(), noise.data(), noise_length);
    if (n > 0) {
      ::sendto(owner->fd_, out.data(), static_cast<std::size_t>(n), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&from), from_len);
    }
  }

  // Ends every turn of the loop: releases held answers, runs timers that are due, writes what is
  // queued and only then frees dead connections.
  void on_timers() {
    const ngtcp2_tstamp ts = now_ts();
    bool holding = false;
    {
      std::lock_guard lock(owner->mutex_);
      holding = owner->knobs_.hold_replies;
    }
    for (auto& c : conns) {
      if (c->dead) continue;
      if (!holding && !c->held.empty()) {
        // Answers leave in the order they were held, each joining the queue of its own stream.
        for (auto& [stream_id, answer] : c->held) {
          auto& stream = c->streams[stream_id];
          stream.out.append(answer.data(), answer.size(), stream.sent);
        }
        c->held.clear();
      }
      // Covers loss detection, delayed acknowledgements, pacing and the idle timeout. An error
      // means the connection is over, and it goes without a close packet.
      if (ngtcp2_conn_get_expiry(c->conn) <= ts) {
        if (ngtcp2_conn_handle_expiry(c->conn, ts) != 0) {
          c->dead = true;
          continue;
        }
      }
      flush(*c);
    }
    // Forget dead connections.
    for (auto it = conns.begin(); it != conns.end();) {
      // No callback of the connection is running at this point, so it can be freed. Its ids go
      // first, and later short-header packets for them are answered with a reset.
      if ((*it)->dead) {
        for (const auto& key : (*it)->cids) by_cid.erase(key);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  // To the first connection's expiry, in nanoseconds: a pacing gap is often
  // shorter than a millisecond, and a wait in whole milliseconds would spin
  // through it.
  timespec next_wait() {
    const ngtcp2_tstamp ts = now_ts();
    std::uint64_t wait = 20'000'000;  // 20 ms: also how often a stop is noticed
    for (auto& c : conns) {
      if (c->dead) continue;
      const auto expiry = ngtcp2_conn_get_expiry(c->conn);
      if (expiry <= ts) {
        // A timer is already due, so the poll must return at once.
        wait = 0;
        break;
      }
      wait = std::min<std::uint64_t>(wait, expiry - ts);
    }
    return timespec{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
  }
};

// Returns with the port bound and the thread running, so a client can connect straight away. The
// thread starts last because it uses everything set up before it.
FakeQuicStorageServer::FakeQuicStorageServer(CertificateFiles certificates, std::uint16_t port,
                                             LoopbackFamily family)
    : certificates_(std::move(certificates)), family_(family), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  gnutls_certificate_allocate_credentials(&impl_->credentials);
  if (gnutls_certificate_set_x509_key_file(impl_->credentials, certificates_.cert.c_str(), certificates_.key.c_str(),
                                           GNUTLS_X509_FMT_PEM) != GNUTLS_E_SUCCESS) {
    throw std::runtime_error("the fake server's certificate cannot be loaded");
  }
  const bool v6 = family == LoopbackFamily::V6;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // One flag value serves the options below. With UDP_GRO the kernel may join several datagrams
  // into one read, which `run` splits again.
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ::setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof(one));
  // Asks for 4 MiB each way so that bursts do not overflow the queues; the system may grant less.
  const int buffer_bytes = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd_);
    throw std::runtime_error("the fake server cannot bind its port");
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  // Read back from the socket because port 0 lets the system choose one.
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  std::memcpy(&impl_->local, &address, length);
  impl_->local_len = length;
  thread_ = std::thread([this] { run(); });
}

// The thread uses `impl_` and the socket, so it has to end before the members are destroyed.
FakeQuicStorageServer::~FakeQuicStorageServer() { stop(); }

// Can be called again without effect. The thread is joined before the socket closes because it
// still polls it. Clients are sent no close, so to them the server just goes quiet.
void FakeQuicStorageServer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string FakeQuicStorageServer::url(const std::string& scheme) const {
  // An IPv6 address needs brackets in a URL to set it off from the port.
  const char* host = family_ == LoopbackFamily::V6 ? "[::1]" : "127.0.0.1";
  return scheme + "://" + host + ":" + std::to_string(port_);
}

FakeKnobs FakeQuicStorageServer::knobs() {
  std::lock_guard lock(mutex_);
  return knobs_;
}

// Replaces the whole set, so a caller changing one field starts from `knobs()`. Requests parsed
// after this see the new values.
void FakeQuicStorageServer::set_knobs(FakeKnobs knobs) {
  std::lock_guard lock(mutex_);
  knobs_ = std::move(knobs);
}

std::vector<ReceivedCommand> FakeQuicStorageServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// Counts under the lock without copying the recorded bodies, as `commands()` would.
std::size_t FakeQuicStorageServer::command_count(std::uint8_t code) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : commands_) n += c.code == code ? 1 : 0;
  return n;
}

std::vector<std::string> FakeQuicStorageServer::user_agents() const {
  std::lock_guard lock(mutex_);
  return user_agents_;
}

// Only the server's thread may touch connections, so this raises a flag and waits for the loop to
// lower it. A stop also ends the wait, since the loop may then never see the flag.
void FakeQuicStorageServer::close_connections() {
  close_requested_ = true;
  // Returns once the server's thread has sent the closes.
  while (close_requested_.load() && !stopping_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FakeQuicStorageServer::run() {
  while (!stopping_) {
    pollfd pfd{fd_, POLLIN, 0};
    const timespec wait = impl_->next_wait();
    ::ppoll(&pfd, 1, &wait, nullptr);
    // Lowered only after every close was sent, which is what the waiting caller relies on.
    if (close_requested_.load()) {
      for (auto& c : impl_->conns) impl_->close_conn(*c, true, 0);
      close_requested_ = false;
    }
    // Up to 256 datagrams per turn, read RX_BATCH at a time into buffers of
    // their own (the output buffer is apart).
    auto& rx = impl_->rx;
    // 256 / 32 gives at most 8 reads before the timers run, so steady input cannot hold back
    // replies.
    for (int turn = 0; turn < 256 / static_cast<int>(Impl::RX_BATCH); ++turn) {
      // Built afresh for every read, because the call overwrites the address and control lengths.
      std::array<mmsghdr, Impl::RX_BATCH> messages{};
      std::array<iovec, Impl::RX_BATCH> vectors{};
      std::array<sockaddr_storage, Impl::RX_BATCH> senders{};
      std::array<std::array<char, CMSG_SPACE(sizeof(int))>, Impl::RX_BATCH> controls{};
      for (std::size_t i = 0; i < Impl::RX_BATCH; ++i) {
        messages[i].msg_hdr.msg_control = controls[i].data();
        messages[i].msg_hdr.msg_controllen = controls[i].size();
        vectors[i] = iovec{rx.data() + i * Impl::RX_DATAGRAM, Impl::RX_DATAGRAM};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      const int got = ::recvmmsg(fd_, messages.data(), static_cast<unsigned int>(messages.size()), MSG_DONTWAIT,
                                 nullptr);
      if (got <= 0) break;
      bool silent = false;
      {
        // Silent datagrams are still read, which empties the socket's queue, but no connection
        // sees them.
        std::lock_guard lock(mutex_);
        silent = knobs_.silent;
      }
      for (int i = 0; i < got && !silent; ++i) {
        const auto& header = messages[static_cast<std::size_t>(i)].msg_hdr;
        const std::size_t n = messages[static_cast<std::size_t>(i)].msg_len;
        // A cut datagram could not be decrypted as a whole, so it is treated as lost.
        if (n == 0 || (header.msg_flags & MSG_TRUNC) != 0) continue;
        // Without a segment size from the kernel the read is one datagram. With a size of 1200, a
        // read of 3500 bytes is split into 1200, 1200 and 1100.
        std::size_t segment = n;
        for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof(size));
            if (size > 0) segment = static_cast<std::size_t>(size);
          }
        }
        const std::uint8_t* data = rx.data() + static_cast<std::size_t>(i) * Impl::RX_DATAGRAM;
        for (std::size_t at = 0; at < n; at += segment) {
          impl_->on_datagram(data + at, std::min(segment, n - at), senders[static_cast<std::size_t>(i)],
                             header.msg_namelen);
        }
      }
      // A batch that is not full means the queue was emptied, which saves a further call.
      if (got < static_cast<int>(Impl::RX_BATCH)) break;
    }
    impl_->on_timers();
  }
  // The connections are freed on the thread that used them, before `stop` returns from its join.
  impl_->conns.clear();
  impl_->by_cid.clear();
}

// Only queues the fragment; the next command that reaches `handle` moves it into the map before
// being answered. The address should have 48 bytes, since lookups use that length.
void FakeQuicStorageServer::store(std::vector<std::uint8_t> address, std::vector<std::uint8_t> fragment,
                                  std::vector<std::uint8_t> payload) {
  std::lock_guard lock(mutex_);
  seeded_.emplace_back(std::move(address), std::move(fragment), std::move(payload));
}

}  // namespace kestrine::fakes::quic

// A fake storage server speaking the storage command protocol over QUIC
// (ngtcp2's server side with GnuTLS), for tests. It runs on a thread of its
// own, on a UDP socket bound to 127.0.0.1 or ::1 (port 0 unless given), keeps what it
// is sent in memory, records the commands it saw, and has knobs for the
// faults the client must survive. Strict: a request it cannot parse closes
// the connection.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/fakes/kestrine_remote/quic/test_certificates.h"

namespace kestrine::fakes::quic {

struct ReceivedCommand {
  std::uint8_t code = 0;
  std::uint32_t session_id = 0;
  std::uint32_t command_id = 0;
  std::int64_t stream_id = -1;
  std::vector<std::uint8_t> body;
};

// What the server does; tests change it at any time.
struct FakeKnobs {
  // Status answered (error bit set) to every command of a code.
  std::map<std::uint8_t, std::uint32_t> status_for;
  // Raw reply bodies answered to every command of a code.
  std::map<std::uint8_t, std::vector<std::uint8_t>> reply_for;
  // Statuses answered to the next client identifications, in order (then accepted).
  std::vector<std::uint32_t> identify_statuses;
  // Requests are read but never answered.
  bool never_answer = false;
  // Answers leave in packets of at most this many stream bytes each (0: as
  // many as fit), so that the client receives headers and bodies in pieces.
  std::size_t stream_piece = 0;
  // The next answer carries a command id the client never used.
  bool answer_unknown_id = false;
  // While set, every answer carries this command id (0 included).
  std::optional<std::uint32_t> answer_with_id;
  // Answers are kept back while set, and sent once it is cleared.
  bool hold_replies = false;
  // No datagram is answered: handshakes never complete.
  bool silent = false;
  // After answering a command, the server ends the stream's send side (FIN).
  bool end_stream_after_reply = false;
  // On the next request, the connection is closed with this transport error
  // code and the request is not answered.
  std::optional<std::uint64_t> close_on_request_with_transport_code;
  // On the next request, the connection is closed (application code 1) and the
  // request is not answered.
  bool drop_on_request = false;
  // The ALPN entry the server insists on.
  std::string alpn = "kestrine-storage/0.4";
};

enum class LoopbackFamily { V4, V6 };

class FakeQuicStorageServer {
 public:
  // Starts on 127.0.0.1:`port` or [::1]:`port` (0: any free port).
  FakeQuicStorageServer(CertificateFiles certificates, std::uint16_t port = 0,
                        LoopbackFamily family = LoopbackFamily::V4);
  ~FakeQuicStorageServer();
  FakeQuicStorageServer(const FakeQuicStorageServer&) = delete;
  FakeQuicStorageServer& operator=(const FakeQuicStorageServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& scheme = "kestrines") const;

  // Stops the thread and closes the socket (connections vanish without a close).
  void stop();

  FakeKnobs knobs();
  void set_knobs(FakeKnobs knobs);
  template <class F>
  void update_knobs(F&& change) {
    std::lock_guard lock(mutex_);
    change(knobs_);
  }

  // Whether commands are recorded (on by default); a benchmark sending a
  // gigabyte turns it off so that the bodies are not kept.
  void set_recording(bool on) { recording_ = on; }

  // Holds a fragment as if it had been put: the 48-byte address, the 16-byte
  // fragment record as a get answers it, and the payload. Seen by the next
  // command the server handles.
  void store(std::vector<std::uint8_t> address, std::vector<std::uint8_t> fragment,
             std::vector<std::uint8_t> payload);

  std::vector<ReceivedCommand> commands() const;
  std::size_t command_count(std::uint8_t code) const;
  std::size_t handshakes() const { return handshakes_.load(); }
  std::vector<std::string> user_agents() const;
  // Closes every connection with application code 0; returns once the closes are sent.
  void close_connections();

  struct Impl;

 private:
  void run();

  CertificateFiles certificates_;
  LoopbackFamily family_ = LoopbackFamily::V4;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> recording_{true};
  std::atomic<std::size_t> handshakes_{0};
  mutable std::mutex mutex_;
  FakeKnobs knobs_;
  std::vector<ReceivedCommand> commands_;
  std::vector<std::string> user_agents_;
  std::vector<std::tuple<std::vector<std::uint8_t>, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> seeded_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  friend struct Impl;
};

}  // namespace kestrine::fakes::quic

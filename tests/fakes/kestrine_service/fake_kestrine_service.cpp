/*
 * Plays a scripted service over a local socket. One thread runs the accept loop: it takes the next
 * script, serves that connection to its end, then records what arrived and wakes the waiters, so
 * connections are handled one at a time. The mutex guards the script queue and the records, which
 * tests reach from other threads. Stopping sets an atomic flag, which the waits inside a
 * connection check, and writes to a pipe, which wakes the idle loop.
 */
#include "tests/fakes/kestrine_service/fake_kestrine_service.h"

#include "kestrine/api/execution_context.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vellumo::tests::fakes {
namespace {

using namespace kestrine::api;

// The largest request the fake takes.
constexpr std::uint32_t MAX_REQUEST_BYTES = 1024 * 1024;
// How long one read waits for the client.
constexpr int READ_WAIT_MS = 10000;

// Waits until `fd` is readable; false on time-out or when the fake stops.
bool wait_readable(int fd, int limit_ms, const std::atomic<bool>& stopping) {
  // The wait is cut into 50 ms polls so that a stop is noticed soon, even while the client is
  // silent.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!stopping.load()) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, 50);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

// Reads exactly `size` bytes; false when the stream ends or stalls first.
bool read_exactly(int fd, std::string& out, std::size_t size, ReceivedConnection& received,
                  const std::atomic<bool>& stopping) {
  while (out.size() < size) {
    if (!wait_readable(fd, READ_WAIT_MS, stopping)) return false;
    char buffer[4096];
    // Asks for no more than is still missing, so payload bytes that arrive with the header stay in
    // the socket for the next read.
    ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
    received.bytes_received += static_cast<std::size_t>(got);
  }
  return true;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads what the client still sends until it closes (or `limit_ms` passes).
void drain(int fd, int limit_ms, ReceivedConnection& received, const std::atomic<bool>& stopping) {
  // The limit applies to each silence, not to the whole drain: every piece of data starts it
  // afresh.
  for (;;) {
    if (!wait_readable(fd, limit_ms, stopping)) return;
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    received.bytes_received += static_cast<std::size_t>(got);
  }
}

// Stops at the first problem and describes it in `error`; what was stored before that stays in
// `received` for the test to look at.
void read_request(int fd, ReceivedConnection& received, const std::atomic<bool>& stopping) {
  std::string header;
  if (!read_exactly(fd, header, 6, received, stopping)) {
    received.error = "the request ended before its header";
    return;
  }
  received.request_frame = header;
  // The length is little-endian in bytes 1 to 4: 2C 01 00 00 gives 0x2C + (0x01 << 8) = 300. The
  // casts to unsigned bytes keep values from 0x80 up from turning negative.
  std::uint32_t length = static_cast<std::uint8_t>(header[1]) | (static_cast<std::uint8_t>(header[2]) << 8) |
                         (static_cast<std::uint8_t>(header[3]) << 16) |
                         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[4])) << 24);
  if (header[0] != 0) {
    received.error = "the request's version byte is not 0";
    return;
  }
  if (header[5] != 1) {
    received.error = "the request's serialisation type is not 1";
    return;
  }
  // Checked before the payload is read, so an oversized length neither fills memory nor waits for
  // bytes that may not come.
  if (length > MAX_REQUEST_BYTES) {
    received.error = "the request announces " + std::to_string(length) + " bytes";
    return;
  }
  std::string payload;
  if (!read_exactly(fd, payload, length, received, stopping)) {
    received.error = "the request ended before its payload";
    return;
  }
  received.request_frame += payload;
  received.request_json = payload;
  auto request = decode_request_json(payload);
  if (!request) {
    received.error = "the request does not decode: " + request.error().text();
    return;
  }
  // Decoding serves only as a check; the message is not used further, so it is released here.
  release_message(*request);
}

}  // namespace

FakeKestrineService::FakeKestrineService(std::filesystem::path socket_path, std::vector<ServiceScript> scripts)
    : socket_path_(std::move(socket_path)) {
  // No lock is needed: the serving thread does not exist yet.
  for (ServiceScript& script : scripts) scripts_.push_back(std::move(script));
  std::string path = socket_path_.string();
  sockaddr_un address{};
  // A path that exactly fills sun_path is refused too, which leaves room for the terminating null
  // from the zeroed address.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("fake service: socket path too long");
  ::unlink(path.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("fake service: socket failed");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
    ::close(listener_);
    throw std::runtime_error("fake service: bind failed: " + std::string(std::strerror(errno)));
  }
  ::chmod(path.c_str(), 0600);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake service: pipe failed");
  // Started last, because run uses the listener, the pipe and the scripts at once.
  thread_ = std::thread([this] { run(); });
}

FakeKestrineService::~FakeKestrineService() { stop(); }

void FakeKestrineService::stop() {
  // Only the first call tears down; the destructor after an explicit stop returns here.
  if (stopping_.exchange(true)) return;
  char byte = 1;
  // The idle loop polls without a time limit, so this byte is what wakes it. The descriptors are
  // closed only after the join, when the thread can no longer use them.
  [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(socket_path_.c_str());
}

void FakeKestrineService::add_script(ServiceScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

bool FakeKestrineService::wait_for_connections(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connections_.size() >= count; });
}

std::vector<ReceivedConnection> FakeKestrineService::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

void FakeKestrineService::run() {
  while (!stopping_.load()) {
    pollfd entries[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over a client that is waiting to be accepted.
    if (entries[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServiceScript script;
    {
      std::lock_guard lock(mutex_);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      } else {
        script.replies = {result_frame(0)};
      }
    }
    ReceivedConnection received;
    serve_connection(fd, script, received, stopping_);
    ::close(fd);
    // Recorded only once the connection is served and closed, so a waiter that sees the count sees
    // finished records.
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(received));
    changed_.notify_all();
  }
}

void FakeKestrineService::serve_connection(int fd, const ServiceScript& script, ReceivedConnection& received,
                                           const std::atomic<bool>& stopping) {
  // When this is off, arriving bytes are only counted by a later drain, and the request's frame
  // and JSON stay empty.
  if (script.read_request) read_request(fd, received, stopping);
  // Replies go out even when the request was unsound; the problem shows only in `received.error`.
  for (const auto& reply : script.replies) write_all(fd, reply);
  if (script.ending == ServiceEnding::hold_unread) {
    while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  if (script.ending == ServiceEnding::hold_open) {
    // An hour of silence per wait, so in practice the client's close or a stop ends it.
    drain(fd, 60 * 60 * 1000, received, stopping);
    return;
  }
  // Nothing unread is left behind (which would turn the close into a reset);
  // what the client still sends is counted.
  ::shutdown(fd, SHUT_WR);
  drain(fd, 2000, received, stopping);
}

// Writes the length as given, without comparing it with the payload, so a test can build a frame
// that lies about its size. The bytes go lowest first: 300 becomes 2C 01 00 00.
std::string FakeKestrineService::frame(std::uint8_t version, std::uint32_t length, std::uint8_t type,
                                       std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(version));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out.push_back(static_cast<char>(type));
  out.append(payload);
  return out;
}

std::string FakeKestrineService::json_frame(std::string_view payload) {
  return frame(0, static_cast<std::uint32_t>(payload.size()), 1, payload);
}

std::string FakeKestrineService::event_frame(const KestrineEvent& event) {
  MessageToClient message;
  message.kind = MessageToClient::Kind::Event;
  message.event = event;
  auto text = encode_reply_json(message);
  if (!text) throw std::runtime_error("fake service: event does not encode: " + text.error().text());
  return json_frame(*text);
}

std::string FakeKestrineService::result_frame(std::int32_t code) {
  // For code 0 the payload is the 15 bytes {"ApiResult":0}, so the frame is 00 0F 00 00 00 01 and
  // then the payload, 21 bytes in all.
  return json_frame("{\"ApiResult\":" + std::to_string(code) + "}");
}

KestrineEvent FakeKestrineService::log_event(std::string_view text) {
  return make_event(make_log_event_data(kestrine::base::LogLevel::Info, text));
}

}  // namespace vellumo::tests::fakes

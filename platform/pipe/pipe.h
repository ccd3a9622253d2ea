// The helper's local pipe: a Unix domain stream socket in the per-user runtime folder, named
// from the endpoint text that both sides are given ("\\.\pipe\vellumo-kerrowin-<suffix>").
// Both sides check the endpoint with the same rule and compute the socket path with the same
// function. "Every instance busy" is EAGAIN from a non-blocking connect, retried every 20 ms
// within the deadline; a missing or refusing socket fails at once. The listener holds an flock
// on "<socket>.lock" for its life, so a stale socket file is removed only by its next owner; the
// lock file itself is never removed (every listener must lock the same file).
// Every read and write is bounded by a deadline; writes never raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::platform::pipe {

inline constexpr std::string_view kEndpointPrefix = "\\\\.\\pipe\\vellumo-kerrowin-";
inline constexpr std::size_t kSuffixMinBytes = 1;
inline constexpr std::size_t kSuffixMaxBytes = 96;
inline constexpr std::chrono::milliseconds kBusyRetryPause{20};

// The prefix byte for byte, then 1 to 96 ASCII letters, digits, "-" or "_".
bool is_valid_endpoint(std::string_view endpoint);

// "<runtime>/k-<first 32 hex digits of the SHA-256 of the endpoint>".
std::filesystem::path socket_path_in(const std::filesystem::path& runtime_folder, std::string_view endpoint);
// The same in the calling user's runtime folder (created when missing); the error is one line.
std::expected<std::filesystem::path, std::string> socket_path(std::string_view endpoint);

using Clock = std::chrono::steady_clock;

// A descriptor that is closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class ConnectFailure { no_such_pipe, timed_out, other };
// Connects to the socket without blocking; EAGAIN is retried every `kBusyRetryPause` until
// `deadline`. The descriptor is non-blocking and close-on-exec.
std::expected<Fd, ConnectFailure> connect_socket(const std::filesystem::path& socket, Clock::time_point deadline);

enum class IoFailure { timed_out, failed };
// One read of at most `size` bytes before `deadline`; 0 is end of stream (a reset counts as end
// of stream).
std::expected<std::size_t, IoFailure> read_some(int fd, void* buffer, std::size_t size, Clock::time_point deadline);
// One write (MSG_NOSIGNAL) of at most `size` bytes before `deadline`; may write less.
std::expected<std::size_t, IoFailure> write_some(int fd, const void* data, std::size_t size,
                                                 Clock::time_point deadline);
// Writes everything before `deadline`; a write that accepts nothing fails.
std::expected<void, IoFailure> write_all(int fd, std::string_view data, Clock::time_point deadline);

// The facts the kernel gives about the peer of a connected socket.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<PeerCredentials> peer_credentials(int fd);

// A listening socket owned by this process, with its lock file.
class PipeListener {
 public:
  // Takes the lock "<socket>.lock" (fails when another process holds it), removes a stale socket
  // file, binds with mode 0600 and listens. The error is one line.
  static std::expected<PipeListener, std::string> bind(const std::filesystem::path& socket);
  PipeListener(PipeListener&&) noexcept = default;
  PipeListener& operator=(PipeListener&&) noexcept = default;
  // Removes the socket file, then lets the lock go. The lock file stays for the next listener.
  ~PipeListener();

  // Waits until `deadline` (none: without limit) for one connection, or until `stop_fd` is
  // readable; none on time-out, stop or error. The connection is non-blocking.
  std::optional<Fd> accept(std::optional<Clock::time_point> deadline, int stop_fd = -1);
  int fd() const { return socket_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  PipeListener() = default;
  std::filesystem::path path_;
  Fd lock_;
  Fd socket_;
};

}  // namespace vellumo::platform::pipe

#include "platform/single_instance/single_instance.h"

#include "common/os_error/os_error.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/json_reader/json_reader.h"
#include "platform/runtime_folder/runtime_folder.h"

namespace vellumo::platform::single_instance {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;


bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

int remaining_ms(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads up to the first newline within the deadline; nothing on time-out, close or overflow.
std::optional<std::string> read_line(int fd, Clock::time_point until) {
  std::string line;
  while (true) {
    pollfd polled{fd, POLLIN, 0};
    int left = remaining_ms(until);
    if (left == 0 || ::poll(&polled, 1, left) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(chunk, static_cast<std::size_t>(got));
    if (auto newline = line.find('\n'); newline != std::string::npos) return line.substr(0, newline);
    if (line.size() > kMaxForwardBytes) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point until) {
  while (!data.empty()) {
    pollfd polled{fd, POLLOUT, 0};
    int left = remaining_ms(until);
    if (left == 0 || ::poll(&polled, 1, left) <= 0) return false;
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

// How one hand-over went: taken, or not taken for now (the holder may be going away: the lock
// decides), or refused for good.
enum class HandOver { taken, not_taken, refused };

// One hand-over of `start` to the copy listening on `socket_path`, its exchange bounded by
// `until`; `text` says why it was not taken.
HandOver hand_over_once(const std::filesystem::path& socket_path, const SecondInstance& start,
                        Clock::time_point until, std::string& text) {
  Json message = {{"args", start.args}, {"cwd", start.cwd}};
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) {
    text = fmt::format("socket path {} is too long", socket_path.string());
    return HandOver::refused;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    text = fmt::format("socket failed: {}", common::os_error_text(errno));
    return HandOver::refused;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Still setting up its socket, or already gone with its lock not yet let go.
    text = fmt::format("the running instance cannot be reached: {}", common::os_error_text(errno));
    ::close(fd);
    return HandOver::not_taken;
  }
  // Our start goes only to a copy of our own user.
  if (auto uid = peer_uid(fd); !uid || *uid != ::getuid()) {
    ::close(fd);
    text = "the running instance belongs to another user";
    return HandOver::refused;
  }
  auto exchange_until = std::min(until, Clock::now() + kExchangeLimit);
  bool sent = write_all(fd, line, exchange_until);
  auto reply = sent ? read_line(fd, exchange_until) : std::nullopt;
  ::close(fd);
  if (reply && *reply == "ok") return HandOver::taken;
  text = "the running instance did not take the start";
  return HandOver::not_taken;
}

// The socket path the first copy wrote into the lock file; empty while it is still starting.
std::expected<std::filesystem::path, std::string> read_socket_path(int lock_fd) {
  struct stat facts {};
  if (::fstat(lock_fd, &facts) != 0) return std::unexpected(common::os_error_text(errno));
  if (!S_ISREG(facts.st_mode)) return std::unexpected(std::string("the lock is not a regular file"));
  if (facts.st_size < 0 || static_cast<std::size_t>(facts.st_size) > kMaxLockFileBytes) {
    return std::unexpected(std::string("the lock file is too large"));
  }
  std::string text(static_cast<std::size_t>(facts.st_size), '\0');
  const ssize_t got = ::pread(lock_fd, text.data(), text.size(), 0);
  if (got < 0) return std::unexpected(common::os_error_text(errno));
  text.resize(static_cast<std::size_t>(got));
  const auto newline = text.find('\n');
  if (newline == std::string::npos) return std::filesystem::path();  // not completely written yet
  text.resize(newline);
  if (text.empty() || text.front() != '/') return std::unexpected(std::string("the lock file names no socket"));
  return std::filesystem::path(text);
}

// What a start found at the lock: it holds the lock now, or its start was handed over.
enum class LockOutcome { held, handed_over };

// Takes the lock of `lock_fd`, or hands the start to the copy that holds it, within the forward
// deadline. A hand-over that is not taken never ends the start by itself: the lock is the
// holder's life (the kernel lets go of it only once the last descriptor of a copy that went away
// is closed), so each failed hand-over is followed by another try for the lock, and a copy that
// died, even while it held our connection, leaves the lock to this one.
std::expected<LockOutcome, AcquireFailure> take_lock_or_hand_over(int lock_fd, const std::filesystem::path& lock_path,
                                                                  const SecondInstance& start) {
  const auto until = Clock::now() + kForwardDeadline;
  std::string why = "the running instance has not published its socket";
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::held;
    if (errno != EWOULDBLOCK) {
      return std::unexpected(
          AcquireFailure{fmt::format("cannot lock {}: {}", lock_path.string(), common::os_error_text(errno)), false});
    }
    auto socket_path = read_socket_path(lock_fd);
    if (!socket_path) return std::unexpected(AcquireFailure{socket_path.error(), true});
    if (!socket_path->empty()) {  // empty while the holder is still starting
      switch (hand_over_once(*socket_path, start, until, why)) {
        case HandOver::taken: return LockOutcome::handed_over;
        case HandOver::refused: return std::unexpected(AcquireFailure{why, true});
        case HandOver::not_taken: break;
      }
    }
    if (Clock::now() + kForwardRetryInterval >= until) return std::unexpected(AcquireFailure{why, true});
    std::this_thread::sleep_for(kForwardRetryInterval);
  }
}

}  // namespace

struct Primary::Impl {
  std::filesystem::path socket_path;
  int lock_fd = -1;
  bool holds_lock = false;  // a start handed over leaves the holder's lock file as it is
  int listen_fd = -1;
  int stop_fd = -1;
  std::function<void(SecondInstance)> on_second_instance;
  std::thread thread;

  ~Impl() {
    stop_listening();
    if (lock_fd >= 0) ::close(lock_fd);
  }

  // Stops taking later starts: the serving thread ends, the published path is taken out of the
  // lock file and the socket goes. The lock itself is left as it is.
  void stop_listening() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    // Still holding the lock: the path goes before the socket does, so no later copy reads a
    // socket that is gone. The one empty lock file of the folder stays.
    if (lock_fd >= 0 && holds_lock) {
      [[maybe_unused]] const int emptied = ::ftruncate(lock_fd, 0);
    }
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(socket_path.c_str());  // still holding the lock: no other copy owns this name
      listen_fd = -1;
    }
    if (stop_fd >= 0) ::close(stop_fd);
    stop_fd = -1;
  }

  void serve() {
    while (true) {
      pollfd polled[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(polled, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polled[1].revents != 0) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          // The listen socket stays readable while the start waits in its queue: polling it
          // again at once would spin.
          pollfd stop{stop_fd, POLLIN, 0};
          if (::poll(&stop, 1, static_cast<int>(kAcceptBackoff.count())) > 0) return;
        }
        continue;
      }
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    auto uid = peer_uid(fd);
    if (!uid || *uid != ::getuid()) {
      spdlog::warn("[single-instance] refused a peer of another user");
      return;
    }
    auto until = Clock::now() + kExchangeLimit;
    auto line = read_line(fd, until);
    if (!line) return;
    SecondInstance start;
    auto message = common::json_reader::parse_strict<Json>(*line);
    if (!message) {
      spdlog::warn("[single-instance] dropped a malformed start message: {}", message.error().text());
      return;
    }
    try {
      start.args = message->at("args").get<std::vector<std::string>>();
      start.cwd = message->at("cwd").get<std::string>();
    } catch (const Json::exception&) {
      spdlog::warn("[single-instance] dropped a malformed start message");
      return;
    }
    // A start whose "ok" did not reach its sender is not taken: the sender tries again.
    if (!write_all(fd, "ok\n", until)) return;
    if (on_second_instance) on_second_instance(std::move(start));
  }
};

Primary::Primary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Primary::~Primary() = default;
const std::filesystem::path& Primary::socket_path() const { return impl_->socket_path; }

void Primary::keep_lock_to_process_end() {
  impl_->stop_listening();
  // Never closed by us: the kernel lets go of the lock when the process ends, after everything
  // else the exit does, or when a restart closes what is open before it executes (the
  // descriptor is close-on-exec too).
  impl_->lock_fd = -1;
}

std::string instance_name(std::string_view configuration_folder) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(configuration_folder.data()), configuration_folder.size(), digest);
  std::string name = "si-";
  for (int i = 0; i < 16; ++i) name += fmt::format("{:02x}", digest[i]);
  return name;
}

std::expected<Outcome, AcquireFailure> acquire(const std::filesystem::path& runtime_folder,
                                               const std::filesystem::path& configuration_folder,
                                               const SecondInstance& start,
                                               std::function<void(SecondInstance)> on_second_instance) {
  auto failure = [](std::string text) { return std::unexpected(AcquireFailure{std::move(text), false}); };
  auto impl = std::make_unique<Primary::Impl>();
  impl->socket_path = runtime_folder / (instance_name(configuration_folder.native()) + ".sock");
  const std::filesystem::path lock_path = configuration_folder / kLockFileName;
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (impl->lock_fd < 0) return failure(fmt::format("cannot open {}: {}", lock_path.string(), common::os_error_text(errno)));
  auto locked = take_lock_or_hand_over(impl->lock_fd, lock_path, start);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (*locked == LockOutcome::handed_over) return Outcome(Forwarded{});
  impl->holds_lock = true;
  sockaddr_un address{};
  if (!fill_address(impl->socket_path, address)) {
    return failure(fmt::format("socket path {} is too long", impl->socket_path.string()));
  }
  ::unlink(impl->socket_path.c_str());  // a stale socket of an earlier run
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(fmt::format("socket failed: {}", common::os_error_text(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    return failure(fmt::format("cannot bind {}: {}", impl->socket_path.string(), common::os_error_text(error)));
  }
  impl->listen_fd = fd;
  if (::chmod(impl->socket_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    return failure(fmt::format("cannot listen on {}: {}", impl->socket_path.string(), common::os_error_text(errno)));
  }
  // Published once the socket listens: a later copy that reads it can connect at once.
  const std::string published = impl->socket_path.native() + "\n";
  if (::ftruncate(impl->lock_fd, 0) != 0 ||
      ::pwrite(impl->lock_fd, published.data(), published.size(), 0) != static_cast<ssize_t>(published.size())) {
    return failure(fmt::format("cannot write {}: {}", lock_path.string(), common::os_error_text(errno)));
  }
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return failure(fmt::format("eventfd failed: {}", common::os_error_text(errno)));
  impl->on_second_instance = std::move(on_second_instance);
  Primary::Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return Outcome(std::make_unique<Primary>(std::move(impl)));
}

SecondInstance current_start() {
  SecondInstance start;
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      start.args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  std::error_code error;
  start.cwd = std::filesystem::current_path(error).string();
  return start;
}

webview::Plugin single_instance_plugin(std::filesystem::path configuration_folder, SecondInstance start,
                                       std::function<void(webview::Application&, SecondInstance)> callback) {
  auto holder = std::make_shared<std::unique_ptr<Primary>>();
  webview::Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [holder, configuration_folder = std::move(configuration_folder), start = std::move(start),
                  callback = std::move(callback)](webview::Application& app) -> std::expected<void, std::string> {
    if (configuration_folder.empty()) {
      spdlog::warn("[single-instance] no configuration folder; running without the single-instance guard");
      return {};
    }
    auto folder = runtime_folder::session_runtime_folder();
    if (!folder) {
      spdlog::warn("[single-instance] {}; running without the single-instance guard", folder.error());
      return {};
    }
    std::error_code error;
    std::filesystem::create_directories(configuration_folder, error);
    webview::Application* application = &app;
    auto outcome = acquire(*folder, configuration_folder, start, [application, callback](SecondInstance second) {
      application->run_on_main_thread(
          [application, callback, second = std::move(second)]() mutable { callback(*application, std::move(second)); });
    });
    if (!outcome && outcome.error().held_by_another_copy) {
      // Another copy runs for this user: running beside it would take over its processes.
      std::fprintf(stderr, "another copy of the program is running and did not take this start: %s\n",
                   outcome.error().text.c_str());
      std::fflush(nullptr);
      std::exit(1);
    }
    if (!outcome) {
      spdlog::warn("[single-instance] {}; running without the single-instance guard", outcome.error().text);
      return {};
    }
    if (std::holds_alternative<Forwarded>(*outcome)) {
      // Another copy runs for this user and now has our start: this copy ends here.
      std::fflush(nullptr);
      std::exit(0);
    }
    *holder = std::move(std::get<std::unique_ptr<Primary>>(*outcome));
    return {};
  };
  plugin.on_run_event = [holder](webview::Application&, const webview::RunEvent& event) {
    if (event.kind != webview::RunEventKind::kExit || !*holder) return;
    (*holder)->keep_lock_to_process_end();
    holder->reset();
  };
  return plugin;
}

}  // namespace vellumo::platform::single_instance

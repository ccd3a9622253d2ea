#include "kestrine/api/service/service_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/os_error/os_error.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/config/global_dirs.h"
#include "platform/runtime_folder/runtime_folder.h"

namespace kestrine::api::service {
namespace {

std::string errno_text(int code) {
  return vellumo::common::os_error_text(std::error_code(code, std::generic_category()));
}

}  // namespace

std::optional<uid_t> peer_uid_from_socket(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

std::chrono::nanoseconds reply_idle_limit_from(const std::optional<std::string>& value) {
  constexpr std::uint64_t kYear = 365ULL * 24 * 3600;
  if (value) {
    if (auto seconds = base::parse_positive_count(*value); seconds && *seconds <= kYear) {
      return std::chrono::seconds(*seconds);
    }
  }
  return SERVICE_REPLY_IDLE_LIMIT;
}

std::chrono::nanoseconds process_reply_idle_limit() {
  static const std::chrono::nanoseconds limit = [] {
    const char* value = std::getenv(SERVICE_REPLY_IDLE_LIMIT_VARIABLE);
    return reply_idle_limit_from(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }();
  return limit;
}

const vellumo::common::Clock& client_clock(const ServiceClientOptions& options) {
  return options.clock != nullptr ? *options.clock : vellumo::common::system_clock();
}

std::chrono::nanoseconds reply_idle_limit(const ServiceClientOptions& options) {
  return options.reply_idle_limit.value_or(process_reply_idle_limit());
}

ServiceResult<void> check_socket_folder(const std::filesystem::path& folder, uid_t uid) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(ServiceCallError::unavailable(
        fmt::format("the service socket's folder {} cannot be read: {}", folder.string(), errno_text(errno))));
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(ServiceCallError::unavailable(
        fmt::format("the service socket's folder {} is not a folder", folder.string())));
  }
  if (info.st_uid != uid) {
    return std::unexpected(ServiceCallError::unavailable(fmt::format(
        "the service socket's folder {} belongs to uid {}, not to this user (uid {})", folder.string(), info.st_uid, uid)));
  }
  if ((info.st_mode & 077) != 0) {
    return std::unexpected(ServiceCallError::unavailable(fmt::format(
        "the service socket's folder {} has mode {:o}; only its owner may enter it", folder.string(),
        info.st_mode & 07777)));
  }
  return {};
}

ServiceResult<std::string> service_socket_path(const std::filesystem::path& folder, const std::string& name) {
  std::string path = (folder / name).string();
  if (path.size() > SERVICE_SOCKET_PATH_LIMIT) {
    return std::unexpected(ServiceCallError::failure(
        fmt::format("the socket path takes {} bytes, more than the {} an address holds alongside its terminator: {}",
                    path.size(), SERVICE_SOCKET_PATH_LIMIT, path)));
  }
  return path;
}

ServiceResult<std::string> resolve_service_socket_path(const ServiceClientOptions& options) {
  const uid_t uid = options.own_uid.value_or(::getuid());
  std::filesystem::path folder;
  if (options.socket_folder) {
    folder = *options.socket_folder;
  } else {
    auto runtime = vellumo::platform::runtime_folder::runtime_folder();
    if (!runtime) return std::unexpected(ServiceCallError::unavailable(runtime.error()));
    folder = *runtime;
  }
  if (auto checked = check_socket_folder(folder, uid); !checked) return std::unexpected(std::move(checked.error()));
  const std::string& name = options.socket_name ? *options.socket_name : config::service_socket_name();
  return service_socket_path(folder, name);
}

ServiceResult<UniqueFd> connect_service_socket(const ServiceClientOptions& options) {
  auto path = resolve_service_socket_path(options);
  if (!path) return std::unexpected(std::move(path.error()));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(ServiceCallError::failure(fmt::format("failed to create socket: {}", errno_text(errno))));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->data(), path->size());
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(ServiceCallError::failure(fmt::format("failed to connect: {}", errno_text(errno))));
  }
  // Whoever listens must be our own user: the request carries the caller's
  // tokens, so a stranger's socket gets nothing.
  const uid_t uid = options.own_uid.value_or(::getuid());
  std::optional<uid_t> peer = options.peer_uid ? options.peer_uid(fd.get()) : peer_uid_from_socket(fd.get());
  if (!peer) {
    return std::unexpected(ServiceCallError::unavailable(
        fmt::format("the user behind the service socket {} cannot be told; nothing was sent", *path)));
  }
  if (*peer != uid) {
    return std::unexpected(ServiceCallError::unavailable(fmt::format(
        "the service socket {} is served by uid {}, not by this user (uid {}); nothing was sent", *path, *peer, uid)));
  }
  return fd;
}

}  // namespace kestrine::api::service

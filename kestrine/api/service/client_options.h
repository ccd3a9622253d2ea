// What the service client works with: where the socket is, whose peer is
// accepted, which clock bounds its waits, and which program serves. The
// defaults are the process's own; tests replace what they fake.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/clock/clock.h"

namespace kestrine::api::service {

// How long a call waits for the next reply before it gives up on the service.
inline constexpr std::chrono::seconds SERVICE_REPLY_IDLE_LIMIT{600};
// The setting that replaces it (whole seconds).
inline constexpr const char* SERVICE_REPLY_IDLE_LIMIT_VARIABLE = "KESTRINE_SERVICE_REPLY_IDLE_LIMIT";
// A started program must accept a connection within this time.
inline constexpr std::chrono::seconds SERVICE_START_DEADLINE{10};
// Once the started program has exited, polling goes on this long.
inline constexpr std::chrono::seconds SERVICE_EXIT_GRACE{2};
inline constexpr std::chrono::milliseconds SERVICE_POLL_INTERVAL{20};
// The longest socket path an address holds alongside its terminator.
inline constexpr std::size_t SERVICE_SOCKET_PATH_LIMIT = 107;

// The uid of the process at the other end of a connected local socket; none
// when it cannot be told (the peer is then a stranger).
using PeerUidSource = std::function<std::optional<uid_t>(int fd)>;
std::optional<uid_t> peer_uid_from_socket(int fd);

struct ServiceClientOptions {
  // The folder that holds the socket: the user's runtime folder when none. It
  // must be a folder of ours that nobody else may enter.
  std::optional<std::filesystem::path> socket_folder;
  // The socket's file name: the process's service socket name when none.
  std::optional<std::string> socket_name;
  // Our uid: getuid() when none.
  std::optional<uid_t> own_uid;
  // The peer credential source: SO_PEERCRED when empty.
  PeerUidSource peer_uid;
  // The clock of every wait; the system clock when null.
  const vellumo::common::Clock* clock = nullptr;
  // The reply idle limit: the setting's value, else SERVICE_REPLY_IDLE_LIMIT.
  std::optional<std::chrono::nanoseconds> reply_idle_limit;
  // The program to start: resolved from the environment, the global
  // configuration and the running program when none.
  std::optional<std::filesystem::path> program;
  std::chrono::nanoseconds start_deadline = SERVICE_START_DEADLINE;
  std::chrono::nanoseconds exit_grace = SERVICE_EXIT_GRACE;
  std::chrono::nanoseconds poll_interval = SERVICE_POLL_INTERVAL;
};

// The reply idle limit of this process: the setting (read once), else 600 s.
std::chrono::nanoseconds process_reply_idle_limit();
// The limit a value of the setting gives: a whole number of seconds from 1 to
// a year; anything else (or none) gives SERVICE_REPLY_IDLE_LIMIT.
std::chrono::nanoseconds reply_idle_limit_from(const std::optional<std::string>& value);

const vellumo::common::Clock& client_clock(const ServiceClientOptions& options);
std::chrono::nanoseconds reply_idle_limit(const ServiceClientOptions& options);

}  // namespace kestrine::api::service

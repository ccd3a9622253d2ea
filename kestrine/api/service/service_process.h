// Reaching a Kestrine service: a running one, or the service program started
// here and polled until it accepts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrine/api/service/call_error.h"
#include "kestrine/api/service/client_options.h"
#include "kestrine/api/service/service_socket.h"
#include "platform/process/child_process.h"

namespace kestrine::api::service {

inline constexpr const char* SERVICE_PROGRAM_ARGUMENTS[] = {"service", "run"};

// "exit status: N" after an exit, "signal: N" after a signal.
std::string exit_status_text(const vellumo::platform::process::ExitStatus& status);

// One sentence on a started child: still running, exited with its status, or
// not observable.
std::string describe_started_service(vellumo::platform::process::ChildProcess& child);

// One connection attempt on the blocking pool: a socket, none (nothing
// accepted), or the failure that ends the start (a refused peer or folder, a
// task that could not be joined).
boost::asio::awaitable<ServiceResult<std::optional<UniqueFd>>> connect_service(const ServiceClientOptions& options);

// A connected socket: from a running service, or from the program started
// here. Started programs are kept for the life of the process.
boost::asio::awaitable<ServiceResult<UniqueFd>> start_service_process(const ServiceClientOptions& options);

// The program of the options, else the one the environment, the global
// configuration and the running program name.
boost::asio::awaitable<ServiceResult<std::filesystem::path>> resolve_service_program(const ServiceClientOptions& options);

// Drops the kept children that have exited.
void prune_started_services();
// The kept children.
std::size_t started_service_count();

}  // namespace kestrine::api::service

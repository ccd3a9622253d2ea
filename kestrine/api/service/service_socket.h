// The client end of the local service socket: `<folder>/<name>`, the folder
// ours and closed to others, the path within what an address holds, and the
// peer checked to be our own user before a byte is sent.
#pragma once

#include <filesystem>
#include <string>

#include "common/unique_fd/unique_fd.h"
#include "kestrine/api/service/call_error.h"
#include "kestrine/api/service/client_options.h"

namespace kestrine::api::service {

using vellumo::common::UniqueFd;

// The folder refused unless it is a folder (not a link) owned by `uid` with no
// access for group or others; the reason is one sentence.
ServiceResult<void> check_socket_folder(const std::filesystem::path& folder, uid_t uid);

// The socket's path; a path of more than 107 bytes fails.
ServiceResult<std::string> service_socket_path(const std::filesystem::path& folder, const std::string& name);

// The folder and path the options name (the folder checked).
ServiceResult<std::string> resolve_service_socket_path(const ServiceClientOptions& options);

// One connection attempt. A refusal (a folder or peer that is not ours) is
// `unavailable`; every other failure (nothing listens, the path is too long)
// is a traced failure the caller counts as no connection.
ServiceResult<UniqueFd> connect_service_socket(const ServiceClientOptions& options);

}  // namespace kestrine::api::service

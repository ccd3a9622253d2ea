// The per-user runtime folder that holds our sockets and lock files. It is found from the uid
// alone (no environment variable is relied on): /run/user/<uid>/vellumo when /run/user/<uid> is
// a folder owned by the uid with mode 0700, else /tmp/vellumo-<uid>. The "vellumo" folder is
// created with mode 0700; an existing one with another owner or a looser mode is refused.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace vellumo::platform::runtime_folder {

// The folder for the calling user, created when missing. The error is one line for the log.
std::expected<std::filesystem::path, std::string> runtime_folder();

// The same rule with the two places and the uid given (tests use temporary folders).
std::expected<std::filesystem::path, std::string> runtime_folder_in(const std::filesystem::path& run_user_folder,
                                                                   const std::filesystem::path& temporary_folder,
                                                                   uid_t uid);

// The private folder `parent`/`name` of `uid`: created with mode 0700 when missing; refused unless
// it is a folder (not a link) owned by `uid` with no access for others. The one check shared by
// the runtime folder and the per-user temporary folder.
std::expected<std::filesystem::path, std::string> private_folder_in(const std::filesystem::path& parent,
                                                                   const std::string& name, uid_t uid);

// The runtime folder of the login session, for what only this program's own copies meet at
// (the single-instance socket): `$XDG_RUNTIME_DIR/vellumo` when the variable names an absolute
// folder owned by the uid with mode 0700, else `runtime_folder()`. The helper's pipe keeps the
// uid rule: the agent's cleared environment carries no XDG_RUNTIME_DIR.
std::expected<std::filesystem::path, std::string> session_runtime_folder();

// The same rule with the variable's value and the places given (tests).
std::expected<std::filesystem::path, std::string> session_runtime_folder_in(const char* xdg_runtime_dir,
                                                                           const std::filesystem::path& run_user_folder,
                                                                           const std::filesystem::path& temporary_folder,
                                                                           uid_t uid);

// `<temporary folder>/vellumo-<uid>` under the same rule, for files a peer writes where another
// user could otherwise plant a link (the temporary folder is the system's, TMPDIR honoured).
std::expected<std::filesystem::path, std::string> temporary_private_folder();

}  // namespace vellumo::platform::runtime_folder

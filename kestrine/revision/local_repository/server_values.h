// The server's own address and identity recorded in a repository's
// configuration: after the open has awaited the repository's connection (to
// upgrade its store), the address the connection reached and the identity it
// was authorized as replace the configured ones when they differ, and a
// writing open saves the configuration (written to a temporary name, renamed
// over the file and synced; a failed save leaves the old file and is logged).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrine/config/records.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::local_repository {

// Takes the server's values into `config`: nothing when `address` is empty
// or both values already match (an absent value reads as empty); otherwise
// the address, and the identity when it is not empty. True when it changed.
bool adopt_server_values(config::RepositoryConfig& config, const std::string& address, const std::string& identity);

// The values of the connection `remote` settled on (a remote without a
// service connection, or one that failed, gives none), adopted into
// `config`; saved to `config_file` when `save` is set and they changed.
boost::asio::awaitable<void> record_server_values(std::shared_ptr<repository::RemoteConnectionCell> remote,
                                                  config::RepositoryConfig& config,
                                                  std::filesystem::path config_file, bool save);

}  // namespace kestrine::revision::local_repository

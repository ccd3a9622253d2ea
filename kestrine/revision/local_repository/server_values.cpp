/*
 * Brings a repository's configuration in line with the connection it really reached. A coroutine
 * waits for the connection and reads its address and identity, then a plain function compares them
 * with the record, edits it in memory and reports whether to go on to the save. The coroutine
 * returns no result, so a missing connection or a failed save is not reported to its caller.
 */
#include "kestrine/revision/local_repository/server_values.h"

#include <utility>

#include "kestrine/base/log.h"
#include "kestrine/config/files.h"
#include "kestrine/transport/connection/connection.h"

namespace kestrine::revision::local_repository {

namespace {
constexpr std::string_view REPOSITORY_LOG_TARGET = "kestrine_revision::repository";
}  // namespace

bool adopt_server_values(config::RepositoryConfig& config, const std::string& address, const std::string& identity) {
  if (address.empty()) return false;
  const std::string configured_address = config.remote_url.value_or(std::string());
  const std::string configured_identity = config.identity.value_or(std::string());
  if (configured_address == address && configured_identity == identity) return false;
  config.remote_url = address;
  if (!identity.empty()) config.identity = identity;
  return true;
}

// `config` is a reference used after the awaits, so the caller must keep it alive until the
// coroutine ends; the other arguments are held by value.
boost::asio::awaitable<void> record_server_values(std::shared_ptr<repository::RemoteConnectionCell> remote,
                                                  config::RepositoryConfig& config,
                                                  std::filesystem::path config_file, bool save) {
  if (!remote) co_return;
  auto connecting = repository::connection(*remote);
  auto connected = co_await std::move(connecting);
  if (!connected || !*connected) co_return;
  const std::shared_ptr<transport::Connection> service = (*connected)->service_connection();
  if (!service) co_return;
  const std::string address = service->url().as_string();
  const std::string identity = service->identity();
  // The adoption stands first in the condition so that `config` is updated in memory even when
  // `save` is false.
  if (!adopt_server_values(config, address, identity) || !save) co_return;
  auto saving = config::save_repository_config(std::move(config_file), config);
  auto saved = co_await std::move(saving);
  if (!saved) {
    // The new values stay in `config` after a failed save; only the file lacks them.
    base::kestrine_log(base::LogLevel::Warn, REPOSITORY_LOG_TARGET, "Failed to save config file: {}",
                       saved.error().inner.display());
  }
}

}  // namespace kestrine::revision::local_repository

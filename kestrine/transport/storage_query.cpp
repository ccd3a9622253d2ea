/*
 * Asks the remote about addresses in batches, all over one started session, and collects one flag
 * per address. The first failure, in opening the session or in a query, ends the run and drops the
 * flags gathered so far.
 */
#include "kestrine/transport/storage_query.h"

#include <algorithm>
#include <span>
#include <utility>

#include "kestrine/transport/session/session.h"

namespace kestrine::transport {

boost::asio::awaitable<TransportOutcome<std::vector<bool>>> remote_holds(std::shared_ptr<Connection> connection,
                                                                         std::string name,
                                                                         RepositoryId repository_id,
                                                                         std::vector<base::Address> addresses) {
  std::vector<bool> held(addresses.size(), false);
  if (addresses.empty()) co_return held;
  auto starting = storage_session(std::move(connection), std::move(name), repository_id);
  auto session = co_await std::move(starting);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto resolving = resolve_session(std::move(*session));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::shared_ptr<RemoteStorage> storage = resolved->first;
  const std::uint32_t session_id = resolved->second;
  // For 3000 addresses the queries carry 1365, 1365 and 270; they run one after another.
  for (std::size_t from = 0; from < addresses.size(); from += STORAGE_QUERY_BATCH) {
    const std::size_t to = std::min(addresses.size(), from + STORAGE_QUERY_BATCH);
    std::vector<base::Address> batch(addresses.begin() + static_cast<std::ptrdiff_t>(from),
                                     addresses.begin() + static_cast<std::ptrdiff_t>(to));
    auto querying = storage->query(session_id, std::move(batch));
    auto codes = co_await std::move(querying);
    if (!codes) co_return std::unexpected(std::move(codes.error()));
    const std::span<const std::uint8_t> answered = codes->span();
    // Both bounds matter: a short answer leaves the rest of the batch false, and surplus codes are
    // not written past it. In the second batch `from` is 1365, so its code 2 (counted from 0) sets
    // `held[1367]`.
    for (std::size_t i = 0; i < to - from && i < answered.size(); ++i) held[from + i] = answered[i] == 0;
  }
  co_return held;
}

}  // namespace kestrine::transport

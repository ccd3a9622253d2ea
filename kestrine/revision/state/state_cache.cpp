// Bringing the payloads that describe a state's structure from the remote
// into the local store before a reader walks the state.
#include <utility>

#include "kestrine/base/log.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::state {

// Only the hash of each address is filled in, and the context keeps its default value. Nothing is
// filtered here, so zero or repeated hashes still take their place among the five.
std::array<base::Address, 5> state_payload_addresses(const StateHeader& header, const StateTree& tree) {
  auto at = [](const base::Hash& hash) {
    base::Address address;
    address.hash = hash;
    return address;
  };
  return {at(tree.node_block_list), at(header.metadata), at(header.link_list), at(tree.delta_block),
          at(tree.file_metadata_block_list)};
}

boost::asio::awaitable<StateResult<void>> cache_state_payloads(RevisionStateHandle state,
                                                               std::shared_ptr<const repository::RepositoryContext> context) {
  // The tree must be read first because two of the node block lists and the delta block are named
  // in it, not in the header. A failure here ends the call before the remote is asked for
  // anything.
  auto reading = state->read_tree();
  auto tree = co_await std::move(reading);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  const StateHeader header = state->header();
  const std::array<base::Address, 5> listed = state_payload_addresses(header, *tree);
  std::vector<base::Address> addresses;
  addresses.reserve(listed.size());
  addresses.assign(listed.begin(), listed.end());
  auto caching = repository::cache_from_remote(std::move(addresses), std::move(context), true);
  auto cached = co_await std::move(caching);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  co_return StateResult<void>{};
}

// Best effort: the caller gets no result, and a failure reaches only the debug log. Without a
// context or a remote connection it returns before the tree is read.
boost::asio::awaitable<void> cache_state_payloads_if_remote(RevisionStateHandle state,
                                                            std::shared_ptr<const repository::RepositoryContext> context) {
  if (!context || !context->remote_connection_if_used()) co_return;
  // Both handles are moved away here, so nothing below may use them.
  auto caching = cache_state_payloads(std::move(state), std::move(context));
  auto cached = co_await std::move(caching);
  if (!cached) {
    // The reads that follow still ask the remote for what is missing.
    base::kestrine_log(base::LogLevel::Debug, STATE_LOG_TARGET, "Caching the state's payloads from the remote failed: {}",
                       cached.error().display());
  }
}

}  // namespace kestrine::revision::state

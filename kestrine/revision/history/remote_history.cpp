// The remote half of the history search: one question to the remote's
// revision service for the history from a state the local store lacks.
#include <utility>

#include "kestrine/base/log.h"
#include "kestrine/revision/branch/remote_service.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/transport/service_calls/service_calls.h"

namespace kestrine::revision::history {
namespace {

RemoteRevisionRecord record_of(transport::RemoteRevision&& item) {
  RemoteRevisionRecord record;
  record.state.assign(item.state.begin(), item.state.end());
  record.value = item.number;
  std::copy(item.signature.begin(), item.signature.end(), record.address.bytes.begin());
  std::copy(item.metadata.begin(), item.metadata.end(), record.content.bytes.begin());
  return record;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<RemoteRevisionRecord>, RemoteHistoryMiss>>
fetch_remote_state_history(const repository::RepositoryContext& context, base::Hash start) {
  using Miss = std::unexpected<RemoteHistoryMiss>;
  auto client = co_await remote::revision_client(context);
  if (!client) {
    co_return Miss(remote::is_no_remote(client.error()) ? RemoteHistoryMiss::NoRemote
                                                        : RemoteHistoryMiss::Unreachable);
  }
  base::kestrine_log(base::LogLevel::Debug, FIND_LOG_TARGET, "Query remote for revision state history");
  transport::SignatureQuery query;
  std::copy(start.bytes.begin(), start.bytes.end(), query.signature.begin());
  auto listing = transport::service_calls().revision_list(**client, query);
  auto page = co_await std::move(listing);
  if (!page) co_return Miss(RemoteHistoryMiss::Unreachable);
  base::kestrine_log(base::LogLevel::Debug, FIND_LOG_TARGET, "Got {} revisions", page->items.size());
  std::vector<RemoteRevisionRecord> records;
  records.reserve(page->items.size());
  for (auto& item : page->items) records.push_back(record_of(std::move(item)));
  co_await store_remote_states(context, records);
  // The content each revision names is copied too (and what its fragment
  // lists reach), so that later reads of those revisions find it here. The
  // fill ends before this returns: the context is borrowed for it, not owned.
  std::vector<base::Address> content;
  content.reserve(records.size());
  for (const RemoteRevisionRecord& record : records) content.push_back(base::Address{record.content, {}});
  std::shared_ptr<const repository::RepositoryContext> borrowed(std::shared_ptr<const void>(), &context);
  auto caching = repository::cache_from_remote(std::move(content), std::move(borrowed), true);
  auto cached = co_await std::move(caching);
  (void)cached;  // a count or an error: the history is given either way
  co_return records;
}

}  // namespace kestrine::revision::history

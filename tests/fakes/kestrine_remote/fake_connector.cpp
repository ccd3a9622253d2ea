/*
 * Stands in for the storage side of a connection. `connect` either fails for a chosen index or
 * makes a `FakeStorage`, and the storage clients of one connector share its ledger. The ledger
 * holds both the script for failures and the record of calls, under one mutex.
 */
#include "tests/fakes/kestrine_remote/fake_connector.h"

#include "kestrine/transport/error/error.h"

namespace vellumo::tests::fakes {

namespace transport = kestrine::transport;

bool StorageLedger::wait_for_ends(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [&] { return ends.size() >= count; });
}

transport::StorageCall<std::uint32_t> FakeStorage::session_start(RepositoryId repository_id, std::string) {
  std::optional<TransportError> failure;
  std::uint32_t id = 0;
  {
    std::lock_guard lock(ledger_->mutex);
    // Failed starts are counted too but use up no id. If call 1 is set to fail, calls 0 and 2 get
    // ids 1 and 2.
    const std::size_t call = ledger_->start_calls++;
    for (const auto& [refused, error] : ledger_->refusals) {
      if (refused == repository_id) failure.emplace(error);
    }
    for (const auto& [failing, error] : ledger_->failing_calls) {
      // Checked after the refusals and replaces their error, so a failure chosen by call number
      // wins.
      if (failing == call) failure.emplace(error);
    }
    if (!failure) {
      id = ledger_->next_id++;
      ledger_->starts.push_back(id);
    }
  }
  ledger_->changed.notify_all();
  if (failure) {
    co_return std::unexpected(std::move(*failure));
  }
  co_return id;
}

transport::StorageCall<void> FakeStorage::session_end(std::uint32_t session) {
  {
    std::lock_guard lock(ledger_->mutex);
    // Recorded as given: an id that was not handed out is accepted as well.
    ledger_->ends.push_back(session);
  }
  ledger_->changed.notify_all();
  co_return transport::TransportOutcome<void>{};
}

transport::StorageCall<transport::RemoteFragment> FakeStorage::get(std::uint32_t session, kestrine::base::Address) {
  {
    std::lock_guard lock(ledger_->mutex);
    ledger_->gets.push_back(session);
  }
  co_return transport::RemoteFragment{};
}

transport::TransportResult<transport::RemoteStorage> FakeConnector::connect(
    std::weak_ptr<transport::Connection>, std::string service_url, std::string, std::string, RepositoryId,
    std::uint64_t index, std::shared_ptr<transport::SuppliedCredentials>) const {
  bool fail = false;
  {
    std::lock_guard lock(mutex);
    // Noted before the outcome is decided, so failed connects appear in the record too.
    connected_indices.push_back(index);
    service_urls.push_back(service_url);
    fail = failing_indices.contains(index);
  }
  if (fail) {
    co_return std::unexpected(transport::transport_error_disconnected());
  }
  co_return std::make_shared<FakeStorage>(ledger, index);
}

}  // namespace vellumo::tests::fakes

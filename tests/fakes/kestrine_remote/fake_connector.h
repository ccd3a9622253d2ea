// A connector and storage clients that tests control: the storage clients
// answer session starts from a script and record every start and end; the
// environment client is the real one, so a connection made through this
// connector reads the fake remote's environment.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrine/transport/connection/remote_storage.h"
#include "kestrine/transport/connector.h"

namespace vellumo::tests::fakes {

using kestrine::transport::RepositoryId;
using kestrine::transport::TransportError;

// What every fake storage client records, shared by all of one connector's.
struct StorageLedger {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> starts;  // session ids handed out
  std::vector<std::uint32_t> ends;
  std::vector<std::uint32_t> gets;  // the session of each get
  std::size_t start_calls = 0;
  std::uint32_t next_id = 1;
  // Repositories whose starts fail with this error (copied each time).
  std::vector<std::pair<RepositoryId, TransportError>> refusals;
  // The n-th start call (counted from 0) fails with this error.
  std::vector<std::pair<std::size_t, TransportError>> failing_calls;

  // Waits (at most `limit`) until `ends` holds `count` entries.
  bool wait_for_ends(std::size_t count, std::chrono::milliseconds limit);
};

class FakeStorage final : public kestrine::transport::RemoteStorage {
 public:
  explicit FakeStorage(std::shared_ptr<StorageLedger> ledger, std::uint64_t index)
      : ledger_(std::move(ledger)), index_(index) {}
  kestrine::transport::StorageCall<std::uint32_t> session_start(RepositoryId repository_id, std::string name) override;
  kestrine::transport::StorageCall<void> session_end(std::uint32_t session) override;
  // Answers an empty fragment and records which session asked.
  kestrine::transport::StorageCall<kestrine::transport::RemoteFragment> get(std::uint32_t session,
                                                                             kestrine::base::Address address) override;
  std::uint64_t index() const { return index_; }

 private:
  std::shared_ptr<StorageLedger> ledger_;
  std::uint64_t index_;
};

class FakeConnector final : public kestrine::transport::ServiceClientConnector {
 public:
  FakeConnector() = default;

  kestrine::transport::TransportResult<kestrine::transport::RemoteStorage> connect(
      std::weak_ptr<kestrine::transport::Connection> owner, std::string service_url, std::string auth_url,
      std::string identity, RepositoryId repository_id, std::uint64_t index,
      std::shared_ptr<kestrine::transport::SuppliedCredentials> credentials) const override;

  const std::shared_ptr<StorageLedger> ledger = std::make_shared<StorageLedger>();
  // Storage connects whose index is in this set fail with Disconnected.
  mutable std::mutex mutex;
  std::set<std::uint64_t> failing_indices;
  mutable std::vector<std::uint64_t> connected_indices;
  mutable std::vector<std::string> service_urls;
};

}  // namespace vellumo::tests::fakes

// A repository remote whose service clients reach the fake remote started in
// the test process: the transport connection to it (its service set-up marked
// done) behind a remote connection that serves no storage, and the cells a
// working copy's context takes for the remote cases: reachable, failed to
// connect, no remote configured, or reachable but not answering.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/remote_connection.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/registry.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::testing {

class ServiceOnlyRemote final : public storage::RemoteConnection {
 public:
  explicit ServiceOnlyRemote(std::shared_ptr<transport::Connection> connection)
      : connection_(std::move(connection)) {}
  boost::asio::awaitable<storage::TransportResult<storage::PendingRemoteSession>> start_session() override {
    co_return std::unexpected(error_set::transport_error_internal("no storage in this test"));
  }
  boost::asio::awaitable<storage::TransportResult<void>> ensure_repository_access(base::AddressContext) override {
    co_return std::unexpected(error_set::transport_error_internal("no storage in this test"));
  }
  void reset_connection() override {}
  std::shared_ptr<transport::Connection> service_connection() const override { return connection_; }

 private:
  std::shared_ptr<transport::Connection> connection_;
};

enum class RemoteCase { None, Failing, Reachable };

class FakeRemoteLink {
 public:
  FakeRemoteLink() {
    auto resolved = transport::resolve_remote_url(fake.remote_url());
    EXPECT_TRUE(resolved);
    auto credentials = std::make_shared<transport::SuppliedCredentials>("", "access-1");
    connection = std::make_shared<transport::Connection>(resolved->url, "alice", credentials, resolved->connector);
    connection->revision_cell->complete(transport::TransportOutcome<void>{});
  }

  // The cell a context gets for `which`.
  std::shared_ptr<repository::RemoteConnectionCell> cell(RemoteCase which) const {
    switch (which) {
      case RemoteCase::None:
        return nullptr;
      case RemoteCase::Failing:
        return std::make_shared<repository::RemoteConnectionCell>(
            repository::FailedState{error_set::transport_error_internal("remote refused the connection")});
      case RemoteCase::Reachable:
        break;
    }
    return std::make_shared<repository::RemoteConnectionCell>(
        repository::ConnectedState{std::make_shared<ServiceOnlyRemote>(connection)});
  }
  void attach(WorkingCopyContext& context, RemoteCase which) const { context.cell = cell(which); }

  vellumo::tests::fakes::FakeKestrineRemote fake;
  std::shared_ptr<transport::Connection> connection;
};

}  // namespace kestrine::revision::testing

// The administration and lock clients, built by the gRPC connector against the
// fake remote in the test process: what reaches the server (request bytes,
// bearer and repository id), the conversions of the replies, one log line per
// attempt, and the service discipline's resends.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/proto/lock.pb.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/grpc/admin_client.h"
#include "kestrine/transport/grpc/lock_client.h"
#include "kestrine/transport/registry.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"

namespace kestrine::transport {
namespace {

using vellumo::tests::fakes::FakeKestrineRemote;
namespace lockwire = quorvil::lock;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::net_runtime_handle().block_on(std::move(task));
}

class Logs {
 public:
  Logs() { base::set_host_log_callback(&Logs::collect, this); }
  ~Logs() { base::set_host_log_callback(nullptr, nullptr); }
  std::size_t count(std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [t, m] : lines_) n += (t == target && m == message) ? 1 : 0;
    return n;
  }

 private:
  static void collect(std::uint32_t, const char* target, std::size_t target_len, const char* message,
                      std::size_t message_len, void* user_data) {
    auto* self = static_cast<Logs*>(user_data);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(std::string(target, target_len), std::string(message, message_len));
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

RepositoryId repository_of(std::uint8_t seed) {
  RepositoryId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

ResourceInfo resource_of(std::uint8_t seed, std::string description) {
  ResourceInfo r;
  r.branch.fill(seed);
  r.hash.fill(static_cast<std::uint8_t>(seed + 1));
  r.description = std::move(description);
  return r;
}

class ServiceClientsTest : public ::testing::Test {
 protected:
  // Through the connector the registry gives for the remote's scheme, with a
  // supplied access token (the exchange hands it over unread).
  template <class Client, class Open>
  std::shared_ptr<Client> open(Open open) {
    auto resolved = resolve_remote_url(remote_.remote_url());
    EXPECT_TRUE(resolved);
    auto credentials = std::make_shared<SuppliedCredentials>("", "access-1");
    auto client = run(open(*resolved->connector, remote_.remote_url(), remote_.auth_url(), credentials));
    if (!client) {
      ADD_FAILURE() << client.error().display();
      return nullptr;
    }
    return *client;
  }
  std::shared_ptr<AdminClient> admin() {
    return open<AdminClient>([this](const TransportConnector& c, std::string url, std::string auth,
                                    std::shared_ptr<SuppliedCredentials> credentials) {
      return c.admin_client({}, std::move(url), std::move(auth), "alice", repository_, std::move(credentials));
    });
  }
  std::shared_ptr<LockClient> locks() {
    return open<LockClient>([this](const TransportConnector& c, std::string url, std::string auth,
                                   std::shared_ptr<SuppliedCredentials> credentials) {
      return c.lock_client({}, std::move(url), std::move(auth), "alice", repository_, std::move(credentials));
    });
  }

  // The metadata of the last call of `method`.
  FakeKestrineRemote::Received last(std::string_view method) const {
    FakeKestrineRemote::Received found;
    for (const auto& call : remote_.received()) {
      if (call.method == method) found = call;
    }
    return found;
  }

  void expect_repository_bound(std::string_view method) const {
    const auto call = last(method);
    auto bearer = call.metadata.find("authorization");
    ASSERT_NE(bearer, call.metadata.end()) << method;
    EXPECT_EQ(bearer->second, "Bearer access-1") << method;
    auto id = call.metadata.find("quorvil-repository-id-bin");
    ASSERT_NE(id, call.metadata.end()) << method;
    EXPECT_EQ(id->second, std::string(repository_.begin(), repository_.end())) << method;
  }

  FakeKestrineRemote remote_;
  RepositoryId repository_ = repository_of(0x50);
  Logs logs_;
};

TEST_F(ServiceClientsTest, ObliterateSendsTheAddressAndLogsOncePerAttempt) {
  auto client = admin();
  ASSERT_TRUE(client);
  base::Address address;
  address.hash.bytes.fill(0xab);
  address.context.bytes.fill(0x01);
  const std::string line = "Initiating remote obliterate for address " + base::fmt_address(address);

  ASSERT_TRUE(run(obliterate(*client, address)));
  expect_repository_bound("Obliterate");
  const std::string wire = std::string(32, '\xab') + std::string(16, '\x01');
  EXPECT_EQ(remote_.obliterated(), std::vector<std::string>{wire});
  EXPECT_EQ(last("Obliterate").request, obliterate_request(address).SerializeAsString());
  EXPECT_EQ(logs_.count(ADMIN_LOG_TARGET, line), 1u);

  // A lost channel: a second attempt after one reconnect, logged again.
  remote_.fail_next(14, "down", 1);
  ASSERT_TRUE(run(obliterate(*client, address)));
  EXPECT_EQ(client->record()->generation(), 2u);
  EXPECT_EQ(logs_.count(ADMIN_LOG_TARGET, line), 3u);

  // An overloaded server: resends within the attempt, not logged again.
  remote_.fail_next(8, "busy", 2);
  ASSERT_TRUE(run(obliterate(*client, address)));
  EXPECT_EQ(logs_.count(ADMIN_LOG_TARGET, line), 4u);
  EXPECT_EQ(remote_.obliterated().size(), 3u) << "the client keeps no memory of earlier calls";

  remote_.fail_next(7, "no", 1);
  auto refused = run(obliterate(*client, address));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::NotAuthorized>()) << refused.error().display();
}

TEST_F(ServiceClientsTest, LockOperationsRoundTripThroughTheServer) {
  auto client = locks();
  ASSERT_TRUE(client);
  const ResourceInfo a = resource_of(1, "scenes/a.blend");
  const ResourceInfo b = resource_of(2, "scenes/b.blend");
  const ResourceInfo c = resource_of(3, "textures/c.png");

  auto taken = run(lock_resources(*client, {a, b}, std::nullopt));
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(*taken, (std::vector<LockInfo>{{a, "user-1", 1999}, {b, "user-1", 1999}}));
  expect_repository_bound("Lock");

  // With an owner, even an empty one, the call is AdminLock; an empty owner
  // is not written.
  auto admin_taken = run(lock_resources(*client, {c}, std::string()));
  ASSERT_TRUE(admin_taken) << admin_taken.error().display();
  EXPECT_EQ(*admin_taken, (std::vector<LockInfo>{{c, "", 1999}}));
  lockwire::AdminLockRequest without_owner;
  *without_owner.add_resources() = resource_to_wire(c);
  EXPECT_EQ(last("AdminLock").request, without_owner.SerializeAsString());

  auto status = run(lock_status(*client, {b, resource_of(9, "")}));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (std::vector<LockInfo>{{b, "user-1", 1999}}));

  struct QueryCase {
    std::optional<std::array<std::uint8_t, 16>> branch;
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::vector<ResourceInfo> expected;
    std::string wire;
  };
  const QueryCase queries[] = {
      {std::nullopt, std::nullopt, std::nullopt, {a, b, c}, ""},
      {a.branch, std::nullopt, std::nullopt, {a}, "\x0a\x10" + std::string(16, '\x01')},
      {std::nullopt, std::string("user-1"), std::nullopt, {a, b}, "\x12\x06user-1"},
      {std::nullopt, std::nullopt, std::string("scenes"), {a, b}, "\x1a\x06scenes"},
      // A filter given as an empty text is sent, with length 0.
      {std::nullopt, std::string(), std::nullopt, {c}, std::string("\x12\x00", 2)},
  };
  for (const QueryCase& q : queries) {
    auto found = run(query_locks(*client, q.branch, q.first, q.second));
    ASSERT_TRUE(found) << found.error().display();
    std::vector<ResourceInfo> resources;
    for (const auto& lock : *found) resources.push_back(lock.resource);
    EXPECT_EQ(resources, q.expected) << q.wire.size();
    EXPECT_EQ(last("Query").request, q.wire);
  }

  auto released = run(unlock_resources(*client, {b, a, resource_of(9, "")}));
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, (std::vector<ResourceInfo>{b, a}));
  auto after = run(lock_status(*client, {a, b}));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());

  for (const char* text : {"Locking resources", "Querying resources", "Fetching resource lock status",
                           "Releasing resources"}) {
    EXPECT_GE(logs_.count(LOCK_LOG_TARGET, text), 1u) << text;
  }
  EXPECT_EQ(logs_.count(LOCK_LOG_TARGET, "Locking resources"), 2u);
}

TEST_F(ServiceClientsTest, LockFailuresAreMappedAndOverloadIsWaitedOut) {
  auto client = locks();
  ASSERT_TRUE(client);
  remote_.fail_next(8, "busy", 2);
  auto waited = run(lock_resources(*client, {resource_of(1, "x")}, std::nullopt));
  ASSERT_TRUE(waited) << waited.error().display();
  EXPECT_EQ(remote_.calls("Lock"), 3u);
  EXPECT_EQ(logs_.count(LOCK_LOG_TARGET, "Locking resources"), 1u);

  remote_.fail_next(5, "gone", 1);
  auto missing = run(lock_status(*client, {resource_of(1, "x")}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<error_set::NotFound>()) << missing.error().display();

  remote_.fail_next(14, "down", 100);
  auto lost = run(unlock_resources(*client, {resource_of(1, "x")}));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().holds<error_set::Disconnected>()) << lost.error().display();
  EXPECT_EQ(logs_.count(LOCK_LOG_TARGET, "Releasing resources"), 3u);
}

TEST(LockConversions, ShortOrMissingFieldsReadAsZero) {
  struct Case {
    std::string branch;
    std::string hash;
    std::array<std::uint8_t, 16> expected_branch;
    std::array<std::uint8_t, 32> expected_hash;
  };
  std::array<std::uint8_t, 16> sevens{};
  sevens.fill(7);
  std::array<std::uint8_t, 32> nines{};
  nines.fill(9);
  const Case cases[] = {
      {std::string(16, '\x07'), std::string(32, '\x09'), sevens, nines},
      {std::string(20, '\x07'), std::string(40, '\x09'), sevens, nines},
      {std::string(8, '\x07'), std::string(31, '\x09'), {}, {}},
      {"", "", {}, {}},
  };
  for (const Case& c : cases) {
    lockwire::Resource wire;
    wire.set_branch(c.branch);
    wire.set_hash(c.hash);
    wire.set_description("d");
    const ResourceInfo read = resource_from_wire(wire);
    EXPECT_EQ(read.branch, c.expected_branch) << c.branch.size();
    EXPECT_EQ(read.hash, c.expected_hash) << c.hash.size();
    EXPECT_EQ(read.description, "d");
  }

  lockwire::Lock bare;
  bare.set_owner("o");
  EXPECT_EQ(lock_from_wire(bare), (LockInfo{ResourceInfo{}, "o", 0}));
  lockwire::Lock timed;
  timed.mutable_locked_at()->set_seconds(1);
  timed.mutable_locked_at()->set_nanos(999'999'999);
  EXPECT_EQ(lock_from_wire(timed).locked_at, 1999u);
}

}  // namespace
}  // namespace kestrine::transport

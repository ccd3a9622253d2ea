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
#include "kestrine/transport/grpc/repository_client.h"
#include "kestrine/transport/grpc/revision_client.h"
#include "kestrine/transport/grpc/storage_replies.h"
#include "kestrine/transport/registry.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/fakes/kestrine_remote/library_logs.h"

namespace kestrine::transport {
namespace {

using vellumo::tests::fakes::FakeKestrineRemote;
using vellumo::tests::fakes::LibraryLogs;
namespace lockwire = quorvil::lock;

// Blocks the test thread until the coroutine has finished on the library's own net runtime, so the
// calls below read as plain sequential steps. The task must be moved in because it is consumed by
// running.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::net_runtime_handle().block_on(std::move(task));
}

// Gives consecutive bytes from the seed, so 0x50 yields 0x50, 0x51 and so on up to 0x5f. Since no
// two bytes are equal, an id that was reversed or shifted on its way to the server would not
// compare equal.
RepositoryId repository_of(std::uint8_t seed) {
  RepositoryId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// Branch and hash get different fill bytes, so a conversion that mixed them up would show: seed 1
// gives a branch of 0x01 bytes and a hash of 0x02 bytes.
ResourceInfo resource_of(std::uint8_t seed, std::string description) {
  ResourceInfo r;
  r.branch.fill(seed);
  r.hash.fill(static_cast<std::uint8_t>(seed + 1));
  r.description = std::move(description);
  return r;
}

// Gtest builds a new fixture for each test, so every test talks to its own fake remote. Within one
// test the steps share that remote's state and its call and log records, which is why many of the
// expected counts below include earlier steps.
class ServiceClientsTest : public ::testing::Test {
 protected:
  // Through the connector the registry gives for the remote's scheme, with a
  // supplied access token (the exchange hands it over unread).
  template <class Client, class Open>
  std::shared_ptr<Client> open(Open open) {
    auto resolved = resolve_remote_url(remote_.remote_url());
    EXPECT_TRUE(resolved);
    // The second argument is the access token that expect_repository_bound looks for as the
    // bearer. The first, an identity token, stays empty here, while repositories() fills them the
    // other way round.
    auto credentials = std::make_shared<SuppliedCredentials>("", "access-1");
    auto client = run(open(*resolved->connector, remote_.remote_url(), remote_.auth_url(), credentials));
    if (!client) {
      // ASSERT macros need a function returning void, so a failed open is recorded with
      // ADD_FAILURE and answered with null. Callers must therefore check the pointer with
      // ASSERT_TRUE before using it.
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
  std::shared_ptr<RevisionClient> revisions() {
    return open<RevisionClient>([this](const TransportConnector& c, std::string url, std::string auth,
                                       std::shared_ptr<SuppliedCredentials> credentials) {
      return c.revision_client({}, std::move(url), std::move(auth), "alice", repository_, std::move(credentials));
    });
  }
  // Not bound to a repository: the calls carry the user token, here the
  // supplied identity token.
  std::shared_ptr<RepositoryClient> repositories() {
    auto resolved = resolve_remote_url(remote_.remote_url());
    EXPECT_TRUE(resolved);
    // With no access token supplied, a call that needed one could not pass unnoticed: the
    // repository test expects "Bearer identity-1" and no repository id in the metadata.
    auto credentials = std::make_shared<SuppliedCredentials>("identity-1", "");
    auto client = run(resolved->connector->repository_client({}, remote_.remote_url(), remote_.auth_url(), "alice",
                                                             credentials));
    if (!client) {
      ADD_FAILURE() << client.error().display();
      return nullptr;
    }
    return *client;
  }
  std::shared_ptr<LockClient> locks() {
    return open<LockClient>([this](const TransportConnector& c, std::string url, std::string auth,
                                   std::shared_ptr<SuppliedCredentials> credentials) {
      return c.lock_client({}, std::move(url), std::move(auth), "alice", repository_, std::move(credentials));
    });
  }

  // The metadata of the last call of `method`.
  FakeKestrineRemote::Received last(std::string_view method) const {
    // The loop runs on after a match, so the latest call replaces earlier ones. If the method was
    // never called, the result is a default record with empty metadata. The record is a copy and
    // stays valid when more calls arrive.
    FakeKestrineRemote::Received found;
    for (const auto& call : remote_.received()) {
      if (call.method == method) found = call;
    }
    return found;
  }

  // Checks that the latest call of the method carried both the access token and the repository id.
  // An ASSERT in here leaves just this helper, not the test that called it, and the method name in
  // the message tells which call failed.
  void expect_repository_bound(std::string_view method) const {
    const auto call = last(method);
    auto bearer = call.metadata.find("authorization");
    ASSERT_NE(bearer, call.metadata.end()) << method;
    EXPECT_EQ(bearer->second, "Bearer access-1") << method;
    auto id = call.metadata.find("quorvil-repository-id-bin");
    ASSERT_NE(id, call.metadata.end()) << method;
    // gRPC hands over metadata whose key ends in "-bin" as raw bytes, so the value is compared
    // with the id's bytes and not with a hex or base64 text.
    EXPECT_EQ(id->second, std::string(repository_.begin(), repository_.end())) << method;
  }

  // The members are destroyed in reverse order, so the log capture goes first and the fake remote
  // last. Clients are locals of the test bodies and are released before any of these.
  FakeKestrineRemote remote_;
  RepositoryId repository_ = repository_of(0x50);
  LibraryLogs logs_;
};

// The log count is cumulative over the steps: 1 after the plain call, 3 after the lost channel
// (two attempts), 4 after the overload (one attempt with two resends).
TEST_F(ServiceClientsTest, ObliterateSendsTheAddressAndLogsOncePerAttempt) {
  auto client = admin();
  ASSERT_TRUE(client);
  base::Address address;
  address.hash.bytes.fill(0xab);
  address.context.bytes.fill(0x01);
  const std::string line = "Initiating remote obliterate for address " + base::fmt_address(address);

  ASSERT_TRUE(run(obliterate(*client, address)));
  expect_repository_bound("Obliterate");
  // The address travels as one run of 48 bytes, the 32 of the hash followed by the 16 of the
  // context, with nothing between them.
  const std::string wire = std::string(32, '\xab') + std::string(16, '\x01');
  EXPECT_EQ(remote_.obliterated(), std::vector<std::string>{wire});
  EXPECT_EQ(last("Obliterate").request, obliterate_request(address).SerializeAsString());
  EXPECT_EQ(logs_.count(ADMIN_LOG_TARGET, line), 1u);

  // A lost channel: a second attempt after one reconnect, logged again.
  remote_.fail_next(14, "down", 1);
  ASSERT_TRUE(run(obliterate(*client, address)));
  // The generation shows that the channel was really replaced: it stands at 2 after one reconnect,
  // and the second attempt then succeeded on the new channel.
  EXPECT_EQ(client->record()->generation(), 2u);
  EXPECT_EQ(logs_.count(ADMIN_LOG_TARGET, line), 3u);

  // An overloaded server: resends within the attempt, not logged again.
  remote_.fail_next(8, "busy", 2);
  ASSERT_TRUE(run(obliterate(*client, address)));
  EXPECT_EQ(logs_.count(ADMIN_LOG_TARGET, line), 4u);
  // Three successful calls for one address leave three entries on the server. The failed tries are
  // not among them.
  EXPECT_EQ(remote_.obliterated().size(), 3u) << "the client keeps no memory of earlier calls";

  // PERMISSION_DENIED comes back to the caller as NotAuthorized. One failure is enough to see it,
  // so it is not retried; a second try would have succeeded.
  remote_.fail_next(7, "no", 1);
  auto refused = run(obliterate(*client, address));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::NotAuthorized>()) << refused.error().display();
}

// The steps build on each other: a and b are locked for "user-1" and c without an owner, the
// queries then filter those three locks, and the release at the end takes away a and b.
TEST_F(ServiceClientsTest, LockOperationsRoundTripThroughTheServer) {
  auto client = locks();
  ASSERT_TRUE(client);
  // The three resources differ in branch, and two of them share the "scenes" beginning, so each
  // query filter below selects a different, predictable subset.
  const ResourceInfo a = resource_of(1, "scenes/a.blend");
  const ResourceInfo b = resource_of(2, "scenes/b.blend");
  const ResourceInfo c = resource_of(3, "textures/c.png");

  // Without an owner argument the plain Lock call is used, and the owner in the reply is the one
  // the server chose, here "user-1".
  auto taken = run(lock_resources(*client, {a, b}, std::nullopt));
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(*taken, (std::vector<LockInfo>{{a, "user-1", 1999}, {b, "user-1", 1999}}));
  expect_repository_bound("Lock");

  // With an owner, even an empty one, the call is AdminLock; an empty owner
  // is not written.
  auto admin_taken = run(lock_resources(*client, {c}, std::string()));
  ASSERT_TRUE(admin_taken) << admin_taken.error().display();
  EXPECT_EQ(*admin_taken, (std::vector<LockInfo>{{c, "", 1999}}));
  // The expected request is built without touching the owner field. Comparing serialized bytes
  // proves that it is absent, which a comparison of values could not tell from an empty one.
  lockwire::AdminLockRequest without_owner;
  *without_owner.add_resources() = resource_to_wire(c);
  EXPECT_EQ(last("AdminLock").request, without_owner.SerializeAsString());

  // A resource that nobody has locked is left out of the answer and is not an error, so the reply
  // can be shorter than the request.
  auto status = run(lock_status(*client, {b, resource_of(9, "")}));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (std::vector<LockInfo>{{b, "user-1", 1999}}));

  // Each filter is optional, and an absent one adds no bytes. The wire text pins the field
  // numbers: tag 0x0a is field 1 (the branch), 0x12 is field 2 and 0x1a is field 3, each followed
  // by a length.
  struct QueryCase {
    std::optional<std::array<std::uint8_t, 16>> branch;
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::vector<ResourceInfo> expected;
    std::string wire;
  };
  // The branch row is 0x0a, then length 0x10, then 16 bytes, 18 in all. The last row finds c
  // because c was locked with an empty owner. Its text needs the explicit length 2, as a plain
  // literal would end at the zero byte.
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
    // The printed wire length helps to tell which row failed: 0, 18, 8, 8 and 2 in the order of
    // the table.
    EXPECT_EQ(resources, q.expected) << q.wire.size();
    EXPECT_EQ(last("Query").request, q.wire);
  }

  auto released = run(unlock_resources(*client, {b, a, resource_of(9, "")}));
  ASSERT_TRUE(released);
  // The answer names the resources really released, in the order they were asked for: b before a,
  // and nothing for the one that was never locked.
  EXPECT_EQ(*released, (std::vector<ResourceInfo>{b, a}));
  auto after = run(lock_status(*client, {a, b}));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());

  for (const char* text : {"Locking resources", "Querying resources", "Fetching resource lock status",
                           "Releasing resources"}) {
    EXPECT_GE(logs_.count(LOCK_LOG_TARGET, text), 1u) << text;
  }
  // Lock and AdminLock write the same line, so the two successful lock calls above give two. The
  // loop before it asks for at least one, since queries and status calls run several times.
  EXPECT_EQ(logs_.count(LOCK_LOG_TARGET, "Locking resources"), 2u);
}

// An overload is waited out inside one attempt, while a lost channel costs whole attempts. The log
// count tells them apart, because a line is written per attempt.
TEST_F(ServiceClientsTest, LockFailuresAreMappedAndOverloadIsWaitedOut) {
  auto client = locks();
  ASSERT_TRUE(client);
  remote_.fail_next(8, "busy", 2);
  auto waited = run(lock_resources(*client, {resource_of(1, "x")}, std::nullopt));
  ASSERT_TRUE(waited) << waited.error().display();
  // Two refused calls and the one that succeeded make three on the server, although the operation
  // was logged once.
  EXPECT_EQ(remote_.calls("Lock"), 3u);
  EXPECT_EQ(logs_.count(LOCK_LOG_TARGET, "Locking resources"), 1u);

  remote_.fail_next(5, "gone", 1);
  auto missing = run(lock_status(*client, {resource_of(1, "x")}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<error_set::NotFound>()) << missing.error().display();

  // The hundred failures far exceed the number of attempts, so none can succeed. The three log
  // lines show that the client gives up after three attempts and reports Disconnected.
  remote_.fail_next(14, "down", 100);
  auto lost = run(unlock_resources(*client, {resource_of(1, "x")}));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().holds<error_set::Disconnected>()) << lost.error().display();
  EXPECT_EQ(logs_.count(LOCK_LOG_TARGET, "Releasing resources"), 3u);
}

// The length cannot be deduced from the value and has to be written out: 16 for branch ids, 32 for
// hashes. It must match the target type, since arrays of different length do not convert.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out{};
  out.fill(value);
  return out;
}

// Built from iterators, so zero bytes inside the array are kept; building from a character pointer
// would stop at the first one.
template <std::size_t N>
std::string raw(const std::array<std::uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& bytes) {
  return base::fmt_hex(std::span<const std::uint8_t>(bytes));
}

// The steps depend on order: the nameless branch is created early so that a later lookup can find
// it, and the delete comes last because it marks the branch that the lookups use.
TEST_F(ServiceClientsTest, BranchesAreCreatedLookedUpAndDeleted) {
  auto client = revisions();
  ASSERT_TRUE(client);
  const BranchId id = filled<16>(0xab);
  const BranchPoint point{filled<16>(1), filled<32>(2)};

  auto latest = run(branch_create(*client, id, "main", "work", "alice", {point}));
  ASSERT_TRUE(latest) << latest.error().display();
  EXPECT_EQ(*latest, filled<32>(0x11));
  expect_repository_bound("BranchCreate");
  EXPECT_EQ(logs_.count(REVISION_LOG_TARGET, "Creating remote branch main (" + hex_of(id) + ") with stack [" +
                                                 "BranchPoint { branch: " + hex_of(point.branch) +
                                                 ", revision: " + hex_of(point.revision) + " }]"),
            1u);
  // The template text is the same line with both hex values empty. They add 32 digits for the
  // 16-byte id and 64 for the 32-byte revision, 96 in total.
  EXPECT_EQ(branch_point_debug(point).size(), std::string("BranchPoint { branch: , revision:  }").size() + 96);

  // Empty texts are left out, but the creator is always written; an empty
  // stack writes nothing.
  const BranchId bare = filled<16>(0);
  ASSERT_TRUE(run(branch_create(*client, bare, "", "", "", {})));
  // An id of zero bytes is still written, because its 16 bytes have a length. The trailing 0x1a
  // 0x00 is field 3, the creator, present with length 0.
  EXPECT_EQ(last("BranchCreate").request, "\x0a\x10" + raw(bare) + std::string("\x1a\x00", 2));

  // Here strip_ids tells the fake to leave ids out of its replies. An id that was asked for then
  // fills the gap, but a lookup by name has nothing to fall back on and yields the zero id.
  struct GetCase {
    std::optional<BranchId> id;
    std::optional<std::string> name;
    bool strip_ids;
    std::string wire;
    BranchId expected_id;
  };
  const GetCase gets[] = {
      {id, std::string("other"), false, "\x0a\x10" + raw(id), id},  // the id wins
      {std::nullopt, std::string("main"), false, "\x12\x04main", id},
      {id, std::nullopt, true, "\x0a\x10" + raw(id), id},  // no id in the reply: the one asked for
      {std::nullopt, std::string("main"), true, "\x12\x04main", BranchId{}},
  };
  for (const GetCase& g : gets) {
    remote_.set_strip_branch_ids(g.strip_ids);
    auto branch = run(branch_get(*client, g.id, g.name));
    ASSERT_TRUE(branch) << branch.error().display();
    EXPECT_EQ(branch->id, g.expected_id);
    EXPECT_EQ(branch->latest, filled<32>(0x11));
    EXPECT_EQ(last("BranchGet").request, g.wire);
  }
  // The setting belongs to the fake and outlives the loop, so it is put back before the later
  // lookups.
  remote_.set_strip_branch_ids(false);
  const std::string query = "Query branch: id[Some(" + hex_of(id) + ")] / name[Some(\"other\")] in repository " +
                            hex_of(repository_);
  // The count is 1 although the completion line starts with the same text, so whole messages are
  // compared. One row of the table combines this id with the name "other", and the log shows both
  // even though the id alone is sent.
  EXPECT_EQ(logs_.count(REVISION_LOG_TARGET, query), 1u);
  EXPECT_EQ(logs_.count(REVISION_LOG_TARGET, query + " complete: ID " + hex_of(id) + " latest " +
                                                 hex_of(filled<32>(0x11)) + " metadata " + hex_of(filled<32>(0))),
            1u);

  // Neither id nor name: the empty name is sent, and the server decides (it
  // holds the nameless branch made above).
  auto nameless = run(branch_get(*client, std::nullopt, std::nullopt));
  ASSERT_TRUE(nameless) << nameless.error().display();
  EXPECT_EQ(nameless->id, bare);
  EXPECT_EQ(last("BranchGet").request, std::string("\x12\x00", 2));
  auto unknown = run(branch_get(*client, filled<16>(0x66), std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().holds<error_set::NotFound>()) << unknown.error().display();

  ASSERT_TRUE(run(branch_delete(*client, id)));
  EXPECT_EQ(logs_.count(REVISION_LOG_TARGET, "Deleting remote branch " + hex_of(id)), 1u);
  // A deleted branch can still be looked up. It comes back as a success with its deleted flag set,
  // so callers have to look at the flag.
  auto deleted = run(branch_get(*client, id, std::nullopt));
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->deleted);
  // A reply without a branch is success for a delete.
  ASSERT_TRUE(run(branch_delete(*client, filled<16>(0x77))));
}

TEST_F(ServiceClientsTest, BranchListIsCollectedWholeAndStartsOverOnResend) {
  auto client = revisions();
  ASSERT_TRUE(client);
  // A stream that ends without any branch is a successful empty listing. This call also adds one
  // to the call and log counts checked further down.
  auto empty = run(branch_list(*client));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());

  std::vector<RemoteBranchEntry> expected;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    kestrine::revision::v1::Branch branch;
    branch.set_id(std::string(16, static_cast<char>(i)));
    branch.set_name("b" + std::to_string(i));
    branch.set_creator("c");
    branch.set_category("k");
    branch.set_created(100 + i);
    branch.set_latest(std::string(40, static_cast<char>(0x20 + i)));  // longer: its first 32 bytes
    // The second branch is marked deleted, yet it is expected in the listing like the others: the
    // client does not filter.
    branch.set_deleted(i == 2);
    auto* point = branch.add_stack();
    point->set_branch_id(std::string(8, '\x01'));  // short: zero
    point->set_revision_signature(std::string(32, '\x05'));
    remote_.put_branch(branch);
    // The entry takes the category before the creator, the reverse of the setters above. The
    // values "k" and "c" differ so that a swap would be noticed.
    expected.push_back(RemoteBranchEntry{filled<16>(i), "b" + std::to_string(i), "k", "c", 100u + i,
                                         filled<32>(static_cast<std::uint8_t>(0x20 + i)),
                                         {BranchPoint{BranchId{}, filled<32>(5)}}});
  }
  // The expected list stays at the three branches with this switched on, so what it adds to the
  // stream must not turn into an entry.
  remote_.set_blank_in_branch_list(true);
  // The first stream breaks after two branches with RESOURCE_EXHAUSTED: the
  // listing starts over and answers the second stream's three.
  remote_.break_branch_list({{2, 8}});
  auto listed = run(branch_list(*client));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, expected);
  // One call for the empty listing, one for the broken stream and one for the restart. Had the two
  // branches of the broken stream been kept, the answer would hold five entries and not three.
  EXPECT_EQ(remote_.calls("BranchList"), 3u);
  EXPECT_EQ(last("BranchList").request, "");
  expect_repository_bound("BranchList");
  EXPECT_EQ(logs_.count(REVISION_LOG_TARGET, "List branches"), 2u) << "once per attempt, not per resend";

  // NOT_FOUND after one branch fails the whole listing. It is not resent, and the branch already
  // received is not handed out as a partial result.
  remote_.break_branch_list({{1, 5}});
  auto missing = run(branch_list(*client));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<error_set::NotFound>()) << missing.error().display();
}

TEST_F(ServiceClientsTest, PushRevisionListAndMetadata) {
  auto client = revisions();
  ASSERT_TRUE(client);
  const BranchId id = filled<16>(0xab);
  ASSERT_TRUE(run(branch_create(*client, id, "main", "", "alice", {})));

  // The two flags are written only when true, as fields 3 and 4: "\x18\x01\x20\x01" for both,
  // nothing at all for neither.
  struct PushCase {
    bool first;
    bool second;
    std::string tail;
    BranchPushOutcome expected;
  };
  const Hash32 revision = filled<32>(0x42);
  const PushCase pushes[] = {
      {false, false, "", {revision, 1, false, std::nullopt}},
      {true, true, std::string("\x18\x01\x20\x01"), {revision, 2, true, std::string("pushed")}},
  };
  for (const PushCase& p : pushes) {
    auto pushed = run(branch_push(*client, id, revision, p.first, p.second));
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_EQ(*pushed, p.expected);
    // The fixed part is 18 bytes for the id and 34 for the revision (tag, length 0x20, 32 bytes).
    // The flags follow and make 56 bytes in the second row.
    EXPECT_EQ(last("BranchPush").request, "\x0a\x10" + raw(id) + "\x12\x20" + raw(revision) + p.tail);
  }
  EXPECT_EQ(logs_.count(REVISION_LOG_TARGET, "Pushing branch: " + hex_of(id) + " at " + hex_of(revision)), 2u);

  kestrine::revision::v1::RevisionListResponse page;
  auto* item = page.add_items();
  item->set_number(7);
  item->set_signature(std::string(32, '\x07'));
  // One byte short of a hash, so it reads as the zero hash in the expected page. The signature for
  // the other direction is never set and reads as zero too.
  item->set_metadata(std::string(31, '\x08'));
  item->set_state("abcde");
  page.set_signature_forward(std::string(32, '\x09'));
  remote_.set_revision_page(page, std::string("walk-back"));
  struct ListCase {
    RevisionListQuery query;
    std::string wire;
  };
  // The branch query is a nested message in field 1, hence two lengths: 0x12 is 18 bytes for the
  // id alone, 0x14 is 20 once the number 5 adds "\x10\x05". The number 0 is not written. The
  // signature query uses field 2 instead.
  const ListCase lists[] = {
      {BranchNumberQuery{id, 0}, "\x0a\x12\x0a\x10" + raw(id)},
      {BranchNumberQuery{id, 5}, "\x0a\x14\x0a\x10" + raw(id) + "\x10\x05"},
      {SignatureQuery{revision}, "\x12\x20" + raw(revision)},
  };
  for (const ListCase& l : lists) {
    auto listed = run(revision_list(*client, l.query));
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(*listed, (RevisionPage{{RemoteRevision{7, filled<32>(7), Hash32{}, "abcde"}}, filled<32>(9), Hash32{}}));
    EXPECT_EQ(last("RevisionList").request, l.wire);
  }
  EXPECT_EQ(logs_.count(REVISION_LOG_TARGET, "Revision list strategy: walk-back"), 3u);
  // An empty page is still a success. The count of strategy lines must stay at the three from the
  // loop.
  remote_.set_revision_page({}, std::nullopt);
  ASSERT_TRUE(run(revision_list(*client, SignatureQuery{revision})));
  EXPECT_EQ(logs_.count(REVISION_LOG_TARGET, "Revision list strategy: walk-back"), 3u) << "no header, no line";

  // A branch whose metadata was never set answers the zero hash and not an error. That zero is
  // also what the first set has to give as its expected value.
  auto none = run(branch_metadata_get(*client, id));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, Hash32{});
  EXPECT_EQ(last("BranchMetadataGet").request, "\x0a\x10" + raw(id));
  const Hash32 first = filled<32>(0x31);
  // Setting is a compare-and-swap: the first hash is what the caller believes is stored, the
  // second is the new one. It applies here because nothing has been stored yet.
  auto applied = run(branch_metadata_set(*client, id, Hash32{}, first));
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, (MetadataSetOutcome{true, first}));
  EXPECT_EQ(last("BranchMetadataSet").request,
            "\x0a\x10" + raw(id) + "\x12\x20" + raw(Hash32{}) + "\x1a\x20" + raw(first));
  // 18 bytes for the id and 34 for each of the two hashes. The expected hash is sent even when it
  // is all zero.
  EXPECT_EQ(last("BranchMetadataSet").request.size(), 86u);
  // A stale expectation: not applied, the server's hash reported.
  auto stale = run(branch_metadata_set(*client, id, Hash32{}, filled<32>(0x32)));
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, (MetadataSetOutcome{false, first}));
  auto now = run(branch_metadata_get(*client, id));
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, first);
  // The refused set is logged like the applied one, as the line is written for the attempt and not
  // for its outcome.
  EXPECT_EQ(logs_.count(REVISION_LOG_TARGET, "Setting branch metadata for " + hex_of(id)), 2u);
  EXPECT_EQ(logs_.count(REVISION_LOG_TARGET, "Getting branch metadata for " + hex_of(id)), 2u);
}

// These calls carry the repository id in the request and not in the metadata, since the client is
// not bound to a repository.
TEST_F(ServiceClientsTest, RepositoriesAreCreatedListedAndTheirMetadataSwapped) {
  auto client = repositories();
  ASSERT_TRUE(client);
  const RepositoryId id = repository_of(0x10);
  const BranchId branch = filled<16>(0x20);

  auto made = run(repository_create(*client, id, "abc", "", branch, "main", "", 12345));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, (RemoteRepository{"abc", id, Hash32{}}));
  // The empty third field is left out, but the empty sixth one (tag 0x32) is written with length
  // 0. The 12345 appears nowhere in the request. "abc" is a separate literal because a hex escape
  // would swallow its letters.
  EXPECT_EQ(last("RepositoryCreate").request,
            "\x0a\x10" + raw(id) + "\x12\x03" "abc" "\x22\x10" + raw(branch) + "\x2a\x04" "main" +
                std::string("\x32\x00", 2));
  const auto call = last("RepositoryCreate");
  auto bearer = call.metadata.find("authorization");
  ASSERT_NE(bearer, call.metadata.end());
  EXPECT_EQ(bearer->second, "Bearer identity-1");
  EXPECT_EQ(call.metadata.count("quorvil-repository-id-bin"), 0u);

  auto again = run(repository_create(*client, id, "abc", "", branch, "main", "", 0));
  ASSERT_FALSE(again) << "the server's refusal is passed on";

  struct GetCase {
    std::optional<RepositoryId> id;
    std::optional<std::string> name;
    std::string wire;
  };
  const GetCase gets[] = {
      {id, std::string("other"), "\x0a\x10" + raw(id)},
      {std::nullopt, std::string("abc"), "\x12\x03" "abc"},
  };
  for (const GetCase& g : gets) {
    auto found = run(repository_get(*client, g.id, g.name));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->id, id);
    EXPECT_EQ(last("RepositoryGet").request, g.wire);
  }
  // The reply's id is never replaced by the one asked for.
  remote_.set_strip_repository_ids(true);
  auto stripped = run(repository_get(*client, id, std::nullopt));
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->id, RepositoryId{});
  remote_.set_strip_repository_ids(false);

  // Taken before the call so that the check below can show that the refusal was made by the
  // client. This differs from branch_get, which sends an empty name when neither id nor name is
  // given.
  const std::size_t sent = remote_.calls("RepositoryGet");
  auto neither = run(repository_get(*client, std::nullopt, std::nullopt));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().display(), NO_QUERY_PARAMETERS);
  EXPECT_EQ(remote_.calls("RepositoryGet"), sent) << "nothing is sent";
  auto empty_name = run(repository_get(*client, std::nullopt, std::string()));
  ASSERT_FALSE(empty_name);
  EXPECT_TRUE(empty_name.error().holds<error_set::NotFound>()) << "an empty reply is NotFound";
  EXPECT_EQ(last("RepositoryGet").request, std::string("\x12\x00", 2));

  const RepositoryId second = repository_of(0x30);
  ASSERT_TRUE(run(repository_create(*client, second, "def", "d", branch, "", "bob", 0)));
  // One overload reply before the listing: the resend must give the full list once, with no error
  // reaching the caller.
  remote_.fail_next(8, "busy", 1);
  auto listed = run(repository_list(*client));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, (std::vector<RemoteRepository>{{"abc", id, Hash32{}}, {"def", second, Hash32{}}}));
  EXPECT_EQ(last("RepositoryList").request, "");

  const Hash32 next = filled<32>(0x44);
  auto swapped = run(repository_metadata_set(*client, id, Hash32{}, next));
  ASSERT_TRUE(swapped) << swapped.error().display();
  EXPECT_EQ(*swapped, (MetadataSetOutcome{true, next}));
  EXPECT_EQ(last("RepositoryMetadataSet").request.size(), 86u);
  auto stale = run(repository_metadata_set(*client, id, Hash32{}, filled<32>(0x45)));
  ASSERT_TRUE(stale);
  // The refused swap reports the hash that is stored, so a caller can try again with that as its
  // expectation.
  EXPECT_EQ(*stale, (MetadataSetOutcome{false, next}));
  auto read = run(repository_metadata_get(*client, id));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, next);
  EXPECT_EQ(last("RepositoryMetadataGet").request, "\x0a\x10" + raw(id));

  ASSERT_TRUE(run(repository_delete(*client, id)));
  ASSERT_TRUE(run(repository_delete(*client, id))) << "a reply without a repository is success";
  auto gone = run(repository_get(*client, id, std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().holds<error_set::NotFound>());
}

TEST(RevisionConversions, StrategyTextsAndShortFields) {
  // Printable ASCII and the tab are shown as they are. A single byte outside that, such as 0x7f or
  // part of a UTF-8 letter, turns the whole text into "unknown" rather than being cut out. An
  // empty text stays empty.
  const std::pair<std::string, std::string> strategies[] = {
      {"walk", "walk"}, {"a\tb", "a\tb"}, {"caf\xc3\xa9", "unknown"}, {"x\x7f", "unknown"}, {"", ""}};
  for (const auto& [value, shown] : strategies) {
    EXPECT_EQ(strategy_text(value), shown) << value;
  }
  kestrine::revision::v1::BranchPoint point;
  // A field that is too long is cut, so 20 bytes give the first 16. One that is too short is not
  // padded: 31 bytes give a zero hash.
  point.set_branch_id(std::string(20, '\x03'));
  point.set_revision_signature(std::string(31, '\x04'));
  EXPECT_EQ(branch_point_from_proto(point), (BranchPoint{filled<16>(3), Hash32{}}));
}

TEST(StorageReplies, ItemStatusGetRepliesAndAddresses) {
  namespace wire = kestrine::storage::v1;
  // An absent code stands for a reply with no status at all, which counts as success just like
  // code 0.
  struct StatusCase {
    std::optional<int> code;
    std::string message;
    std::string kind;  // "" for success
  };
  const StatusCase statuses[] = {
      {std::nullopt, "", ""},
      {0, "ignored", ""},
      {5, "gone", "NotFound"},
      {7, "no", "NotAuthorized"},
      {14, "down", "Disconnected"},
      {17, "odd", "Disconnected"},  // outside 0..16: Unknown
      {-1, "odd", "Disconnected"},
  };
  for (const StatusCase& c : statuses) {
    wire::ItemStatus status;
    if (c.code) {
      status.set_code(*c.code);
      status.set_message(c.message);
    }
    auto read = grpc::item_status_result(c.code ? &status : nullptr);
    // A row without a code prints as -100, a number that no row uses, so the failing row can be
    // told from the message.
    EXPECT_EQ(read.has_value(), c.kind.empty()) << c.code.value_or(-100);
    if (!read && c.kind == "NotFound") { EXPECT_TRUE(read.error().holds<error_set::NotFound>()); }
    if (!read && c.kind == "NotAuthorized") { EXPECT_TRUE(read.error().holds<error_set::NotAuthorized>()); }
    if (!read && c.kind == "Disconnected") { EXPECT_TRUE(read.error().holds<error_set::Disconnected>()); }
  }

  wire::GetResponse ok;
  ok.mutable_fragment()->set_flags(1);
  ok.mutable_fragment()->set_size_payload(5);
  ok.mutable_fragment()->set_size_content(9);
  ok.set_payload("hello");
  // Setting the message creates a status with code 0. The reply must therefore be read as a
  // success even though a status is present.
  ok.mutable_status()->set_message("ignored");
  auto read = grpc::get_reply_result(ok);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->fragment, (base::Fragment{1, 5, 9}));
  EXPECT_EQ(read->payload, "hello");

  // The copy keeps its fragment and payload, so a reader that looked at the fragment first would
  // take this reply for a success.
  wire::GetResponse missing = ok;
  missing.mutable_status()->set_code(5);
  auto refused = grpc::get_reply_result(missing);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::NotFound>()) << "the status wins over the fragment";
  // With no status the reply passes the status check, and the missing fragment is then an error of
  // its own.
  wire::GetResponse bare;
  auto empty = grpc::get_reply_result(bare);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), grpc::GET_WITHOUT_FRAGMENT);

  // No address record gives no address, whereas a record with empty fields gives an address with
  // zeros in their place.
  EXPECT_FALSE(grpc::reply_address(nullptr));
  struct AddressCase {
    std::string hash;
    std::string context;
    base::Address expected;
  };
  base::Address full;
  full.hash.bytes.fill(1);
  full.context.bytes.fill(2);
  base::Address zero_hash = full;
  zero_hash.hash = {};
  base::Address zero_context = full;
  zero_context.context = {};
  // Hash and context are read independently: a hash of 31 bytes becomes zero while the context
  // beside it is kept, and the other way round.
  const AddressCase addresses[] = {
      {std::string(32, '\x01'), std::string(16, '\x02'), full},
      {std::string(40, '\x01'), std::string(20, '\x02'), full},
      {std::string(31, '\x01'), std::string(16, '\x02'), zero_hash},
      {std::string(32, '\x01'), "", zero_context},
  };
  for (const AddressCase& c : addresses) {
    wire::Address record;
    record.set_hash(c.hash);
    record.set_context(c.context);
    EXPECT_EQ(grpc::reply_address(&record), std::optional<base::Address>(c.expected)) << c.hash.size();
  }

  // Results are read packed or one entry at a time.
  wire::QueryResponse packed;
  packed.add_results(0);
  packed.add_results(300);
  // Tag 0x08 is field 1 as a varint, here once per entry. 300 is encoded as 0xac 0x02: the low
  // seven bits give 44, and 2 times 128 adds 256.
  const std::string unpacked("\x08\x00\x08\xac\x02", 5);
  wire::QueryResponse read_unpacked;
  ASSERT_TRUE(read_unpacked.ParseFromString(unpacked));
  EXPECT_EQ(std::vector<int>(read_unpacked.results().begin(), read_unpacked.results().end()),
            std::vector<int>(packed.results().begin(), packed.results().end()));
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
  // The lengths cover the exact size, too long, too short and empty. Eight or 31 bytes count as
  // missing, so no partly filled id can match a real one by accident.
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

  // Neither a resource nor a time is set. The reader must answer an empty resource and time 0, and
  // still keep the owner.
  lockwire::Lock bare;
  bare.set_owner("o");
  EXPECT_EQ(lock_from_wire(bare), (LockInfo{ResourceInfo{}, "o", 0}));
  lockwire::Lock timed;
  timed.mutable_locked_at()->set_seconds(1);
  timed.mutable_locked_at()->set_nanos(999'999'999);
  // Times are in milliseconds: 1 second is 1000, and 999,999,999 nanoseconds give 999. The rest is
  // cut off, as rounding would give 2000.
  EXPECT_EQ(lock_from_wire(timed).locked_at, 1999u);
}

}  // namespace
}  // namespace kestrine::transport

// Obliterating an address on both sides: the local store, then the remote's
// administration service; an unreachable remote is skipped without a word,
// a remote that refuses fails the operation under its own context.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrine/api/envelope.h"
#include "kestrine/proto/environment.pb.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/history/cached_fragment.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/compression.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/revision/in_call.h"
#include "tests/kestrine/revision/remote/remote_fixture.h"

namespace kestrine::revision::file_ops {
namespace {

using testing::FakeRemoteLink;
using testing::RemoteCase;
using testing::run;
using testing::WorkingCopy;

// The fileObliterate events of one call.
struct Recorded {
  // The callback takes this lock for each append. The tests read the vector without it, which is
  // sound only after run_recorded has returned.
  std::mutex mutex;
  std::vector<api::KestrineFileObliterateEventData> obliterated;
  // user_data must be the Recorded that run_recorded hands over. Events of another type give a
  // null payload here and are dropped, so the vector's size counts obliterations alone.
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Recorded*>(user_data);
    if (const auto* data = api::event_payload<api::KestrineFileObliterateEventData>(*event)) {
      std::lock_guard hold(self->mutex);
      self->obliterated.push_back(*data);
    }
  }
};

// Runs the task as an API call whose events land in `events`, which must therefore outlive the
// call.
template <class T>
T run_recorded(Recorded& events, boost::asio::awaitable<T> task) {
  api::KestrineGlobalArgs globals{};
  globals.correlation_id = api::KestrineString::make("obliterate-test");
  T result = testing::run_in_call(globals, &Recorded::callback, &events, std::move(task));
  // The correlation id made above is released only once the call has finished, so the globals stay
  // whole while it runs.
  api::release_value(globals);
  return result;
}

// The storage question needs a connection whose storage is set up: one
// opened the way a repository's remote is.
::testing::AssertionResult attach_with_storage(WorkingCopy& copy, FakeRemoteLink& link) {
  // Set before the connection is opened, so that opening finds an environment to read.
  link.fake.set_environment(kestrine::environment::v1::Environment{});
  // The repository id is the partition's own bytes, the same bytes under which the fragment list
  // test files its remote children in the fake's storage.
  transport::RepositoryId id{};
  const base::AddressContext partition = copy.context->partition();
  std::copy(partition.bytes.begin(), partition.bytes.end(), id.begin());
  auto opened = run(transport::open_connection(id, link.fake.remote_url(), "alice", "", "access-1", 1));
  if (!opened) return ::testing::AssertionFailure() << opened.error().display();
  // Replaces the cell that link.attach put there, so this has to run after attach. From here the
  // copy uses the newly opened connection and no longer link.connection. The ServiceOnlyRemote
  // around it refuses storage sessions, which leaves service_connection() as the way to the
  // remote.
  copy.context->cell = std::make_shared<repository::RemoteConnectionCell>(
      repository::ConnectedState{std::make_shared<testing::ServiceOnlyRemote>(*opened)});
  return ::testing::AssertionSuccess();
}

// Hash bytes first, then context bytes: the form in which the fake lists obliterated addresses and
// keys its stored fragments. Swapping the two halves would make each comparison fail.
std::string wire_of(const base::Address& address) {
  return std::string(address.hash.bytes.begin(), address.hash.bytes.end()) +
         std::string(address.context.bytes.begin(), address.context.bytes.end());
}

// Each case gets a new working copy and a new fake, so neither a stored fragment nor a planned
// refusal carries over to the next one.
TEST(ObliterateAddress, LocalThenRemote) {
  struct Case {
    const char* name;
    RemoteCase remote;
    bool refuse;
    // False for the refused case too: the fake lists only the obliterations it accepted.
    bool sent;        // the fake records the obliteration
    // Only the start of the message; the checks append the formatted address to it.
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"no remote", RemoteCase::None, false, false, ""},
      {"connection failed", RemoteCase::Failing, false, false, ""},
      {"reachable", RemoteCase::Reachable, false, true, ""},
      {"refused", RemoteCase::Reachable, true, false, "Failed to obliterate a remote address: "},
  };
  const std::string payload = "content to obliterate";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  const base::Address address = immutable::payload_address(bytes);
  for (const Case& c : cases) {
    WorkingCopy copy;
    FakeRemoteLink link;
    link.attach(*copy.context, c.remote);
    const auto size = static_cast<std::uint32_t>(payload.size());
    // The descriptor has to agree with the payload or the write is refused. The 21 bytes of text
    // give Fragment{0, 21, 21}.
    ASSERT_TRUE(run(history::write_cached_fragment(copy.context, address, base::Fragment{0, size, size},
                                                   io::SharedBytes::copy_of(payload))));
    // Strikes the next call the fake receives. It is planned after the local write and directly
    // before the obliteration, so that this is the call it hits.
    if (c.refuse) link.fake.fail_next(7, "not allowed", 10);
    auto done = run(obliterate_address(copy.context, address));
    if (c.error.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(done) << c.name << ": " << done.error().debug();
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_NE(done.error().debug().find(c.error + base::fmt_address(address)), std::string::npos)
          << done.error().debug();
    }
    const std::string wire = std::string(address.hash.bytes.begin(), address.hash.bytes.end()) +
                             std::string(address.context.bytes.begin(), address.context.bytes.end());
    // The two cases without a usable remote succeed with an empty list, which tells a skipped
    // remote from one that was asked.
    EXPECT_EQ(link.fake.obliterated(), c.sent ? std::vector<std::string>{wire} : std::vector<std::string>{})
        << c.name;
    // The local copy is gone whatever the remote did.
    EXPECT_FALSE(run(copy.context->immutable_store()->get(copy.context->partition(), address))) << c.name;
  }
}


// A copy that read the content from the remote without keeping it has no
// local entry: the remote is asked whether it holds the address, and when it
// does its copy is obliterated. Held nowhere that can be asked, the local
// store's "Address not found" stands and nothing is sent.
TEST(ObliterateAddress, HeldOnlyByTheRemote) {
  struct Case {
    const char* name;
    RemoteCase remote;
    // As the cases use it, 0 says the remote holds the address and 5 that it does not.
    std::optional<int> query_code;  // the remote's answer; none: the query fails
    bool sent;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"remote holds it", RemoteCase::Reachable, 0, true, ""},
      {"remote lacks it", RemoteCase::Reachable, 5, false, "Address not found: "},
      {"query fails", RemoteCase::Reachable, std::nullopt, false, "Failed to obliterate a remote address: "},
      {"no remote", RemoteCase::None, 0, false, "Address not found: "},
      {"connection failed", RemoteCase::Failing, 0, false, "Address not found: "},
  };
  const std::string payload = "content held by the remote alone";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  const base::Address address = immutable::payload_address(bytes);
  const std::string wire = std::string(address.hash.bytes.begin(), address.hash.bytes.end()) +
                           std::string(address.context.bytes.begin(), address.context.bytes.end());
  for (const Case& c : cases) {
    WorkingCopy copy;
    FakeRemoteLink link;
    link.attach(*copy.context, c.remote);
    // Only the reachable case needs the connection with storage set up; the other two keep the
    // cell that attach gave them.
    if (c.remote == RemoteCase::Reachable) { ASSERT_TRUE(attach_with_storage(copy, link)); }
    if (c.query_code) {
      // Loaded for the cases without a usable remote as well, where the count of Query calls below
      // shows that it was not consulted.
      link.fake.storage().set_query_codes(std::vector<int>{*c.query_code});
    } else {
      link.fake.storage().fail_unary(3, "query refused", 100);
    }
    Recorded events;
    auto done = run_recorded(events, obliterate_address(copy.context, address));
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().debug();
      // Success still reports one event. Its counts are zero because they cover what the local
      // store removed, and it held nothing.
      ASSERT_EQ(events.obliterated.size(), 1u) << c.name;
      EXPECT_EQ(events.obliterated[0].numFragments, 0u) << c.name;
      EXPECT_EQ(events.obliterated[0].numPayloads, 0u) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_NE(done.error().display().find(c.error + base::fmt_address(address)), std::string::npos)
          << c.name << ": " << done.error().debug();
      EXPECT_TRUE(events.obliterated.empty()) << c.name;
    }
    EXPECT_EQ(link.fake.obliterated(), c.sent ? std::vector<std::string>{wire} : std::vector<std::string>{})
        << c.name;
    // A failed query counts as well, so the expected 1 also shows that it is not repeated.
    const std::size_t asked = link.fake.storage().unary_calls("Query");
    EXPECT_EQ(asked, c.remote == RemoteCase::Reachable ? 1u : 0u) << c.name;
  }
}

// A fragment list held here whose children are held here, on the remote, or
// nowhere: each child is obliterated where it is held (the remote ones by
// their own addresses, before the list's), and the event counts what the
// local store removed. A child held nowhere that can be asked leaves every
// copy as it was, with the local store's "Address not found" for it; asked
// with absent addresses passed over (retention's form), such a child (a piece
// a verification's heal removed) is passed over and the rest obliterated.
TEST(ObliterateAddress, AFragmentListWhoseChildrenAreHeldApart) {
  // Where a child is placed before the call. Nowhere stores nothing, but the child's hash still
  // stands in the list.
  enum Where { Here, Remote, Nowhere };
  struct Case {
    const char* name;
    std::vector<Where> children;
    RemoteCase remote;
    bool query_fails;
    // An index into children, read only for "Address not found". With the remote down and children
    // {Here, Remote, Here, Remote}, both 1 and 3 are out of reach, and the error names the first,
    // 1.
    std::size_t missing;  // the child named in the error, when it fails
    std::string error;    // empty: success
    // Chooses the call: true goes through obliterate_addresses with its last argument true, false
    // through obliterate_address.
    bool passed_over = false;
  };
  const Case cases[] = {
      {"all here", {Here, Here, Here, Here}, RemoteCase::Reachable, false, 0, ""},
      {"all here, remote down", {Here, Here, Here, Here}, RemoteCase::Failing, false, 0, ""},
      {"all on the remote", {Remote, Remote, Remote, Remote}, RemoteCase::Reachable, false, 0, ""},
      {"mixed", {Here, Remote, Here, Remote}, RemoteCase::Reachable, false, 0, ""},
      {"one held nowhere", {Here, Remote, Nowhere, Here}, RemoteCase::Reachable, false, 2, "Address not found: "},
      {"remote down", {Here, Remote, Here, Remote}, RemoteCase::Failing, false, 1, "Address not found: "},
      {"no remote", {Remote, Here}, RemoteCase::None, false, 0, "Address not found: "},
      {"query fails", {Here, Remote, Here, Remote}, RemoteCase::Reachable, true, 0,
       "Failed to obliterate a remote address: "},
      {"one held nowhere, passed over", {Here, Remote, Nowhere, Here}, RemoteCase::Reachable, false, 0, "", true},
      {"no remote, one held nowhere, passed over", {Here, Nowhere, Here}, RemoteCase::None, false, 0, "", true},
  };
  for (const Case& c : cases) {
    WorkingCopy copy;
    FakeRemoteLink link;
    link.attach(*copy.context, c.remote);
    if (c.remote == RemoteCase::Reachable) { ASSERT_TRUE(attach_with_storage(copy, link)) << c.name; }
    const base::AddressContext partition = copy.context->partition();
    const std::string partition_bytes(partition.bytes.begin(), partition.bytes.end());
    auto store = copy.context->immutable_store();

    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<base::Address> children;
    std::vector<std::uint8_t> list;
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      // The case name and the index make each text different. Equal texts would hash to one
      // address, and a single stored entry would then stand for several children.
      const std::string text = std::string("child ") + c.name + " " + std::to_string(i);
      payloads.emplace_back(text.begin(), text.end());
      base::Address child{storage::payload_hash(payloads.back()), base::AddressContext{}};
      children.push_back(child);
      // A list entry is the child's hash followed by 8 zero bytes. With 32-byte hashes, four
      // children make a list of 160 bytes.
      list.insert(list.end(), child.hash.bytes.begin(), child.hash.bytes.end());
      list.insert(list.end(), 8, 0);
      const auto size = static_cast<std::uint32_t>(text.size());
      if (c.children[i] == Here) {
        ASSERT_TRUE(run(store->put(partition, child, base::Fragment{0, size, size},
                                   std::span<const std::uint8_t>(payloads.back()), false)));
      } else if (c.children[i] == Remote) {
        // Goes into the fake alone, so the local store has no entry for this child and the remote
        // must be asked about it.
        vellumo::tests::fakes::FakeStorageService::Stored stored;
        stored.payload = text;
        link.fake.storage().store(partition_bytes, wire_of(child), std::move(stored));
      }
    }
    // The list's address is the hash of its bytes, so it can be computed only after the last child
    // has been appended.
    const base::Address root{storage::payload_hash(list), base::AddressContext{}};
    // The flag marks the payload as a list of children instead of content; without it the children
    // would not be looked for.
    ASSERT_TRUE(run(store->put(partition, root,
                               base::Fragment{storage::FRAGMENT_FLAG_FRAGMENTED, static_cast<std::uint32_t>(list.size()),
                                              1000},
                               std::span<const std::uint8_t>(list), false)));
    if (c.query_fails) link.fake.storage().fail_unary(3, "query refused", 100);

    Recorded events;
    auto done = c.passed_over ? run_recorded(events, obliterate_addresses(copy.context, {root}, {}, true))
                              : run_recorded(events, obliterate_address(copy.context, root));
    // The expected order is the remote children as they stand in the list, then the list itself.
    // For "mixed" that is child 1, child 3, root.
    std::vector<std::string> sent;
    std::size_t here = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (c.children[i] == Remote) sent.push_back(wire_of(children[i]));
      if (c.children[i] == Here) ++here;
    }
    sent.push_back(wire_of(root));
    // True for children held nowhere as well, since the local store cannot tell those from remote
    // ones.
    const bool any_elsewhere = here != children.size();
    if (c.error.empty()) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().debug();
      ASSERT_EQ(events.obliterated.size(), 1u) << c.name;
      // The extra one is the list itself: "mixed" removes two children and the list, 3, while "all
      // on the remote" removes just the list, 1.
      EXPECT_EQ(events.obliterated[0].numFragments, here + 1) << c.name;
      EXPECT_EQ(events.obliterated[0].numPayloads, here + 1) << c.name;
      // The root is sent even when all children are here. With the remote down or absent nothing
      // is sent and the call still succeeds.
      EXPECT_EQ(link.fake.obliterated(), c.remote == RemoteCase::Reachable ? sent : std::vector<std::string>{})
          << c.name;
      EXPECT_FALSE(run(store->get(partition, root))) << c.name;
      // Covers the remote children too: locating them must not leave copies in the local store.
      for (const auto& child : children) EXPECT_FALSE(run(store->get(partition, child))) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      // rfind with position 0 is a starts-with test. "Address not found" names the child that is
      // missing, whereas a failed query names the root.
      const std::string named = c.error.rfind("Address", 0) == 0 ? base::fmt_address(children[c.missing])
                                                                 : base::fmt_address(root);
      EXPECT_NE(done.error().display().find(c.error + named), std::string::npos)
          << c.name << ": " << done.error().debug();
      // Here the root appears only as context around the child's error, so it is looked for in
      // debug().
      if (c.error.rfind("Address", 0) == 0) {
        EXPECT_NE(done.error().debug().find("Failed to obliterate immutable " + base::fmt_address(root)),
                  std::string::npos)
            << c.name << ": " << done.error().debug();
      }
      EXPECT_TRUE(events.obliterated.empty()) << c.name;
      // All children are located before anything is removed: in "one held nowhere", child 1 is on
      // the remote and child 2 is missing, yet child 1 is not sent.
      EXPECT_TRUE(link.fake.obliterated().empty()) << c.name;
      // Every copy is as it was.
      EXPECT_TRUE(run(store->get(partition, root))) << c.name;
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (c.children[i] == Here) { EXPECT_TRUE(run(store->get(partition, children[i]))) << c.name << " " << i; }
      }
    }
    const std::size_t queries = link.fake.storage().unary_calls("Query");
    // One query covers all children that are not here: "all on the remote" has four of them and
    // still asks once.
    EXPECT_EQ(queries, c.remote == RemoteCase::Reachable && any_elsewhere ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace kestrine::revision::file_ops

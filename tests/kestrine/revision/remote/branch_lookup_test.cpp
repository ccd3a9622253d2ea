// Branch look-ups against the fake remote: the specifier look-up by option
// (local, remote, both, neither) × remote (none, connection failing, service
// failing, knows the branch, does not know it) × specifier (local name and
// id, remote-only name and id), the remote head query, and the remote latest
// revision a merge starts from.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/merge/merge.h"
#include "tests/kestrine/revision/remote/remote_fixture.h"

namespace kestrine::revision::branch {
namespace {

using testing::FakeRemoteLink;
using testing::RemoteCase;
using testing::run;
using testing::WorkingCopy;

// Sets every byte of the value to one number, whatever its length, so the same helper makes both
// the 0xA1 id and the 0xA2 hash. T needs a bytes member with fill().
template <class T>
T filled(std::uint8_t byte) {
  T value;
  value.bytes.fill(byte);
  return value;
}
// Copies the bytes as they are, not as hex, because the branch message built below takes its id
// and hashes as byte strings. The copy goes by iterators, so a zero byte does not end it early.
std::string raw(const auto& value) { return std::string(value.bytes.begin(), value.bytes.end()); }

// The first hex digit tells the side (A local, B remote) and the second tells the field. No two
// constants share a byte, so a result that mixes up sides, or swaps latest and metadata, fails its
// comparison.
const base::AddressContext kLocalId = filled<base::AddressContext>(0xA1);
const base::Hash kLocalHead = filled<base::Hash>(0xA2);
const base::Hash kLocalMetadata = filled<base::Hash>(0xA3);
const base::AddressContext kRemoteId = filled<base::AddressContext>(0xB1);
const base::Hash kRemoteLatest = filled<base::Hash>(0xB2);
const base::Hash kRemoteMetadata = filled<base::Hash>(0xB3);

// The remote cases: which cell the context gets and what the fake knows.
enum class Remote { None, ConnectFails, ServiceFails, Knows, Unknown };

// One working copy that knows the branch "main", joined to a fake remote in the chosen state. The
// link is declared after the copy, so it is destroyed first, while the context it was attached to
// still has its owner.
struct Repository {
  WorkingCopy copy;
  FakeRemoteLink link;

  // EXPECT is used because gtest's ASSERT macros return from the function and so cannot stand in a
  // constructor. A failed store is reported, but construction goes on.
  explicit Repository(Remote remote) {
    auto& context = *copy.context;
    // The name leads to the id, while metadata and head are stored under the id. A test can
    // therefore ask for "main" or for the id in hex and expect the same record.
    EXPECT_TRUE(run(store_branch_name_mapping(context, "main", kLocalId)));
    EXPECT_TRUE(run(store_mutable_value(context, BRANCH_METADATA, kLocalId, kLocalMetadata)));
    EXPECT_TRUE(run(store_mutable_value(context, BRANCH_HEAD, kLocalId, kLocalHead)));
    switch (remote) {
      case Remote::None:
        link.attach(context, RemoteCase::None);
        break;
      case Remote::ConnectFails:
        link.attach(context, RemoteCase::Failing);
        break;
      case Remote::ServiceFails:
        link.attach(context, RemoteCase::Reachable);
        // The link is attached as reachable first, so the failure comes from a service call and
        // not from connecting. That is what sets this case apart from ConnectFails.
        link.fake.fail_next(13, "broken", 10);
        break;
      case Remote::Knows: {
        link.attach(context, RemoteCase::Reachable);
        kestrine::revision::v1::Branch side;
        side.set_id(raw(kRemoteId));
        side.set_name("side");
        side.set_latest(raw(kRemoteLatest));
        side.set_metadata(raw(kRemoteMetadata));
        link.fake.put_branch(side);
        break;
      }
      case Remote::Unknown:
        // The same link as for Knows, but with no branch put into the fake.
        link.attach(context, RemoteCase::Reachable);
        break;
    }
  }
};

const char* name_of(Remote r) {
  switch (r) {
    case Remote::None: return "no remote";
    case Remote::ConnectFails: return "connection fails";
    case Remote::ServiceFails: return "service fails";
    case Remote::Knows: return "remote knows";
    case Remote::Unknown: return "remote does not know";
  }
  return "";
}

// The fields a look-up result is compared on. An empty latest or metadata is an expectation too:
// with neither option set, "side" must come back with metadata 0xB3.. but without the remote's
// latest 0xB2.. in it.
struct Expected {
  base::AddressContext id;
  base::Hash latest;
  base::Hash metadata;
  bool local;
};

// When found is set, the look-up must succeed and error is not read. When it is empty, error must
// hold a text, since searching for an empty string matches any failure.
struct LookupCase {
  BranchLookupOptions options;
  Remote remote;
  std::string specifier;
  std::optional<Expected> found;
  std::string error;  // a text of the failure, or "BranchNotFound"
};

TEST(LookupBranchRemote, OptionsRemotesAndSpecifiers) {
  // Setting neither flag is a mode of its own and not a disabled look-up: its rows still expect
  // branches from both sides.
  const BranchLookupOptions local{true, false}, remote{false, true}, both{true, true}, neither{false, false};
  const std::string local_hex = base::fmt_context(kLocalId), remote_hex = base::fmt_context(kRemoteId);
  const Expected local_branch{kLocalId, kLocalHead, kLocalMetadata, true};
  const Expected remote_branch{kRemoteId, kRemoteLatest, kRemoteMetadata, false};
  const std::string unavailable = "remote unavailable for branch lookup";
  const LookupCase cases[] = {
      // Remote only (and both): the local stores are never asked.
      {remote, Remote::None, "main", std::nullopt, unavailable},
      {both, Remote::None, "main", std::nullopt, unavailable},
      {remote, Remote::ConnectFails, local_hex, std::nullopt, unavailable},
      {remote, Remote::ServiceFails, "side", std::nullopt, "Failed to get information from remote"},
      {remote, Remote::Knows, "side", remote_branch, ""},
      {both, Remote::Knows, remote_hex, remote_branch, ""},
      {remote, Remote::Unknown, "side", std::nullopt, "BranchNotFound"},
      {remote, Remote::Unknown, remote_hex, std::nullopt, "BranchNotFound"},
      // Local only: the remote is never asked.
      {local, Remote::Knows, "main", local_branch, ""},
      {local, Remote::None, local_hex, local_branch, ""},
      {local, Remote::Knows, "side", std::nullopt, "BranchNotFound"},
      {local, Remote::Knows, remote_hex, std::nullopt, "loading branch metadata locally"},
      {local, Remote::None, std::string(32, '0'), std::nullopt, "loading branch metadata locally"},
      // Neither: local first, the remote as the fall-back.
      {neither, Remote::ConnectFails, "main", local_branch, ""},
      {neither, Remote::Knows, local_hex, local_branch, ""},
      // A name only the remote knows is mapped and its record address kept locally.
      {neither, Remote::Knows, "side", Expected{kRemoteId, {}, kRemoteMetadata, true}, ""},
      {neither, Remote::Knows, remote_hex, Expected{kRemoteId, {}, kRemoteMetadata, true}, ""},
      {neither, Remote::Unknown, "side", std::nullopt, "BranchNotFound"},
      {neither, Remote::None, "side", std::nullopt, "BranchNotFound"},
      {neither, Remote::ConnectFails, "side", std::nullopt, unavailable},
      {neither, Remote::ServiceFails, "side", std::nullopt, "Failed to get information from remote"},
      // An id known nowhere is an id-only record, not an error.
      {neither, Remote::None, remote_hex, Expected{kRemoteId, {}, {}, false}, ""},
      {neither, Remote::ConnectFails, remote_hex, Expected{kRemoteId, {}, {}, false}, ""},
      {neither, Remote::Unknown, remote_hex, Expected{kRemoteId, {}, {}, false}, ""},
      {neither, Remote::None, std::string(32, '0'), Expected{{}, {}, {}, false}, ""},
  };
  for (const LookupCase& c : cases) {
    // Each row gets a new repository. A look-up with neither option can store a remote branch
    // locally, and a failure queued in the fake could outlast its row, so sharing one would make
    // results depend on row order.
    Repository setup(c.remote);
    // Names the row in failure messages, with flags printed as 1 or 0, for example "main local=0
    // remote=1 no remote".
    const std::string row = c.specifier + " local=" + std::to_string(c.options.local) +
                            " remote=" + std::to_string(c.options.remote) + " " + name_of(c.remote);
    auto found = run(lookup_branch_remote(*setup.copy.context, c.specifier, c.options));
    if (c.found) {
      // ASSERT guards the reads of the result below. It leaves the whole test, so later rows do
      // not run after such a failure, while a failed EXPECT lets them go on.
      ASSERT_TRUE(found) << row << ": " << found.error().debug();
      EXPECT_EQ(found->id, c.found->id) << row;
      EXPECT_EQ(found->latest, c.found->latest) << row;
      EXPECT_EQ(found->metadata, c.found->metadata) << row;
      EXPECT_EQ(found->local, c.found->local) << row;
    } else {
      ASSERT_FALSE(found) << row;
      if (c.error == "BranchNotFound") {
        // A missing branch is told by its error type, and its message must also name the specifier
        // as it was given. Other failures are matched by a text within debug().
        EXPECT_TRUE(found.error().holds<error_set::BranchNotFound>()) << row << ": " << found.error().debug();
        EXPECT_NE(found.error().display().find(c.specifier), std::string::npos) << row << ": " << found.error().debug();
      } else {
        EXPECT_NE(found.error().debug().find(c.error), std::string::npos) << row << ": " << found.error().debug();
      }
    }
    // The result alone cannot show whether the remote was asked, so the fake's call count is
    // checked, for rows that succeed and rows that fail.
    if (c.options.local && !c.options.remote) {
      EXPECT_EQ(setup.link.fake.calls("BranchGet"), 0u) << row;
    }
  }
}

// The remote head: connection failures keep their context, every failure of
// the query itself is BranchNotFound with the id.
TEST(QueryRemoteBranch, HeadOrNotFound) {
  // A set latest means the query succeeds with that hash; otherwise error tells which failure is
  // due.
  struct Case {
    Remote remote;
    std::optional<base::Hash> latest;
    std::string error;
  };
  const Case cases[] = {
      {Remote::Knows, kRemoteLatest, ""},
      {Remote::Unknown, std::nullopt, "BranchNotFound"},
      {Remote::ServiceFails, std::nullopt, "BranchNotFound"},
      {Remote::ConnectFails, std::nullopt, "Failed to connect to remote revision service"},
      {Remote::None, std::nullopt, "Failed to connect to remote revision service"},
  };
  for (const Case& c : cases) {
    Repository setup(c.remote);
    // The id is the same in every row, so only the state of the remote decides the outcome.
    auto latest = run(query_remote_branch(*setup.copy.context, kRemoteId));
    if (c.latest) {
      ASSERT_TRUE(latest) << name_of(c.remote) << ": " << latest.error().display();
      EXPECT_EQ(*latest, *c.latest);
      continue;
    }
    ASSERT_FALSE(latest) << name_of(c.remote);
    if (c.error == "BranchNotFound") {
      // A service failure and an unknown branch both arrive here, so a caller cannot tell them
      // apart by the error type.
      EXPECT_TRUE(latest.error().holds<error_set::BranchNotFound>()) << name_of(c.remote);
      EXPECT_NE(latest.error().display().find(base::fmt_context(kRemoteId)), std::string::npos);
    } else {
      EXPECT_NE(latest.error().debug().find(c.error), std::string::npos) << latest.error().display();
    }
  }
}

// The remote latest a merge starts from: absent for no remote and for an
// unknown branch; a remote that cannot be reached ends the merge.
TEST(RemoteBranchLatest, OfflineUnknownAndFailing) {
  // Three outcomes: latest set is a success, absent accepts either of two error types and leaves
  // error unread, and otherwise the text in error must appear.
  struct Case {
    Remote remote;
    std::optional<base::Hash> latest;
    bool absent;  // BranchNotFound or NoRemote: merge_start goes on without it
    std::string error;
  };
  const Case cases[] = {
      {Remote::Knows, kRemoteLatest, false, ""},
      {Remote::Unknown, std::nullopt, true, ""},
      {Remote::None, std::nullopt, true, ""},
      {Remote::ConnectFails, std::nullopt, false, "acquiring remote"},
  };
  for (const Case& c : cases) {
    Repository setup(c.remote);
    // The call without arguments only yields the step; the context and branch id are passed when
    // the step itself is called.
    auto step = merge::remote_branch_latest();
    auto latest = run(step(*setup.copy.context, kRemoteId));
    if (c.latest) {
      ASSERT_TRUE(latest) << name_of(c.remote) << ": " << latest.error().display();
      EXPECT_EQ(*latest, *c.latest);
      continue;
    }
    ASSERT_FALSE(latest) << name_of(c.remote);
    if (c.absent) {
      // Either type passes for both absent rows, so the test does not fix which one belongs to
      // which remote.
      EXPECT_TRUE(latest.error().holds<error_set::BranchNotFound>() || latest.error().holds<error_set::NoRemote>())
          << name_of(c.remote) << ": " << latest.error().display();
    } else {
      EXPECT_NE(latest.error().debug().find(c.error), std::string::npos) << latest.error().display();
      // The text alone is not enough: if a failed connection also counted as BranchNotFound, a
      // merge would carry on as though the remote had no such branch.
      EXPECT_FALSE(latest.error().holds<error_set::BranchNotFound>());
    }
  }
}

}  // namespace
}  // namespace kestrine::revision::branch

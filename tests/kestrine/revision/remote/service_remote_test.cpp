// The revision operations' remote over the repository's own connection,
// against the fake remote: none without a remote configured, the connect
// failure as the transport gave it, the branch query and the history pages.
#include <gtest/gtest.h>

#include <string>

#include "kestrine/revision/revision_ops/revision_ops.h"
#include "tests/kestrine/revision/remote/remote_fixture.h"

namespace kestrine::revision::revision_ops {
namespace {

using testing::FakeRemoteLink;
using testing::RemoteCase;
using testing::run;
using testing::WorkingCopy;

// Takes both Hash and AddressContext, as either has a `bytes` range.
std::string raw(const auto& value) { return std::string(value.bytes.begin(), value.bytes.end()); }

TEST(ServiceRemoteRevisions, ConnectBranchAndHistory) {
  WorkingCopy copy;
  FakeRemoteLink link;
  // Without a cell the result is a null pointer, not an object whose connect() fails, so callers
  // have to test for it.
  EXPECT_EQ(service_remote_revisions(copy.context), nullptr) << "no remote configured";

  link.attach(*copy.context, RemoteCase::Failing);
  // A failed connection still gives an object; the failure shows only when connect() is run.
  auto failing = service_remote_revisions(copy.context);
  ASSERT_NE(failing, nullptr);
  auto refused = run(failing->connect());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("remote refused the connection"), std::string::npos);

  link.attach(*copy.context, RemoteCase::Reachable);
  auto remote = service_remote_revisions(copy.context);
  auto connected = run(remote->connect());
  ASSERT_TRUE(connected) << connected.error().debug();
  EXPECT_NE(connected->find("127.0.0.1"), std::string::npos) << *connected;

  base::AddressContext branch;
  // Id, latest and metadata get different fill bytes, so a mix-up between the fields would show in
  // the comparisons below.
  branch.bytes.fill(0x42);
  base::Hash latest, metadata;
  latest.bytes.fill(0x43);
  metadata.bytes.fill(0x44);
  kestrine::revision::v1::Branch known;
  known.set_id(raw(branch));
  known.set_name("main");
  known.set_latest(raw(latest));
  known.set_metadata(raw(metadata));
  link.fake.put_branch(known);
  auto answer = run(remote->branch_get(copy.context->id(), branch));
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(answer->head, latest);
  EXPECT_EQ(answer->metadata, metadata);
  base::AddressContext unknown;
  unknown.bytes.fill(0x45);
  // This id was not put in the fake. The answer must be the typed BranchNotFound, which callers
  // can tell from a transport failure.
  auto missing = run(remote->branch_get(copy.context->id(), unknown));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<error_set::BranchNotFound>()) << missing.error().debug();

  // Pages keep the remote's order for a history and come ascending by number.
  kestrine::revision::v1::RevisionListResponse page;
  for (std::uint64_t number : {5u, 4u, 3u}) {
    auto* item = page.add_items();
    item->set_number(number);
    item->set_signature(std::string(32, static_cast<char>(number)));
    // Not a real state header: the bytes are passed through unchecked at this level.
    item->set_state("header");
  }
  // Comes back as the history's continuation, the point from which the next older page would
  // start.
  page.set_signature_backward(std::string(32, '\x02'));
  link.fake.set_revision_page(page, std::nullopt);
  auto history = run(remote->history_ending_at(copy.context->id(), latest));
  ASSERT_TRUE(history) << history.error().debug();
  ASSERT_EQ(history->entries.size(), 3u);
  EXPECT_EQ(history->entries[0].number, 5u);
  EXPECT_EQ(std::string(history->entries[0].state_header.begin(), history->entries[0].state_header.end()), "header");
  base::Hash next;
  next.bytes.fill(0x02);
  EXPECT_EQ(history->continuation, next);
  // Protobuf's key for field 2 as bytes (0x12), the length 32 (0x20), then the hash; nothing else
  // may be in the request. back() is the latest request, so this check has to precede the next
  // call.
  EXPECT_EQ(link.fake.received().back().request, "\x12\x20" + raw(latest));
  // The same page is served again. Asking for 4 returns the whole page, turned round from 5, 4, 3
  // to 3, 4, 5.
  auto numbered = run(remote->revision_numbered(copy.context->id(), branch, 4));
  ASSERT_TRUE(numbered) << numbered.error().debug();
  ASSERT_EQ(numbered->entries.size(), 3u);
  EXPECT_EQ(numbered->entries[0].number, 3u);
  EXPECT_EQ(numbered->entries[2].number, 5u);
}

}  // namespace
}  // namespace kestrine::revision::revision_ops

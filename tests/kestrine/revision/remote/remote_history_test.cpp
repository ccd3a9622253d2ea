// The history search's remote half against the fake remote: a state the local
// store lacks is asked of the remote once, its records' hashes follow the
// local ones in the remote's order, their verified states are stored (the
// next search asks nothing), and a remote that cannot be asked leaves what
// the local walk found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrine/base/log.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/revision/remote/remote_fixture.h"

namespace kestrine::revision::history {
namespace {

using testing::FakeRemoteLink;
using testing::LogRecords;
using testing::RemoteCase;
using testing::run;
using testing::WorkingCopy;

struct Stored {
  base::Hash address;
  std::uint64_t number = 0;
  std::vector<std::uint8_t> header;  // the 320 stored bytes
};

// A chain of `count` states numbered from 1, oldest first, with their bytes.
std::vector<Stored> chain(const WorkingCopy& copy, std::size_t count) {
  std::vector<Stored> out;
  base::Hash parent;
  for (std::size_t i = 0; i < count; ++i) {
    auto state = state::RevisionState::new_empty(state::state_storage(*copy.context));
    state->set_parent(parent, i + 1);
    auto address = run(state::serialize_state(state));
    EXPECT_TRUE(address);
    auto bytes = run(immutable::read_immutable_block(copy.context->revision_store(), base::Address{*address, {}},
                                                     copy.context->make_read_options(), 320));
    EXPECT_TRUE(bytes);
    out.push_back({*address, i + 1, std::vector<std::uint8_t>(bytes->begin(), bytes->end())});
    parent = *address;
  }
  return out;
}

std::string raw(const base::Hash& hash) { return std::string(hash.bytes.begin(), hash.bytes.end()); }

void add_item(kestrine::revision::v1::RevisionListResponse& page, const Stored& s, std::vector<std::uint8_t> bytes) {
  auto* item = page.add_items();
  item->set_number(s.number);
  item->set_signature(raw(s.address));
  item->set_state(std::string(bytes.begin(), bytes.end()));
}

// The items newest first, from `states[last]` down to `states[first]`.
kestrine::revision::v1::RevisionListResponse page_of(const std::vector<Stored>& states, std::size_t first,
                                                     std::size_t last) {
  kestrine::revision::v1::RevisionListResponse page;
  for (std::size_t i = last + 1; i-- > first;) add_item(page, states[i], states[i].header);
  return page;
}

// Gives `copy` the states `states[first..last]` (the older ones stay missing).
void hold_locally(const WorkingCopy& copy, const std::vector<Stored>& states, std::size_t first, std::size_t last) {
  std::vector<RemoteRevisionRecord> records;
  for (std::size_t i = first; i <= last; ++i) records.push_back({states[i].header, 0, states[i].address, {}});
  run(store_remote_states(*copy.context, records));
}

bool held(const WorkingCopy& copy, const base::Hash& address) {
  return static_cast<bool>(run(state::read_state_data(*copy.context, address)));
}

HistoryLine newest_first(const std::vector<Stored>& states, std::size_t first, std::size_t last) {
  HistoryLine line;
  for (std::size_t i = last + 1; i-- > first;) line.push_back(states[i].address);
  return line;
}

class RemoteHistory : public ::testing::Test {
 protected:
  RemoteHistory() : states(chain(source, 8)) { link.attach(*copy.context, RemoteCase::Reachable); }

  WorkingCopy source, copy;
  std::vector<Stored> states;
  FakeRemoteLink link;
};

TEST_F(RemoteHistory, MissingStartGivesTheRemoteHistoryAndStoresItsStates) {
  const std::uint32_t level = base::minimum_log_level();
  base::set_minimum_log_level(static_cast<std::uint32_t>(base::LogLevel::Debug));
  LogRecords logs;
  link.fake.set_revision_page(page_of(states, 0, 7), std::nullopt);

  EXPECT_EQ(run(find_in_remote_cache(*copy.context, states[7].address)), newest_first(states, 0, 7));
  EXPECT_EQ(link.fake.calls("RevisionList"), 1u);
  EXPECT_EQ(link.fake.received().back().request, "\x12\x20" + raw(states[7].address)) << "asked from the start";
  for (const Stored& s : states) EXPECT_TRUE(held(copy, s.address));
  EXPECT_TRUE(logs.contains("Query remote for revision state history"));
  EXPECT_TRUE(logs.contains("Got 8 revisions"));
  base::set_minimum_log_level(level);

  // The states are local now: the same search asks nothing.
  EXPECT_EQ(run(find_in_remote_cache(*copy.context, states[7].address)), newest_first(states, 0, 7));
  EXPECT_EQ(link.fake.calls("RevisionList"), 1u);
}

TEST_F(RemoteHistory, LocalStatesComeFirstAndTheRemoteIsAskedFromTheFirstMissing) {
  hold_locally(copy, states, 3, 7);
  link.fake.set_revision_page(page_of(states, 0, 2), std::nullopt);
  EXPECT_EQ(run(find_in_remote_cache(*copy.context, states[7].address)), newest_first(states, 0, 7));
  ASSERT_EQ(link.fake.calls("RevisionList"), 1u);
  EXPECT_EQ(link.fake.received().back().request, "\x12\x20" + raw(states[2].address));
  // The walk back to the first revision passes the fetched states locally.
  EXPECT_EQ(run(walk_branch_history(*copy.context, {states[7].address, 8}, {states[0].address, 1})),
            LineWalk::OnLine);
  EXPECT_EQ(link.fake.calls("RevisionList"), 1u);
}

TEST_F(RemoteHistory, BadRecordsAreListedButNotStored) {
  kestrine::revision::v1::RevisionListResponse page;
  std::vector<std::uint8_t> short_bytes(states[2].header.begin(), states[2].header.end() - 1);
  std::vector<std::uint8_t> long_bytes = states[1].header;
  long_bytes.push_back(0);
  std::vector<std::uint8_t> forged = states[0].header;
  forged[24] ^= 1;
  add_item(page, states[2], short_bytes);  // 319 bytes
  add_item(page, states[1], long_bytes);   // 321 bytes
  add_item(page, states[0], forged);       // hashes to another address
  link.fake.set_revision_page(page, std::nullopt);

  EXPECT_EQ(run(find_in_remote_cache(*copy.context, states[2].address)), newest_first(states, 0, 2));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(held(copy, states[i].address)) << i;
  EXPECT_FALSE(run(immutable::immutable_exists_locally(copy.context->revision_store(),
                                                       immutable::payload_address(forged))));
}

// A remote that cannot be asked leaves the local walk's hashes; the next
// search, from the missing state, ends with an empty batch.
TEST_F(RemoteHistory, UnreachableRemoteGivesTheLocalStates) {
  struct Case {
    const char* name;
    RemoteCase remote;
    bool stop_server;
  };
  const Case cases[] = {
      {"connection failed", RemoteCase::Failing, false},
      {"server down", RemoteCase::Reachable, true},
  };
  hold_locally(copy, states, 3, 7);
  for (const Case& c : cases) {
    link.attach(*copy.context, c.remote);
    if (c.stop_server) link.fake.stop();
    EXPECT_EQ(run(find_in_remote_cache(*copy.context, states[7].address)), newest_first(states, 3, 7)) << c.name;
    EXPECT_TRUE(run(find_in_remote_cache(*copy.context, states[2].address)).empty()) << c.name;
  }
  EXPECT_EQ(link.fake.calls("RevisionList"), 0u);
}

TEST_F(RemoteHistory, NoQuestionWhenTheLocalWalkEnds) {
  hold_locally(copy, states, 0, 7);
  link.fake.set_revision_page(page_of(states, 0, 7), std::nullopt);
  EXPECT_TRUE(run(find_in_remote_cache(*copy.context, base::Hash{})).empty());
  EXPECT_EQ(run(find_in_remote_cache(*copy.context, states[4].address)), newest_first(states, 0, 4));
  // Without a remote a missing state still ends in an empty batch.
  link.attach(*copy.context, RemoteCase::None);
  WorkingCopy empty;
  EXPECT_TRUE(run(find_in_remote_cache(*empty.context, states[4].address)).empty());
  EXPECT_EQ(link.fake.calls("RevisionList"), 0u);
}

}  // namespace
}  // namespace kestrine::revision::history

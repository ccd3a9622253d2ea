// History walks and the search by number over real local stores: chains of
// stored states whose headers name their first parent and number.
#include "kestrine/revision/history/history.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::history {
namespace {

using testing::run;
using testing::WorkingCopy;

base::AddressContext branch_of(std::uint8_t fill) {
  base::AddressContext branch;
  branch.bytes.fill(fill);
  return branch;
}

// Stores a state with `parent` (zero: none) and `number`; `line` tells apart
// states of different lines that share parent and number. Returns its address.
base::Hash store(const WorkingCopy& copy, base::Hash parent, std::uint64_t number, std::uint8_t line = 0) {
  auto state = state::RevisionState::new_empty(state::state_storage(*copy.context));
  state->set_parent(parent, number);
  base::Hash tag;
  tag.bytes.fill(line);
  state->set_metadata_address(tag);
  auto address = run(state::serialize_state(state));
  EXPECT_TRUE(address);
  return address ? *address : base::Hash{};
}

// Revisions numbered first_number.. on top of `parent`, oldest first.
std::vector<base::Hash> chain(const WorkingCopy& copy, base::Hash parent, std::uint64_t first_number,
                              std::size_t count, std::uint8_t line = 0) {
  std::vector<base::Hash> out;
  for (std::size_t i = 0; i < count; ++i) {
    parent = store(copy, parent, first_number + i, line);
    out.push_back(parent);
  }
  return out;
}

TEST(HistoryLine, LocalWalkFollowsFirstParentsUpToTheLimit) {
  WorkingCopy copy;
  auto revisions = chain(copy, {}, 1, 120);
  auto line = run(history_line(*copy.context, revisions.back()));
  ASSERT_EQ(line.size(), kLocalWalkLimit);
  EXPECT_EQ(line.front(), revisions.back());
  EXPECT_EQ(line[1], revisions[118]);
  EXPECT_EQ(line.back(), revisions[20]);

  auto short_line = run(history_line(*copy.context, revisions[2]));
  EXPECT_EQ(short_line, (HistoryLine{revisions[2], revisions[1], revisions[0]}));
}

TEST(HistoryLine, UnreadableStateEndsTheLine) {
  WorkingCopy copy;
  base::Hash missing;
  missing.bytes.fill(0x5A);
  auto top = store(copy, missing, 7);
  EXPECT_EQ(run(history_line(*copy.context, top)), (HistoryLine{top, missing}));
}

TEST(WalkBranchHistory, OnAndOffTheLine) {
  WorkingCopy copy;
  auto main = chain(copy, {}, 1, 5);
  auto side = chain(copy, main[1], 3, 2, 1);  // leaves main at number 2
  const RevisionPosition tip{main[4], 5};
  EXPECT_EQ(run(walk_branch_history(*copy.context, tip, tip)), LineWalk::OnLine);
  EXPECT_EQ(run(walk_branch_history(*copy.context, tip, {main[0], 1})), LineWalk::OnLine);
  EXPECT_EQ(run(walk_branch_history(*copy.context, tip, {side[0], 3})), LineWalk::NotOnLine);
  EXPECT_EQ(run(walk_branch_history(*copy.context, {side[1], 4}, {main[1], 2})), LineWalk::OnLine);
  EXPECT_EQ(run(walk_branch_history(*copy.context, {main[1], 2}, tip)), LineWalk::NotOnLine);
}

TEST(FindWhereLinesMeet, BranchPointAndContainedStart) {
  WorkingCopy copy;
  auto main = chain(copy, {}, 1, 6);
  auto side = chain(copy, main[2], 4, 3, 1);
  EXPECT_EQ(run(find_where_lines_meet(*copy.context, main[5], side[2])), main[2]);
  EXPECT_EQ(run(find_where_lines_meet(*copy.context, side[2], main[5])), main[2]);
  // One line holds the other's start.
  EXPECT_EQ(run(find_where_lines_meet(*copy.context, main[5], main[3])), main[3]);
  EXPECT_EQ(run(find_where_lines_meet(*copy.context, main[3], main[3])), main[3]);
  // Unrelated histories never meet.
  auto other = chain(copy, {}, 100, 3, 2);
  EXPECT_EQ(run(find_where_lines_meet(*copy.context, main[5], other[2])), std::nullopt);
}

TEST(FindRevisionByNumber, WalksFirstParentsFromTheHead) {
  WorkingCopy copy;
  const auto branch = branch_of(4);
  auto revisions = chain(copy, {}, 1, 10);
  ASSERT_TRUE(run(branch::set_branch_head(*copy.context, branch, {}, revisions.back(), false)));

  auto found = run(find_revision_by_number(*copy.context, branch, {}, 7));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, revisions[6]);
  // From a given start, the start itself when it has the number.
  found = run(find_revision_by_number(*copy.context, branch, revisions[3], 4));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, revisions[3]);
  // Above the head's number: fails at the first step.
  auto above = run(find_revision_by_number(*copy.context, branch, {}, 11));
  ASSERT_FALSE(above);
  EXPECT_NE(above.error().display().find("no revision found"), std::string::npos);
  // A step limit.
  auto limited = run(find_revision_by_number(*copy.context, branch, {}, 1, FindOptions{3}));
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().display().find("search limit reached"), std::string::npos);
}

// A search far below the head (long enough to ready the store first) finds
// the same revision, and its step limit still holds.
TEST(FindRevisionByNumber, FarBelowTheHead) {
  WorkingCopy copy;
  const auto branch = branch_of(5);
  auto revisions = chain(copy, {}, 1, 120);
  ASSERT_TRUE(run(branch::set_branch_head(*copy.context, branch, {}, revisions.back(), false)));
  struct Row {
    std::uint64_t number;
    std::optional<std::uint64_t> limit;
    std::optional<std::size_t> want;  // index into `revisions`; none: fails
  };
  for (const Row& row : {Row{3, std::nullopt, 2}, Row{1, std::nullopt, 0}, Row{50, 80, 49}, Row{3, 80, std::nullopt}}) {
    auto found = run(find_revision_by_number(*copy.context, branch, {}, row.number, FindOptions{row.limit}));
    if (row.want) {
      ASSERT_TRUE(found) << row.number << ": " << found.error().display();
      EXPECT_EQ(*found, revisions[*row.want]) << row.number;
    } else {
      ASSERT_FALSE(found) << row.number;
      EXPECT_NE(found.error().display().find("search limit reached"), std::string::npos);
    }
  }
}

TEST(FindRevisionByNumber, SkippedNumberAndMissingBranch) {
  WorkingCopy copy;
  auto eight = store(copy, {}, 8);
  auto ten = store(copy, eight, 10);
  auto skipped = run(find_revision_by_number(*copy.context, branch_of(4), ten, 9));
  ASSERT_FALSE(skipped);
  EXPECT_NE(skipped.error().display().find("no revision found"), std::string::npos);

  auto missing = run(find_revision_by_number(*copy.context, branch_of(9), {}, 1));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().debug().find("loading branch latest"), std::string::npos);
}

// A state with first parent `parent`, merge parent `other` and `number`.
base::Hash store_merge(const WorkingCopy& copy, base::Hash parent, base::Hash other, std::uint64_t number) {
  auto state = state::RevisionState::new_empty(state::state_storage(*copy.context));
  state->set_parent(parent, number);
  state->set_other_parent(other);
  auto address = run(state::serialize_state(state));
  EXPECT_TRUE(address);
  return address ? *address : base::Hash{};
}

void store_stack(const WorkingCopy& copy, base::AddressContext branch, const std::vector<branch::BranchPoint>& stack) {
  metadata::MetadataBlob blob;
  ASSERT_TRUE(branch::populate_branch_metadata(blob, branch, "b" + std::to_string(branch.bytes[0]), "", "tester", 1,
                                               stack));
  ASSERT_TRUE(run(branch::store_branch_metadata(*copy.context, branch, blob)));
}

TEST(FindCommonBranchPoint, StackOrderRules) {
  const auto a = branch_of(1), b = branch_of(2), c = branch_of(3);
  base::Hash r1, r2, r3, r4;
  r1.bytes.fill(1), r2.bytes.fill(2), r3.bytes.fill(3), r4.bytes.fill(4);
  // The source's stack names the target.
  auto p = find_common_branch_point(b, r1, {{c, r3}, {a, r2}}, a, r4, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source_point, r2);
  EXPECT_EQ(p->target_point, r4);
  EXPECT_EQ(p->branch, a);
  // The target's stack names the source.
  p = find_common_branch_point(a, r4, {}, b, r1, {{a, r2}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source_point, r4);
  EXPECT_EQ(p->target_point, r2);
  // A third branch both stacks name.
  p = find_common_branch_point(b, r1, {{c, r3}}, a, r4, {{c, r2}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source_point, r3);
  EXPECT_EQ(p->target_point, r2);
  EXPECT_EQ(p->branch, c);
  EXPECT_FALSE(find_common_branch_point(b, r1, {{c, r3}}, a, r4, {}));
}

TEST(FindDiffBase, OneBranch) {
  WorkingCopy copy;
  const auto a = branch_of(1);
  auto main = chain(copy, {}, 1, 6);
  auto side = chain(copy, main[2], 4, 3, 1);
  auto same = run(find_diff_base(*copy.context, a, main[5], a, main[5]));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, main[5]);
  auto split = run(find_diff_base(*copy.context, a, side[2], a, main[5]));
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, main[2]);
  // Unrelated lines and no stack: nothing in common.
  auto other = chain(copy, {}, 1, 2, 2);
  EXPECT_FALSE(run(find_diff_base(*copy.context, a, other[1], a, main[5])));
}

TEST(FindDiffBase, BranchStacksAndANewerMergedAncestor) {
  WorkingCopy copy;
  const auto a = branch_of(1), b = branch_of(2), lone = branch_of(3);
  auto main = chain(copy, {}, 1, 6);
  auto side = chain(copy, main[2], 4, 3, 1);  // branch b leaves a at main[2]
  store_stack(copy, b, {{a, main[2]}});
  auto base = run(find_diff_base(*copy.context, b, side[2], a, main[5]));
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, main[2]);
  // The target merged side[1]: that is now the newest common ancestor.
  auto merged = store_merge(copy, main[5], side[1], 7);
  base = run(find_diff_base(*copy.context, b, side[2], a, merged));
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, side[1]);
  // A branch whose stack names nothing the other knows.
  auto none = run(find_diff_base(*copy.context, lone, side[2], a, main[5]));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().display().find("have no common branch in their branch stacks"), std::string::npos);
}

TEST(RemoteCache, LocalBatchesAndTheirExtension) {
  WorkingCopy copy;
  auto revisions = chain(copy, {}, 1, 150);
  auto batch = run(find_in_remote_cache(*copy.context, revisions.back()));
  ASSERT_EQ(batch.size(), kLocalWalkLimit);
  EXPECT_EQ(batch.front(), revisions.back());
  // A line grows past the first batch, one batch at a time.
  EXPECT_EQ(run(walk_branch_history(*copy.context, {revisions.back(), 150}, {revisions[0], 1})), LineWalk::OnLine);
  auto other = chain(copy, {}, 1, 3, 7);
  EXPECT_EQ(run(walk_branch_history(*copy.context, {revisions.back(), 150}, {other[0], 1})), LineWalk::NotOnLine);
  // A state missing locally and no remote to ask: nothing.
  base::Hash missing;
  missing.bytes.fill(0x5A);
  auto orphan = store(copy, missing, 3);
  EXPECT_TRUE(run(find_in_remote_cache(*copy.context, orphan)).empty());
}

TEST(RemoteCache, OnlyVerifiedHeadersAreStored) {
  WorkingCopy source, copy;
  auto address = store(source, {}, 1);
  auto bytes = run(immutable::read_immutable_block(source.context->revision_store(), base::Address{address, {}},
                                                   source.context->make_read_options(), 320));
  ASSERT_TRUE(bytes);
  auto forged = *bytes;
  forged[24] ^= 1;
  std::vector<RemoteRevisionRecord> records = {
      {std::vector<std::uint8_t>(bytes->begin(), bytes->end() - 1), 0, address, {}},  // 319 bytes
      {forged, 0, address, {}},                                                         // hash differs
  };
  run(store_remote_states(*copy.context, records));
  EXPECT_FALSE(run(state::read_state_data(*copy.context, address)));
  EXPECT_FALSE(run(immutable::immutable_exists_locally(copy.context->revision_store(),
                                                       immutable::payload_address(forged))));
  records.push_back({*bytes, 0, address, {}});
  run(store_remote_states(*copy.context, records));
  auto state = run(state::read_state_data(*copy.context, address));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->header().revision, 1u);
}

}  // namespace
}  // namespace kestrine::revision::history

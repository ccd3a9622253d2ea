// History walks and the search by number over real local stores: chains of
// stored states whose headers name their first parent and number.
#include "kestrine/revision/history/history.h"

#include <gtest/gtest.h>

#include <vector>

#include "kestrine/revision/branch/branch.h"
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

}  // namespace
}  // namespace kestrine::revision::history

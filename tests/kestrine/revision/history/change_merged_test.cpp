// Whether a source line's last change of a file has been merged into a
// target line, over hand-made histories in real local stores.
#include <gtest/gtest.h>

#include "kestrine/revision/history/history.h"
#include "tests/kestrine/revision/history/revision_builder.h"

namespace kestrine::revision::history {
namespace {

using testing::BuiltRevision;
using testing::FileSpec;
using testing::LogRecords;
using testing::RevisionBuilder;
using testing::run;
using testing::WorkingCopy;

const base::AddressContext kTarget = testing::branch_id(0xA0);
const base::AddressContext kSource = testing::branch_id(0xB0);
const base::AddressContext kThird = testing::branch_id(0xC0);

// Two lines leaving a branch point (number 1) that holds "f" and "g":
//   source: s2 changes f, s3 leaves it, s4 changes it again, s5 removes it;
//   target: t2 changes f, t3 merges s2, t4 changes f again, t5 removes it;
//   beside: b3 merges a revision of a third branch.
class ChangeMergedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RevisionBuilder build(copy);
    bp = build.build({kTarget, {}, 1, {}, {{"f", 1}, {"g", 1}}});
    s2 = build.build({kSource, bp.address, 2, {}, {{"f", 2, true, true, bp.address}, {"g", 1}}});
    s3 = build.build({kSource, s2.address, 3, {}, {{"f", 2, true, false, s2.address}, {"g", 1}}});
    s4 = build.build({kSource, s3.address, 4, {}, {{"f", 4, true, true, s2.address}, {"g", 1}}});
    s5 = build.build({kSource, s4.address, 5, {}, {{"g", 1}}});
    t2 = build.build({kTarget, bp.address, 2, {}, {{"f", 7, true, true, bp.address}, {"g", 1}}});
    t3 = build.build({kTarget, t2.address, 3, s2.address, {{"f", 8, true, true, t2.address, s2.address}, {"g", 1}}});
    t4 = build.build({kTarget, t3.address, 4, {}, {{"f", 9, true, true, t3.address}, {"g", 1}}});
    t5 = build.build({kTarget, t4.address, 5, {}, {{"f", 9, false, true, t4.address}, {"g", 1}}});
    x2 = build.build({kThird, bp.address, 2, {}, {{"f", 5, true, true, bp.address}}});
    b3 = build.build({kTarget, t2.address, 3, x2.address, {{"f", 5, true, true, t2.address, x2.address}}});
  }

  state::RevisionStateHandle read(const BuiltRevision& revision) {
    auto state = run(state::read_state_data(*copy.context, revision.address));
    EXPECT_TRUE(state);
    return state ? *state : nullptr;
  }
  FileSide side(base::AddressContext branch, const BuiltRevision& revision, std::string_view name = "f") {
    FileSide out{branch, read(revision), std::nullopt};
    auto found = revision.nodes.find(std::string(name));
    if (found != revision.nodes.end() && revision.address != t5.address) out.node = found->second;
    return out;
  }
  HistoryResult<ChangeMerged> check(const FileSide& source, const FileSide& target, std::string_view path = "f") {
    return run(check_change_merged(*copy.context, paths::path_from_str(path), source, target, read(bp)));
  }

  WorkingCopy copy;
  BuiltRevision bp, s2, s3, s4, s5, t2, t3, t4, t5, x2, b3;
};

TEST_F(ChangeMergedTest, LastSourceChange) {
  LogRecords logs;
  // Changed in the source revision itself: found from its delta block.
  auto head = check(side(kSource, s2), side(kTarget, t2));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->last_modified, (RevisionMark{s2.address, 2}));
  EXPECT_TRUE(logs.contains("(HEAD)"));
  // Not changed there: the file's history field names the revision.
  auto earlier = check(side(kSource, s3), side(kTarget, t2));
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->last_modified, (RevisionMark{s2.address, 2}));
  EXPECT_TRUE(logs.contains("f not modified in HEAD, walk file history"));
  // Removed on the source line: the child of the last revision holding it.
  auto removed = check(side(kSource, s5), side(kTarget, t2));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->last_modified, (RevisionMark{s5.address, 5}));
  // Never on the source line: the branch point.
  auto never = check(side(kSource, s5, "h"), side(kTarget, t2, "h"), "h");
  ASSERT_TRUE(never);
  EXPECT_EQ(never->last_modified, (RevisionMark{bp.address, 1}));
  EXPECT_FALSE(never->merged);
}

TEST_F(ChangeMergedTest, Verdicts) {
  LogRecords logs;
  // The target merged s2, the source's last change of f.
  auto merged = check(side(kSource, s3), side(kTarget, t3));
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->merged);
  EXPECT_EQ(merged->last_merged, (RevisionMark{s2.address, 2}));
  EXPECT_TRUE(logs.contains("Final change check for f is MERGED - last source merged revision 2, last source "
                            "modified revision 2"));
  // Found further back along the target's file history.
  auto later = check(side(kSource, s3), side(kTarget, t4));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->merged);
  // The source changed f again after the merged revision.
  auto newer = check(side(kSource, s4), side(kTarget, t4));
  ASSERT_TRUE(newer);
  EXPECT_FALSE(newer->merged);
  EXPECT_EQ(newer->last_modified.number, 4u);
  EXPECT_EQ(newer->last_merged.number, 2u);
  EXPECT_TRUE(logs.contains("Final change merge check for f is UNMERGED - last source merged revision 2, last source "
                            "modified revision 4"));
  // Only changes of the target's own back to the branch point.
  auto own = check(side(kSource, s3), side(kTarget, t2));
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->merged);
  EXPECT_EQ(own->last_merged, RevisionMark{});
  EXPECT_TRUE(logs.contains("Final change merge check for f is UNMERGED - no merged revision found"));
  // A merge from a third branch does not count.
  auto third = check(side(kSource, s3), side(kTarget, b3));
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->merged);
  EXPECT_TRUE(logs.contains("is NOT a merge from branch"));
}

TEST_F(ChangeMergedTest, TargetRemovedTheFile) {
  LogRecords logs;
  // t5 removed f: the walk starts there with the node f had in t4.
  auto result = check(side(kSource, s3), side(kTarget, t5));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->merged);
  EXPECT_TRUE(logs.contains("as last merged start revision"));
}

TEST_F(ChangeMergedTest, UnreadableParentWhileLookingForAnAbsentFile) {
  RevisionBuilder build(copy);
  base::Hash missing;
  missing.bytes.fill(0x5A);
  auto orphan = build.build({kSource, missing, 9, {}, {{"g", 1}}});
  auto result = check(side(kSource, orphan), side(kTarget, t3));
  ASSERT_FALSE(result);
  // A present file only logs what it cannot read.
  auto present = check(side(kSource, s3, "g"), side(kTarget, orphan, "g"), "g");
  EXPECT_TRUE(present);
}

}  // namespace
}  // namespace kestrine::revision::history

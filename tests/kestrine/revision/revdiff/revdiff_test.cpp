// The three-way revision diff, its move pairing and its target filter.
#include "kestrine/revision/revdiff/revdiff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrine/filter/pattern_list.h"
#include "tests/kestrine/revision/history/revision_builder.h"

namespace kestrine::revision::revdiff {
namespace {

using stream::NodeChangeAction;
using testing::BuiltRevision;
using testing::FileSpec;
using testing::LogRecords;
using testing::RevisionBuilder;
using testing::run;
using testing::WorkingCopy;

// Builds a change by hand, filling every hash byte with one value. The defaults give both ends the
// same hash, so a move is pure unless the test passes different values, such as 1 and 2.
NodeChange make(NodeChangeAction action, std::string_view from, std::string_view to, std::uint8_t from_hash = 1,
                std::uint8_t to_hash = 1) {
  NodeChange c;
  c.action = action;
  c.from.mapping.path = paths::path_from_str(from);
  c.to.mapping.path = paths::path_from_str(to);
  c.from.address.hash.bytes.fill(from_hash);
  c.to.address.hash.bytes.fill(to_hash);
  return c;
}

// Reduces changes to their paths in list order, so the comparisons also check that surviving
// changes keep their order.
std::vector<std::string> own_paths(const std::vector<NodeChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.emplace_back(change_path(c).text());
  return out;
}

// The cases share one `pairs` vector. The first two must leave it empty, and it is cleared before
// the last so that the count of one belongs to that case alone.
TEST(PairMovedChanges, Table) {
  // No moves: unchanged, no pairs.
  std::vector<NodeChange> plain = {make(NodeChangeAction::Add, "", "a"), make(NodeChangeAction::Delete, "b", "")};
  std::vector<ConflictPair> pairs;
  pair_moved_changes(plain, pairs);
  EXPECT_EQ(own_paths(plain), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(pairs.empty());

  // A pure move whose old place another (non-delete) change names drops that change.
  std::vector<NodeChange> pure = {make(NodeChangeAction::Move, "old", "new"), make(NodeChangeAction::Add, "", "old"),
                                  make(NodeChangeAction::Add, "", "z")};
  pair_moved_changes(pure, pairs);
  EXPECT_EQ(own_paths(pure), (std::vector<std::string>{"new", "z"}));
  EXPECT_TRUE(pairs.empty());

  // A move colliding with a delete of its old place: one pair, both leave the list.
  std::vector<NodeChange> with_delete = {make(NodeChangeAction::Delete, "old", ""),
                                         make(NodeChangeAction::Move, "old", "new"),
                                         make(NodeChangeAction::Add, "", "z")};
  // The delete comes first in the list, yet the move is expected as the incoming side: the roles
  // follow the action, not the position.
  pair_moved_changes(with_delete, pairs);
  EXPECT_EQ(own_paths(with_delete), (std::vector<std::string>{"z"}));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].incoming.action, NodeChangeAction::Move);
  EXPECT_EQ(pairs[0].local.action, NodeChangeAction::Delete);
  EXPECT_EQ(pairs[0].incoming.flags, 6);
  EXPECT_EQ(pairs[0].local.flags, 6);

  // A move that changed the content pairs with any change of its old place.
  pairs.clear();
  // The hashes 1 and 2 make this move an edit as well. Where the pure move above simply dropped
  // the Add at "old", here the two become a conflict and neither stays in the list.
  std::vector<NodeChange> edited = {make(NodeChangeAction::Move, "old", "new", 1, 2),
                                    make(NodeChangeAction::Add, "", "old")};
  pair_moved_changes(edited, pairs);
  EXPECT_TRUE(edited.empty());
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(change_path(pairs[0].local).text(), "old");
}

TEST(BuildTargetFilter, ExcludesAllButTheChangedPaths) {
  // An empty change list still gives a usable filter, one whose view excludes every path tried
  // here, rather than a null meaning no filter.
  auto nothing = build_target_filter({});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(filter::filter_matches(*nothing, paths::path_from_str("a")).view.excluded);
  EXPECT_TRUE(filter::filter_matches(*nothing, paths::path_from_str("dir/b")).view.excluded);

  // A move has to re-include both of its ends: with src/new alone, the change at src/old would be
  // hidden from the target side.
  auto some = build_target_filter({make(NodeChangeAction::Add, "", "dir/b"),
                                   make(NodeChangeAction::Move, "src/old", "src/new")});
  ASSERT_TRUE(some);
  EXPECT_FALSE(filter::filter_matches(*some, paths::path_from_str("dir/b")).view.excluded);
  EXPECT_FALSE(filter::filter_matches(*some, paths::path_from_str("src/old")).view.excluded);
  EXPECT_FALSE(filter::filter_matches(*some, paths::path_from_str("src/new")).view.excluded);
  EXPECT_TRUE(filter::filter_matches(*some, paths::path_from_str("a")).view.excluded);

  LogRecords logs;
  // A path with a "**" component cannot be re-included, so the whole build fails instead of
  // returning a filter that lacks that path.
  EXPECT_FALSE(build_target_filter({make(NodeChangeAction::Add, "", "**/x/y")}));
  EXPECT_TRUE(logs.contains("Failed to add target filter re-inclusion: "));
  // Here the new place "z" is fine and the old one is not, which is why the message names the from
  // path.
  EXPECT_FALSE(build_target_filter({make(NodeChangeAction::Move, "**/y/z", "z")}));
  EXPECT_TRUE(logs.contains("Failed to add target filter re-inclusion of from path: "));
}

// The two branches of these tests: bases and targets are built on kTarget, sources on kSource.
const base::AddressContext kTarget = testing::branch_id(0xA0);
const base::AddressContext kSource = testing::branch_id(0xB0);

// What a diff sent, flattened to strings and split by kind. Order is kept within each list, but
// not between a single and a conflict.
struct Received {
  std::vector<std::string> singles;                             // "action path"
  std::vector<std::pair<std::string, std::string>> conflicts;  // source and target "action path"
};

// Prints the action as its enum number. In the tests below an edit shows as 0, an add as 1, a
// delete as 2 and a move as 3, so renumbering the enum would break the expected strings.
std::string describe(const NodeChange& c) {
  return std::to_string(static_cast<int>(c.action)) + " " + std::string(change_path(c).text());
}

class DiffRevisionsTest : public ::testing::Test {
 protected:
  // Reports a failed read and returns null, since gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  state::RevisionStateHandle read(const BuiltRevision& revision) {
    auto state = run(state::read_state_data(*copy.context, revision.address));
    EXPECT_TRUE(state);
    return state ? *state : nullptr;
  }
  // Runs a whole diff and collects its entries; a failure comes back as the error, with anything
  // already sent discarded.
  std::expected<Received, LibraryErrorKind> diff(const BuiltRevision& base, const BuiltRevision& source,
                                                 const BuiltRevision& target, DiffRevisionsOptions options = {}) {
    // Nothing is received until the diff has finished, so the channel must have room for every
    // entry. These revisions hold a handful of files, far below 1000.
    DiffSender channel(1000);
    auto done = run(diff_revisions(copy.context, read(base), read(source), read(target), options, channel));
    if (!done) return std::unexpected(std::move(done.error()));
    channel.close();
    Received out;
    // Entries sent before the close can still be taken out; the loop ends when none are left.
    while (auto entry = channel.try_receive()) {
      if (auto* single = std::get_if<NodeChange>(&*entry)) {
        out.singles.push_back(describe(*single));
      } else {
        const auto& pair = std::get<ConflictPair>(*entry);
        out.conflicts.emplace_back(describe(pair.incoming), describe(pair.local));
      }
    }
    return out;
  }

  // Must stay ahead of `build`, which is constructed from it: members are initialized in
  // declaration order.
  WorkingCopy copy;
  RevisionBuilder build{copy};
};

TEST_F(DiffRevisionsTest, SinglesConflictsAndSameEnds) {
  // The number beside each path stands for its content, so equal numbers mean equal files and d2
  // with 4 is recognised as the renamed d.
  auto base = build.build({kTarget, {}, 1, {}, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}});
  // The source edits a and b, removes c, renames d to d2, edits e, adds n.
  auto source = build.build(
      {kSource, base.address, 2, {}, {{"a", 0x11}, {"b", 0x12}, {"d2", 4}, {"e", 0x15}, {"n", 0x16}}});
  // The target edits b and c differently and e the same way.
  auto target = build.build({kTarget, base.address, 2, {}, {{"a", 1}, {"b", 0x22}, {"c", 0x23}, {"d", 4}, {"e", 0x15}}});
  LogRecords logs;
  auto received = diff(base, source, target);
  ASSERT_TRUE(received) << received.error().display();
  // The target left a, d and n alone, so the source's changes stand by themselves. The edit of e
  // is absent from both lists because both sides arrived at 0x15.
  EXPECT_EQ(received->singles, (std::vector<std::string>{"0 a", "3 d2", "1 n"}));
  // In b both sides edited. In c the source's delete meets the target's edit, and the source's
  // action comes first in the pair.
  EXPECT_EQ(received->conflicts, (std::vector<std::pair<std::string, std::string>>{{"0 b", "0 b"}, {"2 c", "0 c"}}));
  EXPECT_TRUE(logs.contains("Conflict remains: b"));
  EXPECT_TRUE(logs.contains("Final 2 conflicts"));
}

// The target side is judged by the filter handed in: its change of an
// excluded path pairs with nothing, so the source's change stands alone.
TEST_F(DiffRevisionsTest, TheTargetSideIsDiffedUnderTheTargetFilter) {
  auto base = build.build({kTarget, {}, 1, {}, {{"a", 1}, {"b", 2}, {"c", 3}}});
  auto source = build.build({kSource, base.address, 2, {}, {{"a", 1}, {"b", 0x12}, {"c", 0x13}}});
  auto target = build.build({kTarget, base.address, 2, {}, {{"a", 1}, {"b", 0x22}, {"c", 0x23}}});
  filter::PathFilter rules;
  // The exclusion goes into the ignore rules, so kConsultIgnore must be among the rule options
  // below for it to count.
  filter::add_exclusion(rules.ignore(), "b");
  DiffRevisionsOptions options;
  options.rule_options = filter::kConsultIgnore | filter::kConsultView;
  options.target_filter.filter = std::make_shared<filter::PathFilter>(std::move(rules));
  auto received = diff(base, source, target, options);
  ASSERT_TRUE(received) << received.error().display();
  EXPECT_EQ(received->singles, (std::vector<std::string>{"0 b"}));
  EXPECT_EQ(received->conflicts, (std::vector<std::pair<std::string, std::string>>{{"0 c", "0 c"}}));
  // Without one, the context's own rules judge both sides.
  options.target_filter = {};
  // The rule options are unchanged; only the handed-in filter is gone. The target's edit of b is
  // seen again, so b moves from the singles to the conflicts.
  auto plain = diff(base, source, target, options);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->singles.empty());
  EXPECT_EQ(plain->conflicts.size(), 2u);
}

TEST_F(DiffRevisionsTest, ConflictsResolvedThroughMerges) {
  auto base = build.build({kTarget, {}, 1, {}, {{"m", 1}, {"r", 1}}});
  // The source changes m (s2); the target merges s2 and changes m again (t3).
  auto s2 = build.build({kSource, base.address, 2, {}, {{"m", 2, true, true, base.address}, {"r", 1}}});
  // t2 takes m at 2 from s2 and records both the base and s2 as its origins. That link is what
  // later shows that the target already contains the source's m.
  auto t2 = build.build({kTarget, base.address, 2, s2.address,
                         {{"m", 2, true, true, base.address, s2.address}, {"r", 1}}});
  // r names the base as its predecessor, not t2, because t2 carried r over unchanged.
  auto t3 = build.build({kTarget, t2.address, 3, {}, {{"m", 3, true, true, t2.address}, {"r", 3, true, true, base.address}}});
  // The source merges t3's change of r and changes r once more (s3).
  auto s3 = build.build({kSource, s2.address, 3, t3.address,
                         {{"m", 2, true, false, s2.address}, {"r", 4, true, true, s2.address, t3.address}}});
  LogRecords logs;
  // Against the base, m goes 1 to 2 in the source and 1 to 3 in the target, but 3 was built on the
  // merged 2, so nothing is left to send. r goes to 4 and 3, and 4 was built on the merged 3, so
  // the source's r is sent as a single.
  auto received = diff(base, s3, t3);
  ASSERT_TRUE(received) << received.error().display();
  EXPECT_TRUE(logs.contains("Conflict resolved: m"));
  EXPECT_TRUE(logs.contains("Conflict resolved, source change merged: r"));
  EXPECT_EQ(received->singles, (std::vector<std::string>{"0 r"}));
  EXPECT_TRUE(received->conflicts.empty());
}

TEST_F(DiffRevisionsTest, LimitAndReceiverGone) {
  auto base = build.build({kTarget, {}, 1, {}, {{"a", 1}, {"b", 2}, {"c", 3}}});
  auto source = build.build({kSource, base.address, 2, {}, {{"a", 9}, {"b", 9}, {"c", 9}}});
  auto target = build.build({kTarget, base.address, 2, {}, {{"a", 1}, {"b", 2}, {"c", 3}}});
  // The source has three changes, one over the limit of 2. The target equals the base and adds
  // none, so the error can only come from the source side.
  auto over = diff(base, source, target, {2, 0});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().holds<error_set::Oversized>());
  EXPECT_NE(over.error().display().find("source-side diff change count exceeds configured limit of 2"),
            std::string::npos);
  // The limit is inclusive: three changes pass a limit of 3.
  EXPECT_TRUE(diff(base, source, target, {3, 0}));

  // Calls diff_revisions directly, because the `diff` helper makes its own open channel. The
  // source has changes to send, so the closed channel is certain to be noticed.
  DiffSender closed(4);
  closed.close();
  auto gone = run(diff_revisions(copy.context, read(base), read(source), read(target), {}, closed));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().display().find("3-way diff receiver dropped"), std::string::npos);
}

}  // namespace
}  // namespace kestrine::revision::revdiff

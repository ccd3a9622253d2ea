// The library's own steps a merge runs by default: the three-way revision
// diff feeding a merge's sink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrine/revision/merge/merge.h"
#include "kestrine/revision/revdiff/revdiff.h"
#include "tests/kestrine/revision/history/revision_builder.h"

namespace kestrine::revision::merge {
namespace {

using testing::RevisionBuilder;
using testing::run;
using testing::WorkingCopy;

const base::AddressContext kTarget = testing::branch_id(0xA0);
const base::AddressContext kSource = testing::branch_id(0xB0);

// Collects what it is sent; after `capacity` entries it says the receiver is gone.
class CollectingSink final : public DiffSink {
 public:
  explicit CollectingSink(std::size_t capacity) : capacity_(capacity) {}
  boost::asio::awaitable<bool> send(DiffEntry entry) override {
    // The size is checked before the push, so with capacity 0 the very first entry is refused and
    // `received` stays empty.
    if (received.size() >= capacity_) co_return false;
    if (auto* single = std::get_if<stream::NodeChange>(&entry)) {
      received.push_back("single " + std::string(revdiff::change_path(*single).text()));
    } else {
      // A pair is named by the path of its incoming side.
      received.push_back("pair " + std::string(revdiff::change_path(std::get<ConflictPair>(entry).incoming).text()));
    }
    co_return true;
  }
  std::vector<std::string> received;

 private:
  std::size_t capacity_;
};

class RevisionThreeWayDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = build.build({kTarget, {}, 1, {}, {{"a", 1}, {"b", 2}, {"c", 3}}});
    // The source edits a and b; the target edits b differently and c.
    source_ = build.build({kSource, base_.address, 2, {}, {{"a", 0x11}, {"b", 0x12}, {"c", 3}}});
    target_ = build.build({kTarget, base_.address, 2, {}, {{"a", 1}, {"b", 0x22}, {"c", 0x23}}});
  }
  // The addresses are read when this is called, so it gives a usable request once SetUp has built
  // the three revisions.
  ThreeWayDiffRequest request() { return {copy.context, base_.address, source_.address, target_.address, {}}; }

  WorkingCopy copy;
  // Declared after `copy` because it is built from it, and members are initialized in declaration
  // order.
  RevisionBuilder build{copy};
  testing::BuiltRevision base_, source_, target_;
};

// Against the base, a changed in the source alone (1 to 0x11), so it is sent as a single. b became
// 0x12 in the source and 0x22 in the target, so it is sent as a pair. c changed in the target
// alone, so nothing is sent for it.
TEST_F(RevisionThreeWayDiff, SendsTheSourcesSinglesAndTheConflictPairs) {
  CollectingSink sink(100);
  auto diff = revision_three_way_diff();
  auto done = run(diff(request(), sink));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(sink.received, (std::vector<std::string>{"single a", "pair b"}));
}

TEST_F(RevisionThreeWayDiff, ASinkThatIsGoneEndsTheDiff) {
  CollectingSink sink(0);
  auto diff = revision_three_way_diff();
  // The diff has to turn the sink's false into an error; a plain success would look like a
  // complete diff.
  auto done = run(diff(request(), sink));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().display().find("3-way diff receiver dropped"), std::string::npos);
}

TEST_F(RevisionThreeWayDiff, AnUnreadableStateFailsTheDiff) {
  CollectingSink sink(100);
  auto wrong = request();
  // No revision was built at this address, so reading the source fails before a first entry is
  // sent.
  wrong.source.bytes.fill(0x5A);
  auto diff = revision_three_way_diff();
  EXPECT_FALSE(run(diff(std::move(wrong), sink)));
  EXPECT_TRUE(sink.received.empty());
}

}  // namespace
}  // namespace kestrine::revision::merge

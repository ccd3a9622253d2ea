// The move journal over real local stores: its record, and what a repository
// open finds after a crash between the journal and the records it names.
#include "kestrine/revision/anchor/move_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/mutable_store.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::anchor {
namespace {

using testing::run;
using testing::WorkingCopy;

base::Hash hash_of(std::uint8_t fill) {
  base::Hash hash;
  hash.bytes.fill(fill);
  return hash;
}
base::AddressContext branch_of(std::uint8_t fill) {
  base::AddressContext branch;
  branch.bytes.fill(fill);
  return branch;
}

MoveJournal a_move() {
  MoveJournal journal;
  journal.branch_before = branch_of(1);
  journal.branch_after = branch_of(2);
  journal.current_before = hash_of(3);
  journal.current_after = hash_of(4);
  journal.staged_before = hash_of(5);
  journal.staged_after = base::Hash{};
  return journal;
}

// The journal stored and pointed at, none of its records written: where a
// crash right after the journal's flush leaves a working copy.
void store_journal_only(WorkingCopy& copy, const MoveJournal& journal) {
  const auto record = encode_move_journal(journal);
  immutable::WriteOptions options = copy.context->make_write_options();
  auto written = run(immutable::write_immutable_block(copy.context->revision_store(), record, options));
  ASSERT_TRUE(written);
  const keys::StoreKey key = move_journal_key(copy.context->instance_id());
  storage::MutableValue value{};
  std::memcpy(value.data(), written->bytes.data(), value.size());
  ASSERT_TRUE(run(copy.context->mutable_store()->store(copy.context->id(), key.hash, value, key.kind)));
}

void stand_before(WorkingCopy& copy, const MoveJournal& journal) {
  ASSERT_TRUE(run(store_current_anchor_branch(*copy.context, journal.branch_before)));
  ASSERT_TRUE(run(store_current_anchor(*copy.context, journal.current_before)));
  ASSERT_TRUE(run(store_staged_anchor(*copy.context, journal.staged_before)));
}

TEST(MoveJournal, TheRecordReadsBackAndAnythingElseIsNoJournal) {
  MoveJournal journal = a_move();
  journal.move_head = true;
  journal.head_branch = branch_of(6);
  journal.head_before = hash_of(7);
  journal.head_after = hash_of(8);
  const auto record = encode_move_journal(journal);
  EXPECT_EQ(parse_move_journal(record), journal);
  std::vector<std::uint8_t> bytes(record.begin(), record.end());
  EXPECT_FALSE(parse_move_journal(std::span(bytes).first(bytes.size() - 1)));
  auto changed = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> copy = bytes;
    copy[at] = value;
    return parse_move_journal(copy);
  };
  EXPECT_FALSE(changed(0, 'X'));                     // magic
  EXPECT_FALSE(changed(4, 2));                       // version
  EXPECT_FALSE(changed(248, 0x3));                   // an unknown flag
  EXPECT_FALSE(changed(MOVE_JOURNAL_SIZE - 1, 1));   // the padding
}

// Whichever of the records reached the disk before the crash, the open ends
// with all of them at the journal's values after, and clears the journal.
TEST(MoveJournal, AnInterruptedMoveRollsForwardFromAnyMixOfRecords) {
  struct Row {
    const char* name;
    bool branch, current, staged;
  };
  const Row rows[] = {{"none", false, false, false},   {"branch", true, false, false}, {"current", false, true, false},
                      {"staged", false, false, true},  {"all but the branch", false, true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkingCopy copy;
    const MoveJournal journal = a_move();
    stand_before(copy, journal);
    store_journal_only(copy, journal);
    if (row.branch) { ASSERT_TRUE(run(store_current_anchor_branch(*copy.context, journal.branch_after))); }
    if (row.current) { ASSERT_TRUE(run(store_current_anchor(*copy.context, journal.current_after))); }
    if (row.staged) { ASSERT_TRUE(run(clear_staged_anchor(*copy.context))); }
    copy.reopen();
    auto rolled = run(recover_interrupted_move(*copy.context));
    ASSERT_TRUE(rolled) << rolled.error().display();
    EXPECT_TRUE(*rolled);
    copy.reopen();
    auto current = run(load_current_anchor(*copy.context));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->hash, journal.current_after);
    EXPECT_EQ(current->context, journal.branch_after);
    auto staged = run(load_staged_anchor(*copy.context));
    ASSERT_TRUE(staged);
    EXPECT_FALSE(*staged);
    auto again = run(recover_interrupted_move(*copy.context));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "the journal was not cleared";
  }
}

// A working copy that has moved on to a revision the journal does not name
// keeps it: the journal is only dropped.
TEST(MoveJournal, AJournalTheWorkingCopyLeftBehindIsDropped) {
  WorkingCopy copy;
  const MoveJournal journal = a_move();
  stand_before(copy, journal);
  store_journal_only(copy, journal);
  ASSERT_TRUE(run(store_current_anchor(*copy.context, hash_of(9))));
  auto rolled = run(recover_interrupted_move(*copy.context));
  ASSERT_TRUE(rolled);
  EXPECT_FALSE(*rolled);
  auto current = run(load_current_anchor(*copy.context));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->hash, hash_of(9));
  EXPECT_EQ(current->context, journal.branch_before);
  auto staged = run(load_staged_anchor(*copy.context));
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ(**staged, journal.staged_before);
}

// The move itself: every record at its value after, durably, and no journal left.
TEST(MoveJournal, AMoveWritesEveryRecordAndLeavesNoJournal) {
  WorkingCopy copy;
  const MoveJournal journal = a_move();
  stand_before(copy, journal);
  auto moved = run(make_move_current(*copy.context, journal));
  ASSERT_TRUE(moved) << moved.error().display();
  copy.reopen();
  auto current = run(load_current_anchor(*copy.context));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->hash, journal.current_after);
  EXPECT_EQ(current->context, journal.branch_after);
  auto again = run(recover_interrupted_move(*copy.context));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace kestrine::revision::anchor

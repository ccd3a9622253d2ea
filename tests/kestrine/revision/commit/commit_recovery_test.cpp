// A commit killed while it makes its revision current, over a repository on
// the local disk. The head, the current anchor and the staged anchor live in
// different buckets of the mutable store, and a crash can leave any mix of
// them on disk once the journal is there. Each case below puts one mix on
// disk, drops everything unsynced, reopens the repository and checks that it
// shows the old or the new revision as a whole and that the next commit
// succeeds.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/mutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/local_working_copy.h"

namespace kestrine::revision::commit {
namespace {

using revision::testing::ok;
using revision::testing::P;

struct WorkingCopy : revision::testing::LocalWorkingCopy {
  base::AddressContext branch = keys::name_hash_id("main");

  CommitResult<base::Hash> commit(std::string message = "a message") {
    CommitRequest request;
    request.message = std::move(message);
    return run_coro(commit::commit(context, request));
  }
  base::Hash head() { return LocalWorkingCopy::head(branch); }
  base::Hash staged_or_zero() { return staged_anchor().value_or(base::Hash{}); }
  base::Hash journal_value() {
    const keys::StoreKey key = commit_journal_key(context->instance_id());
    auto value = ok(run_coro(context->mutable_store()->load(context->id(), key.hash, key.kind)));
    base::Hash hash;
    if (value) std::copy(value->begin(), value->end(), hash.bytes.begin());
    return hash;
  }
  void mark_dirty(const std::vector<paths::RepoPath>& edited) {
    auto records = dirty::working_copy_records(context);
    ok(run_coro(dirty::apply_dirty_paths(edited, context, *records)));
  }
};

std::string error_text(const CommitResult<base::Hash>& result) {
  return result ? std::string() : result.error().debug();
}

// Revision 1 holds a.txt; then a.txt is edited and b.txt added, both staged,
// and c.txt edited but only marked dirty, all synced. Answers revision 1 and
// sets `staged_before` to the staged state.
base::Hash make_second_change(WorkingCopy& wc, base::Hash& staged_before) {
  wc.write("a.txt", "alpha");
  wc.stage();
  const base::Hash r1 = ok(wc.commit());
  wc.write("a.txt", "alpha, edited");
  wc.write("b.txt", "beta");
  wc.stage();
  wc.write("c.txt", "an edit not staged");
  wc.mark_dirty({P("c.txt")});
  staged_before = wc.staged_or_zero();
  wc.sync();
  return r1;
}

// One revision committed, a second one staged over it with a local edit left
// unstaged (a dirty mark the commit sets again on its new staged state), and
// that second commit made in full: the values before and after it.
struct InterruptedCommit {
  WorkingCopy wc;
  base::Hash r1, staged_before, r2, staged_after;
  CommitJournal journal;

  InterruptedCommit() {
    r1 = make_second_change(wc, staged_before);
    r2 = ok(wc.commit());
    staged_after = wc.staged_or_zero();

    journal.branch = wc.branch;
    journal.previous_head = r1;
    journal.revision = r2;
    journal.current_before = r1;
    journal.staged_before = staged_before;
    journal.staged_after = staged_after;
  }

  // The disk as a crash after the journal leaves it: each record either
  // reached it (the new value) or did not (the old one).
  void leave_on_disk(bool head_moved, bool current_moved, bool staged_moved) {
    if (!head_moved) ok(run_coro(branch::set_branch_head(*wc.context, wc.branch, r2, r1, false)));
    if (!current_moved) {
      ok(run_coro(anchor::store_current_anchor(*wc.context, r1, anchor::CommitJournalUse::Keep)));
    }
    if (!staged_moved) ok(run_coro(anchor::store_staged_anchor(*wc.context, staged_before)));
    ok(run_coro(write_commit_journal(*wc.context, journal)));
    wc.crash_and_reopen();
  }
};

TEST(CommitRecovery, TheCommitLeavesTheNewRevisionWholeAndItsMarksOnDiskWithNoJournal) {
  InterruptedCommit c;
  EXPECT_EQ(c.wc.head(), c.r2);
  EXPECT_EQ(c.wc.current_anchor(), c.r2);
  ASSERT_NE(c.staged_after, base::Hash{});  // the unstaged edit's mark
  {
    auto staged = c.wc.state_at(c.staged_after);
    EXPECT_EQ(staged->header().parent, c.r2);
    EXPECT_NE(c.wc.node_at(staged, "c.txt").flags & node::flags::Dirty, 0);
  }
  EXPECT_EQ(c.wc.journal_value(), base::Hash{});

  // Acknowledged means synced: nothing of it is lost by a crash right after.
  c.wc.crash_and_reopen();
  EXPECT_EQ(c.wc.head(), c.r2);
  EXPECT_EQ(c.wc.current_anchor(), c.r2);
  EXPECT_EQ(c.wc.staged_or_zero(), c.staged_after);
}

struct DiskMix {
  const char* name;
  bool head, current, staged;
  bool shows_new;
  bool rolls;  // recovery has records left to write
};

class CommitKilledBetweenRecords : public ::testing::TestWithParam<DiskMix> {};

TEST_P(CommitKilledBetweenRecords, ShowsOneRevisionWholeAndTheNextCommitSucceeds) {
  const DiskMix mix = GetParam();
  InterruptedCommit c;
  c.leave_on_disk(mix.head, mix.current, mix.staged);
  EXPECT_NE(c.wc.journal_value(), base::Hash{});

  const bool rolled = ok(run_coro(recover_interrupted_commit(*c.wc.context)));
  EXPECT_EQ(rolled, mix.rolls);
  const base::Hash shown = mix.shows_new ? c.r2 : c.r1;
  EXPECT_EQ(c.wc.head(), shown);
  EXPECT_EQ(c.wc.current_anchor(), shown);
  EXPECT_EQ(c.wc.staged_or_zero(), mix.shows_new ? c.staged_after : c.staged_before);
  EXPECT_EQ(c.wc.journal_value(), base::Hash{});

  // What recovery wrote is durable, and a second recovery finds nothing.
  c.wc.crash_and_reopen();
  EXPECT_EQ(c.wc.head(), shown);
  EXPECT_EQ(c.wc.current_anchor(), shown);
  EXPECT_FALSE(ok(run_coro(recover_interrupted_commit(*c.wc.context))));

  c.wc.write("d.txt", "delta");
  c.wc.stage();
  const auto next = c.wc.commit();
  ASSERT_TRUE(next) << error_text(next);
  auto revision = c.wc.state_at(*next);
  EXPECT_EQ(revision->header().parent, shown);
  EXPECT_EQ(revision->header().revision, mix.shows_new ? 3u : 2u);
  EXPECT_EQ(c.wc.head(), *next);
  EXPECT_EQ(c.wc.current_anchor(), *next);
}

// Without the journal's roll-forward these mixes blocked every later commit
// (BranchAdvanced, or a staged state with a stale parent).
INSTANTIATE_TEST_SUITE_P(
    EveryMix, CommitKilledBetweenRecords,
    ::testing::Values(DiskMix{"nothing", false, false, false, false, false},
                      DiskMix{"head", true, false, false, true, true},
                      DiskMix{"current", false, true, false, true, true},
                      DiskMix{"staged", false, false, true, true, true},
                      DiskMix{"head_current", true, true, false, true, true},
                      DiskMix{"head_staged", true, false, true, true, true},
                      DiskMix{"current_staged", false, true, true, true, true},
                      DiskMix{"everything", true, true, true, true, false}),
    [](const ::testing::TestParamInfo<DiskMix>& info) { return std::string(info.param.name); });

TEST(CommitRecovery, TheNextCommitRollsAnInterruptedOneForwardItself) {
  InterruptedCommit c;
  c.leave_on_disk(/*head_moved=*/true, /*current_moved=*/false, /*staged_moved=*/false);
  // The staged anchor still names the committed state's source; the commit
  // finishes the interrupted one and then has nothing of its own to commit.
  const auto again = c.wc.commit();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("Nothing staged for commit"), std::string::npos) << error_text(again);
  EXPECT_EQ(c.wc.current_anchor(), c.r2);
  EXPECT_EQ(c.wc.head(), c.r2);
  c.wc.write("d.txt", "delta");
  c.wc.stage();
  const auto next = c.wc.commit();
  ASSERT_TRUE(next) << error_text(next);
  EXPECT_EQ(c.wc.state_at(*next)->header().parent, c.r2);
}

TEST(CommitRecovery, AJournalTheWorkingCopyHasMovedAwayFromIsDroppedWithoutMovingAnything) {
  InterruptedCommit c;
  ok(run_coro(write_commit_journal(*c.wc.context, c.journal)));
  // The working copy goes elsewhere (a restore of the first revision): the
  // mover drops the journal, and a journal found anyway is stale.
  ok(run_coro(anchor::store_current_anchor(*c.wc.context, c.r1)));
  ok(run_coro(anchor::clear_staged_anchor(*c.wc.context)));
  EXPECT_EQ(c.wc.journal_value(), base::Hash{});
  ok(run_coro(write_commit_journal(*c.wc.context, c.journal)));
  c.wc.crash_and_reopen();
  EXPECT_FALSE(ok(run_coro(recover_interrupted_commit(*c.wc.context))));
  EXPECT_EQ(c.wc.current_anchor(), c.r1);
  EXPECT_EQ(c.wc.staged_anchor(), std::nullopt);
  EXPECT_EQ(c.wc.head(), c.r2);
  EXPECT_EQ(c.wc.journal_value(), base::Hash{});
}

TEST(CommitRecovery, AHeadAdvancedByAnotherWriterFailsTheCommitAndLeavesNoJournal) {
  WorkingCopy wc;
  wc.write("a.txt", "alpha");
  wc.stage();
  const base::Hash r1 = ok(wc.commit());
  wc.write("a.txt", "alpha, edited");
  wc.stage();
  const base::Hash staged = wc.staged_or_zero();
  base::Hash elsewhere;
  elsewhere.bytes.fill(0x5A);
  CommitJournal journal;
  journal.branch = wc.branch;
  journal.previous_head = base::Hash{};  // stale: the head is r1
  journal.revision = elsewhere;
  journal.current_before = r1;
  journal.staged_before = staged;
  const auto made = run_coro(make_commit_current(*wc.context, journal));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().holds<error_set::BranchAdvanced>()) << made.error().debug();
  EXPECT_EQ(wc.journal_value(), base::Hash{});
  EXPECT_EQ(wc.head(), r1);
  EXPECT_EQ(wc.current_anchor(), r1);
  EXPECT_EQ(wc.staged_or_zero(), staged);
}

// ---------------------------------------------------------------------------
// The journal record.

CommitJournal sample_journal() {
  CommitJournal journal;
  journal.branch.bytes.fill(0x11);
  journal.previous_head.bytes.fill(0x22);
  journal.revision.bytes.fill(0x33);
  journal.current_before.bytes.fill(0x22);
  journal.staged_before.bytes.fill(0x44);
  journal.staged_after.bytes.fill(0x55);
  journal.last_sync.bytes.fill(0x66);
  journal.store_last_sync = true;
  journal.clear_merge_carry = true;
  return journal;
}

TEST(CommitJournalRecord, RoundTripsEveryField) {
  for (bool last_sync : {false, true}) {
    for (bool carry : {false, true}) {
      CommitJournal journal = sample_journal();
      journal.store_last_sync = last_sync;
      journal.clear_merge_carry = carry;
      const auto record = encode_commit_journal(journal);
      EXPECT_EQ(record.size(), 224u);
      EXPECT_EQ(std::string(record.begin(), record.begin() + 4), "KCJR");
      auto parsed = parse_commit_journal(record);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, journal);
    }
  }
}

TEST(CommitJournalRecord, RefusesRecordsNoCommitWrites) {
  const auto good = encode_commit_journal(sample_journal());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> record;
  };
  auto changed = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> out(good.begin(), good.end());
    out[at] = value;
    return out;
  };
  CommitJournal no_revision = sample_journal();
  no_revision.revision = base::Hash{};
  CommitJournal stays = sample_journal();
  stays.revision = stays.current_before;
  const auto no_revision_record = encode_commit_journal(no_revision);
  const auto stays_record = encode_commit_journal(stays);
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one byte short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"one byte long", [&] {
         std::vector<std::uint8_t> out(good.begin(), good.end());
         out.push_back(0);
         return out;
       }()},
      {"other magic", changed(0, 'X')},
      {"version 2", changed(4, 2)},
      {"unknown flag", changed(216, 0x04)},
      {"reserved word set", changed(220, 1)},
      {"zero revision", std::vector<std::uint8_t>(no_revision_record.begin(), no_revision_record.end())},
      {"revision is the current one", std::vector<std::uint8_t>(stays_record.begin(), stays_record.end())},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_commit_journal(c.record)) << c.name;
}

// A journal that names linked heads: version 2, the heads after the 224
// bytes, read back whole; a record whose heads do not add up is refused.
TEST(CommitJournalRecord, LinkedHeadsRoundTripAndMalformedOnesAreRefused) {
  CommitJournal journal = sample_journal();
  for (std::uint8_t i = 1; i <= 3; ++i) {
    LinkHeadMove move;
    move.repository.bytes.fill(static_cast<std::uint8_t>(0x70 + i));
    move.branch.bytes.fill(static_cast<std::uint8_t>(0x80 + i));
    if (i != 2) move.previous_head.bytes.fill(static_cast<std::uint8_t>(0x90 + i));  // the second had no head
    move.revision.bytes.fill(static_cast<std::uint8_t>(0xA0 + i));
    journal.link_heads.push_back(move);
  }
  const std::vector<std::uint8_t> good = encode_commit_journal(journal);
  ASSERT_EQ(good.size(), 224u + 8u + 3u * 96u);
  EXPECT_EQ(good[4], 2u);
  auto parsed = parse_commit_journal(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, journal);

  auto changed = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> out = good;
    out[at] = value;
    return out;
  };
  auto moved_nowhere = good;
  std::copy_n(good.begin() + 232 + 32, 32, moved_nowhere.begin() + 232 + 64);  // revision = previous head
  const struct {
    const char* name;
    std::vector<std::uint8_t> record;
  } cases[] = {
      {"one head short", std::vector<std::uint8_t>(good.begin(), good.end() - 96)},
      {"one byte long", [&] {
         auto out = good;
         out.push_back(0);
         return out;
       }()},
      {"count of none", changed(224, 0)},
      {"count above the bound", [&] {
         auto out = good;
         out[224] = 0xFF;
         out[225] = 0xFF;
         out[226] = 0xFF;
         out[227] = 0xFF;
         return out;
       }()},
      {"zero word set", changed(228, 1)},
      {"version 1 with heads", changed(4, 1)},
      {"head with zero revision", [&] {
         auto out = good;
         std::fill_n(out.begin() + 232 + 64, 32, 0);
         return out;
       }()},
      {"head that moves nothing", moved_nowhere},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_commit_journal(c.record)) << c.name;
}

// ---------------------------------------------------------------------------
// A commit whose store writes (or syncs) start failing at one point of its
// run and never recover, as in a process that stops there: after a reopen the
// repository shows the old revision with its staged state and marks, or the
// new one whole, and the commit can be made again.

namespace faults = io::faults;

struct TornWorld {
  WorkingCopy wc;
  base::Hash r1, staged_before;

  TornWorld() {
    r1 = make_second_change(wc, staged_before);
  }
};

struct TornStep {
  const char* name;
  faults::FileStep step;
  bool power_loss;  // what was written but not synced is lost as well
  bool once = false;  // only that one step fails; the run goes on after it
};

class CommitTornByAFailingStep : public ::testing::TestWithParam<TornStep> {};

TEST_P(CommitTornByAFailingStep, LeavesOneRevisionWholeAndTheCommitCanBeMadeAgain) {
  const TornStep torn = GetParam();
  std::uint64_t steps = 0;
  {
    TornWorld reference;
    faults::fail_nth(torn.step, std::numeric_limits<std::uint64_t>::max());
    const auto made = reference.wc.commit();
    steps = faults::steps_seen(torn.step);
    faults::reset();
    ASSERT_TRUE(made) << error_text(made);
    ASSERT_GT(steps, 0u);
  }
  // Every step of the tail (the journal, the records and their syncs); of
  // what comes before it (the revision's own blocks), every eighth.
  std::vector<std::uint64_t> points;
  for (std::uint64_t n = 1; n <= steps; ++n) {
    if (n % 8 == 1 || n + 24 > steps) points.push_back(n);
  }
  for (const std::uint64_t n : points) {
    SCOPED_TRACE(std::string(torn.name) + " failing from step " + std::to_string(n) + " of " + std::to_string(steps));
    TornWorld w;
    if (torn.power_loss) faults::track_unsynced();
    faults::fail_nth(torn.step, n, 5, /*every_later=*/!torn.once);
    const auto made = w.wc.commit();
    if (torn.power_loss) faults::drop_unsynced();
    faults::reset();
    w.wc.crash_and_reopen();
    // What an open does first.
    (void)ok(run_coro(recover_interrupted_commit(*w.wc.context)));

    const base::Hash current = w.wc.current_anchor();
    const base::Hash head = w.wc.head();
    const base::Hash staged = w.wc.staged_or_zero();
    EXPECT_EQ(w.wc.journal_value(), base::Hash{});
    if (made) { EXPECT_NE(current, w.r1) << "an acknowledged commit was lost"; }
    if (current == w.r1) {
      EXPECT_EQ(head, w.r1);
      EXPECT_EQ(staged, w.staged_before);
      const auto again = w.wc.commit();
      ASSERT_TRUE(again) << error_text(again);
      EXPECT_EQ(w.wc.state_at(*again)->header().parent, w.r1);
    } else {
      EXPECT_EQ(head, current);
      EXPECT_EQ(w.wc.state_at(current)->header().parent, w.r1);
      ASSERT_NE(staged, base::Hash{});
      auto after = w.wc.state_at(staged);
      EXPECT_EQ(after->header().parent, current);
      EXPECT_NE(w.wc.node_at(after, "c.txt").flags & node::flags::Dirty, 0);
      w.wc.write("d.txt", "delta");
      w.wc.stage();
      const auto next = w.wc.commit();
      ASSERT_TRUE(next) << error_text(next);
      EXPECT_EQ(w.wc.state_at(*next)->header().parent, current);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, CommitTornByAFailingStep,
    ::testing::Values(TornStep{"write", faults::FileStep::Write, false},
                      TornStep{"sync", faults::FileStep::Sync, false},
                      TornStep{"rename", faults::FileStep::Rename, false},
                      TornStep{"write_then_power_loss", faults::FileStep::Write, true},
                      TornStep{"sync_then_power_loss", faults::FileStep::Sync, true},
                      TornStep{"one_write", faults::FileStep::Write, false, true},
                      TornStep{"one_sync", faults::FileStep::Sync, false, true}),
    [](const ::testing::TestParamInfo<TornStep>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrine::revision::commit

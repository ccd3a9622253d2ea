/*
 * Checks how two revision states are compared, how the resulting changes are paired into moves,
 * and how a sorted list of them is searched. Most tests store a small tree, open it twice, edit
 * the second copy and compare the reported changes, turned into text, with an expected list. Edits
 * deep in the tree have to be marked on the node and the folders above it, because the walk passes
 * over folders that look unchanged. Pairing and path lookup are also tested alone on hand-built
 * changes. The last groups of tests cover a link into a second repository and a changed folder
 * reported whole from a third state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/filter/pattern_list.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/revision/state/state_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::diff {
namespace {

using state::RevisionState;
using state::RevisionStateHandle;
using state::testing::StateStoreFixture;
using stream::NodeChangeAction;
using stream::NodeChangeState;

// Joins the error's own text with the context of each trace location that has one, separated by "
// | ". A test can therefore search for a message that was attached at an outer level and is absent
// from the error's main text.
std::string text_of(const error_set::LibraryErrorKind& error) {
  std::string text = error.display();
  for (const auto& location : error.trace().locations) {
    if (location.context) text += " | " + *location.context;
  }
  return text;
}

// Unwraps a result or throws, which ends the test body at the failed step with the full error
// text. The constexpr branch lets the same helper take a void result, where there is no value to
// move out.
template <class T>
T ok(std::expected<T, error_set::LibraryErrorKind> result) {
  if (!result) throw std::runtime_error(text_of(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A repository context that answers rule questions from a rule text and notes which paths were
// judged without a parent verdict. Tests use that record to see where the walk starts judging
// afresh.
class RulesRepository : public repository::RepositoryContext {
 public:
  // The rule text has to parse, since the parsed filter is taken straight out of the result. An
  // empty text gives a context without rules of its own.
  explicit RulesRepository(std::string ignore_rules, std::pair<base::AddressContext, base::AddressContext> ids = {})
      : filter_(*filter::parse_filter_text(ignore_rules, true), filter::PatternList{}), ids_(ids) {}
  base::AddressContext id() const override { return ids_.first; }
  std::pair<base::AddressContext, base::AddressContext> identities() const override { return ids_; }
  // Judges a path from its parent's verdict and leaves no entry in judged_afresh, so that list
  // holds just the calls that went through filter_matches.
  filter::MatchResult match_path_rules(const filter::FilterVerdict& parent, const paths::RepoPath& path, bool is_dir,
                                       std::uint8_t options) override {
    std::lock_guard lock(mutex_);
    return filter::match_path_rules(filter_, parent, path, is_dir, options);
  }
  filter::FilterVerdict filter_matches(const paths::RepoPath& path) override {
    std::lock_guard lock(mutex_);
    judged_afresh.emplace_back(path.text());
    return filter::filter_matches(filter_, path);
  }
  // Loading a state through this context fails by design: the sides handed to the diff already
  // carry their open states.
  boost::asio::awaitable<repository::RepositoryResult<repository::StateHandle>> read_state_data(base::Hash) override {
    co_return std::unexpected(error_set::LibraryErrorKind(error_set::traced_error("no states here")));
  }
  std::shared_ptr<repository::Repository> repository() const override { return nullptr; }

  // The paths judged from scratch, in call order.
  std::vector<std::string> judged_afresh;

 private:
  // Guards the filter and judged_afresh while a diff runs, as its tasks may ask for verdicts at
  // the same time. Tests read judged_afresh without the lock, which holds because the diff has
  // finished by then.
  std::mutex mutex_;
  filter::PathFilter filter_;
  std::pair<base::AddressContext, base::AddressContext> ids_;
};

// What a reader sees of one change: action, from path, to path, whether Modify is set.
using Seen = std::tuple<NodeChangeAction, std::string, std::string, bool>;

// Prints the action as its number, so a content edit of run.sh, which is a Keep with Modify set,
// reads "0 run.sh -> run.sh Modify". Expected and actual changes both pass through here and are
// compared as text.
std::string describe(const Seen& s) {
  return std::to_string(static_cast<int>(std::get<0>(s))) + " " + std::get<1>(s) + " -> " + std::get<2>(s) +
         (std::get<3>(s) ? " Modify" : "");
}

class DiffTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the task is done. Coroutines that capture locals by reference
  // rely on this, because those locals stay alive for the whole call.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.handle().block_on(std::move(task));
  }

  // The tag fills the content hash, so two files with the same tag have the same content hash and
  // an edit must use a different value to count. The name hash is taken from the folded name, so
  // a.blend and A.blend share one hash.
  std::uint32_t add_file(RevisionState& state, std::uint32_t parent, std::string_view name, std::uint8_t tag = 1,
                         std::uint16_t extra_flags = 0) {
    node::Node record;
    record.flags = node::flags::File | extra_flags;
    record.name_hash = fsutil::folded_name_hash(name);
    record.size = 1;
    record.address.hash.bytes.fill(tag);
    return ok(run(state::add_child_node(state, parent, name, record)));
  }
  // Without the File flag the record stands for a folder. Its address is left at the default, so a
  // test that needs a folder with a particular address builds the record itself.
  std::uint32_t add_dir(RevisionState& state, std::uint32_t parent, std::string_view name) {
    node::Node record;
    record.name_hash = fsutil::folded_name_hash(name);
    return ok(run(state::add_child_node(state, parent, name, record)));
  }
  // Looks the path up from node 0, the root. A missing path throws through ok, so a misspelt path
  // in a test cannot pass for an absent node.
  std::uint32_t find(RevisionState& state, std::string_view path) {
    return ok(run(state::lookup_node(state, 0, paths::path_from_str(path))));
  }
  // Marks a node dirty with `bits` and its folders above it.
  void mark(RevisionState& state, std::uint32_t id, std::uint16_t bits = node::flags::DirtyModify) {
    ok(run(state::mark_dirty_upward(state, id, bits, true)));
  }
  // Tests call this twice with one address, as from and to, and edit just the second handle. The
  // edits must stay out of the first one, or there would be no difference left to report.
  RevisionStateHandle reopen(const base::Hash& address) {
    return ok(run(state::read_state_data(fixture_.storage, address)));
  }

  // The base tree: readme.txt, models/ (a.blend, b.blend, cache/ (x.tmp)), docs/ (keep.txt), src/ (main.c).
  base::Hash store_base_tree() {
    // Each file has its own tag, 1 to 6, so no two files share content and an edit with a value
    // such as 9 differs from all of them. The returned hash is what reopen takes.
    auto state = RevisionState::new_empty(fixture_.storage);
    add_file(*state, 0, "readme.txt", 1);
    const auto models = add_dir(*state, 0, "models");
    add_file(*state, models, "a.blend", 2);
    add_file(*state, models, "b.blend", 3);
    const auto cache = add_dir(*state, models, "cache");
    add_file(*state, cache, "x.tmp", 4);
    const auto docs = add_dir(*state, 0, "docs");
    add_file(*state, docs, "keep.txt", 5);
    const auto src = add_dir(*state, 0, "src");
    add_file(*state, src, "main.c", 6);
    return ok(run(state::serialize_state(state)));
  }

  // Fills in the repository, the state and the node id, and leaves the rest of the side at its
  // defaults. Node 0 compares whole trees; another id starts the comparison at that node, and the
  // caller then passes the matching path as the root.
  NodeChangeState side(std::shared_ptr<repository::RepositoryContext> repo, const RevisionStateHandle& state,
                       std::uint32_t id = 0) {
    NodeChangeState s;
    s.mapping.repository = std::move(repo);
    s.mapping.state = state;
    s.mapping.node = id;
    return s;
  }

  // Collects the whole stream before converting it, so an error in the walk comes back as the
  // result instead of a partial list. The lambda is kept in a named variable because its coroutine
  // uses the captures until run returns. With no rules given, the sides' own repository contexts
  // are what remains to judge paths.
  StreamResult<std::vector<Seen>> diff(NodeChangeState from, NodeChangeState to, std::string root = "",
                                       std::shared_ptr<repository::RepositoryContext> rules = nullptr) {
    auto task = [&]() -> boost::asio::awaitable<StreamResult<std::vector<Seen>>> {
      auto changes_stream = diff_state_stream(std::move(from), std::move(to), paths::path_from_str(root),
                                              std::move(rules), filter::kConsultIgnore);
      auto collected = co_await changes_stream.collect();
      if (!collected) co_return std::unexpected(std::move(collected.error()));
      std::vector<Seen> seen;
      for (const auto& change : *collected) {
        seen.emplace_back(change.action, std::string(change.from.mapping.path.text()),
                          std::string(change.to.mapping.path.text()),
                          (change.flags & stream::change_flags::Modify) != 0);
      }
      co_return seen;
    };
    return run(task());
  }

  // Drops the order of the changes but keeps duplicates, so a change reported twice still breaks a
  // comparison. Tests that care about order look at the unsorted list.
  std::vector<std::string> sorted(const std::vector<Seen>& seen) {
    std::vector<std::string> texts;
    for (const auto& s : seen) texts.push_back(describe(s));
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  // Members are destroyed in reverse order, so the runtime outlives the storage fixture declared
  // after it.
  base::Runtime runtime_{base::RuntimeOptions{"diff-test", "diff-test-", 3, 1}};
  StateStoreFixture fixture_;
};

constexpr auto Keep = NodeChangeAction::Keep;
constexpr auto Add = NodeChangeAction::Add;
constexpr auto Delete = NodeChangeAction::Delete;
constexpr auto Move = NodeChangeAction::Move;

// Builds expected text through describe, which keeps it in step with the text made from real
// changes.
std::string line(NodeChangeAction action, std::string from, std::string to, bool modify = false) {
  return describe(Seen{action, std::move(from), std::move(to), modify});
}

TEST_F(DiffTest, IdenticalStatesReportNothing) {
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  auto seen = ok(diff(side(nullptr, from), side(nullptr, to)));
  // The streamed message is evaluated only when the expectation fails, and then the list has a
  // first element to describe.
  EXPECT_TRUE(seen.empty()) << describe(seen.front());
}

TEST_F(DiffTest, EditsOfEveryKindAreReportedOnce) {
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  // Content of a.blend, a case-only rename of b.blend, readme.txt deleted,
  // a new folder of two files, docs/keep.txt replaced by a folder.
  const auto a = find(*to, "models/a.blend");
  // The new hash is filled with 9 where the stored file has 2, which is what sets Modify on a
  // Keep.
  base::Address changed;
  changed.hash.bytes.fill(9);
  ok(run(state::update_node_content(*to, a, 1, changed)));
  mark(*to, a);
  const auto b = find(*to, "models/b.blend");
  // Since the folded name hash is unchanged, the two nodes still match and the rename comes out as
  // one Move instead of a Delete and an Add.
  ok(run(state::rename_node(*to, b, "B.blend")));
  mark(*to, b, node::flags::DirtyMove);
  ok(run(state::remove_node(*to, find(*to, "readme.txt"))));
  // Neither the new folder nor its files are marked here. They are found because the from side has
  // no counterpart, and the folder is reported along with both files.
  const auto fresh = add_dir(*to, 0, "new");
  add_file(*to, fresh, "one.txt", 7);
  add_file(*to, fresh, "two.txt", 8);
  const auto docs = find(*to, "docs");
  ok(run(state::remove_node(*to, find(*to, "docs/keep.txt"))));
  // The folder takes the name of the file just removed. Marking it also marks docs above it;
  // otherwise docs would count as unchanged and the replacement inside it would go unseen.
  const auto keep = add_dir(*to, docs, "keep.txt");
  add_file(*to, keep, "inner.txt", 10);
  mark(*to, keep, node::flags::DirtyAdd);

  auto seen = ok(diff(side(nullptr, from), side(nullptr, to)));
  const std::vector<std::string> expected = sorted({
      Seen{Keep, "models/a.blend", "models/a.blend", true},
      Seen{Move, "models/b.blend", "models/B.blend", false},
      Seen{Delete, "readme.txt", "readme.txt", false},
      Seen{Add, "new", "new", false},
      Seen{Add, "new/one.txt", "new/one.txt", false},
      Seen{Add, "new/two.txt", "new/two.txt", false},
      Seen{Delete, "docs/keep.txt", "docs/keep.txt", false},
      Seen{Add, "docs/keep.txt", "docs/keep.txt", false},
      Seen{Add, "docs/keep.txt/inner.txt", "docs/keep.txt/inner.txt", false},
  });
  // The marked parent folders models and docs must not appear: a folder that was merely walked is
  // not a change.
  EXPECT_EQ(sorted(seen), expected);

  // A directory's own change precedes its contents; a type change is Delete then Add.
  auto at = [&](const std::string& text) {
    // A text that is not found gives the size of the list, so an ordering check fails when its
    // first change is missing. That both changes are present is already covered by the full
    // comparison above.
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (describe(seen[i]) == text) return i;
    }
    return seen.size();
  };
  EXPECT_LT(at(line(Add, "new", "new")), at(line(Add, "new/one.txt", "new/one.txt")));
  EXPECT_LT(at(line(Delete, "docs/keep.txt", "docs/keep.txt")), at(line(Add, "docs/keep.txt", "docs/keep.txt")));
  EXPECT_LT(at(line(Add, "docs/keep.txt", "docs/keep.txt")),
            at(line(Add, "docs/keep.txt/inner.txt", "docs/keep.txt/inner.txt")));
}

// A file whose stored name alone changed (letter case only: the same name
// hash), with the same content and no marks, is a move; its unchanged
// neighbours report nothing.
TEST_F(DiffTest, AnUnmarkedNameChangeOfAnUnchangedFileIsAMove) {
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  ok(run(state::rename_node(*to, find(*to, "models/a.blend"), "A.blend")));
  mark(*to, find(*to, "models"));  // the folder is walked; the file itself carries no mark
  auto seen = ok(diff(side(nullptr, from), side(nullptr, to)));
  EXPECT_EQ(sorted(seen), sorted({Seen{Move, "models/a.blend", "models/A.blend", false}}));
}

TEST_F(DiffTest, ModeAloneIsAModification) {
  auto state = RevisionState::new_empty(fixture_.storage);
  add_file(*state, 0, "run.sh", 1);
  const auto address = ok(run(state::serialize_state(state)));
  auto from = reopen(address);
  auto to = reopen(address);
  const auto id = find(*to, "run.sh");
  {
    // The mode is written straight into the node's slot, with the id split into a block index and
    // a slot index. The inner scope ends the write guard before the diff reads the node. No mark
    // is set: the file lies directly in the root, which is the starting pair and is walked anyway.
    auto item = ok(run(to->load_node_block(node::node_block_index(id))));
    node::NodeBlockWriteGuard guard(*item->entry);
    node::node_slot_mut(guard, node::node_slot_index(id)).mode = 0755;
  }
  auto seen = ok(diff(side(nullptr, from), side(nullptr, to)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(describe(seen[0]), line(Keep, "run.sh", "run.sh", true));
}

TEST_F(DiffTest, CleanDirectoryIsNotDescended) {
  // A change below a folder whose node carries no mark and the same address
  // is not seen: the walk trusts the folder's record.
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  // The content hash goes from 6 to 42, a real difference, yet the first diff is empty because src
  // carries no mark. After mark is called on the file, the same edit is reported, so the mark
  // alone decides whether the walk reaches it.
  const auto main_c = find(*to, "src/main.c");
  base::Address changed;
  changed.hash.bytes.fill(42);
  ok(run(state::update_node_content(*to, main_c, 1, changed)));
  EXPECT_TRUE(ok(diff(side(nullptr, from), side(nullptr, to))).empty());
  mark(*to, main_c);
  EXPECT_EQ(sorted(ok(diff(side(nullptr, from), side(nullptr, to)))),
            std::vector<std::string>{line(Keep, "src/main.c", "src/main.c", true)});
}

TEST_F(DiffTest, StagedDeleteIsReportedWithItsNode) {
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  const auto readme = find(*to, "readme.txt");
  // The node stays in the tree and just gains the flag, unlike remove_node, which takes it out.
  // The diff has to treat a node that is present but staged for deletion as a Delete.
  ok(run(state::update_node_flags(*to, readme, node::flags::StagedDelete, true)));
  auto seen = ok(diff(side(nullptr, from), side(nullptr, to)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<0>(seen[0]), Delete);
  EXPECT_EQ(std::get<1>(seen[0]), "readme.txt");
}

TEST_F(DiffTest, StagedMoveIsOneMoveFromTheSourcePath) {
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  // a.blend moves from models/ to the root under the same node id.
  const auto a = find(*to, "models/a.blend");
  // The record is copied before the node is removed, since its slot is freed by the removal and
  // then used again.
  node::Node record;
  {
    auto item = ok(run(to->load_node_block(node::node_block_index(a))));
    record = node::read_node(*item->entry, node::node_slot_index(a));
  }
  ok(run(state::remove_node(*to, a)));
  // The child and sibling links belong to the old place in the tree and are cleared before the
  // record is inserted elsewhere. The StagedMove flag, together with the unchanged node id, ties
  // the new entry to its source.
  record.flags = node::flags::File | node::flags::StagedMove;
  record.child = 0;
  record.sibling = 0;
  // This has to be the first insertion after the removal, because any other one would take the
  // freed slot and the node id would no longer match the one in from.
  const auto moved = ok(run(state::add_child_node(*to, 0, "a.blend", record)));
  ASSERT_EQ(moved, a) << "the freed slot is handed out again";
  // The old folder is marked so that it is walked as well. The test then shows that the vanished
  // a.blend does not appear there as a separate Delete.
  mark(*to, find(*to, "models"));
  auto repo = std::make_shared<RulesRepository>("");
  auto seen = ok(diff(side(repo, from), side(repo, to)));
  EXPECT_EQ(sorted(seen), std::vector<std::string>{line(Move, "models/a.blend", "a.blend")});
}

TEST_F(DiffTest, ExcludedRootReportsNothingAndExcludedChildrenAreSkipped) {
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  ok(run(state::remove_node(*to, find(*to, "models/cache/x.tmp"))));
  ok(run(state::remove_node(*to, find(*to, "readme.txt"))));
  // The mark makes sure the folder would be walked. Without it the empty result could come from
  // the folder looking unchanged and would prove nothing about the rule.
  mark(*to, find(*to, "models/cache"));
  auto repo = std::make_shared<RulesRepository>("cache/\n");
  // The first diff starts at the excluded folder itself and must report nothing, although x.tmp is
  // gone from it. The second starts at the root, where cache/ is skipped but the removal of
  // readme.txt still shows.
  EXPECT_TRUE(ok(diff(side(repo, from, find(*from, "models/cache")), side(repo, to, find(*to, "models/cache")),
                      "models/cache", repo))
                  .empty());
  EXPECT_EQ(sorted(ok(diff(side(repo, from), side(repo, to), "", repo))),
            std::vector<std::string>{line(Delete, "readme.txt", "readme.txt")});
}

// A pair holding a file is walked as a child of its folder, whose verdicts
// are judged afresh on each side; the excluding rule still applies to it.
TEST_F(DiffTest, AFilePairIsJudgedFromItsFolderAfresh) {
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  const auto edited = find(*to, "models/a.blend");
  // Size 0 and a default address replace the content stored with tag 2, so the file counts as
  // modified.
  ok(run(state::update_node_content(*to, edited, 0, base::Address{})));
  mark(*to, edited);
  auto repo = std::make_shared<RulesRepository>("");
  EXPECT_EQ(sorted(ok(diff(side(repo, from, find(*from, "models/a.blend")), side(repo, to, edited), "models/a.blend",
                           repo))),
            std::vector<std::string>{line(Keep, "models/a.blend", "models/a.blend", true)});
  // The folder models appears twice, once for each side. The file itself is missing from the list
  // because it is judged from the folder's verdict through match_path_rules.
  EXPECT_EQ(repo->judged_afresh, (std::vector<std::string>{"models", "models"}));
  auto ignoring = std::make_shared<RulesRepository>("*.blend\n");
  // No rules argument is passed here, so the verdicts come from the repository of the sides. The
  // edited file matches *.blend and is left out, while the folder is still judged once per side.
  EXPECT_TRUE(ok(diff(side(ignoring, from, find(*from, "models/a.blend")), side(ignoring, to, edited),
                      "models/a.blend"))
                  .empty());
  EXPECT_EQ(ignoring->judged_afresh, (std::vector<std::string>{"models", "models"}));
}

TEST_F(DiffTest, UnreadableBlockFailsTheDiff) {
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  // The refusal is set after both states are open, so the failure has to come from a read made by
  // the walk.
  fixture_.store->read_error = storage::index_error("read refused by the test");
  auto result = diff(side(nullptr, from), side(nullptr, to));
  ASSERT_FALSE(result.has_value());
}

TEST_F(DiffTest, ClosedReaderEndsTheWalk) {
  auto state = RevisionState::new_empty(fixture_.storage);
  for (int i = 0; i < 50; ++i) add_file(*state, 0, "f" + std::to_string(i), 1);
  auto to = state;
  auto from = RevisionState::new_empty(fixture_.storage);
  auto outcome = run([&]() -> boost::asio::awaitable<StreamResult<void>> {
    auto [changes, sender] = stream::DiffStream::without_task(1);
    // The reader is closed before the walk starts, while 50 additions wait to be sent. The walk
    // must stop with an error that names the dropped receiver, not wait for a reader that is gone.
    co_await changes.close();
    auto op = diff_state_tasks(side(nullptr, from), side(nullptr, to), paths::path_from_str(""), nullptr,
                               std::move(sender), 0, filter::kConsultIgnore);
    co_return co_await std::move(op);
  }());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(text_of(outcome.error()).find("Diff receiver dropped"), std::string::npos) << text_of(outcome.error());
}

TEST_F(DiffTest, ManyChangedFoldersAreDiffedInParallelTasks) {
  auto base_state = RevisionState::new_empty(fixture_.storage);
  for (int d = 0; d < 40; ++d) {
    const auto dir = add_dir(*base_state, 0, "d" + std::to_string(d));
    for (int f = 0; f < 10; ++f) add_file(*base_state, dir, "f" + std::to_string(f), 1);
  }
  const auto address = ok(run(state::serialize_state(base_state)));
  auto from = reopen(address);
  auto to = reopen(address);
  std::vector<std::string> expected;
  base::Address changed;
  changed.hash.bytes.fill(77);
  // Every third folder gets one edit, 14 of the 40, with the file number taken from the last digit
  // of the folder number: folder 12 gives d12/f2 and folder 27 gives d27/f7. Spreading the edits
  // shows that no change is lost or repeated across folders.
  for (int d = 0; d < 40; d += 3) {
    const std::string path = "d" + std::to_string(d) + "/f" + std::to_string(d % 10);
    const auto id = find(*to, path);
    ok(run(state::update_node_content(*to, id, 1, changed)));
    mark(*to, id);
    expected.push_back(line(Keep, path, path, true));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted(ok(diff(side(nullptr, from), side(nullptr, to)))), expected);
}

// ---------------------------------------------------------------------------
// Move pairing.

stream::NodeChange change(NodeChangeAction action, std::string path, std::uint8_t identity, std::uint8_t hash = 1,
                          std::uint16_t mode = 0, std::uint16_t node_flags = node::flags::File) {
  // Builds a change with a node on one side and NO_NODE on the other: a Delete has its node in
  // from, and the other actions have it in to. Both sides carry the path, so the printed text is
  // complete either way. The identity value goes into the address context, which is what pairs a
  // deletion with an addition, and the hash value stands for the content.
  stream::NodeChange c;
  c.action = action;
  NodeChangeState present;
  present.mapping.path = paths::path_from_str(path);
  present.mapping.node = 5;
  present.address.hash.bytes.fill(hash);
  present.address.context.bytes.fill(identity);
  present.flags = node_flags;
  present.mode = mode;
  NodeChangeState absent;
  absent.mapping.path = paths::path_from_str(path);
  absent.mapping.node = node::NO_NODE;
  if (action == NodeChangeAction::Delete) {
    c.from = present;
    c.to = absent;
  } else {
    c.from = absent;
    c.to = present;
  }
  return c;
}

// Keeps the order of the list, unlike sorted, because the place where a paired move ends up is
// part of what is checked.
std::vector<std::string> summary(const std::vector<stream::NodeChange>& changes) {
  std::vector<std::string> texts;
  for (const auto& c : changes) {
    texts.push_back(line(c.action, std::string(c.from.mapping.path.text()), std::string(c.to.mapping.path.text()),
                         (c.flags & stream::change_flags::Modify) != 0));
  }
  return texts;
}

TEST(PairMoves, Table) {
  struct Case {
    std::string name;
    std::vector<stream::NodeChange> input;
    std::vector<std::string> expected;
  };
  // A pair becomes one Move in the addition's position and the deletion disappears: Delete a/x,
  // Keep k, Add b/y turns into Keep k, Move a/x to b/y. Modify is set when the content hashes
  // differ, such as 1 and 2, or when bit 0 of the mode differs; modes 0 and 0x10 count as equal.
  // Each deletion is used at most once, so with a/1 and a/2 against one addition, a/2 stays a
  // Delete.
  const std::vector<Case> cases = {
      {"no additions or deletions",
       {change(Keep, "k", 1)},
       {line(Keep, "k", "k")}},
      {"delete then add",
       {change(Delete, "a/x", 7), change(Keep, "k", 1), change(Add, "b/y", 7)},
       {line(Keep, "k", "k"), line(Move, "a/x", "b/y")}},
      {"add then delete: the move stays at the addition",
       {change(Add, "b/y", 7), change(Keep, "k", 1), change(Delete, "a/x", 7)},
       {line(Move, "a/x", "b/y"), line(Keep, "k", "k")}},
      {"content differs",
       {change(Delete, "a/x", 7, 1), change(Add, "b/y", 7, 2)},
       {line(Move, "a/x", "b/y", true)}},
      {"mode bit 0 differs",
       {change(Delete, "a/x", 7, 1, 0), change(Add, "b/y", 7, 1, 1)},
       {line(Move, "a/x", "b/y", true)}},
      {"other mode bits do not count",
       {change(Delete, "a/x", 7, 1, 0), change(Add, "b/y", 7, 1, 0x10)},
       {line(Move, "a/x", "b/y")}},
      {"two deletions, one addition: the first is paired",
       {change(Delete, "a/1", 7), change(Delete, "a/2", 7), change(Add, "b/y", 7)},
       {line(Delete, "a/2", "a/2"), line(Move, "a/1", "b/y")}},
      {"zero identity never pairs",
       {change(Delete, "a/x", 0), change(Add, "b/y", 0)},
       {line(Delete, "a/x", "a/x"), line(Add, "b/y", "b/y")}},
      {"links never pair",
       {change(Delete, "a/x", 7, 1, 0, node::flags::Link), change(Add, "b/y", 7, 1, 0, node::flags::Link)},
       {line(Delete, "a/x", "a/x"), line(Add, "b/y", "b/y")}},
  };
  // Each case is copied because pair_moves changes the list in place and the table is const.
  for (auto c : cases) {
    pair_moves(c.input);
    EXPECT_EQ(summary(c.input), c.expected) << c.name;
  }
}

// Sets the path on one side alone: from for a Delete, to for the other actions. A comparison that
// read the wrong side would see a default path and give a different order.
stream::NodeChange change_at(NodeChangeAction action, std::string_view path) {
  stream::NodeChange change;
  change.action = action;
  (action == NodeChangeAction::Delete ? change.from : change.to).mapping.path = paths::path_from_str(path);
  return change;
}

TEST(CompareChangePath, Table) {
  struct Case {
    NodeChangeAction target_action;
    std::string_view target;
    NodeChangeAction probe_action;
    std::string_view probe;
    std::strong_ordering expected;
  };
  // The result tells where the probe lies relative to the target: target a with probe b gives
  // greater. Paths compare by unsigned bytes without case folding, so B (0x42) comes before a
  // (0x61), and a name starting with byte 0xC3 comes after z (0x7A). A path that is a prefix of
  // the other comes first, as dir does before dir/a.
  const Case cases[] = {
      {Keep, "ab", Keep, "a", std::strong_ordering::less},
      {Keep, "b", Add, "ab", std::strong_ordering::less},
      {Keep, "a", Keep, "b", std::strong_ordering::greater},
      {Keep, "z", Delete, "z", std::strong_ordering::equal},
      {Keep, "a", Keep, "B", std::strong_ordering::less},
      {Keep, "z", Keep, "\xc3\xa9", std::strong_ordering::greater},
      {Keep, "dir/a", Move, "dir", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_change_path(change_at(c.target_action, c.target), change_at(c.probe_action, c.probe)),
              c.expected)
        << c.target << " / " << c.probe;
  }
  // The list is written in the order the comparison defines, B, a, ab, b, z, which the lookup
  // depends on. The Delete entry has to be found through its from path.
  std::vector<stream::NodeChange> sorted_changes{change_at(Keep, "B"), change_at(Keep, "a"), change_at(Keep, "ab"),
                                                 change_at(Delete, "b"), change_at(Add, "z")};
  for (std::string_view path : {"B", "a", "ab", "b", "z"}) {
    const auto* found = find_change_by_path(sorted_changes, paths::path_from_str(path));
    ASSERT_NE(found, nullptr) << path;
    EXPECT_EQ(found->action == Delete ? found->from.mapping.path.text() : found->to.mapping.path.text(), path);
  }
  // These lookups miss in three ways: aa falls between a and ab, zz lies past the last entry, and
  // the last call has no entries at all. Each gives a null pointer.
  EXPECT_EQ(find_change_by_path(sorted_changes, paths::path_from_str("aa")), nullptr);
  EXPECT_EQ(find_change_by_path(sorted_changes, paths::path_from_str("zz")), nullptr);
  EXPECT_EQ(find_change_by_path({}, paths::path_from_str("a")), nullptr);
}

TEST_F(DiffTest, SortedDiffPairsAMovedFileAndSortsByStoredPath) {
  auto base_state = RevisionState::new_empty(fixture_.storage);
  const auto b = add_dir(*base_state, 0, "b");
  // The same record is stored as b/x and later as a/y with just the name hash changed. The equal,
  // non-zero identity of 8 lets the deletion and the addition pair up, and the equal content hash
  // keeps Modify off.
  node::Node record;
  record.flags = node::flags::File;
  record.name_hash = fsutil::folded_name_hash("x");
  record.address.hash.bytes.fill(3);
  record.address.context.bytes.fill(8);
  ok(run(state::add_child_node(*base_state, b, "x", record)));
  add_file(*base_state, 0, "Zeta", 4);
  const auto address = ok(run(state::serialize_state(base_state)));
  auto from = reopen(address);
  auto to = reopen(address);
  ok(run(state::remove_node(*to, find(*to, "b/x"))));
  mark(*to, find(*to, "b"));
  const auto a = add_dir(*to, 0, "a");
  record.name_hash = fsutil::folded_name_hash("y");
  ok(run(state::add_child_node(*to, a, "y", record)));
  add_file(*to, 0, "alpha", 5);
  auto changes = ok(run(diff_sides_sorted(side(nullptr, from), side(nullptr, to), paths::path_from_str(""), nullptr,
                                          filter::kConsultIgnore)));
  // The move is sorted by its new path, so it stands at a/y and not at b/x. It comes before alpha
  // because the slash (0x2F) is smaller than the letter l (0x6C). Zeta is unchanged and b was
  // merely walked, so neither is listed.
  EXPECT_EQ(summary(changes), (std::vector<std::string>{line(Add, "a", "a"), line(Move, "b/x", "a/y"),
                                                        line(Add, "alpha", "alpha")}));
}

// A file replaced by a folder in a working state: the old node stays beside
// the new one, staged for deletion, and each is reported once.
TEST_F(DiffTest, ANodeStagedForDeletionBesideItsReplacementIsReportedOnce) {
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  const auto readme = find(*to, "readme.txt");
  ok(run(state::update_node_flags(*to, readme, node::flags::StagedDelete, true)));
  // The root now holds two nodes named readme.txt, the flagged file and the new folder. Matching
  // by name alone could pair the stored file with the folder or report the deletion twice.
  const auto folder = add_dir(*to, 0, "readme.txt");
  add_file(*to, folder, "inside.txt", 9);
  auto seen = ok(diff(side(nullptr, from), side(nullptr, to)));
  EXPECT_EQ(sorted(seen), sorted({Seen{Delete, "readme.txt", "readme.txt", false},
                                  Seen{Add, "readme.txt", "readme.txt", false},
                                  Seen{Add, "readme.txt/inside.txt", "readme.txt/inside.txt", false}}));
}

TEST_F(DiffTest, PathScopedDiffAndSidesOfUnreadableNodes) {
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  const auto a = find(*to, "models/a.blend");
  base::Address changed;
  changed.hash.bytes.fill(9);
  ok(run(state::update_node_content(*to, a, 1, changed)));
  mark(*to, a);
  // Marking the new file also marks docs, so the walk goes into that folder.
  mark(*to, add_file(*to, find(*to, "docs"), "added.txt", 11), node::flags::DirtyAdd);
  // Runs the diff for the whole tree when no path is given, or for one path, and keeps the to path
  // with a note for additions. An error would throw through ok, so the empty result for no/such
  // means that a path found on neither side is simply no change.
  auto scoped = [&](std::optional<std::string> path) {
    auto task = [&]() -> boost::asio::awaitable<StreamResult<std::vector<stream::NodeChange>>> {
      std::optional<paths::RepoPath> scope;
      if (path) scope = paths::path_from_str(*path);
      auto changes = diff_paths_stream(DiffedState{nullptr, from}, DiffedState{nullptr, to}, scope,
                                       filter::kConsultIgnore);
      co_return co_await changes.collect();
    };
    std::vector<std::string> texts;
    for (const auto& change : ok(run(task()))) {
      texts.push_back(std::string(change.to.mapping.path.text()) + (change.action == Add ? " added" : ""));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  EXPECT_EQ(scoped(std::nullopt), (std::vector<std::string>{"docs/added.txt added", "models/a.blend"}));
  EXPECT_EQ(scoped("models"), (std::vector<std::string>{"models/a.blend"}));
  EXPECT_EQ(scoped("docs/added.txt"), (std::vector<std::string>{"docs/added.txt added"}));
  EXPECT_TRUE(scoped("no/such").empty());

  // The tree has a dozen nodes with the root, and 511 is far above them. The lookup returns a side
  // directly instead of a result that can fail: it keeps the requested id and leaves the flags and
  // address blank.
  auto free_side = run(lookup_node_side(nullptr, to, paths::path_from_str("x"), 511));
  EXPECT_EQ(free_side.mapping.node, 511u);
  EXPECT_EQ(free_side.flags, 0);
  EXPECT_EQ(free_side.address, base::Address{});
}

TEST_F(DiffTest, StartingADiffGathersNoLinkPathsForAStateWithoutLinks) {
  const auto address = store_base_tree();
  auto from = reopen(address);
  auto to = reopen(address);
  auto task = [&]() -> boost::asio::awaitable<StreamResult<std::size_t>> {
    auto root_path = paths::empty_path();
    auto side_state2 = side(nullptr, to);
    auto side_state = side(nullptr, from);
    auto start_state_diff_awaitable = start_state_diff(std::move(side_state), std::move(side_state2),
                                                       std::move(root_path), nullptr, filter::kConsultIgnore, 0, false);
    auto started = co_await std::move(start_state_diff_awaitable);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // The started object owns the stream, so it is kept until everything has been collected, and
    // its link paths are read afterwards.
    auto collected = co_await started->stream.collect();
    if (!collected) co_return std::unexpected(std::move(collected.error()));
    EXPECT_TRUE(started->link_paths->empty());
    co_return collected->size();
  };
  EXPECT_EQ(ok(run(task())), 0u);
}

// Two repositories of one folder: the outer one's state holds a link "lib"
// whose linked state gains a staged "added.txt" between the two outer states.
struct LinkedStates {
  // Declared first and so destroyed last, after the repositories that were opened inside it.
  storage::testing::TempFolder folder;
  std::shared_ptr<revision::testing::FolderRepository> repositories;
  base::AddressContext linked_id;
  std::shared_ptr<revision::testing::FolderContext> outer;
  // In the first outer state the link points to the linked state with kept.txt alone; in the
  // second it points to the one that also has added.txt.
  base::Hash outer_first;
  base::Hash outer_second;
};

class LinkedDiffTest : public DiffTest {
 protected:
  // The linked states are stored before the outer ones because the link's record holds the hash of
  // the state it points to, which is known only once that state is serialized.
  void SetUp() override {
    links_.repositories = revision::testing::FolderRepository::open(links_.folder.path());
    base::AddressContext outer_id;
    outer_id.bytes.fill(0x0a);
    links_.linked_id.bytes.fill(0x1b);
    links_.outer = links_.repositories->root_context(outer_id);
    auto linked = links_.repositories->root_context(links_.linked_id);

    auto linked_state = RevisionState::new_empty(state::state_storage(*linked));
    add_file(*linked_state, 0, "kept.txt", 1);
    const auto linked_first = ok(run(state::serialize_state(linked_state)));
    // The second linked state starts from the first one read back, so kept.txt is the same in both
    // and added.txt is the single difference.
    auto linked_next = ok(run(state::read_state_data(*linked, linked_first)));
    const auto added = add_file(*linked_next, 0, "added.txt", 2);
    ok(run(state::update_node_flags(*linked_next, added, node::flags::StagedAdd, true)));
    const auto linked_second = ok(run(state::serialize_state(linked_next)));

    auto outer_state = RevisionState::new_empty(state::state_storage(*links_.outer));
    node::Node link;
    link.flags = node::flags::Link;
    link.name_hash = fsutil::folded_name_hash("lib");
    // For a link, the address hash names the linked state and the context names the repository
    // that holds it. Moving the link to another state later changes the hash and keeps the
    // context.
    link.address.hash = linked_first;
    link.address.context = links_.linked_id;
    ok(run(state::add_child_node(*outer_state, 0, "lib", link)));
    links_.outer_first = ok(run(state::serialize_state(outer_state)));
    auto outer_next = ok(run(state::read_state_data(*links_.outer, links_.outer_first)));
    const auto lib = ok(run(state::lookup_node(*outer_next, 0, paths::path_from_str("lib"))));
    base::Address moved{linked_second, links_.linked_id};
    ok(run(state::update_node_content(*outer_next, lib, 0, moved)));
    ok(run(state::update_node_flags(*outer_next, lib, node::flags::StagedModify, true)));
    // The entry ties the linked repository's id to the node of lib. It is written to the second
    // outer state, the one used as the to side.
    state::LinkEntry entry;
    entry.id = links_.linked_id;
    entry.local_node = lib;
    ok(run(state::upsert_link_entry(*outer_next, entry)));
    links_.outer_second = ok(run(state::serialize_state(outer_next)));
  }

  // Opens the state anew on each call, so repeated diffs in one test do not share handles.
  NodeChangeState outer_side(const base::Hash& address) {
    return side(links_.outer, ok(run(state::read_state_data(*links_.outer, address))));
  }

  LinkedStates links_;
};

// A link whose linked repository the caller may see is descended into; one
// it may not see stands for itself.
TEST_F(LinkedDiffTest, AnAuthorizedLinkIsDescendedIntoItsLinkedState) {
  auto texts = [&]() {
    std::vector<std::string> out;
    for (const auto& s : ok(diff(outer_side(links_.outer_first), outer_side(links_.outer_second)))) {
      out.push_back(describe(s));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{line(Keep, "lib", "lib", true)})) << "not authorized";
  // The same two states are compared again, and just the permission has changed. The link itself
  // is then no longer reported; its place is taken by the addition inside it.
  links_.outer->authorized.push_back(links_.linked_id);
  EXPECT_EQ(texts(), (std::vector<std::string>{line(Add, "lib/added.txt", "lib/added.txt")}));
}

// A started diff hands the target's link paths to the walk: the level that
// lists the linked root judges its paths afresh by the linked repository's
// rules; a diff without link paths carries the outer verdicts on.
TEST_F(LinkedDiffTest, TheLinkedRootLevelJudgesItsPathsAfreshByTheLinkedRules) {
  links_.outer->authorized.push_back(links_.linked_id);
  auto started_run = [&]() -> boost::asio::awaitable<StreamResult<std::vector<std::string>>> {
    auto root_path = paths::empty_path();
    auto outer_state2 = outer_side(links_.outer_second);
    auto outer_state = outer_side(links_.outer_first);
    auto start_state_diff_awaitable = start_state_diff(std::move(outer_state), std::move(outer_state2),
                                                       std::move(root_path), links_.outer, filter::kConsultIgnore, 0,
                                                       false);
    auto started = co_await std::move(start_state_diff_awaitable);
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto collected = co_await started->stream.collect();
    if (!collected) co_return std::unexpected(std::move(collected.error()));
    // The output begins with the link paths and the changes follow, so the expected list is the
    // link path lib and then the one change, lib/added.txt.
    std::vector<std::string> out(*started->link_paths);
    for (const auto& change : *collected) out.emplace_back(change.to.mapping.path.text());
    co_return out;
  };
  EXPECT_EQ(ok(run(started_run())), (std::vector<std::string>{"lib", "lib/added.txt"}));
  {
    // The inner scope gives the lock back before the next diff runs and before it is taken again
    // below. The two entries for lib are the two sides, both judged under the linked repository's
    // id.
    std::lock_guard hold(links_.repositories->judged_lock);
    EXPECT_EQ(links_.repositories->judged_afresh,
              (std::vector<std::pair<base::AddressContext, std::string>>{{links_.linked_id, "lib"},
                                                                         {links_.linked_id, "lib"}}));
    // Cleared so that the final check sees just what the second diff adds.
    links_.repositories->judged_afresh.clear();
  }
  // This diff takes the route without link paths. It still finds the one change, so the empty list
  // afterwards means the verdicts were carried on, not that the link was left unwalked.
  EXPECT_EQ(ok(diff(outer_side(links_.outer_first), outer_side(links_.outer_second))).size(), 1u);
  std::lock_guard hold(links_.repositories->judged_lock);
  EXPECT_TRUE(links_.repositories->judged_afresh.empty());
}

// A changed folder that the graft source holds clean with the from content
// is one Graft; anything else is walked.
TEST_F(DiffTest, AGraftSourceHoldingTheFolderCleanGivesOneGraft) {
  auto base_state = RevisionState::new_empty(fixture_.storage);
  // The folder gets an address of its own, 0x31, in place of the default from add_dir. The from
  // state and the graft source share it, while to is later set to 0x32.
  node::Node folder;
  folder.name_hash = fsutil::folded_name_hash("models");
  folder.address.hash.bytes.fill(0x31);
  const auto models = ok(run(state::add_child_node(*base_state, 0, "models", folder)));
  add_file(*base_state, models, "a.blend", 2);
  add_file(*base_state, 0, "readme.txt", 3);
  const auto address = ok(run(state::serialize_state(base_state)));
  auto from = reopen(address);
  auto to = reopen(address);
  const auto to_models = find(*to, "models");
  base::Address changed;
  changed.hash.bytes.fill(0x32);
  ok(run(state::update_node_content(*to, to_models, 0, changed)));
  const auto a = find(*to, "models/a.blend");
  base::Address new_content;
  new_content.hash.bytes.fill(9);
  ok(run(state::update_node_content(*to, a, 1, new_content)));
  mark(*to, a);

  // Builds the stream by hand because the graft context is an argument of diff_state_tasks. The
  // text holds the action number and the to path; 0 is Keep.
  auto run_diff = [&](std::shared_ptr<const GraftContext> graft) {
    auto task = [&]() -> boost::asio::awaitable<StreamResult<std::vector<stream::NodeChange>>> {
      auto changes = stream::DiffStream::create(
          stream::DIFF_STREAM_CAPACITY, [&](stream::DiffSender sender) -> boost::asio::awaitable<StreamResult<void>> {
            return diff_state_tasks(side(nullptr, from), side(nullptr, to), paths::empty_path(), nullptr,
                                    std::move(sender), 0, filter::kConsultIgnore, graft);
          });
      co_return co_await changes.collect();
    };
    std::vector<std::string> texts;
    for (const auto& change : ok(run(task()))) {
      texts.push_back(std::to_string(static_cast<int>(change.action)) + " " + std::string(change.to.mapping.path.text()));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  // Without a graft source the folder is walked and the edited file is reported, while the
  // folder's own changed address gives no entry.
  EXPECT_EQ(run_diff(nullptr), (std::vector<std::string>{"0 models/a.blend"}));
  auto graft = std::make_shared<GraftContext>();
  // The source is the stored base state, so its models folder carries no mark and has the address
  // 0x31, equal to from. The folder is then reported once and a.blend no longer appears.
  graft->state = reopen(address);
  EXPECT_EQ(run_diff(graft), (std::vector<std::string>{"5 models"}));
  // A source whose folder carries a staged child does not graft.
  auto staged_source = reopen(address);
  // The flag is set on the child, and the folder's address still equals the one in from. That is
  // enough to rule the graft out, and the diff falls back to walking the folder.
  ok(run(state::update_node_flags(*staged_source, find(*staged_source, "models/a.blend"), node::flags::StagedModify,
                                  true)));
  auto staged_graft = std::make_shared<GraftContext>();
  staged_graft->state = staged_source;
  EXPECT_EQ(run_diff(staged_graft), (std::vector<std::string>{"0 models/a.blend"}));
}

}  // namespace
}  // namespace kestrine::revision::diff

// Over the library: a project folder put back from a copy (the folder there moved away, the copy
// restored in its place) while something in the process still holds a store of the folder it
// replaced, as a write-out of the last call may for a moment. The next listing, verify and turn
// answer from the folder that is there: the copy's checkpoints, whole, and a turn numbered after
// them; never the moved folder's head, whose state the copy does not hold ("Address not found"
// for a block that no checkpoint of the copy names).
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kestrine/storage/store_cache.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

class ReplacedFolderTest : public EngineFixture {
 protected:
  fs::path project_dir() const { return root_ / project_.text(); }
  fs::path dot_folder() const { return project_dir() / "repo" / ".kestrine"; }
};

TEST_F(ReplacedFolderTest, AProjectFolderPutBackFromACopyAnswersFromTheCopyWhateverStoreIsStillHeld) {
  struct Held {
    const char* name;
    bool mutable_store;
    bool immutable_store;
  };
  const Held rows[] = {
      {"the keyed store", true, false},
      {"the content store", false, true},
      {"both stores", true, true},
  };
  std::map<std::string, std::string> scenes;
  for (int turn = 0; turn < 2; ++turn) {
    const std::string content = pseudo_random_bytes(40'000, 100 + static_cast<unsigned>(turn));
    scenes[must_commit(content).id] = content;
  }
  int round = 0;
  for (const Held& row : rows) {
    SCOPED_TRACE(row.name);
    ++round;
    // The copy put back later, then a turn that only the folder it replaces holds.
    ASSERT_TRUE(engine_->flush_library());
    const fs::path copy = temp_ / ("copy-" + std::to_string(round));
    fs::copy(project_dir(), copy, fs::copy_options::recursive);
    const std::vector<Checkpoint> before = history();
    const Checkpoint ahead = must_commit("scene-only-in-the-moved-folder-" + std::to_string(round));
    ASSERT_TRUE(engine_->flush_library());

    // What a write-out of the last call holds for a moment, held for as long as the test needs.
    std::shared_ptr<::kestrine::storage::MutableStore> keyed;
    std::shared_ptr<::kestrine::storage::ImmutableStore> content;
    if (row.mutable_store) {
      auto opened = run_coro(::kestrine::storage::get_or_create_mutable_store(dot_folder()));
      ASSERT_TRUE(opened);
      keyed = *opened;
    }
    if (row.immutable_store) {
      auto opened = run_coro(
          ::kestrine::storage::get_or_create_immutable_store(dot_folder(), ::kestrine::storage::ImmutableStoreOptions{}));
      ASSERT_TRUE(opened);
      content = *opened;
    }
    engine_.reset();
    fs::rename(project_dir(), temp_ / ("moved-" + std::to_string(round)));
    fs::copy(copy, project_dir(), fs::copy_options::recursive);
    make_engine();

    auto listed = engine_->load_checkpoint_history(project_);
    std::set<std::string> listed_ids;
    if (listed) {
      for (const Checkpoint& checkpoint : *listed) listed_ids.insert(checkpoint.id);
    }
    std::set<std::string> expected_ids;
    std::uint64_t head = 0;
    for (const Checkpoint& checkpoint : before) {
      expected_ids.insert(checkpoint.id);
      head = std::max(head, checkpoint.seq);
    }
    auto verified = engine_->verify_checkpoint_store(project_, true, true);
    auto next = commit("scene-after-the-copy-" + std::to_string(round));
    std::cout << row.name << " held: listing "
              << (listed ? std::to_string(listed->size()) + " checkpoints" : "failed: " + listed.error().text())
              << ", verify " << (verified ? (verified->intact ? "intact" : "not intact") : "failed")
              << ", turn " << (next && *next ? "committed " + std::to_string((*next)->seq) : "not committed") << "\n";
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed_ids, expected_ids);
    EXPECT_FALSE(listed_ids.contains(ahead.id));
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_TRUE(verified->intact) << verified->message.value_or("");
    ASSERT_TRUE(next) << next.error().text();
    ASSERT_TRUE(*next);
    EXPECT_EQ((*next)->seq, head + 1);
    expect_each_restores(scenes);

    keyed.reset();
    content.reset();
  }
}

}  // namespace
}  // namespace vellumo::tests::checkpoints

// Over the library: a store with k damaged payloads, each the scene of a checkpoint of its own,
// through the engine's full check. The check's text names the first findings only; the engine
// still learns every one: each damaged payload lands in the record of damage (damaged.json), the
// answer counts all k and names the first 16 with how many more, and says nothing is left off
// the record. The oracle is the damage made: the stored address of each scene that was flipped.
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

class StoreDamageCountTest : public EngineFixture {
 protected:
  // A project of its own for each row, in a folder of its own.
  void start_row(std::size_t row) {
    const fs::path base = temp_ / ("row-" + std::to_string(row));
    root_ = base / "data" / "kestrine-checkpoints";
    fs::create_directories(root_);
    blend_ = base / "art" / "ship.blend";
    project_ = checked_id(core::checkpoints::records::project_id_for_path(blend_.string()));
    make_engine();
  }
};

// The number of times `needle` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST_F(StoreDamageCountTest, EveryDamagedPayloadTheStoresCheckFindsIsOnRecordAndCounted) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no packfiles";
  // The most the check's text names by address; the counts around it, and well past it.
  constexpr std::size_t kShown = 16;
  const std::vector<std::size_t> counts{1, kShown - 1, kShown, kShown + 1, kShown * 5 / 2};
  std::ostringstream matrix;
  matrix << std::left << std::setw(5) << "k" << std::setw(10) << "recorded" << std::setw(9) << "counted"
         << std::setw(8) << "named" << std::setw(11) << "and more" << std::setw(10) << "damaged" << "shortfall told\n";
  std::size_t row = 0;
  for (const std::size_t k : counts) {
    SCOPED_TRACE("k=" + std::to_string(k));
    start_row(++row);
    std::vector<std::string> scenes;
    std::vector<Checkpoint> made;
    for (std::size_t at = 0; at < k; ++at) {
      scenes.push_back(pseudo_random_bytes(20'000, 1000 * row + at + 1));
      made.push_back(must_commit(scenes.back()));
    }
    // The oracle: the stored address of each scene, every one damaged below.
    std::set<std::string> oracle;
    for (const Checkpoint& checkpoint : made) {
      auto address = engine_->file_info(project_, checkpoint.id);
      ASSERT_TRUE(address) << address.error().text();
      oracle.insert(address->hash);
    }
    ASSERT_EQ(oracle.size(), k);
    ASSERT_TRUE(engine_->flush_library());
    make_engine();
    for (const std::string& scene : scenes) ASSERT_EQ(flip_stored_window(dot(), scene.substr(10'000, 64)), 1);
    make_engine();

    auto verified = engine_->verify_checkpoint_store(project_, true, false);
    ASSERT_TRUE(verified) << verified.error().text();
    const std::string message = verified->message.value_or("");
    EXPECT_FALSE(verified->intact);
    // Every damaged payload is on record.
    const auto record = nlohmann::json::parse(read_file(paths().damaged_path()), nullptr, false);
    ASSERT_TRUE(record.is_array()) << read_file(paths().damaged_path());
    std::set<std::string> on_record;
    for (const auto& entry : record) {
      if (entry.is_string()) on_record.insert(entry.get<std::string>());
    }
    std::size_t recorded = 0;
    for (const std::string& hash : oracle) {
      EXPECT_TRUE(on_record.contains(hash)) << hash << " is not on record";
      recorded += on_record.contains(hash) ? 1 : 0;
    }
    // Every checkpoint's scene is damaged, and named so.
    EXPECT_EQ(verified->damaged.size(), k) << message.substr(0, 600);
    // The answer counts all k, names at most 16 by their address and tells how many more.
    const bool counted = message.find("found " + std::to_string(k) + " damaged payload(s)") != std::string::npos;
    EXPECT_TRUE(counted) << message.substr(0, 600);
    const std::string before_check = message.substr(0, message.find(" (kestrine op"));
    std::size_t named = 0;
    for (const std::string& hash : oracle) named += occurrences(before_check, hash) > 0 ? 1 : 0;
    EXPECT_EQ(named, std::min(k, kShown)) << before_check;
    const std::string more = k > kShown ? "and " + std::to_string(k - kShown) + " more" : std::string();
    const bool more_told = more.empty() ? message.find(" more") == std::string::npos : message.find(more) != std::string::npos;
    EXPECT_TRUE(more_told) << message.substr(0, 600);
    const bool shortfall = message.find("not on record") != std::string::npos;
    EXPECT_FALSE(shortfall) << message.substr(0, 600);
    matrix << std::left << std::setw(5) << k << std::setw(10) << (std::to_string(recorded) + "/" + std::to_string(k))
           << std::setw(9) << (counted ? "yes" : "NO") << std::setw(8) << named << std::setw(11)
           << (more.empty() ? "-" : (more_told ? "told" : "MISSING")) << std::setw(10) << verified->damaged.size()
           << (shortfall ? "yes" : "no") << "\n";
  }
  std::cout << "a store with k damaged payloads, through the engine's full check:\n" << matrix.str() << std::flush;
}

}  // namespace
}  // namespace vellumo::tests::checkpoints

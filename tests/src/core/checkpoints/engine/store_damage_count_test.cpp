// Over the library: a store with k damaged payloads, each the scene of a checkpoint of its own,
// through the engine's full check. The check's text names the first findings only; the engine
// still learns every one: each damaged payload lands in the record of damage (damaged.json), the
// answer counts all k and names the first 16 with how many more, and says nothing is left off
// the record. The oracle is the damage made: the stored address of each scene that was flipped.
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/logging/handled_report.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

class StoreDamageCountTest : public EngineFixture {};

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

// Store findings usually outnumber checkpoints: a record holding them reads back whole. Every
// count of checkpoints 1..3 against store findings 0, 1, 33 and 77 (spread over the checkpoints'
// scenes, each in a piece of its own), and the single 8 MB scene with 32 damaged pieces: a full
// check puts every finding on record beside the damaged checkpoints; the next full check and the
// next quick check read that record whole (no refusal, no repair reported) and keep every entry.
// The oracle is the damage made: one finding per flipped piece, damaged the checkpoints whose
// scene was flipped. (A record past its bounds is refused, named: OwnRecordsTest.)
TEST_F(StoreDamageCountTest, ARecordHoldingEveryStoreFindingReadsBackWholeOnTheNextChecks) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no packfiles";
  // No piece is larger than this: windows this far apart lie in pieces of their own.
  constexpr std::size_t kApart = 300'000;
  struct Row {
    std::size_t checkpoints;
    std::size_t findings;
    std::size_t scene_bytes;  // 0: room for its own share of the findings
    std::size_t spacing;
  };
  std::vector<Row> rows;
  for (std::size_t c = 1; c <= 3; ++c) {
    for (const std::size_t f : {0, 1, 33, 77}) rows.push_back({c, f, 0, kApart});
  }
  rows.push_back({1, 32, 8u << 20, (8u << 20) / 32});  // the one scene of 8 MB, 32 pieces damaged
  std::ostringstream matrix;
  matrix << std::left << std::setw(6) << "ckpts" << std::setw(9) << "findings" << std::setw(10) << "recorded"
         << std::setw(12) << "model" << std::setw(16) << "full again" << "quick again\n";
  std::size_t row_number = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE("checkpoints=" + std::to_string(row.checkpoints) + " findings=" + std::to_string(row.findings) +
                 " scene=" + std::to_string(row.scene_bytes));
    start_row(++row_number);
    std::vector<std::string> scenes;
    std::vector<std::size_t> share;
    std::vector<Checkpoint> made;
    for (std::size_t at = 0; at < row.checkpoints; ++at) {
      share.push_back(row.findings / row.checkpoints + (at < row.findings % row.checkpoints ? 1 : 0));
      const std::size_t size = row.scene_bytes != 0 ? row.scene_bytes : (share.back() + 1) * kApart;
      scenes.push_back(pseudo_random_bytes(size, 7919 * row_number + at));
      made.push_back(must_commit(scenes.back()));
    }
    ASSERT_TRUE(engine_->flush_library());
    make_engine();
    // The damage: one window flipped in each of `share` pieces of each scene (a window that
    // straddles two pieces is found in neither: the next one over is taken).
    std::set<std::string> damaged_model;
    std::set<std::string> ids;
    for (std::size_t at = 0; at < row.checkpoints; ++at) {
      ids.insert(made[at].id);
      if (share[at] > 0) damaged_model.insert(made[at].id);
      for (std::size_t piece = 0; piece < share[at]; ++piece) {
        int flipped = 0;
        for (std::size_t shift = 0; shift < 8 && flipped == 0; ++shift) {
          flipped = flip_stored_window(dot(), scenes[at].substr(piece * row.spacing + 1000 + shift * 4096, 64));
        }
        ASSERT_EQ(flipped, 1) << "piece " << piece << " of scene " << at;
      }
    }
    make_engine();
    auto first = engine_->verify_checkpoint_store(project_, true, false);
    ASSERT_TRUE(first) << first.error().text();
    const std::string first_message = first->message.value_or("");
    auto recorded = record_entries(read_file(paths().damaged_path()));
    ASSERT_TRUE(recorded) << read_file(paths().damaged_path()).substr(0, 600);
    std::set<std::string> findings;
    for (const std::string& entry : *recorded) {
      if (!ids.contains(entry)) findings.insert(entry);
    }
    // The model: every flipped piece a finding, every flipped scene's checkpoint on record.
    EXPECT_EQ(findings.size(), row.findings) << first_message.substr(0, 600);
    for (const std::string& id : ids) EXPECT_EQ(recorded->contains(id), damaged_model.contains(id)) << id;
    EXPECT_EQ(first->damaged.size(), damaged_model.size()) << first_message.substr(0, 600);
    if (row.findings > 0) {
      EXPECT_NE(first_message.find("found " + std::to_string(row.findings) + " damaged payload(s)"), std::string::npos)
          << first_message.substr(0, 600);
    }
    // The next checks: the record read whole, every entry still on it, nothing repaired.
    std::string again[2];
    for (const bool full : {true, false}) {
      SCOPED_TRACE(full ? "full check again" : "quick check again");
      make_engine();
      core::logging::ScopedRecordingSink sink;
      auto next = engine_->verify_checkpoint_store(project_, full, false);
      ASSERT_TRUE(next) << next.error().text();
      const std::string message = next->message.value_or("");
      const bool rebuilt = std::any_of(sink.events().begin(), sink.events().end(),
                                       [](const auto& event) { return event.failure == "damage_record_rebuilt"; });
      auto now = record_entries(read_file(paths().damaged_path()));
      ASSERT_TRUE(now) << read_file(paths().damaged_path()).substr(0, 600);
      std::size_t kept = 0;
      for (const std::string& entry : *recorded) kept += now->contains(entry) ? 1 : 0;
      EXPECT_FALSE(rebuilt) << message.substr(0, 600);
      EXPECT_EQ(message.find("cannot be read"), std::string::npos) << message.substr(0, 600);
      EXPECT_FALSE(next->repaired) << message.substr(0, 600);
      EXPECT_EQ(*now, *recorded) << message.substr(0, 600);
      EXPECT_EQ(next->damaged.size(), damaged_model.size()) << message.substr(0, 600);
      again[full ? 0 : 1] = std::to_string(kept) + "/" + std::to_string(recorded->size()) +
                            (rebuilt || next->repaired ? " REPAIRED" : " read");
    }
    matrix << std::left << std::setw(6) << row.checkpoints << std::setw(9) << row.findings << std::setw(10)
           << recorded->size() << std::setw(12)
           << (std::to_string(row.findings) + "+" + std::to_string(damaged_model.size())) << std::setw(16) << again[0]
           << again[1] << (row.scene_bytes != 0 ? "  (one 8 MB scene)" : "") << "\n";
  }
  std::cout << "a record of damage holding the store's findings, read back by the next checks:\n"
            << matrix.str() << std::flush;
}

}  // namespace
}  // namespace vellumo::tests::checkpoints

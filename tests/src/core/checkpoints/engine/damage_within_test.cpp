// What a stopped check's findings add to the record of damage: every record over six entries (each
// subset), every sequence of up to three findings over them (repeats included), every room from
// none to more than all. Oracle: the record keeps everything it held; it grows by the findings it
// lacked, first found first, until it holds the room; each finding it lacked and could not take is
// counted once.
#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "src/core/checkpoints/kestrine/engine/store_damage_text.h"

namespace vellumo::tests::checkpoints {
namespace {

using ::vellumo::core::checkpoints::kestrine::engine::add_within;

constexpr int kEntries = 6;

std::string entry(int at) { return std::string(64, static_cast<char>('a' + at)); }

TEST(DamageWithinTest, FindingsJoinTheRecordWithinItsRoomAndWhatWasOnRecordStays) {
  // Every sequence of up to three findings over the entries.
  std::vector<std::vector<int>> sequences{{}};
  for (std::size_t from = 0; from < sequences.size(); ++from) {
    if (sequences[from].size() == 3) continue;
    for (int at = 0; at < kEntries; ++at) {
      auto longer = sequences[from];
      longer.push_back(at);
      sequences.push_back(std::move(longer));
    }
  }
  std::size_t cases = 0, left_rows = 0, full_rows = 0, wrong = 0;
  for (int held = 0; held < (1 << kEntries); ++held) {
    for (const auto& sequence : sequences) {
      for (std::size_t room = 0; room <= kEntries + 1; ++room) {
        std::set<std::string> record;
        for (int at = 0; at < kEntries; ++at) {
          if ((held >> at) & 1) record.insert(entry(at));
        }
        std::vector<std::string> found;
        for (const int at : sequence) found.push_back(entry(at));
        // The model: walk the findings, each lacked one taken while there is room.
        std::set<std::string> expected = record;
        std::set<int> lacked_left;
        for (const int at : sequence) {
          if (expected.contains(entry(at))) continue;
          if (expected.size() < room) {
            expected.insert(entry(at));
          } else {
            lacked_left.insert(at);
          }
        }
        const std::set<std::string> before = record;
        const std::size_t left = add_within(record, found, room);
        ++cases;
        if (left > 0) ++left_rows;
        if (record.size() >= room) ++full_rows;
        bool kept_all = true;
        for (const auto& was : before) kept_all = kept_all && record.contains(was);
        if (record != expected || left != lacked_left.size() || !kept_all) {
          if (++wrong <= 10) {
            ADD_FAILURE() << "held " << held << ", " << found.size() << " finding(s), room " << room << ": holds "
                          << record.size() << " (expected " << expected.size() << "), left off " << left
                          << " (expected " << lacked_left.size() << ")";
          }
        }
      }
    }
  }
  std::cout << "[matrix] " << cases << " cases (" << (1 << kEntries) << " records x " << sequences.size()
            << " finding sequences x " << kEntries + 2 << " rooms): " << left_rows << " leave findings off, "
            << full_rows << " end full, " << wrong << " wrong\n";
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace vellumo::tests::checkpoints

// The revision a library failure names as one whose state the store does not hold, read from the
// failure's text: every truncation of a failure naming one, every character of its address
// replaced in turn, every byte after it, and a second address after one that is no state's.
// Oracle: a regular expression of the same address (hash, "-", 32 zeros, no hex digit after),
// the first match whose hash is not all zeros.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "src/core/checkpoints/kestrine/engine/missing_state.h"

namespace vellumo::tests::checkpoints {
namespace {

using ::vellumo::core::checkpoints::kestrine::engine::revision_of_missing_state;

std::optional<std::string> oracle(const std::string& text) {
  static const std::regex kState("Address not found: ([0-9a-f]{64})-0{32}(?![0-9a-fA-F])");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kState); it != std::sregex_iterator(); ++it) {
    const std::string hash = (*it)[1].str();
    if (hash.find_first_not_of('0') != std::string::npos) return hash;
  }
  return std::nullopt;
}

TEST(MissingStateTest, TheRevisionIsNamedExactlyWhereTheFailureNamesItsState) {
  const std::string hash = "0b2d8fc5edc2415b29d781c760c818c4305304197bd3cbbcabc70da3d136f6ed";
  const std::string zeros(32, '0');
  const std::string before = "kestrine op `revision::history` failed with code 80; details: [\"";
  const std::string address = "Address not found: " + hash + "-" + zeros;
  const std::string whole = before + address + "\"]";
  std::vector<std::pair<std::string, std::string>> cases;  // what the case is, its text
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    cases.emplace_back("cut to " + std::to_string(length), whole.substr(0, length));
  }
  const std::size_t address_at = before.size() + std::string("Address not found: ").size();
  for (std::size_t at = 0; at < hash.size() + 1 + zeros.size(); ++at) {
    for (const char c : std::string("0afgAF- x")) {
      std::string text = whole;
      text[address_at + at] = c;
      cases.emplace_back("address byte " + std::to_string(at) + " as '" + c + "'", text);
    }
  }
  for (int byte = 0; byte < 256; ++byte) {
    cases.emplace_back("byte " + std::to_string(byte) + " after it", before + address + static_cast<char>(byte));
  }
  const std::string content = "Address not found: " + std::string(64, 'c') + "-" + std::string(31, '0') + "7";
  const std::string no_revision = "Address not found: " + std::string(64, '0') + "-" + zeros;
  cases.emplace_back("after a content's address", before + content + "\", \"" + address + "\"]");
  cases.emplace_back("after the all-zero revision", before + no_revision + "\", \"" + address + "\"]");
  cases.emplace_back("the all-zero revision alone", before + no_revision + "\"]");
  cases.emplace_back("a content's address alone", before + content + "\"]");
  std::size_t named = 0;
  std::size_t none = 0;
  for (const auto& [what, text] : cases) {
    const auto expected = oracle(text);
    EXPECT_EQ(revision_of_missing_state(text), expected) << what << ": " << text;
    ++(expected ? named : none);
  }
  std::cout << "missing state: " << cases.size() << " texts (" << named << " naming the revision, " << none
            << " naming none)\n";
  EXPECT_EQ(revision_of_missing_state(whole), hash);
  EXPECT_GT(none, 0u);
}

}  // namespace
}  // namespace vellumo::tests::checkpoints

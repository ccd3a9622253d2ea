// What the text of the store's own check tells of the damage it found: the library's
// "store verification found N damaged payload(s) in M checked; {hash}-{context}: {problem}; ...",
// or, of a check that stopped before its end (its lock lost), "store verification stopped
// {where}, having found N damaged payload(s) in M checked; {hash}-{context}: {problem}; ...".
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumo::core::checkpoints::kestrine::engine {

struct StoreDamageText {
  // The count the text gives (at most 20 digits, no leading zero, right after its opening words
  // and followed by " damaged payload(s) "), when it gives one.
  std::optional<std::uint64_t> counted;
  // The addresses it names (64 and 32 lower-case hex digits, each followed by ": "), each once,
  // in its order: the first few only (the whole list comes one by one beside the failure).
  std::vector<std::pair<std::string, std::string>> named;
  // Where the check stopped, when it stopped before its end: what it found is then what it found
  // by that point, not the store's whole damage.
  std::optional<std::string> stopped;
};

// The check's finding in one detail of a failure; none when the detail is not that check's
// finding. The text is read once from start to end: no more than its own length of work.
std::optional<StoreDamageText> store_damage_text_of(std::string_view detail);

// Adds to `record` what `found` names that it does not hold yet, in `found`'s order, while it holds
// fewer than `most`: what was on record stays first, so that findings added check after check
// never make a record larger than its reader takes. Answers how many of `found` were left off.
std::size_t add_within(std::set<std::string>& record, const std::vector<std::string>& found, std::size_t most);

}  // namespace vellumo::core::checkpoints::kestrine::engine

// What the walks over the file writers share: the large content they write,
// the steps a file write's record takes, and the message telling how a
// folder differs from their model.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "kestrine/io/driver/file_faults.h"

namespace kestrine::revision::testing {

// The start of a file write's record comes first in the write's run: one
// write (its header), two flushes (the record, then its folder) and one
// rename (into place). A failure of one of them is the dot folder refusing
// the record, and the write goes on without one: its temporary made without
// a name, linked in at the end, the file written.
inline bool starts_the_record(io::faults::FileStep step, std::uint64_t n) {
  switch (step) {
    case io::faults::FileStep::Write:
    case io::faults::FileStep::Rename:
      return n == 1;
    case io::faults::FileStep::Sync:
      return n <= 2;
    default:
      return false;
  }
}

// 3 MiB of letters, stored in many pieces and streamed into the file.
inline std::string large_content() {
  std::string out(3u << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  return out;
}

// What two snapshots of a folder (a name to its entry, written as text) hold
// differently, for a test's message: each differing name on a line of its
// own, with what stands there and what the test's model says, each value cut
// short.
inline std::string differences(const std::map<std::string, std::string>& got,
                               const std::map<std::string, std::string>& want) {
  const auto shown = [](const std::map<std::string, std::string>& in, const std::string& key) {
    if (!in.count(key)) return std::string("absent");
    const std::string& value = in.at(key);
    return value.size() <= 60 ? value : value.substr(0, 60) + "... (" + std::to_string(value.size()) + " bytes)";
  };
  std::set<std::string> keys;
  for (const auto& [key, value] : got) keys.insert(key);
  for (const auto& [key, value] : want) keys.insert(key);
  std::string out;
  for (const std::string& key : keys) {
    if (got.count(key) && want.count(key) && got.at(key) == want.at(key)) continue;
    out += key + ": " + shown(got, key) + ", the model says " + shown(want, key) + "\n";
  }
  return out;
}

}  // namespace kestrine::revision::testing

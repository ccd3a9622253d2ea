// What two snapshots of a folder (a name to its entry, written as text) hold
// differently, for a test's message: each differing name on a line of its
// own, with what stands there and what the test's model says, each value cut
// short.
#pragma once

#include <map>
#include <set>
#include <string>

namespace kestrine::revision::testing {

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

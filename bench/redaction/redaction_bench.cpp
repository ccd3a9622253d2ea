// Usage: redaction_bench [rounds] [shape]
// For each near-miss of a secret form (a key's prefix, a field without its value, an unclosed
// quote, an escape, a tag, a URL's user-info without its host, …) builds one line of it repeated
// to 64 KiB, 256 KiB, 1 MiB and 4 MiB, redacts each line with the field scan alone
// (`redact_secret_fields`), with the whole outward redaction (`redact_secrets`: URLs, the
// secret forms' patterns, the fields) and with a report's (`redact_text`: e-mail addresses
// too), the lengths alternated in each round, and prints the median time per byte at each
// length and the ratio of the 4 MiB line's to the 64 KiB line's, marking every row over the goal
// (at most 2) and listing them at the end. A scan that is linear keeps the ratio near 1. A
// second argument times only the shapes whose shown form holds it.
#include <algorithm>
#include <array>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"

namespace {

using Seconds = std::chrono::duration<double>;

const std::vector<std::string>& near_misses() {
  static const std::vector<std::string> pieces = {
      "pass",
      "password",
      "pass%77",
      "%41",
      "\\u0070a",
      "\xEF\xBD\x90\xEF\xBD\x81",  // full-width "pa"
      "<pass",
      "<Password>",
      "<input name=\"password\" ",
      "token: ",
      // vendor prefixes written over and over: a match refused for want of a random mix must not
      // be read again from every prefix inside it
      "sk-", "glpat-", "hf_", "gsk_", "xai-", "ya29.",
      "gldt-", "glrt-", "api_org_", "1//0", "1//0g", "eyJa.eyJb.", "sv=2021-08-06&", "sig=", "sv=2021-08-06&sig=",
      "pass\xC2\xADword ", "api\xE2\x80\x8B_",
      // an ordinary log record, no secret in it: what every line costs
      "2027-01-02 08:00:01.123 [info] loaded scene.blend in 12 ms (3 objects, 1//2 of the budget) ",
      // records' headers a password's label is read behind, written over and over, and labels
      // behind quotes, Unicode blanks and a full-width colon
      "<13>Jan  2 10:00:00 host app[12]: ", "I0102 10:00:00.123456  1234 main.cc:12] ", "app.py:12: local.INFO: ",
      "<165>1 2027-01-02T10:00:00Z host app 12 - [i k=\"v\"] Password: ", "[i k=\"v\"] Password: a ",
      "INFO\xC2\xA0Password\xE3\x80\x80\xEF\xBC\x9A a ",
      "SharedAccessSignature=", "SharedAccessSignature=&", "SharedAccessSignature=a=", "SharedAccessSignature a=b&",
      "token: [] ",                   // empty flows under a sentence's secret key
      "\"a: [ k: [\\n\"",            // JSON strings whose lines open flows
      "\"password: |\\n  x \\u0041\" ",  // JSON strings whose lines leave a value below a key
      "access_token:",
      "  - token",
      "password=a,",
      "password=a&b",
      "token=a&b1",
      "password=",
      "a=b:",
      "a,b;",
      "key=",
      "name=X-Api-Key,",
      "[\"X-Api-Key\",",
      "{\"password\":\"",
      "passwd:[\" {\"k\": [\"",
      "Authorization: Digest a=",
      "X-Auth-Token: ",
      "X-Auth-Token:\n ",
      "X-Auth-Token: a\\n",
      "password: |\n",
      "api_key:\n  a",
      "  token: |-\n   a\n",
      "token=a\\\"",
      "-pa\\n ",
      "\" ",
      "X-Auth-Token: a Authorization: Digest a=\"",
      "Authorization: AWS4 ",
      "http://u:p ",
      "http://a'",
      "http://a<",
      "ws:'",
      "mysql -p",
      "Bearer ",
      "hooks.slack.com ",
      "%25",
      "%2525",
      "%253A",
      "u%25253Ap%2540h ",
      "http%253A%252F%252Fu%253Ap",
      "%25%33%41",
      "%25%33%41u ",
      "&#37;3A",
      "%26%2364%3B",
      "&amp;#58;",
      "&#00000000058",
      "%25252525252525252525253Ap ",
      "/://h?sig=",
      "!!",
      "password: !!str ",
      "token: &a !!str ",
      "password: !!str |\n",
      "password: *a\n",
      "x: &a v\npassword: *a\n",
      " &a |\n",
      "machine h login ",
      "default login a ",
      "default login ",
      "machine h password \"",
      "machine h password a\\",
  };
  return pieces;
}

std::string repeated(const std::string& piece, std::size_t size) {
  std::string line;
  line.reserve(size + piece.size());
  while (line.size() < size) line += piece;
  return line;
}

using Redaction = std::string (*)(std::string_view);

constexpr std::size_t kSizes[] = {64 * 1024, 256 * 1024, 1024 * 1024, 4096 * 1024};
constexpr std::size_t kSizeCount = std::size(kSizes);
constexpr double kGoal = 2.0;

// The median time per byte of each length's line, the lengths alternated within each round (in
// turn ascending and descending) so that a neighbour's load falls on all of them alike; every
// timing redacts about as many bytes as the longest line (a short line is redacted again and
// again), so that the short lines' timings are not lost in the clock's noise.
std::array<double, kSizeCount> seconds_per_byte(Redaction redact, const std::string& piece, int rounds) {
  std::array<std::string, kSizeCount> lines;
  for (std::size_t i = 0; i < kSizeCount; ++i) lines[i] = repeated(piece, kSizes[i]);
  const std::size_t longest = lines[kSizeCount - 1].size();
  std::array<std::vector<double>, kSizeCount> times;
  std::size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < kSizeCount; ++k) {
      const std::size_t i = round % 2 == 0 ? k : kSizeCount - 1 - k;
      const std::size_t repeats = std::max<std::size_t>(1, longest / lines[i].size());
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t r = 0; r < repeats; ++r) sink += redact(lines[i]).size();
      const double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
      times[i].push_back(elapsed / static_cast<double>(repeats * lines[i].size()));
    }
  }
  if (sink == 0) std::abort();
  std::array<double, kSizeCount> per_byte{};
  for (std::size_t i = 0; i < kSizeCount; ++i) {
    std::sort(times[i].begin(), times[i].end());
    per_byte[i] = times[i][times[i].size() / 2];
  }
  return per_byte;
}

std::string shown(const std::string& piece) {
  std::string text;
  for (const char c : piece) {
    const auto byte = static_cast<unsigned char>(c);
    text += byte < 0x20 || byte > 0x7e ? '?' : c;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  namespace logging = vellumo::core::logging;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string_view only = argc > 2 ? std::string_view(argv[2]) : std::string_view();
  const std::pair<const char*, Redaction> stages[] = {{"field scan", &logging::redact_secret_fields},
                                                      {"redact_secrets", &logging::redact_secrets},
                                                      {"redact_text", &logging::redact_text}};
  std::printf("ns per byte at 64 KiB, 256 KiB, 1 MiB, 4 MiB; ratio 4 MiB / 64 KiB (goal: at most %.0f)\n", kGoal);
  std::vector<std::string> over;
  for (const auto& [stage, redact] : stages) {
    std::printf("%s:\n", stage);
    double worst = 0;
    for (const auto& piece : near_misses()) {
      if (!only.empty() && shown(piece).find(only) == std::string::npos) continue;
      const std::array<double, kSizeCount> per_byte = seconds_per_byte(redact, piece, rounds);
      const double ratio = per_byte[kSizeCount - 1] / per_byte[0];
      worst = std::max(worst, ratio);
      const bool too_dear = ratio > kGoal;
      if (too_dear) over.push_back(std::string(stage) + " \"" + shown(piece) + "\"");
      std::printf("  %-28s %8.2f %8.2f %8.2f %8.2f %8.2f%s\n", shown(piece).c_str(), per_byte[0] * 1e9,
                  per_byte[1] * 1e9, per_byte[2] * 1e9, per_byte[3] * 1e9, ratio, too_dear ? "  over" : "");
    }
    std::printf("  worst ratio: %.2f\n", worst);
  }
  if (over.empty()) {
    std::printf("every ratio within the goal\n");
  } else {
    std::printf("over the goal (%zu):\n", over.size());
    for (const std::string& row : over) std::printf("  %s\n", row.c_str());
  }
  return 0;
}

// Usage: redaction_bench [rounds]
// For each near-miss of a secret form (a key's prefix, a field without its value, an unclosed
// quote, an escape, a tag, a URL's user-info without its host, …) builds one line of it repeated
// to 64 KiB, 256 KiB, 1 MiB and 4 MiB, redacts each line with the field scan alone
// (`redact_secret_fields`) and with the whole outward redaction (`redact_secrets`: URLs, the
// secret forms' patterns, the fields), the median of the rounds, and prints the time per byte at
// each length and the ratio of the 4 MiB line's to the 64 KiB line's. A scan that is linear keeps
// the ratio near 1; the goal is below 2 for every row (run it on a quiet machine: caches and
// neighbours move the larger sizes).
#include <algorithm>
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
      "access_token:",
      "  - token",
      "password=a,",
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
      "X-Auth-Token: a Authorization: Digest a=\"",
      "Authorization: AWS4 ",
      "http://u:p ",
      "http://a'",
      "http://a<",
      "ws:'",
      "mysql -p",
      "Bearer ",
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

double seconds_per_byte(Redaction redact, const std::string& line, int rounds) {
  std::vector<double> times;
  std::size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    sink += redact(line).size();
    times.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
  }
  if (sink == 0) std::abort();
  std::sort(times.begin(), times.end());
  return times[times.size() / 2] / static_cast<double>(line.size());
}

}  // namespace

int main(int argc, char** argv) {
  namespace logging = vellumo::core::logging;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t sizes[] = {64 * 1024, 256 * 1024, 1024 * 1024, 4096 * 1024};
  const std::pair<const char*, Redaction> stages[] = {{"field scan", &logging::redact_secret_fields},
                                                      {"redact_secrets", &logging::redact_secrets}};
  std::printf("ns per byte at 64 KiB, 256 KiB, 1 MiB, 4 MiB; ratio 4 MiB / 64 KiB\n");
  for (const auto& [stage, redact] : stages) {
    std::printf("%s:\n", stage);
    double worst = 0;
    for (const auto& piece : near_misses()) {
      double per_byte[4];
      for (int i = 0; i < 4; ++i) per_byte[i] = seconds_per_byte(redact, repeated(piece, sizes[i]), rounds);
      const double ratio = per_byte[3] / per_byte[0];
      worst = std::max(worst, ratio);
      std::string shown;
      for (const char c : piece) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x20 || byte > 0x7e ? '?' : c;
      }
      std::printf("  %-28s %8.2f %8.2f %8.2f %8.2f %8.2f\n", shown.c_str(), per_byte[0] * 1e9, per_byte[1] * 1e9,
                  per_byte[2] * 1e9, per_byte[3] * 1e9, ratio);
    }
    std::printf("  worst ratio: %.2f (goal: below 2)\n", worst);
  }
  return 0;
}

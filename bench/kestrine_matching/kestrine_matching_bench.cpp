// Speed of the matching code that reads outside input: globs of ignore files,
// the three-way line merge and path normalisation. Each must stay linear (or
// bounded) whatever the input holds.
#include <benchmark/benchmark.h>

#include <string>

#include "kestrine/filter/pattern_list.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/text/text.h"

namespace {

using namespace kestrine;

// The subject holds no b, so the match must fail, and a matcher that retried each way of sharing
// the a's among the stars would take explosively longer as the subject grows.
void BM_GlobManyStars(benchmark::State& state) {
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*b";
  const std::string subject(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(filter::glob_match(pattern, subject));
}
// Each size is ten times the last, so linear cost shows as about ten times the time.
BENCHMARK(BM_GlobManyStars)->Arg(40)->Arg(400)->Arg(4000);

// The same failing search at folder level: no segment of the subject is b, while each `**` could
// cover any number of them.
void BM_GlobSegments(benchmark::State& state) {
  const std::string pattern = "**/a/**/a/**/a/**/a/**/b";
  std::string subject;
  for (int i = 0; i < state.range(0); ++i) subject += "a/";
  for (auto _ : state) benchmark::DoNotOptimize(filter::glob_match(pattern, subject));
}
BENCHMARK(BM_GlobSegments)->Arg(40)->Arg(400);

// One iteration makes all three calls, so the reported time is their sum.
void BM_GlobTypical(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter::glob_match("*.o", "object_file_name.o"));
    benchmark::DoNotOptimize(filter::glob_match("build/**", "build/debug/x/y/z.o"));
    benchmark::DoNotOptimize(filter::glob_match("src/*/test_*.cpp", "src/module/test_thing.cpp"));
  }
}
BENCHMARK(BM_GlobTypical);

std::string numbered_lines(std::size_t count, std::size_t from = 0) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "line " + std::to_string(from + i) + "\n";
  return text;
}

std::string replace_line(std::string text, std::size_t index, const std::string& with) {
  std::string old = "line " + std::to_string(index) + "\n";
  return text.replace(text.find(old), old.size(), with);
}

void BM_MergeDisjointEdits(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const std::string base = numbered_lines(lines);
  const std::string ours = replace_line(replace_line(base, lines / 10, "ours\n"), lines * 9 / 10, "ours\n");
  const std::string theirs = replace_line(base, lines / 2, "theirs\n");
  for (auto _ : state) {
    auto r = text::merge_with_labels(base, ours, theirs);
    if (r.conflicts) state.SkipWithError("conflict");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MergeDisjointEdits)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Every line moved: the search reaches its bound and settles for whole ranges.
void BM_MergeReversedBounded(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const std::string base = numbered_lines(lines);
  std::string reversed;
  // The test runs before the decrement, so three lines give 2, 1, 0 and the unsigned index never
  // wraps inside the body.
  for (std::size_t i = lines; i-- > 0;) reversed += "line " + std::to_string(i) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(text::merge_with_labels(base, reversed, base));
}
BENCHMARK(BM_MergeReversedBounded)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_NormalizeRepeatedDots(benchmark::State& state) {
  std::string text = "/a";
  for (int i = 0; i < state.range(0); ++i) text += "/./..";
  for (auto _ : state) {
    // Normalising changes the string in place, so each iteration needs a fresh copy, whose cost is
    // part of the time.
    std::string copy = text;
    paths::normalize_os_path(copy);
    benchmark::DoNotOptimize(copy);
  }
  // A steady byte rate across both sizes means linear cost.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NormalizeRepeatedDots)->Arg(1 << 10)->Arg(1 << 16);

}  // namespace

BENCHMARK_MAIN();

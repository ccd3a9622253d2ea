// Replays a seed corpus through a LLVMFuzzerTestOneInput entry point, then runs a bounded
// number of deterministic mutations of the seeds. Built with the fuzz sanitizer set
// (AddressSanitizer and UndefinedBehaviorSanitizer unless the build chooses others), so a
// memory fault or undefined behaviour ends the run with a failure.
// Usage: <binary> [--runs=N] <corpus-dir>...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

void run_one(const Input& input) {
  // A copy in a buffer of exactly the input's size, so reads past the end are caught.
  auto* buffer = static_cast<uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
  std::copy(input.begin(), input.end(), buffer);
  LLVMFuzzerTestOneInput(buffer, input.size());
  std::free(buffer);
}

Input mutate(const std::vector<Input>& seeds, std::mt19937_64& rng) {
  Input out = seeds[rng() % seeds.size()];
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!out.empty()) out[rng() % out.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // replace a byte with an interesting one
        if (!out.empty()) {
          static constexpr uint8_t kBytes[] = {0, 0xff, 0x7f, 0x80, '"', '\\', '{', '}', '[', ']', ',', ':', '-', '0', '9', 'e', '\n'};
          out[rng() % out.size()] = kBytes[rng() % sizeof(kBytes)];
        }
        break;
      case 2:  // insert a random byte
        out.insert(out.begin() + static_cast<long>(out.empty() ? 0 : rng() % (out.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      case 3:  // erase a run
        if (!out.empty()) {
          size_t at = rng() % out.size();
          size_t len = std::min<size_t>(out.size() - at, 1 + rng() % 8);
          out.erase(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + len));
        }
        break;
      case 4: {  // splice with another seed
        const Input& other = seeds[rng() % seeds.size()];
        if (!other.empty()) {
          size_t at = rng() % other.size();
          size_t cut = out.empty() ? 0 : rng() % out.size();
          out.resize(cut);
          out.insert(out.end(), other.begin() + static_cast<long>(at), other.end());
        }
        break;
      }
      default:  // duplicate a run (deep nesting, long strings)
        if (!out.empty() && out.size() < (1u << 16)) {
          size_t at = rng() % out.size();
          size_t len = std::min<size_t>(out.size() - at, 1 + rng() % 16);
          Input run(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + len));
          size_t times = 1 + rng() % 64;
          for (size_t t = 0; t < times; ++t) out.insert(out.begin() + static_cast<long>(at), run.begin(), run.end());
        }
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  std::vector<Input> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::atol(argv[i] + 7);
      continue;
    }
    std::filesystem::path dir(argv[i]);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& seed : seeds) run_one(seed);
  std::mt19937_64 rng(0x5eed);
  for (long i = 0; i < runs; ++i) run_one(mutate(seeds, rng));
  std::printf("replayed %zu seeds and %ld mutations\n", seeds.size(), runs);
  return 0;
}

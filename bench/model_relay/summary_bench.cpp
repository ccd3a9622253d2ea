// The request summary's one pass over a body: the relay's own scanner against nlohmann's SAX
// parser feeding the same reader (what the summary used before), alternated, five rounds,
// medians of MB/s per body shape, and their ratio (goal >= 1.0).
// Usage: model_relay_summary_bench [milliseconds per round]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/src/core/server/model_relay/summary_reference.h"

namespace relay = vellumo::core::server::model_relay;

namespace {

struct Shape {
  const char* name;
  std::string body;
};

std::vector<Shape> shapes() {
  std::string agent = R"({"model":"kelvo-4-orrin","stream":true,"store":false,"reasoning":{"effort":"medium"},)"
                      R"("tools":[)";
  for (int i = 0; i < 20; ++i) {
    agent += R"({"type":"function","name":"tool_)" + std::to_string(i) +
             R"(","description":"Does a thing with the scene, in a few words.","parameters":{"type":"object",)"
             R"("properties":{"path":{"type":"string"},"count":{"type":"integer"}}}},)";
  }
  // Each tool was appended with a trailing comma; overwriting the last one closes the array and
  // keeps the JSON valid.
  agent.back() = ']';
  agent += R"(,"input":[)";
  for (int i = 0; i < 40; ++i) {
    agent += R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Move the cube \"A\" up by )" +
             std::to_string(i) + R"( units and tell me what changed.\n"}]},)";
  }
  // Here the last message's trailing comma is wanted, because the image item follows it. The
  // 200000 characters form one long string with no escapes, unlike the messages above.
  agent += R"({"type":"input_image","image_url":"data:image/png;base64,)" + std::string(200000, 'Q') + R"("}]})";
  return {
      {"8 KiB prompt", R"({"model":"m","input":")" + std::string(8192 - 23, 'a') + R"("})"},
      {"agent turn", agent},
  };
}

// Calls the reader over and over for about the given time and returns the throughput in units of
// 10^6 bytes per second. The reader returns 1 for a summary and 0 for none; the duration must be
// positive, or no read happens and the check at the end aborts.
template <class F>
double mb_per_s(const std::string& body, int ms, F read) {
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::milliseconds(ms);
  std::size_t bytes = 0;
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Reading the clock once per 16 reads keeps its cost small beside short bodies. The last batch
    // may run past the deadline, so the elapsed time is measured again below instead of taken from
    // the argument.
    for (int i = 0; i < 16; ++i) {
      seen += read(body);
      bytes += body.size();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seen == 0) std::abort();  // every read summarised its body
  return static_cast<double>(bytes) / seconds / 1e6;
}

// Takes a copy, so sorting leaves the caller's samples in order. Needs at least one value; five
// rounds give index 2, the middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // At the default 300 ms a shape takes about 5 x 2 x 300 ms = 3 s.
  const int ms = argc > 1 ? std::atoi(argv[1]) : 300;
  for (const Shape& shape : shapes()) {
    // Speeds are compared only once both readers agree on the body. The separate test for a
    // missing reference summary also rejects a body that neither reader can summarise.
    const auto reference = relay::testing::reference_summary_of(shape.body);
    if (!relay::testing::same_summary(relay::testing::scanned_summary_of(shape.body, 0, 0), reference.summary) ||
        !reference.summary) {
      std::fprintf(stderr, "%s: the two readings differ\n", shape.name);
      return 1;
    }
    std::vector<double> sax;
    std::vector<double> ours;
    // Both readers run in every round, so a slow spell of the machine tends to fall on both.
    for (int round = 0; round < 5; ++round) {
      sax.push_back(mb_per_s(shape.body, ms, [](const std::string& b) {
        return relay::testing::reference_summary_of(b).summary ? std::size_t{1} : std::size_t{0};
      }));
      ours.push_back(mb_per_s(shape.body, ms, [](const std::string& b) {
        return relay::request_summary_of(b) ? std::size_t{1} : std::size_t{0};
      }));
    }
    const double s = median(sax);
    const double o = median(ours);
    // The ratio is scanner over SAX: 900 against 600 MB/s prints 1.50x and "met". A missed goal is
    // only printed; the exit status stays 0.
    std::printf("%-14s %7zu bytes: nlohmann SAX %8.0f MB/s, scanner %8.0f MB/s, ratio %.2fx (goal >= 1.0: %s)\n",
                shape.name, shape.body.size(), s, o, o / s, o / s >= 1.0 ? "met" : "not met");
  }
  return 0;
}

// Usage: rag_bench [rounds] [pages]
// Times a PDF's text through the document plug-in's call (the worker program started, the file
// read, the JSON answer read back) against `pdftotext FILE -` into a pipe, alternating the two,
// and prints each median and the ratio ours / pdftotext (the goal is at most 1.2).
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "src/core/plugins/rag/rag_plugin.h"
#include "tests/src/core/plugins/rag/document_fixtures.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace {

namespace rag = vellumo::core::plugins::rag;
using Seconds = std::chrono::duration<double>;

// Runs pdftotext with its text on a pipe that is read to the end; the bytes read.
std::size_t run_pdftotext(const std::string& file) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  // The child sends its standard output into the pipe, then drops both original descriptors. _exit
  // is reached only when exec fails, and it leaves without flushing stdio buffers copied from the
  // parent.
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execlp("pdftotext", "pdftotext", "-q", file.c_str(), "-", nullptr);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::size_t total = 0;
  char buffer[65536];
  // read returns 0 only when no write end is open any more, which is why the parent closed its own
  // copy first; otherwise this loop would never end.
  ssize_t got = 0;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(got);
  ::close(pipe_fds[0]);
  // Waiting comes after draining: a child with more text than the pipe holds would block on its
  // write, and waiting first would hang both.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed exec arrives here as status 127, and death by a signal fails the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pdftotext failed (is poppler-utils installed?)\n");
    std::exit(1);
  }
  return total;
}

// Sorts its own copy. With an even count it takes the upper of the two middle values: 10 rounds
// give index 5, the sixth smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // At least 5 rounds are run; an argument that is not a number reads as 0 and so becomes 5 too.
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 9;
  const int page_count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  vellumo::tests::archive::TempFolder folder;
  std::vector<std::vector<std::string>> pages;
  for (int page = 0; page < page_count; ++page) {
    std::vector<std::string> lines;
    for (int line = 0; line < 50; ++line) {
      lines.push_back(fmt::format("Page {} line {}: the quick brown fox jumps over the lazy dog, {} times.", page + 1,
                                  line + 1, page * 50 + line));
    }
    pages.push_back(std::move(lines));
  }
  const std::string file = (folder.path() / "bench.pdf").string();
  vellumo::tests::archive::write_file(file, vellumo::tests::documents::text_pdf(pages));

  spdlog::set_level(spdlog::level::off);
  vellumo::common::async::Runtime runtime(2, "rag-bench");
  rag::RagPluginOptions options;
  options.executor = runtime.executor();
  options.worker_program = RAG_WORKER_PROGRAM;
  // Blocks the main thread until the coroutine has finished on the runtime, so a timing around it
  // covers the whole call. A failure ends the program, so no failed run enters the median.
  const auto ours = [&] {
    auto text = runtime.spawn_future(rag::parse_document(options, file, "pdf")).get();
    if (!text) {
      std::fprintf(stderr, "our reading failed: %s\n", text.error().text.c_str());
      std::exit(1);
    }
    return text->size();
  };
  // One warm-up of each (page cache, dynamic loader).
  const std::size_t our_bytes = ours();
  // The byte counts in the report come from these warm-up runs; the timed runs discard theirs.
  const std::size_t peer_bytes = run_pdftotext(file);
  std::vector<double> our_times, peer_times;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      // Even rounds run ours first, odd rounds pdftotext first, so neither always gains from
      // following the other. In round 1, turn 0 gives true == false, hence pdftotext, and turn 1
      // gives false == false, hence ours.
      const bool ours_first = round % 2 == 0;
      const bool run_ours = (turn == 0) == ours_first;
      const auto start = std::chrono::steady_clock::now();
      if (run_ours) {
        ours();
      } else {
        run_pdftotext(file);
      }
      const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
      (run_ours ? our_times : peer_times).push_back(seconds);
    }
  }
  // Each round added one time to each list, so both hold as many values as there were rounds and
  // neither is empty.
  const double our_median = median(our_times), peer_median = median(peer_times);
  std::printf("%d-page PDF, %d rounds alternated (text: ours %zu bytes, pdftotext %zu bytes)\n", page_count, rounds,
              our_bytes, peer_bytes);
  std::printf("pdftotext           median %8.2f ms\n", peer_median * 1000);
  std::printf("ours (worker)       median %8.2f ms\n", our_median * 1000);
  // Below 1 means ours is faster; 60 ms against 50 ms prints 1.200. The goal is not enforced, and
  // the exit status is 0 either way.
  std::printf("ratio ours/pdftotext %.3f (goal <= 1.2)\n", our_median / peer_median);
  return 0;
}

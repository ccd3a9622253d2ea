// An allocation that fails anywhere while the document worker reads a file is answered as the
// structure's refusal, by every reader: each reader the dispatch table names (enumerated at run
// time) reads a small document of its kind while the allocation counter makes the n-th allocation
// of the program's `new` fail, for every n the reading makes (each run in a process of its own,
// as the worker reads one document). The model: a run in which the failure fired answers exactly
// the structure's refusal (or, for an allocation asked for without a throw, which its caller
// handles, the answer without the failure); a run it did not reach answers as a run without it.
// The matrix is printed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/plugins/rag/document_answer.h"
#include "src/core/plugins/rag/document_budget.h"
#include "src/core/plugins/rag/document_text.h"
#include "tests/src/core/plugins/rag/document_fixtures.h"

namespace {

// Armed on this thread only: the allocations counted, and the one that fails (0: none).
thread_local bool t_armed = false;
thread_local std::size_t t_count = 0;
thread_local std::size_t t_fail_at = 0;
thread_local bool t_fired = false;
thread_local bool t_fired_nothrow = false;  // the failing one was asked for without a throw

void* counted_allocation(std::size_t size, bool nothrow = false) {
  if (t_armed) {
    ++t_count;
    if (t_count == t_fail_at) {
      t_fired = true;
      t_fired_nothrow = nothrow;
      t_armed = false;  // once: the answer's own allocations go through
      return nullptr;
    }
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = counted_allocation(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = counted_allocation(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size, true); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace vellumo::core::plugins::rag {
namespace {

namespace fs = std::filesystem;
namespace documents = tests::documents;

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A small document for the reader each type names; a reader without one fails the test.
const std::map<std::string, std::function<void(const fs::path&)>>& fixtures() {
  static const std::map<std::string, std::function<void(const fs::path&)>> table{
      {"pdf", [](const fs::path& f) { write_file(f, documents::text_pdf({{"first page line"}, {"second page"}})); }},
      {"txt", [](const fs::path& f) { write_file(f, "plain text\nover two lines\n"); }},
      {"csv", [](const fs::path& f) { write_file(f, "name,count\nalpha,1\nbeta,2\n"); }},
      {"xlsx", [](const fs::path& f) { documents::write_xlsx(f, {{"Sheet1", {{"name", "=n:3.5"}, {"beta", "=b:1"}}}}); }},
      {"pptx",
       [](const fs::path& f) { documents::write_pptx(f, {{"ppt/slides/slide1.xml", documents::slide_xml({"a slide"})}}); }},
      {"html", [](const fs::path& f) { write_file(f, "<html><body><h1>Title</h1><p>A paragraph.</p></body></html>"); }},
      {"docx", [](const fs::path& f) { documents::write_docx(f, {{"a paragraph", " in two runs"}, {"another"}}); }},
      {"doc", [](const fs::path& f) { write_file(f, "\xD0\xCF\x11\xE0 an old Word file"); }},
  };
  return table;
}

// The answer of one run, the n-th allocation failing (0: none); the allocations it made.
struct Attempt {
  std::string answer;
  std::size_t allocations = 0;
  bool fired = false;
  bool fired_nothrow = false;
};

// Each run in a process of its own, as the worker reads one document and ends: a library may keep
// a lock an allocation failure left taken (the PDF library's one-time set-up does), which only
// a second document in the same process would meet. A run that does not end within its alarm is
// answered "hung".
Attempt answer_in_child(const fs::path& file, std::string_view type, std::size_t fail_at) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    ::alarm(20);
    t_count = 0;
    t_fail_at = fail_at;
    t_fired = false;
    t_armed = true;
    std::string answer = document_answer(file, type);
    t_armed = false;
    const std::string out =
        std::to_string(t_count) + " " + (t_fired ? (t_fired_nothrow ? "2" : "1") : "0") + " " + answer;
    std::string_view rest = out;
    while (!rest.empty()) {
      const ssize_t written = ::write(pipe_ends[1], rest.data(), rest.size());
      if (written <= 0) ::_exit(3);
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? "hung" : "ended by status " + std::to_string(status)};
  }
  Attempt attempt;
  const std::size_t first = out.find(' ');
  attempt.allocations = std::stoull(out.substr(0, first));
  attempt.fired = out.substr(first + 1, 1) != "0";
  attempt.fired_nothrow = out.substr(first + 1, 1) == "2";
  attempt.answer = out.substr(first + 3);
  return attempt;
}

TEST(DocumentAllocationFailure, EveryReaderAnswersAFailedAllocationAsTheStructureRefusal) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("rag-allocation-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string refusal =
      nlohmann::json{{"error", {{"ParseError", "Document structure exceeds " + std::to_string(kDocumentStructureLimit) + " bytes"}}}}
          .dump();
  ASSERT_EQ(refusal, R"({"error":{"ParseError":"Document structure exceeds 536870912 bytes"}})");
  std::size_t failures = 0;
  std::printf("every allocation of a read failing in turn, per reader:\n");
  for (const std::string_view type : reader_types()) {
    const auto fixture = fixtures().find(std::string(type));
    if (fixture == fixtures().end()) {
      ADD_FAILURE() << "no document for the reader of \"" << type << "\"";
      continue;
    }
    const fs::path file = folder / ("document." + std::string(type));
    fixture->second(file);
    const Attempt plain = answer_in_child(file, type, 0);
    ASSERT_GT(plain.allocations, 0u) << type;
    // Every allocation while there are few, then an even spread of them.
    const std::size_t stride = plain.allocations <= 4000 ? 1 : plain.allocations / 4000 + 1;
    std::size_t runs = 0;
    std::size_t refused = 0;
    std::size_t handled = 0;
    for (std::size_t n = 1; n <= plain.allocations; n += stride) {
      const Attempt run = answer_in_child(file, type, n);
      ++runs;
      // A failed allocation asked for without a throw is the caller's to handle (a sort's
      // buffer falls back to sorting in place): the answer is either.
      const std::string& expected = run.fired ? refusal : plain.answer;
      if (run.answer == expected || (run.fired_nothrow && run.answer == plain.answer)) {
        if (run.answer == refusal) ++refused;
        if (run.fired_nothrow) ++handled;
      } else if (++failures <= 20) {
        ADD_FAILURE() << type << ": allocation " << n << " of " << plain.allocations << " failing answers "
                      << run.answer.substr(0, 300) << "\n  expected " << expected.substr(0, 300);
      }
    }
    std::printf("  %-5s %6zu allocations, %5zu runs (every %zu): %5zu answered the structure refusal (%zu failures without a "
                "throw, handled); without a failure: %.60s\n",
                std::string(type).c_str(), plain.allocations, runs, stride, refused, handled, plain.answer.c_str());
  }
  EXPECT_EQ(failures, 0u);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vellumo::core::plugins::rag

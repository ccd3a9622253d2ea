// A document that needs more memory than the worker may have is answered "Document structure
// exceeds 536870912 bytes" by every reader, wherever the memory runs out: in the readers' own
// structures, in the C libraries they call (whose blocks are counted where a library lets them be,
// and whose out-of-memory errors are the structure's refusal where it does not), or in the worker
// as a whole. The readers are enumerated at run time from the dispatch table, each with a small
// document of its kind; a reader without one fails the tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unicode/ucasemap.h>

#include "src/core/plugins/rag/document_answer.h"
#include "src/core/plugins/rag/document_budget.h"
#include "src/core/plugins/rag/document_text.h"
#include "src/core/plugins/rag/library_memory.h"
#include "tests/src/core/plugins/rag/document_fixtures.h"

namespace vellumo::core::plugins::rag {
namespace {

namespace fs = std::filesystem;
namespace documents = tests::documents;

constexpr std::string_view kRefusal = R"({"error":{"ParseError":"Document structure exceeds 536870912 bytes"}})";

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// One long text run of `bytes` letters.
std::string letters(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (std::size_t i = 0; i < bytes; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// What a reader builds beside its text, as the limit sweep sees it.
enum class Counted {
  none,        // nothing but the file read whole and its text (each bounded by its own limit)
  structures,  // a tree or records beside the text, charged to the budget
  xml,         // XML parts: besides what they build, the XML reader's own copy of their bytes
};

struct Fixture {
  std::function<void(const fs::path&)> write;
  Counted counted;
  std::size_t xml_bytes = 0;  // the largest XML part's bytes, for `Counted::xml`
  // A document of the same kind of a few megabytes whose reading takes tens of megabytes.
  std::function<void(const fs::path&)> write_large;
};

// `count` lines of words, numbered.
std::vector<std::string> numbered_lines(std::size_t count, const std::string& words) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) lines.push_back(words + " " + std::to_string(i));
  return lines;
}

constexpr std::size_t kRun = 96 * 1024;

// A small document for the reader each type names, and a large one.
const std::map<std::string, Fixture>& fixtures() {
  static const std::map<std::string, Fixture> table{
      {"pdf",
       {[](const fs::path& f) {
          // Thirty pages: the library sets up its text output and fonts as it reads the first.
          write_file(f, documents::text_pdf(std::vector<std::vector<std::string>>(30, numbered_lines(60, "a line"))));
        },
        Counted::none, 0,
        [](const fs::path& f) {
          // An array operand of 150,000 entries: kilobytes on disk, tens of megabytes parsed.
          write_file(f, documents::pdf_of_repeated_content("BT /F1 11 Tf [", "(a) 0 ", 150'000, "] TJ ET"));
        }}},
      {"txt",
       {[](const fs::path& f) { write_file(f, "plain text, caf\xe9 in Latin-1\nover two lines\n"); }, Counted::none, 0,
        [](const fs::path& f) {
          std::string text;
          while (text.size() < 3 * 1024 * 1024) text += "caf\xe9 cr\xe8me br\xfbl\xe9" "e, plain text in Latin-1\n";
          write_file(f, text);
        }}},
      {"csv",
       {[](const fs::path& f) { write_file(f, "name,count\nalpha,1\nbeta,2\n"); }, Counted::none, 0,
        [](const fs::path& f) {
          std::string text = "name,count,note\n";
          for (int i = 0; text.size() < 2 * 1024 * 1024; ++i) text += "alpha" + std::to_string(i) + "," + std::to_string(i) + ",\"a, b\"\n";
          write_file(f, text);
        }}},
      {"xlsx",
       {[](const fs::path& f) { documents::write_xlsx(f, {{"Sheet1", {{letters(kRun), "=n:3.5"}, {"beta", "=b:1"}}}}); },
        Counted::xml, kRun,
        [](const fs::path& f) {
          std::vector<std::vector<std::string>> rows;
          for (int i = 0; i < 20000; ++i) rows.push_back({"name " + std::to_string(i), "=n:" + std::to_string(i), "note"});
          documents::write_xlsx(f, {{"Sheet1", rows}});
        }}},
      {"pptx",
       {[](const fs::path& f) {
          documents::write_pptx(f, {{"ppt/slides/slide1.xml", documents::slide_xml({letters(kRun)})}});
        },
        Counted::xml, kRun,
        [](const fs::path& f) {
          std::vector<documents::SlideMember> slides;
          for (int i = 1; i <= 300; ++i) {
            slides.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml",
                              documents::slide_xml(numbered_lines(400, "a run of slide text"))});
          }
          documents::write_pptx(f, slides);
        }}},
      {"html",
       {[](const fs::path& f) {
          std::string page = "<html><body><h1>Title</h1>";
          for (int i = 0; i < 200; ++i) page += "<p>A paragraph <b>" + std::to_string(i) + "</b>.</p>";
          write_file(f, page + "</body></html>");
        },
        Counted::structures, 0,
        [](const fs::path& f) {
          std::string page = "<html><body><h1>Title</h1>";
          for (int i = 0; i < 8000; ++i) page += "<p>A paragraph <b>" + std::to_string(i) + "</b>.</p>";
          write_file(f, page + "</body></html>");
        }}},
      {"docx",
       {[](const fs::path& f) { documents::write_docx(f, {{letters(kRun)}, {"another"}}); }, Counted::xml, kRun,
        [](const fs::path& f) {
          std::vector<documents::Paragraph> paragraphs;
          for (int i = 0; i < 60000; ++i) paragraphs.push_back({"a paragraph", " in two runs " + std::to_string(i)});
          documents::write_docx(f, paragraphs);
        }}},
      {"doc",
       {[](const fs::path& f) { write_file(f, "\xD0\xCF\x11\xE0 an old Word file"); }, Counted::none, 0,
        [](const fs::path& f) { write_file(f, "\xD0\xCF\x11\xE0 an old Word file" + letters(1024 * 1024)); }}},
  };
  return table;
}

class MemoryExhaustionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_library_memory();
    folder_ = fs::path(::testing::TempDir()) / ("rag-memory-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Each reader's type, its fixture written, and the file; a type without a fixture fails.
  std::vector<std::pair<std::string, fs::path>> documents_of_every_reader(bool large = false) {
    std::vector<std::pair<std::string, fs::path>> out;
    for (const std::string_view type : reader_types()) {
      const auto fixture = fixtures().find(std::string(type));
      if (fixture == fixtures().end()) {
        ADD_FAILURE() << "no document for the reader of \"" << type << "\"";
        continue;
      }
      const fs::path file = folder_ / ("document." + std::string(type));
      (large ? fixture->second.write_large : fixture->second.write)(file);
      out.emplace_back(std::string(type), file);
    }
    return out;
  }

  fs::path folder_;
};

std::string answer_within(std::uint64_t limit, const fs::path& file, std::string_view type) {
  const LoweredStructureLimit lowered(limit);
  return document_answer(file, type);
}

// The structure limit lowered in steps: below the smallest limit a reader needs its answer is the
// structure refusal, from it on the answer it gives without a limit; never a third answer, nor
// a limit at which the answer goes back. The smallest limit is found by halving, and each reader's
// rule for it checked: a reader that builds structures needs more than one byte; a reader of XML
// parts needs the bytes of its largest part twice over (the part held, and the XML reader's own
// copy of it, charged as the reader asks for it).
TEST_F(MemoryExhaustionTest, EveryReaderAnswersALimitItPassesWithTheStructureRefusal) {
  std::printf("the structure limit lowered, per reader (the smallest limit it reads at):\n");
  for (const auto& [type, file] : documents_of_every_reader()) {
    SCOPED_TRACE(type);
    const Fixture& fixture = fixtures().at(type);
    const std::string plain = document_answer(file, type);
    ASSERT_NE(plain, kRefusal);
    ASSERT_TRUE(plain.starts_with("{\"text\":") || type == "doc") << plain.substr(0, 200);
    // Powers of two: the answers, in order, are refusals and then the plain answer.
    std::string previous = std::string(kRefusal);
    std::uint64_t first_plain = 0;
    std::size_t refused = 0;
    for (std::uint64_t limit = 1; limit <= (std::uint64_t{1} << 30); limit *= 2) {
      const std::string answer = answer_within(limit, file, type);
      if (answer == kRefusal) ++refused;
      EXPECT_TRUE(answer == plain || answer == kRefusal) << "at " << limit << ": " << answer.substr(0, 200);
      EXPECT_FALSE(previous == plain && answer != plain) << "the answer goes back at " << limit;
      if (answer == plain && first_plain == 0) first_plain = limit;
      previous = answer;
    }
    ASSERT_NE(first_plain, 0u);
    // Halving between the last refusal and the first plain answer.
    std::uint64_t low = first_plain / 2;  // refused (or 0 when one byte is enough)
    std::uint64_t high = first_plain;
    while (high - low > 1) {
      const std::uint64_t middle = low + (high - low) / 2;
      const std::string answer = answer_within(middle, file, type);
      EXPECT_TRUE(answer == plain || answer == kRefusal) << "at " << middle << ": " << answer.substr(0, 200);
      if (answer == kRefusal) ++refused;
      (answer == plain ? high : low) = middle;
    }
    const std::uint64_t smallest = high;
    switch (fixture.counted) {
      case Counted::none: break;
      case Counted::structures: EXPECT_GT(smallest, 1u); break;
      case Counted::xml: EXPECT_GE(smallest, 2 * fixture.xml_bytes); break;
    }
    std::printf("  %-5s reads from %9llu bytes of structures (%zu limits refused)  %.50s\n", type.c_str(),
                static_cast<unsigned long long>(smallest), refused, plain.c_str());
  }
}

// ICU takes its memory through the counted functions: past the limit a block it asks for is
// refused, ICU answers its out-of-memory error (which the readers throw on as the program's own
// allocation failure), and with room it works again. The counted functions refuse what would pass
// the limit, and count what they give and take back.
TEST_F(MemoryExhaustionTest, IcuTakesItsBlocksThroughTheCountedFunctions) {
  ASSERT_TRUE(install_library_memory());
  const auto open_case_map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("tr", 0, &status);
    ucasemap_close(map);
    return status;
  };
  const std::uint64_t held = library_memory_held();
  EXPECT_EQ(open_case_map(), U_ZERO_ERROR);
  EXPECT_EQ(library_memory_held(), held);  // ICU gave back what it took
  {
    const LoweredStructureLimit lowered(held);
    EXPECT_EQ(open_case_map(), U_MEMORY_ALLOCATION_ERROR);
  }
  EXPECT_EQ(open_case_map(), U_ZERO_ERROR);
  {
    const LoweredStructureLimit lowered(held + 4096);
    void* first = library_allocate(1024);
    ASSERT_NE(first, nullptr);
    EXPECT_GE(library_memory_held(), held + 1024);
    void* second = library_allocate(4096);
    EXPECT_EQ(second, nullptr);
    void* grown = library_reallocate(first, 8192);
    EXPECT_EQ(grown, nullptr);  // the first block stays the caller's
    void* moved = library_reallocate(first, 2048);
    ASSERT_NE(moved, nullptr);
    EXPECT_GE(library_memory_held(), held + 2048);
    library_release(moved);
    EXPECT_EQ(library_memory_held(), held);
  }
}

// The worker itself under a lower address-space cap (set up as always, then limited to it):
// every reader's document at every cap from the smallest at which the worker reads a small text
// to the smallest at which it answers, in steps. Whatever runs out at a cap (the reader's structures,
// a C library's blocks, the program's own), the answer is the structure refusal, or the answer
// without a cap once there is room: never another answer, never a worker that dies (the PDF
// library's allocation functions abort: the worker answers that abort with the refusal).
struct CappedRun {
  std::string answer;  // or "signal N" / "status N"
  std::string errors;  // what it wrote on its standard error
};

CappedRun run_capped_worker(std::uint64_t cap, const std::vector<std::string>& args, const fs::path& errors_file) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    const int errors = ::open(errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errors >= 0) ::dup2(errors, STDERR_FILENO);
    // The worker sets itself up, then limits itself to the cap.
    ::setenv("VELLUMO_DOCUMENT_WORKER_MEMORY_LIMIT", std::to_string(cap).c_str(), 1);
    std::vector<char*> argv;
    std::string program = RAG_WORKER_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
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
  std::ifstream in(errors_file, std::ios::binary);
  std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (WIFSIGNALED(status)) return {"signal " + std::to_string(WTERMSIG(status)), errors};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {"status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1), errors};
  }
  return {out, errors};
}

// The smallest cap (in MiB) at which the worker reads a small text: below it the worker has no
// room left for more than its refusal.
std::uint64_t smallest_working_cap(const fs::path& folder, const fs::path& errors) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const fs::path small = folder / "small.txt";
  fixtures().at("txt").write(small);
  const std::vector<std::string> small_args{"--", small.string(), "txt"};
  const CappedRun small_plain = run_capped_worker(kWorkerMemoryLimit, small_args, errors);
  EXPECT_TRUE(small_plain.answer.starts_with("{\"text\":")) << small_plain.answer;
  std::uint64_t start = 0;
  for (std::uint64_t cap = 8; cap <= kWorkerMemoryLimit / kMiB; cap += 8) {
    if (run_capped_worker(cap * kMiB, small_args, errors).answer == small_plain.answer) {
      start = cap;
      break;
    }
  }
  while (start > 1 && run_capped_worker((start - 1) * kMiB, small_args, errors).answer == small_plain.answer) --start;
  return start;
}

TEST_F(MemoryExhaustionTest, TheCappedWorkerAnswersEveryReadersExhaustionWithTheStructureRefusal) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitized worker runs without its address-space cap";
#else
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kStep = kMiB / 4;
  const fs::path errors = folder_ / "errors.txt";
  const std::uint64_t start = smallest_working_cap(folder_, errors);
  ASSERT_NE(start, 0u);
  std::printf("the worker reads a small text under a cap of %llu MiB; every reader from there, in steps of 64 KiB over 2 MiB, then of 256 KiB:\n",
              static_cast<unsigned long long>(start));
  for (const auto& [type, file] : documents_of_every_reader(true)) {
    SCOPED_TRACE(type);
    const std::vector<std::string> args{"--", file.string(), type};
    const CappedRun uncapped = run_capped_worker(kWorkerMemoryLimit, args, errors);
    const std::string& plain = uncapped.answer;
    ASSERT_TRUE(plain.starts_with("{\"") && plain != kRefusal) << plain.substr(0, 200);
    std::size_t refused = 0;
    std::size_t runs = 0;
    std::uint64_t cap = start * kMiB;
    // Finer over the first megabytes, where the libraries set themselves up.
    for (;; cap += cap < (start + 2) * kMiB ? kStep / 4 : kStep) {
      ASSERT_LE(cap, kWorkerMemoryLimit) << "no answer under any cap";
      const CappedRun run = run_capped_worker(cap, args, errors);
      ++runs;
      if (run.answer == plain) break;
      if (run.answer == kRefusal) {
        ++refused;
      } else {
        ADD_FAILURE() << "under " << cap << " bytes: " << run.answer.substr(0, 300);
      }
    }
    std::printf("  %-5s %3zu caps up to %6.2f MiB: %3zu refused, then  %.40s\n", type.c_str(), runs,
                static_cast<double>(cap) / kMiB, refused, plain.c_str());
  }
#endif
}


// Short of memory, a worker answers the structure refusal, never wrongly and never by dying:
// every reader's small document under every cap,
// in steps of 32 KiB, from a megabyte below the smallest cap at which the worker reads a small
// text (where even its refusal may find no room) to two above it (where the libraries set up what
// they need on first use: converters, tables, buffers). A wrong answer is any but the answer
// without a cap and the refusal: an empty page, "not a readable PDF", undecoded bytes, "document.xml
// not found", an abort.
TEST_F(MemoryExhaustionTest, AWorkerShortOfMemoryNeverAnswersWrongly) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitized worker runs without its address-space cap";
#else
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const fs::path errors = folder_ / "errors.txt";
  const std::uint64_t start = smallest_working_cap(folder_, errors);
  ASSERT_NE(start, 0u);
  std::printf("from %llu MiB to %llu MiB in steps of 32 KiB, per reader:\n",
              static_cast<unsigned long long>(start - 1), static_cast<unsigned long long>(start + 2));
  // Every reader, and the workbook forms read by libraries of their own (the legacy one's and
  // the XML one of OpenDocument).
  auto documents = documents_of_every_reader();
  documents.emplace_back("xls", folder_ / "legacy.xls");
  documents::write_xls(documents.back().second, {{"Sheet1", {{"name", "=n:3.5"}, {"beta", "text"}}}});
  documents.emplace_back("ods", folder_ / "open.ods");
  documents::write_ods(documents.back().second, {{"Sheet1", {{"name", "=n:3.5"}, {"beta", "text"}}}});
  for (const auto& [type, file] : documents) {
    SCOPED_TRACE(type);
    const std::vector<std::string> args{"--", file.string(), type};
    const CappedRun uncapped = run_capped_worker(kWorkerMemoryLimit, args, errors);
    const std::string& plain = uncapped.answer;
    ASSERT_TRUE(plain.starts_with("{\"") && plain != kRefusal) << plain.substr(0, 200);
    std::map<std::string, std::size_t> seen;
    for (std::uint64_t cap = (start - 1) * kMiB; cap <= (start + 2) * kMiB; cap += 32 * 1024) {
      const CappedRun run = run_capped_worker(cap, args, errors);
      ++seen[run.answer == plain ? "read" : run.answer == kRefusal ? "refused" : "WRONG"];
      if (run.answer != plain && run.answer != kRefusal) {
        ADD_FAILURE() << "under " << cap << " bytes: " << run.answer.substr(0, 300) << " " << run.errors.substr(0, 200);
      }
    }
    std::string row;
    for (const auto& [outcome, count] : seen) row += " " + outcome + " " + std::to_string(count);
    std::printf("  %-5s%s\n", type.c_str(), row.c_str());
  }
#endif
}

}  // namespace
}  // namespace vellumo::core::plugins::rag

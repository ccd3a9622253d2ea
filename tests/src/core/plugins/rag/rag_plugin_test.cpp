// The plug-in's calls through the real worker program and through fake workers that crash,
// hang or answer nothing.
#include "src/core/plugins/rag/rag_plugin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/async/runtime.h"
#include "common/clock/clock.h"
#include "tests/fakes/sanitizer_slowdown.h"
#include "tests/src/core/plugins/rag/document_fixtures.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins::rag {
namespace {

namespace fs = std::filesystem;
namespace docs = tests::documents;
using TextResult = std::expected<std::string, RagError>;
using tests::archive::TempFolder;
using tests::archive::write_file;
using namespace std::chrono_literals;

class RagPluginTest : public ::testing::Test {
 protected:
  RagPluginOptions options(std::string program) {
    RagPluginOptions out;
    out.executor = runtime_.executor();
    out.worker_program = std::move(program);
    out.clock = &clock_;
    return out;
  }
  std::expected<std::string, RagError> call(RagPluginOptions options, const fs::path& file, std::string type) {
    return runtime_.spawn_future(parse_document(std::move(options), file.string(), std::move(type))).get();
  }
  // A worker written as a shell script that records its process id first.
  std::string fake_worker(const std::string& name, const std::string& body) {
    const fs::path script = folder_.path() / name;
    write_file(script, "#!/bin/sh\necho $$ > '" + pid_file().string() + "'\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    return script.string();
  }
  fs::path pid_file() const { return folder_.path() / "worker.pid"; }
  // True once no process of the recorded worker's group is left (killed processes are gone
  // once they have been reaped, which may take a moment).
  pid_t recorded_pid() const {
    std::ifstream in(pid_file());
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // True once the worker has recorded its process id (it has started running its script).
  bool worker_started() const {
    const auto give_up = std::chrono::steady_clock::now() + 10s * vellumo::tests::kSanitizerSlowdown;
    while (std::chrono::steady_clock::now() < give_up) {
      if (recorded_pid() > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool worker_group_gone() const {
    const pid_t pid = recorded_pid();
    if (pid <= 0) return false;
    const auto give_up = std::chrono::steady_clock::now() + 10s * vellumo::tests::kSanitizerSlowdown;
    while (std::chrono::steady_clock::now() < give_up) {
      if (::kill(-pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempFolder folder_;
  common::ManualClock clock_;
  common::async::Runtime runtime_{2, "rag-test"};
};

TEST_F(RagPluginTest, TheWorkerAnswersTextAndErrors) {
  const fs::path pdf = folder_.path() / "a.pdf";
  write_file(pdf, tests::documents::text_pdf({{"First page"}, {"Second page"}}));
  EXPECT_EQ(docs::shown(call(options(RAG_WORKER_PROGRAM), pdf, "pdf")), docs::shown(TextResult("First page\nSecond page\n")));
  EXPECT_EQ(docs::shown(call(options(RAG_WORKER_PROGRAM), pdf, "doc")), docs::shown(TextResult(std::unexpected(RagError::parse_error(
                "Legacy .doc files are not supported. Save the file as .docx or .md and try again.")))));
  EXPECT_EQ(docs::shown(call(options(RAG_WORKER_PROGRAM), folder_.path() / "absent", "txt")), docs::shown(TextResult(std::unexpected(RagError::io_error("No such file or directory (os error 2)")))));
  // Arguments that look like options reach the worker as a path and a type.
  const fs::path dashed = folder_.path() / "--help";
  write_file(dashed, "dashes");
  EXPECT_EQ(docs::shown(call(options(RAG_WORKER_PROGRAM), dashed, "--version")), docs::shown(TextResult("dashes")));
}

TEST_F(RagPluginTest, AWorkerThatFailsIsAParseErrorAndLeavesNothingRunning) {
  const fs::path file = folder_.path() / "a.txt";
  write_file(file, "text");
  struct Case {
    std::string name;
    std::string body;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"crash.sh", "sleep 600 &\nkill -SEGV $$", "the document worker was ended by signal 11 (SIGSEGV)"},
      // A library that aborts when its allocation fails (the PDF library's does) ends the worker so.
      {"abort.sh", "sleep 600 &\nkill -ABRT $$", "the document worker was ended by signal 6 (SIGABRT)"},
      {"silent.sh", "sleep 600 &\nexit 3", "the document worker exited with status 3 without an answer"},
      {"garbage.sh", "sleep 600 &\nprintf '{\"text\": 12'", "the document worker gave no answer"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(docs::shown(call(options(fake_worker(row.name, row.body)), file, "txt")), docs::shown(TextResult(std::unexpected(RagError::parse_error(std::string(kJoinFailurePrefix) + row.cause)))));
    EXPECT_TRUE(worker_group_gone());
  }
  const auto missing = call(options((folder_.path() / "no-such-worker").string()), file, "txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text.starts_with(kJoinFailurePrefix)) << missing.error().text;
}

TEST_F(RagPluginTest, AWorkerPastItsLimitIsKilledWithItsGroup) {
  const fs::path file = folder_.path() / "a.txt";
  write_file(file, "text");
  auto run = options(fake_worker("sleepy.sh", "sleep 600 &\nsleep 600"));
  run.limit = 60s;
  auto answer = runtime_.spawn_future(parse_document(run, file.string(), "txt"));
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // Killed before its script ran, it would leave no process id to check its group by.
  ASSERT_TRUE(worker_started());
  clock_.advance(59s);
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  clock_.advance(1s);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(docs::shown(answer.get()), docs::shown(TextResult(std::unexpected(RagError::parse_error(std::string(kJoinFailurePrefix) +
                                                                "the document worker was stopped after 60s")))));
  EXPECT_TRUE(worker_group_gone());
}

// Through the real worker: a few KiB of workbook that unfolds into gigabytes, a Word document
// whose text (escaped) passes the answer limit, and a FIFO named like a text file each end at
// once with their texts; the worker's time limit (held on the test's clock) is never reached.
TEST_F(RagPluginTest, DocumentsThatCannotBeAnsweredAreRefusedByTheWorker) {
  docs::write_repeated_ods(folder_.path() / "bomb.ods", std::string(1000, 'c'), 1000, 4000);
  // Quotes take two bytes each in the answer: 51 MiB of them pass the limit.
  docs::write_docx_xml(folder_.path() / "quotes.docx",
                       "<w:document><w:body><w:p><w:r><w:t>" + std::string(51u << 20, '"') +
                           "</w:t></w:r></w:p></w:body></w:document>");
  const fs::path fifo = folder_.path() / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    fs::path file;
    std::string type;
    RagError error;
  } cases[] = {{folder_.path() / "bomb.ods", "ods", text_too_long()},
               {folder_.path() / "quotes.docx", "docx", text_too_long()},
               {fifo, "txt", not_a_regular_file()}};
  for (const auto& c : cases) {
    auto answer = runtime_.spawn_future(parse_document(options(RAG_WORKER_PROGRAM), c.file.string(), c.type));
    if (answer.wait_for(60s) != std::future_status::ready) {
      clock_.advance(kWorkerLimit);  // ends the worker, so that the test can end
      ADD_FAILURE() << c.file << " kept the worker busy";
      answer.wait();
      continue;
    }
    EXPECT_EQ(docs::shown(answer.get()), docs::shown(TextResult(std::unexpected(c.error)))) << c.file;
  }
}

TEST_F(RagPluginTest, WorkersAtOnceAreBounded) {
  const fs::path file = folder_.path() / "a.txt";
  write_file(file, "text");
  const fs::path started = folder_.path() / "started";
  const fs::path release = folder_.path() / "release";
  auto run = options(fake_worker("held.sh", "echo x >> '" + started.string() + "'\nwhile [ ! -f '" + release.string() +
                                                "' ]; do sleep 0.02; done\nprintf '{\"text\":\"done\"}'"));
  const auto starts = [&started] {
    std::ifstream in(started);
    std::string line;
    std::size_t count = 0;
    while (std::getline(in, line)) ++count;
    return count;
  };
  std::vector<std::future<TextResult>> calls;
  for (std::size_t i = 0; i < kWorkersAtOnce + 2; ++i) {
    calls.push_back(runtime_.spawn_future(parse_document(run, file.string(), "txt")));
  }
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (starts() < kWorkersAtOnce && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts(), kWorkersAtOnce);
  write_file(release, "");
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(docs::shown(call.get()), docs::shown(TextResult("done")));
  }
  EXPECT_EQ(starts(), kWorkersAtOnce + 2);
}

// Files of a few hundred kilobytes that unfold into structures of gigabytes (repeated cells,
// empty elements, declared sheet rectangles, shared strings), each through the real worker with
// 1.5 GiB of address space: each is refused with the budget's error, and an ordinary file of each
// kind still reads to its text under the same cap.
TEST_F(RagPluginTest, StructureBombsAreRefusedWithinAFewHundredMegabytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit the cap";
#endif
  const fs::path capped = folder_.path() / "capped.sh";
  write_file(capped, std::string("#!/bin/sh\nulimit -v 1572864\nexec '") + RAG_WORKER_PROGRAM + "' \"$@\"\n");
  ::chmod(capped.c_str(), 0755);
  const auto path = [this](const char* name) { return folder_.path() / name; };
  // 24 sheets of one cell repeated 4,000,000 times, across and down.
  std::string across, down;
  for (int sheet = 0; sheet < 24; ++sheet) {
    across += "<table:table table:name=\"S\"><table:table-row><table:table-cell table:number-columns-repeated="
              "\"4000000\" office:value-type=\"string\"><text:p>x</text:p></table:table-cell></table:table-row>"
              "</table:table>";
    down += "<table:table table:name=\"S\"><table:table-row table:number-rows-repeated=\"4000000\"><table:table-cell "
            "office:value-type=\"string\"><text:p>x</text:p></table:table-cell></table:table-row></table:table>";
  }
  docs::write_ods_tables(path("repeated.ods"), across);
  docs::write_ods_tables(path("rows.ods"), down);
  // 250 MiB of empty elements in the one XML part.
  std::string empty;
  empty.reserve(250u << 20);
  while (empty.size() < (250u << 20)) empty += "<a/>";
  docs::write_ods_tables(path("empty.ods"), "<table:table table:name=\"S\"><table:table-row><table:table-cell>" + empty +
                                                "</table:table-cell></table:table-row></table:table>");
  docs::write_docx_xml(path("empty.docx"), "<w:document><w:body>" + empty + "</w:body></w:document>");
  std::string().swap(empty);
  // 14 sheets each declaring the whole legacy rectangle, 65,536 rows by 256 columns.
  std::vector<docs::SheetFixture> declared;
  for (int sheet = 0; sheet < 14; ++sheet) declared.push_back({"S" + std::to_string(sheet), {{"x"}}, 65536, 256});
  docs::write_xls(path("declared.xls"), declared);
  // 10 million one-character shared strings (their part and its elements alone stay within the
  // budget: the strings themselves pass it); 16 million in the binary form.
  docs::write_xlsx(path("strings.xlsx"), {{"S", {{"x"}}}}, 10'000'000);
  docs::write_xlsb(path("strings.xlsb"), {{"S", {{"x"}}}}, 16'000'000);
  const std::vector<docs::SheetFixture> sheets{{"A", {{"name", "=n:3.0"}, {"", "tail"}}}};
  const std::string sheet_text = "# Sheet: A\nname\t3\n\ttail\n\n";
  docs::write_ods(path("plain.ods"), sheets);
  docs::write_xlsx(path("plain.xlsx"), sheets);
  docs::write_xlsb(path("plain.xlsb"), sheets);
  docs::write_xls(path("plain.xls"), sheets);
  docs::write_docx(path("plain.docx"), {{"Hello", "World"}, {"Next"}});
  docs::write_pptx(path("plain.pptx"), {{"ppt/slides/slide1.xml", docs::slide_xml({"Title"})}});
  const TextResult refused = std::unexpected(structure_too_large());
  const struct {
    const char* name;
    const char* type;
    TextResult expected;
  } cases[] = {
      {"repeated.ods", "ods", refused},
      {"rows.ods", "ods", refused},
      {"empty.ods", "ods", refused},
      {"empty.docx", "docx", refused},
      {"declared.xls", "xls", refused},
      {"strings.xlsx", "xlsx", refused},
      {"strings.xlsb", "xlsx", refused},
      {"plain.ods", "ods", sheet_text},
      {"plain.xlsx", "xlsx", sheet_text},
      {"plain.xlsb", "xlsx", sheet_text},
      {"plain.xls", "xls", sheet_text},
      {"plain.docx", "docx", TextResult("Hello World\nNext")},
      {"plain.pptx", "pptx", TextResult("Title \n\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).starts_with("plain") == false) {
      EXPECT_LT(fs::file_size(path(c.name)), 1u << 20);
    }
    auto answer = runtime_.spawn_future(parse_document(options(capped.string()), path(c.name).string(), c.type));
    if (answer.wait_for(60s) != std::future_status::ready) {
      clock_.advance(kWorkerLimit);
      ADD_FAILURE() << "kept the worker busy";
      answer.wait();
      continue;
    }
    EXPECT_EQ(docs::shown(answer.get()), docs::shown(c.expected));
  }
}

// The worker's answer given back to the command: a text answer as its string's JSON text,
// cut out of the answer; any other form read whole.
TEST(WorkerAnswer, TheTextIsGivenAsJsonText) {
  const struct {
    std::string answer;
    std::string json;
  } cases[] = {
      {R"({"text":"plain"})", R"("plain")"},
      {R"({"text":"a\"}"})", R"("a\"}")"},
      {R"({"text":"back\\"})", R"("back\\")"},
      {R"({"text":"\u00e9\n"})", R"("\u00e9\n")"},
      {R"({"text":"a","other":"b"})", R"("a")"},
      {R"({"text":"\ud83d\ude00"})", R"("😀")"},
      {R"({"text":"\/"})", R"("\/")"},
      {R"({ "text" : "spaced" })", R"("spaced")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docs::shown(worker_answer_json(c.answer)), docs::shown(TextResult(c.json))) << c.answer;
  }
  EXPECT_EQ(docs::shown(worker_answer_json(R"({"error":{"IoError":"gone"}})")),
            docs::shown(TextResult(std::unexpected(RagError::io_error("gone")))));
  for (const std::string answer : {R"({"text":"cut)", R"({"text":"a"}})", R"({"text":"a"} {"text":"b"})",
                                   R"({"text":"\x"})", R"({"text":"\u12"})", "{\"text\":\"\xff\"}",
                                   "{\"text\":\"\x01\"}", R"({"text":"\"})"}) {
    const auto result = worker_answer_json(answer);
    ASSERT_FALSE(result.has_value()) << answer;
    EXPECT_TRUE(result.error().text.starts_with(kJoinFailurePrefix)) << answer;
  }
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::string_view(field).size()));
  }
  return 0;
}

// A long text answer costs the program nothing beside the answer itself: no parsed copy and no
// re-written copy of it are made.
TEST(WorkerAnswer, ALongTextIsNotCopied) {
  constexpr std::size_t kText = 64u << 20;
  std::string answer = std::string(R"({"text":")") + std::string(kText, 'a') + "\"}";
  const std::uint64_t before = status_kib("VmRSS:");
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from now
  }
  auto json = worker_answer_json(std::move(answer));
  const std::uint64_t rise = (status_kib("VmHWM:") - before) * 1024;
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->size(), kText + 2);
  EXPECT_LT(rise, kText / 2) << "peak rose by " << rise / (1 << 20) << " MiB";
}

TEST(WorkerAnswer, OnlyTheTwoAnswerFormsCount) {
  EXPECT_EQ(docs::shown(worker_answer_result(R"({"text":"x"})")), docs::shown(TextResult("x")));
  EXPECT_EQ(docs::shown(worker_answer_result(R"({"error":{"UnsupportedFileType":"image/png"}})")), docs::shown(TextResult(std::unexpected(RagError::unsupported_file_type("image/png")))));
  for (const std::string answer : {R"({"error":{"Other":"x"}})", R"({"error":{"IoError":1}})", "[]", "{}", "{"}) {
    const auto result = worker_answer_result(answer);
    ASSERT_FALSE(result.has_value()) << answer;
    EXPECT_TRUE(result.error().text.starts_with(kJoinFailurePrefix)) << answer;
  }
}

// One run of the real worker program on `file`: its answer, its peak resident memory and how
// long it took; a worker still running after `limit` is killed (and said to be).
struct WorkerPeak {
  std::string answer;
  std::uint64_t peak_bytes = 0;
  std::chrono::milliseconds took{};
  bool killed = false;
};

WorkerPeak run_worker(const fs::path& file, const std::string& type, const fs::path& answer_file,
                      std::chrono::seconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, answer_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = RAG_WORKER_PROGRAM, dashes = "--", path = file.string(), kind = type;
  char* arguments[] = {program.data(), dashes.data(), path.data(), kind.data(), nullptr};
  pid_t pid = 0;
  WorkerPeak out;
  const auto started = std::chrono::steady_clock::now();
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "the worker did not start: " << std::strerror(spawned);
    return out;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() - started > limit && !out.killed) {
      ::kill(pid, SIGKILL);
      out.killed = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  out.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  out.answer = tests::archive::read_file(answer_file);
  return out;
}

// Small files whose structures the worker cannot bound: 31 million empty sheets, a page of 12
// million paragraphs and one of 12 million line breaks are refused with the structure's error,
// and nests that a looser reading of the tags passed (a quote in an attribute's name, empty
// comments, titles inside SVG) with the depth's, each at once and within the budget and the
// program's own room, below 1.5 GiB of the worker's memory (measured as its peak resident size).
// An ordinary page still reads. The matrix is printed.
TEST(DocumentWorker, DocumentsItCannotBoundAreRefusedWithinItsMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory and quarantine are no measure of the worker's";
#endif
  TempFolder folder;
  const auto path = [&folder](const char* name) { return folder.path() / name; };
  docs::write_ods_of_repeated_tables(path("tables.ods"), "<table/>", 31'000'000);
  // Written a mebibyte at a time.
  const auto write_repeated = [](const fs::path& file, const std::string& piece, std::uint64_t count) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string run;
    for (int i = 0; i < (1 << 20) / static_cast<int>(piece.size()); ++i) run += piece;
    const std::uint64_t per_run = run.size() / piece.size();
    for (std::uint64_t left = count; left > 0;) {
      const std::uint64_t now = std::min(left, per_run);
      out.write(run.data(), static_cast<std::streamsize>(now * piece.size()));
      left -= now;
    }
  };
  write_repeated(path("paragraphs.html"), "<p>x", 12'000'000);
  write_repeated(path("breaks.html"), "<br>", 12'000'000);
  write_repeated(path("quoted.html"), "<div a\"><div>\"", 200'000);
  write_repeated(path("comments.html"), "<!--><div><!-->", 200'000);
  write_repeated(path("titles.html"), "<svg><title>", 200'000);
  write_file(path("plain.html"), "<html><body><h1>Title</h1><p>One <b>two</b></p><br>three</body></html>");
  const TextResult structure = std::unexpected(structure_too_large());
  const TextResult deep = std::unexpected(html_too_deep());
  const struct {
    const char* name;
    const char* type;
    TextResult expected;
  } cases[] = {
      {"tables.ods", "ods", structure},      {"paragraphs.html", "html", structure},
      {"breaks.html", "html", structure},    {"quoted.html", "html", deep},
      {"comments.html", "html", deep},       {"titles.html", "html", deep},
      {"plain.html", "html", TextResult("# Title\n\nOne two\n\n\nthree\n")},
  };
  // The budget is what the readers build, beside the program's own room: the worker's
  // limit above that (which ends what the budget misses) is never reached.
  constexpr std::uint64_t kMemoryBound = kDocumentStructureLimit + kWorkerProgramRoom;
  static_assert(kMemoryBound < (3ull << 29), "below 1.5 GiB");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerPeak run = run_worker(path(c.name), c.type, path("answer.json"), 30s);
    std::printf("%-16s %9llu bytes on disk: %6llu MiB at most, %6lld ms, %s\n", c.name,
                static_cast<unsigned long long>(fs::file_size(path(c.name))),
                static_cast<unsigned long long>(run.peak_bytes >> 20), static_cast<long long>(run.took.count()),
                run.answer.substr(0, 80).c_str());
    EXPECT_FALSE(run.killed) << "kept the worker busy";
    EXPECT_LT(run.peak_bytes, kMemoryBound);
    EXPECT_EQ(docs::shown(worker_answer_result(run.answer)), docs::shown(c.expected));
  }
}

// PDFs whose operators the PDF library builds until the worker's address space is exhausted (30
// million nested saves of the graphics state, an array operand of 12 million entries): the
// library's allocation failure is answered as every reader's, with the structure's error, never
// as an unexpected failure of the parser; the worker ends by itself within its limit.
TEST(DocumentWorker, AnAllocationFailureInThePdfLibraryIsTheStructuresError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve the address space the worker's limit would bound";
#endif
  TempFolder folder;
  const struct {
    const char* name;
    std::string pdf;
  } cases[] = {
      {"saves.pdf", docs::pdf_of_repeated_content("", "q\n", 30'000'000, "")},
      {"array.pdf", docs::pdf_of_repeated_content("BT /F1 11 Tf [", "(a) 0 ", 12'000'000, "] TJ ET")},
  };
  const TextResult structure = std::unexpected(structure_too_large());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder.path() / c.name;
    write_file(file, c.pdf);
    const WorkerPeak run = run_worker(file, "pdf", folder.path() / "answer.json", 60s);
    std::printf("%-10s %7zu bytes on disk: %5llu MiB at most, %6lld ms, %s\n", c.name, c.pdf.size(),
                static_cast<unsigned long long>(run.peak_bytes >> 20), static_cast<long long>(run.took.count()),
                run.answer.substr(0, 80).c_str());
    EXPECT_FALSE(run.killed);
    EXPECT_LE(run.peak_bytes, kWorkerMemoryLimit);
    EXPECT_EQ(docs::shown(worker_answer_result(run.answer)), docs::shown(structure));
  }
}

}  // namespace
}  // namespace vellumo::core::plugins::rag

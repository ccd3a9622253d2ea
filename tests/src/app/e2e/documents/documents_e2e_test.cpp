// The document plug-in through the real program: each office format, PDF and UTF-16 text read
// by the real worker; a zip bomb refused; a worker that crashes or hangs ends as a parse error
// while the program goes on and nothing of the worker is left.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include "tests/src/app/e2e/e2e_harness.h"
#include "tests/src/core/plugins/rag/document_fixtures.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace {

namespace docs = vellumo::tests::documents;
using vellumo::tests::archive::write_file;
using vellumo::tests::archive::ZipFixtureEntry;

// Fixture for driving the real program's document plug-in over its channel. fake_worker and
// worker_group_gone are tied together by one file under root_: the script records its ids there
// when it runs, and the check reads them back. A test therefore uses one fake worker, and checks
// the group only after the parse has been answered.
class Documents : public VellumoEndToEnd {
 protected:
  // The type is passed apart from the path, so a test can declare one that differs from the file's
  // extension. The caller picks the id, which comes back in the answer.
  std::optional<json> parse(Connection& connection, int id, const fs::path& file, const std::string& type) {
    return connection.call(id, "plugin:rag|parse_document", {{"filePath", file.string()}, {"fileType", type}});
  }
  // A worker that records its own and its background child's process ids, then runs `body`.
  std::string fake_worker(const std::string& name, const std::string& body) {
    const fs::path script = root_ / "bin" / name;
    // The ids are written before `body` runs, so they are on disk even when `body` kills the
    // shell. The temporary stream is closed at the end of this statement, before the script can be
    // executed.
    std::ofstream(script) << "#!/bin/sh\nsleep 600 &\necho $$ $! > '" << pids_file().string() << "'\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  fs::path pids_file() const { return root_ / "worker.pids"; }
  // True once the recorded worker's process group holds no process. Its children, orphans once
  // it is killed, come to this test process (the subreaper) and are reaped here.
  bool worker_group_gone() const {
    std::ifstream in(pids_file());
    pid_t group = 0, child = 0;
    in >> group >> child;
    // A missing or half-written file leaves a zero here, which counts as failure. It also keeps 0
    // away from the calls below, where it would mean the test's own process group.
    if (group <= 0 || child <= 0) return false;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      // An exited process stays in its group until it is reaped, so without this loop the probe
      // below could go on finding the group.
      while (::waitpid(-group, nullptr, WNOHANG) > 0) {
      }
      // Signal 0 delivers nothing and only asks whether the group exists. ESRCH is the one error
      // that means it is empty.
      if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(kPollInterval);
    }
    return false;
  }
  void expect_alive(Connection& connection, int id) {
    auto version = connection.call(id, "get_app_version", json::object());
    ASSERT_TRUE(version);
    EXPECT_TRUE((*version)["ok"].get<bool>()) << version->dump();
  }
};

json text_answer(int id, const std::string& text) { return {{"id", id}, {"ok", true}, {"result", text}}; }
// The variant becomes the single key of the error object: {"id": 10, "ok": false, "error":
// {"IoError": "..."}}.
json error_answer(int id, const std::string& variant, const std::string& text) {
  return {{"id", id}, {"ok", false}, {"error", {{variant, text}}}};
}

TEST_F(Documents, EachFormatGivesItsTextAndABombIsRefused) {
  // The same sheets go into the xlsx, xls and ods files, and all three must give the same text:
  // tabs between cells, a newline after each row and a blank line after the sheet.
  const std::vector<docs::SheetFixture> sheets{{"Prices", {{"item", "=n:2.5"}, {"total", "=n:10"}}}};
  const std::string sheet_text = "# Sheet: Prices\nitem\t2.5\ntotal\t10\n\n";
  docs::write_docx(root_ / "a.docx", {{"Hello", "World"}, {"Second paragraph"}});
  // Slide 2 is listed before slide 1, while the expected text has "First" before "Later", so the
  // order must come from the slide numbers.
  docs::write_pptx(root_ / "a.pptx", {{"ppt/slides/slide2.xml", docs::slide_xml({"Later"})},
                                      {"ppt/slides/slide1.xml", docs::slide_xml({"First"})}});
  docs::write_xlsx(root_ / "a.xlsx", sheets);
  docs::write_xls(root_ / "a.xls", sheets);
  docs::write_ods(root_ / "a.ods", sheets);
  write_file(root_ / "a.pdf", docs::text_pdf({{"Page one"}, {"Page two"}}));
  // The explicit length keeps the zero bytes: 2 for the byte order mark and 8 for four UTF-16
  // letters.
  write_file(root_ / "a.txt", std::string("\xff\xfe" "W\0i\0d\0e\0", 10));
  // 300 MiB of zeros in one member: a few hundred KiB on disk.
  vellumo::tests::archive::write_zip(root_ / "bomb.docx",
                                     {ZipFixtureEntry("word/document.xml", std::string(300u << 20, '\0'), 8)});
  // Shows that the member really was compressed; its 314,572,800 bytes of content exceed the
  // 268,435,456 named in the expected error.
  ASSERT_LT(fs::file_size(root_ / "bomb.docx"), 20u << 20);
  // Some 500 bytes: 24 sheets of one cell repeated 4,000,000 times, whose cells alone take gigabytes.
  std::string repeated;
  // 24 × 4,000,000 is 96 million cells, so the 536,870,912 bytes in the expected error leave under
  // 6 bytes for each.
  for (int sheet = 0; sheet < 24; ++sheet) {
    repeated += "<table:table table:name=\"S\"><table:table-row><table:table-cell table:number-columns-repeated="
                "\"4000000\" office:value-type=\"string\"><text:p>x</text:p></table:table-cell></table:table-row>"
                "</table:table>";
  }
  docs::write_ods_tables(root_ / "cells.ods", repeated);
  // Elements written self-closed stay open in HTML: nested a million deep.
  std::string nested;
  for (int i = 0; i < 1000000; ++i) nested += "<div/>";
  write_file(root_ / "nested.html", nested);

  struct Row {
    std::string file;
    std::string type;
    json expected;
  };
  // The ids are written by hand and must equal the row's position plus one, as the loop below
  // sends them; a row inserted midway means renumbering those after it. absent.pdf is deliberately
  // never created.
  const std::vector<Row> rows{
      {"a.docx", "docx", text_answer(1, "Hello World\nSecond paragraph")},
      {"a.pptx", "pptx", text_answer(2, "First \n\nLater \n\n")},
      {"a.xlsx", "xlsx", text_answer(3, sheet_text)},
      {"a.xls", "xls", text_answer(4, sheet_text)},
      {"a.ods", "ods", text_answer(5, sheet_text)},
      {"a.pdf", "pdf", text_answer(6, "Page one\nPage two\n")},
      {"a.txt", "txt", text_answer(7, "Wide")},
      {"a.docx", "unknown", text_answer(8, "Hello World\nSecond paragraph")},
      {"bomb.docx", "docx",
       error_answer(9, "ParseError", "archive member word/document.xml holds more than 268435456 bytes uncompressed")},
      {"absent.pdf", "pdf", error_answer(10, "IoError", "No such file or directory (os error 2)")},
      {"cells.ods", "ods", error_answer(11, "ParseError", "Document structure exceeds 536870912 bytes")},
      {"nested.html", "html", error_answer(12, "ParseError", "HTML nesting exceeds 4096 elements")},
  };
  // One program and one connection serve all the rows, so each row after a refused file also shows
  // that the refusal did not end the program.
  Program program({}, automation_environment());
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].file);
    auto answer = parse(*connection, static_cast<int>(i + 1), root_ / rows[i].file, rows[i].type);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, rows[i].expected);
  }
  expect_alive(*connection, 100);
}

TEST_F(Documents, ACrashingWorkerIsAParseErrorAndTheProgramGoesOn) {
  write_file(root_ / "a.txt", "text");
  auto env = automation_environment();
  // The shell sends itself the signal, while its background sleep is left running.
  env["VELLUMO_RAG_WORKER_BIN"] = fake_worker("crashing-worker", "kill -SEGV $$");
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  auto answer = parse(*connection, 1, root_ / "a.txt", "txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, error_answer(1, "ParseError",
                                  "Document parser task failed to join: the document worker was ended by signal 11 "
                                  "(SIGSEGV)"));
  // The background sleep would last 600 s, far beyond the 10 s wait, so the group empties in time
  // only if the program kills what the worker left.
  EXPECT_TRUE(worker_group_gone());
  expect_alive(*connection, 2);
}

TEST_F(Documents, AWorkerPastItsLimitIsKilledAndTheProgramGoesOn) {
  write_file(root_ / "a.txt", "text");
  auto env = automation_environment();
  // The foreground sleep keeps the shell alive well past the 500 ms limit set below, which the
  // answer reports as 0.5s.
  env["VELLUMO_RAG_WORKER_BIN"] = fake_worker("sleeping-worker", "sleep 600");
  env["VELLUMO_RAG_WORKER_LIMIT_MS"] = "500";
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  auto answer = parse(*connection, 1, root_ / "a.txt", "txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            error_answer(1, "ParseError", "Document parser task failed to join: the document worker was stopped after 0.5s"));
  // Covers the foreground sleep too: its id is not recorded, but it shares the shell's process
  // group.
  EXPECT_TRUE(worker_group_gone());
  expect_alive(*connection, 2);
}

}  // namespace

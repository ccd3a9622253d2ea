// The plug-in's calls through the real worker program and through fake workers that crash,
// hang or answer nothing.
#include "src/core/plugins/rag/rag_plugin.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/async/runtime.h"
#include "common/clock/clock.h"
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
  bool worker_group_gone() const {
    std::ifstream in(pid_file());
    pid_t pid = 0;
    in >> pid;
    if (pid <= 0) return false;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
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

TEST(WorkerAnswer, OnlyTheTwoAnswerFormsCount) {
  EXPECT_EQ(docs::shown(worker_answer_result(R"({"text":"x"})")), docs::shown(TextResult("x")));
  EXPECT_EQ(docs::shown(worker_answer_result(R"({"error":{"UnsupportedFileType":"image/png"}})")), docs::shown(TextResult(std::unexpected(RagError::unsupported_file_type("image/png")))));
  for (const std::string answer : {R"({"error":{"Other":"x"}})", R"({"error":{"IoError":1}})", "[]", "{}", "{"}) {
    const auto result = worker_answer_result(answer);
    ASSERT_FALSE(result.has_value()) << answer;
    EXPECT_TRUE(result.error().text.starts_with(kJoinFailurePrefix)) << answer;
  }
}

}  // namespace
}  // namespace vellumo::core::plugins::rag

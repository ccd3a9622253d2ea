// The document plug-in ("plugin:rag|parse_document"): turns one file into plain text.
//   parse_document {"filePath", "fileType"}: the text, or a `RagError` object as the error.
// The reading itself runs in the document worker program (`vellumo-rag-worker`), a child of
// its own per call (at most `kWorkersAtOnce` of them at once, later calls waiting in turn): a
// hostile file that crashes or exhausts a reader ends only that child. The worker gets at most
// 4 GiB of address space and no core file, writes one JSON answer on its standard output, and
// is killed with its whole process group when it runs past its limit. A
// crash, a kill or a missing answer is `ParseError` "Document parser task failed to join: "
// followed by the cause.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "platform/webview/webview.h"
#include "src/core/plugins/rag/document_text.h"
#include "src/core/plugins/rag/rag_error.h"

namespace vellumo::core::plugins::rag {

inline constexpr std::string_view kRagPluginName = "rag";
inline constexpr std::string_view kWorkerProgramName = "vellumo-rag-worker";
// Overrides the worker program's path (tests start fakes through it).
inline constexpr const char* kWorkerProgramVariable = "VELLUMO_RAG_WORKER_BIN";
// Shortens the worker's limit, in milliseconds (tests); a longer or unreadable value is ignored.
inline constexpr const char* kWorkerLimitVariable = "VELLUMO_RAG_WORKER_LIMIT_MS";
inline constexpr std::chrono::seconds kWorkerLimit{60};
// The most bytes of answer read from a worker: the document text limit (which the worker's readers
// stop at, counting the text as escaped in the answer) and room for the answer's frame.
inline constexpr std::size_t kWorkerAnswerLimit = kDocumentTextLimit + 64u * 1024;
inline constexpr std::string_view kJoinFailurePrefix = "Document parser task failed to join: ";
// The most workers running at once (each may take what the document budget allows); a call
// beyond them waits for one to end.
inline constexpr std::size_t kWorkersAtOnce = 2;

struct RagPluginOptions {
  boost::asio::any_io_executor executor;
  std::string worker_program;
  const common::Clock* clock = nullptr;  // none: the system clock
  std::chrono::nanoseconds limit = kWorkerLimit;
  // The permits of the workers at once, shared by the copies of these options.
  common::async::Semaphore workers{kWorkersAtOnce};
};

// The worker beside our own executable, or the program the override variable names; the limit
// from the environment (never longer than `kWorkerLimit`).
RagPluginOptions default_rag_options(boost::asio::any_io_executor executor);

// One call: waits for a worker permit, starts the worker, reads its answer, ends its group.
boost::asio::awaitable<std::expected<std::string, RagError>> parse_document(RagPluginOptions options,
                                                                           std::string file_path,
                                                                           std::string file_type);
// The same call as the command answers it: the text as JSON text.
boost::asio::awaitable<std::expected<std::string, RagError>> parse_document_json(RagPluginOptions options,
                                                                                std::string file_path,
                                                                                std::string file_type);

// The worker's answer read back: {"text": "..."} or {"error": {...}}; a join failure otherwise.
// `panicked` (when given) tells whether the worker marked its error as an unexpected failure.
std::expected<std::string, RagError> worker_answer_result(std::string_view answer, bool* panicked = nullptr);
// As `worker_answer_result`, the text given as JSON text: a text answer's string is cut out of
// the answer in place, so that no other copy of it is made.
std::expected<std::string, RagError> worker_answer_json(std::string answer, bool* panicked = nullptr);

platform::webview::Plugin rag_plugin(RagPluginOptions options);

}  // namespace vellumo::core::plugins::rag

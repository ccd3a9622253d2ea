/*
 * Answers the `parse_document` command by running a worker process for each document. The command
 * handler checks the arguments and starts a detached coroutine, which awaits
 * `parse_document_json`: that takes a permit, spawns the worker, collects its standard output
 * within the time limit and turns the answer into JSON text for the responder. Failures of the
 * worker itself carry `kJoinFailurePrefix`, which sets them apart from errors the worker reports
 * about the document. `parse_document` takes the same path and decodes the JSON string at the end.
 */
#include "src/core/plugins/rag/rag_plugin.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/async/race.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "common/async/runtime.h"
#include "platform/process/child_process.h"

namespace vellumo::core::plugins::rag {

namespace {

namespace asio = boost::asio;
namespace proc = platform::process;
using Json = nlohmann::json;

// For failures of the worker, not of the document. `parse_document_json` recognises them by this
// prefix, so it must stay at the front of the text.
RagError join_failure(std::string_view cause) {
  return RagError::parse_error(std::string(kJoinFailurePrefix) + std::string(cause));
}

// What a worker left behind: its answer bytes and how it ended.
struct WorkerRun {
  std::string answer;
  // Set when the next chunk would pass `kWorkerAnswerLimit`. The answer is then incomplete and
  // must not be parsed.
  bool answer_too_long = false;
  proc::ExitStatus status;
};

// Appends the answer's chunks until the end of the stream or the answer limit.
asio::awaitable<void> read_answer(proc::PipeReader& reader, WorkerRun& run) {
  while (true) {
    auto chunk = co_await reader.read_chunk();
    // A failed read ends the loop just as the end of the stream does; what came before it stays in
    // `run`.
    if (!chunk || chunk->empty()) co_return;
    // Tested before the chunk is added, so the answer never grows past the limit; one of exactly
    // that size is accepted.
    if (run.answer.size() + chunk->size() > kWorkerAnswerLimit) {
      run.answer_too_long = true;
      co_return;
    }
    run.answer.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
}

// Reads the answer and waits for the worker's end. A worker that ends while something it
// started still holds the pipe open has its group ended, so the rest of its answer (already in
// the pipe) is read up to the end of the stream.
asio::awaitable<WorkerRun> read_answer_and_wait(proc::ChildProcess& child, proc::PipeReader& reader) {
  WorkerRun run;
  auto reading = read_answer(reader, run);
  auto ending = child.async_wait();
  auto first = co_await common::async::race(std::move(reading), std::move(ending));
  // Set when the worker ended before its stream did.
  if (first.second) {
    run.status = *first.second;
    child.close_job();
    if (!run.answer_too_long) {
      // `run` still holds the chunks read before the race was decided, so this second pass appends
      // the rest to the same answer.
      auto rest = read_answer(reader, run);
      co_await std::move(rest);
    }
    co_return run;
  }
  // The stream ended first (or the answer grew too long: the worker is stopped).
  if (run.answer_too_long) child.close_job();
  // The end of the stream says only that the output was closed, so the worker's end is still
  // awaited for its status.
  run.status = co_await child.async_wait();
  co_return run;
}

std::string ending_text(const proc::ExitStatus& status) {
  if (status.signal) {
    // Gives the name without "SIG", or null for a number it does not know. Signal 9 reads "signal
    // 9 (SIGKILL)"; without a name the number stands alone.
    const char* name = ::sigabbrev_np(*status.signal);
    return fmt::format("the document worker was ended by signal {}{}", *status.signal,
                       name != nullptr ? fmt::format(" (SIG{})", name) : std::string());
  }
  if (status.code) return fmt::format("the document worker exited with status {} without an answer", *status.code);
  return "the document worker's end could not be observed";
}

// The log line gives the type and, where `stat` succeeds, the size, but not the path. A file that
// cannot be examined is no error at this point.
void log_parsing(const std::string& file_path, const std::string& file_type) {
  struct stat metadata {};
  if (::stat(file_path.c_str(), &metadata) == 0) {
    spdlog::info("Parsing document (type: {}, bytes: {})", file_type, static_cast<std::uint64_t>(metadata.st_size));
  } else {
    spdlog::info("Parsing document (type: {})", file_type);
  }
}

// None when the arguments are not an object, or the member is missing or not a string; the command
// handler gives one message for all of these.
std::optional<std::string> text_argument(const Json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  const auto found = args.find(name);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Takes its arguments by value: it runs on after the command handler has returned, when references
// into the request could no longer be used.
asio::awaitable<void> answer_call(RagPluginOptions options, std::string file_path, std::string file_type,
                                  platform::webview::Responder responder) {
  auto call = parse_document_json(std::move(options), std::move(file_path), std::move(file_type));
  auto result = co_await std::move(call);
  if (result) {
    // The result is already JSON text and is passed on without being decoded.
    responder.resolve_json_text(std::move(*result));
  } else {
    responder.reject(rag_error_to_json(result.error()));
  }
}

}  // namespace

RagPluginOptions default_rag_options(boost::asio::any_io_executor executor) {
  RagPluginOptions options;
  options.executor = std::move(executor);
  const char* program = std::getenv(kWorkerProgramVariable);
  // A variable that is set but empty counts as not set.
  if (program != nullptr && *program != '\0') {
    options.worker_program = program;
  } else {
    std::error_code error;
    // The worker is looked for beside the running executable. When the link cannot be read, the
    // bare program name is used.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    options.worker_program =
        error ? std::string(kWorkerProgramName) : (executable.parent_path() / kWorkerProgramName).string();
  }
  if (const char* limit = std::getenv(kWorkerLimitVariable); limit != nullptr) {
    const std::string_view text(limit);
    std::uint64_t milliseconds = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    // The whole value must be a number: "500ms" stops at the 'm' and is ignored, as is "0", and
    // `options.limit` keeps its default.
    if (failure == std::errc() && end == text.data() + text.size() && milliseconds > 0 &&
        std::chrono::milliseconds(milliseconds) < kWorkerLimit) {
      options.limit = std::chrono::milliseconds(milliseconds);
    }
  }
  return options;
}

std::expected<std::string, RagError> worker_answer_result(std::string_view answer, bool* panicked) {
  // The last argument turns exceptions off, so a broken or cut-off answer comes back as a
  // discarded value.
  Json value = Json::parse(answer, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected(join_failure("the document worker gave no answer"));
  }
  // Not reached when the answer is no JSON object: the flag then keeps the value the caller gave
  // it.
  if (panicked != nullptr) {
    const auto flag = value.find("panicked");
    *panicked = flag != value.end() && flag->is_boolean() && flag->get<bool>();
  }
  // Looked at before "error", so a text wins when an answer has both.
  if (const auto text = value.find("text"); text != value.end() && text->is_string()) {
    return std::move(text->get_ref<std::string&>());  // moved out: no third copy of a long text
  }
  // An error that is not of the known one-member form falls through to the join failure below.
  if (const auto error = value.find("error"); error != value.end()) {
    if (auto parsed = rag_error_from_json(*error)) return std::unexpected(std::move(*parsed));
  }
  return std::unexpected(join_failure("the document worker gave no answer"));
}

namespace {

// The worker's answer as the worker writes a text: {"text":"..."} and nothing else.
constexpr std::string_view kTextAnswerHead = R"({"text":")";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when `body` is the inside of a JSON string as the worker writes it: UTF-8 text with its
// quotes, backslashes and control characters escaped (and no escaped surrogate). Nothing is copied.
bool is_json_string_body(std::string_view body) {
  for (std::size_t at = 0; at < body.size(); ++at) {
    const auto c = static_cast<unsigned char>(body[at]);
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') continue;
    // A backslash at the very end would escape the closing quote that was cut off before this
    // check, so the string would not really end there.
    if (++at == body.size()) return false;
    const char escape = body[at];
    if (escape == 'u') {
      // `at` stands on the 'u', so five bytes must remain: the 'u' and four hex digits.
      if (body.size() - at < 5 || !std::all_of(body.begin() + at + 1, body.begin() + at + 5, is_hex_digit)) return false;
      const char first = common::text::ascii_lower(body[at + 1]);
      const char second = common::text::ascii_lower(body[at + 2]);
      if (first == 'd' && second >= '8') return false;
      // With the loop's own step this moves past the last of the four digits.
      at += 4;
    } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
      return false;
    }
  }
  return common::text::is_valid_utf8(body);
}

// True when `answer` is a text answer: the head, one string, the closing brace.
bool is_text_answer(std::string_view answer) {
  // The 2 stands for the closing quote and brace. Without the length test, {"text":"} would pass
  // with one quote serving as both the opening and the closing one: it has 10 bytes where at least
  // 11 are needed.
  if (answer.size() < kTextAnswerHead.size() + 2 || !answer.starts_with(kTextAnswerHead) || !answer.ends_with("\"}")) {
    return false;
  }
  return is_json_string_body(answer.substr(kTextAnswerHead.size(), answer.size() - kTextAnswerHead.size() - 2));
}

}  // namespace

// A plain text answer is cut down to its string in place, without decoding it. Other answers are
// parsed, and a text found that way is written out as JSON again.
std::expected<std::string, RagError> worker_answer_json(std::string answer, bool* panicked) {
  if (is_text_answer(answer)) {
    // An answer of this exact form has no "panicked" member.
    if (panicked != nullptr) *panicked = false;
    answer.pop_back();
    // From {"text":"a"} the line above drops the brace and this one the first 8 bytes, which
    // leaves "a" with its quotes.
    answer.erase(0, kTextAnswerHead.size() - 1);  // the string's opening quote stays
    return answer;
  }
  auto result = worker_answer_result(answer, panicked);
  // Frees the buffer before the text is written out again; `clear()` could keep its memory.
  std::string().swap(answer);
  if (!result) return std::unexpected(std::move(result.error()));
  // With `replace`, ill-formed UTF-8 becomes the replacement character, where the default handler
  // would throw.
  return Json(std::move(*result)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

asio::awaitable<std::expected<std::string, RagError>> parse_document(RagPluginOptions options, std::string file_path,
                                                                    std::string file_type) {
  auto call = parse_document_json(std::move(options), std::move(file_path), std::move(file_type));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The answer is one JSON string literal; parsing it removes the quotes and resolves the escapes.
  Json value = Json::parse(*answer, nullptr, false);
  std::string().swap(*answer);
  if (!value.is_string()) co_return std::unexpected(join_failure("the document worker gave no answer"));
  co_return std::move(value.get_ref<std::string&>());
}

asio::awaitable<std::expected<std::string, RagError>> parse_document_json(RagPluginOptions options,
                                                                         std::string file_path, std::string file_type) {
  // Held until this coroutine ends, so the permit covers the worker's whole run, including the
  // wait after a timeout.
  auto permit = co_await options.workers.acquire();
  if (!permit) co_return std::unexpected(join_failure("the document workers are closed"));
  const common::Clock& clock = options.clock != nullptr ? *options.clock : common::system_clock();
  proc::ChildSpec spec;
  spec.program = options.worker_program;
  // By convention "--" ends the options, so a path that begins with a dash is still taken as a
  // path.
  spec.args = {"--", file_path, file_type};
  spec.stdin_mode = proc::StdioMode::null;
  spec.stdout_mode = proc::StdioMode::pipe;
  spec.stderr_mode = proc::StdioMode::null;
  spec.containment = proc::Containment::group;
  // `stat` and the spawn can block, so both go through `run_blocking`. `file_type` is copied, not
  // moved, as it is needed again for the log below.
  auto start = [spec = std::move(spec), file_path, file_type] {
    log_parsing(file_path, file_type);
    return proc::spawn_child(spec);
  };
  auto blocking = common::async::run_blocking(std::move(start));
  auto spawned = co_await std::move(blocking);
  if (!spawned) {
    spdlog::error("Document parser task failed to join");
    co_return std::unexpected(join_failure(spawned.error().text));
  }
  // A reference into `spawned`, which has to outlive the reading below.
  proc::ChildProcess& child = spawned->process;
  const auto executor = co_await asio::this_coro::executor;
  proc::PipeReader reader(executor, std::move(spawned->stdout_pipe));
  auto reading = read_answer_and_wait(child, reader);
  auto finished = co_await common::async::with_timeout(clock, options.limit, std::move(reading));
  // Whatever the worker left running in its group ends with it.
  child.close_job();
  // No result means the time limit passed. The group was ended just above, so this waits for the
  // worker's exit before the permit is given up.
  if (!finished) {
    co_await child.async_wait();
    spdlog::error("Document parser task failed to join");
    const auto seconds = std::chrono::duration<double>(options.limit).count();
    co_return std::unexpected(join_failure(fmt::format("the document worker was stopped after {}s", seconds)));
  }
  WorkerRun& run = *finished;
  if (run.answer_too_long) {
    spdlog::error("Document parser task failed to join");
    co_return std::unexpected(
        join_failure(fmt::format("the document worker's answer exceeds {} bytes", kWorkerAnswerLimit)));
  }
  // A complete answer counts even when the worker failed while ending after writing it.
  if (!run.answer.empty()) {
    bool panicked = false;
    // The answer's bytes become the result's: at most two copies at a time (the answer and, while
    // it is checked, one of its text).
    auto result = worker_answer_json(std::move(run.answer), &panicked);
    if (panicked) spdlog::error("Document parsing panicked (type: {})", file_type);
    // Returns a text, an error the worker reported itself, or the join failure of a worker that no
    // signal ended. An unusable answer from a worker ended by a signal falls through instead, so
    // that the error names the signal.
    if (result || !result.error().text.starts_with(kJoinFailurePrefix) || !run.status.signal) {
      if (!result && result.error().text.starts_with(kJoinFailurePrefix)) {
        spdlog::error("Document parser task failed to join");
      }
      co_return result;
    }
  }
  spdlog::error("Document parser task failed to join");
  // Reached with an empty answer, or with an unusable one after a signal.
  co_return std::unexpected(join_failure(ending_text(run.status)));
}

platform::webview::Plugin rag_plugin(RagPluginOptions options) {
  platform::webview::Plugin plugin{std::string(kRagPluginName), {}, {}, {}};
  plugin.on_command = [options = std::move(options)](platform::webview::Application&,
                                                      const platform::webview::CommandRequest& request,
                                                      platform::webview::Responder responder) {
    // False says that the command is not this plug-in's. From here on each path returns true, as
    // the responder has been answered or handed on.
    if (request.command != "parse_document") return false;
    auto file_path = text_argument(request.args, "filePath");
    if (!file_path) {
      responder.reject(Json("invalid args `filePath` for command `parse_document`: expected a text"));
      return true;
    }
    auto file_type = text_argument(request.args, "fileType");
    if (!file_type) {
      responder.reject(Json("invalid args `fileType` for command `parse_document`: expected a text"));
      return true;
    }
    // `options` is copied, not moved, because the handler serves further commands with it.
    auto call = answer_call(options, std::move(*file_path), std::move(*file_type), std::move(responder));
    // Nothing waits for the detached coroutine, so the page gets its answer only through the
    // responder moved into it.
    asio::co_spawn(options.executor, std::move(call), asio::detached);
    return true;
  };
  return plugin;
}

}  // namespace vellumo::core::plugins::rag

#include <boost/asio/this_coro.hpp>

#include <charconv>

#include "common/async/both.h"
#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/text/ascii.h"
#include "common/text/line_assembler.h"
#include "common/text/utf8.h"
#include "src/core/blender/process/blender_process.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::blender::process {

namespace proc = platform::process;

namespace {

// Appends what the pipe yields to `into` until its end (cut at the cap, the rest drained); a
// cancelled read keeps what came before it.
// `cut`: the cap ended the text (the rest of the stream is dropped), kept over the reads.
asio::awaitable<void> read_into(proc::PipeReader& reader, std::string& into, bool& cut) {
  for (;;) {
    auto chunk = co_await reader.read_chunk();
    if (!chunk || chunk->empty()) break;
    append_captured(into, cut, std::string_view(reinterpret_cast<const char*>(chunk->data()), chunk->size()));
  }
}

asio::awaitable<void> read_outputs(proc::PipeReader& out, std::optional<proc::PipeReader>& err, CapturedRun& run) {
  if (!err) {
    co_await read_into(out, run.output, run.output_cut);
    co_return;
  }
  auto output = read_into(out, run.output, run.output_cut);
  auto error_output = read_into(*err, run.error_output, run.error_output_cut);
  // Both readers cancelled together (a time-out): the first one's cancellation is handed on.
  auto reading = common::async::both(std::move(output), std::move(error_output));
  co_await std::move(reading);
}

// The run ends with the direct child, not with its pipes: a descendant that keeps them open (a
// program that leaves a copy of itself running in a new session) does not hold the caller. What
// the child wrote before it ended is read on for at most `kOutputDrainLimit`.
asio::awaitable<CapturedRun> read_outputs_and_wait(proc::ChildProcess& child, proc::PipeReader& out,
                                                   std::optional<proc::PipeReader>& err, const common::Clock& clock) {
  CapturedRun run;
  auto outputs = read_outputs(out, err, run);
  auto exited = child.async_wait();
  auto first = co_await common::async::race(std::move(outputs), std::move(exited));
  if (first.second) {
    run.status = *first.second;
    auto rest = read_outputs(out, err, run);
    (void)co_await common::async::with_timeout(clock, kOutputDrainLimit, std::move(rest));
    co_return run;
  }
  run.status = co_await child.async_wait();
  co_return run;
}

}  // namespace

bool append_captured(std::string& into, bool& cut, std::string_view bytes, std::size_t cap) {
  if (cut) return true;
  const std::size_t room = cap - std::min(cap, into.size());
  if (bytes.size() <= room) {
    into.append(bytes);
    return false;
  }
  cut = true;
  into.append(bytes.substr(0, room));
  // The line the cap halves, from the last line feed on, through a line assembler ended at a cut.
  const std::size_t last_feed = into.rfind('\n');
  const std::size_t line_start = last_feed == std::string::npos ? 0 : last_feed + 1;
  const std::string halved = into.substr(line_start);
  into.resize(line_start);
  // Read apart from the rest of the output: every YAML anchor's value masked too.
  common::text::LineAssembler lines(&logging::redact_secrets_in_part);
  bool first = true;
  const auto keep = [&](std::string_view part) {
    if (!first) into += '\n';
    first = false;
    into += logging::redact_secrets_in_part(part);
  };
  lines.feed(halved, keep);
  lines.finish(keep, true);
  return true;
}

asio::awaitable<std::expected<CapturedRun, CapturedRunError>> run_captured(proc::ChildSpec spec,
                                                                         const common::Clock& clock,
                                                                         std::chrono::nanoseconds limit,
                                                                         bool capture_error_output) {
  spec.stdin_mode = proc::StdioMode::null;
  spec.stdout_mode = proc::StdioMode::pipe;
  spec.stderr_mode = capture_error_output ? proc::StdioMode::pipe : proc::StdioMode::null;
  spec.containment = proc::Containment::group;
  auto start = [spec = std::move(spec)] { return proc::spawn_child(spec); };
  auto blocking = common::async::run_blocking(std::move(start));
  auto spawned = co_await std::move(blocking);
  if (!spawned) co_return std::unexpected(CapturedRunError{CapturedRunError::Kind::spawn_failed, spawned.error().text});
  proc::ChildProcess& child = spawned->process;
  const auto executor = co_await asio::this_coro::executor;
  proc::PipeReader out(executor, std::move(spawned->stdout_pipe));
  std::optional<proc::PipeReader> err;
  if (capture_error_output) err.emplace(executor, std::move(spawned->stderr_pipe));
  auto captured = read_outputs_and_wait(child, out, err, clock);
  auto finished = co_await common::async::with_timeout(clock, limit, std::move(captured));
  if (!finished) {
    child.close_job();
    co_await child.async_wait();
    co_return std::unexpected(CapturedRunError{CapturedRunError::Kind::timed_out, {}});
  }
  child.close_job();
  co_return std::move(*finished);
}

std::string_view version_probe_error_word(VersionProbeError error) {
  switch (error) {
    case VersionProbeError::timeout: return "timeout";
    case VersionProbeError::spawn_error: return "spawn_error";
    case VersionProbeError::nonzero_exit: return "nonzero_exit";
    case VersionProbeError::parse_error: return "parse_error";
  }
  return "spawn_error";
}

asio::awaitable<std::expected<BlenderVersion, VersionProbeError>> run_version_probe(std::filesystem::path executable,
                                                                                   std::chrono::nanoseconds limit,
                                                                                   const common::Clock& clock) {
  proc::ChildSpec spec;
  spec.program = executable.string();
  // A bare name would be looked up in PATH; a relative path is the caller's exact file.
  if (spec.program.find('/') == std::string::npos) spec.program = "./" + spec.program;
  spec.args = {"--version"};
  auto run_captured_awaitable = run_captured(std::move(spec), clock, limit);
  auto run = co_await std::move(run_captured_awaitable);
  if (!run) {
    co_return std::unexpected(run.error().kind == CapturedRunError::Kind::timed_out ? VersionProbeError::timeout
                                                                                    : VersionProbeError::spawn_error);
  }
  if (!run->status.code) co_return std::unexpected(VersionProbeError::spawn_error);
  if (*run->status.code != 0) co_return std::unexpected(VersionProbeError::nonzero_exit);
  auto version = parse_version_output(common::text::to_valid_utf8(run->output));
  if (!version) co_return std::unexpected(VersionProbeError::parse_error);
  co_return std::move(*version);
}

std::optional<BlenderVersion> VersionProbeCache::find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, version] : entries_) {
    if (key == path) return version;
  }
  return std::nullopt;
}

void VersionProbeCache::store(const std::string& path, BlenderVersion version) {
  std::lock_guard lock(mutex_);
  for (auto& [key, stored] : entries_) {
    if (key == path) {
      stored = std::move(version);
      return;
    }
  }
  entries_.emplace_back(path, std::move(version));
}

VersionProbeCache& version_probe_cache() {
  static VersionProbeCache cache;
  return cache;
}

asio::awaitable<std::expected<BlenderVersion, VersionProbeError>> probe_blender_version(std::filesystem::path executable,
                                                                                       const common::Clock& clock,
                                                                                       VersionProbeCache& cache) {
  const std::string key = executable.string();
  if (auto cached = cache.find(key)) co_return std::move(*cached);
  auto run_version_probe_awaitable = run_version_probe(std::move(executable), kVersionProbeTimeout, clock);
  auto probed = co_await std::move(run_version_probe_awaitable);
  if (probed) cache.store(key, *probed);
  co_return probed;
}

asio::awaitable<VersionBrief> probe_version_brief(std::filesystem::path executable, const common::Clock& clock,
                                                  VersionProbeCache& cache) {
  auto probe_blender_version_awaitable = probe_blender_version(std::move(executable), clock, cache);
  auto probed = co_await std::move(probe_blender_version_awaitable);
  VersionBrief brief;
  if (!probed) {
    brief.failed = true;
    brief.error = probed.error();
  } else {
    brief.major = probed->major;
    brief.minor = probed->minor;
  }
  co_return brief;
}

}  // namespace vellumo::core::blender::process

// The probe's edge: one operation's outcome from its command, the warning
// log, and the line and exit status the program gives.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <optional>
#include <utility>

#include "kestrine/base/log.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/probe/probe_detail.h"

namespace kestrine::probe {
namespace detail {

WarningLog::WarningLog() {
  base::set_minimum_log_level(static_cast<std::uint32_t>(base::LogLevel::Warn));
  base::set_host_log_callback(&WarningLog::record, this);
}

WarningLog::~WarningLog() { base::set_host_log_callback(nullptr, nullptr); }

void WarningLog::record(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                        std::size_t message_len, void* user_data) {
  if (level < static_cast<std::uint32_t>(base::LogLevel::Warn)) return;
  auto* self = static_cast<WarningLog*>(user_data);
  std::lock_guard lock(self->mutex_);
  if (self->lines_.size() >= MAX_REPORTED_WARNINGS) {
    ++self->dropped_;
    return;
  }
  std::string line(target, target_len);
  line += ": ";
  line.append(message, message_len);
  self->lines_.push_back(std::move(line));
}

std::vector<std::string> WarningLog::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out = std::move(lines_);
  lines_.clear();
  if (dropped_ > 0) out.push_back(std::to_string(dropped_) + " more warnings");
  dropped_ = 0;
  return out;
}

}  // namespace detail

ProbeOutcome run_probe_command(const ProbeCommand& command) {
  detail::WarningLog warnings;
  ProbeOutcome outcome;
  try {
    switch (command.verb) {
      case Verb::StorePut:
      case Verb::StoreGet:
      case Verb::StoreObliterate:
      case Verb::StoreVerify:
        outcome = detail::run_store_command(command);
        break;
      default:
        outcome = detail::run_repository_command(command);
        break;
    }
  } catch (const detail::OperationFailed& failed) {
    outcome = ProbeOutcome{};
    outcome.ok = false;
    outcome.error = failed.text;
    outcome.code = failed.code;
  } catch (const std::exception& error) {
    outcome = ProbeOutcome{};
    outcome.ok = false;
    outcome.error = error.what();
    outcome.code = "Internal";
  }
  std::vector<std::string> lines = warnings.take();
  if (!lines.empty()) outcome.fields["warnings"] = lines;
  return outcome;
}

namespace {

// The step and count of a "<step>:<n>" variable; none when unset, malformed or n is 0.
std::optional<std::pair<std::string, std::uint64_t>> step_and_count(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return std::nullopt;
  const std::string value(text);
  const auto colon = value.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::uint64_t n = std::strtoull(value.c_str() + colon + 1, nullptr, 10);
  if (n == 0) return std::nullopt;
  return std::pair{value.substr(0, colon), n};
}

// KESTRINE_PROBE_FAIL_AT=<step>:<n> (step: write, sync, rename, or namelist:
// the opening of a folder for a listing of its names) makes the run's nth
// file step of that kind fail with EIO.
void arm_fault_point() {
  const auto armed = step_and_count(FAIL_AT_VARIABLE);
  if (!armed) return;
  const auto& [step, n] = *armed;
  if (step == "write") io::faults::fail_nth(io::faults::FileStep::Write, n);
  if (step == "sync") io::faults::fail_nth(io::faults::FileStep::Sync, n);
  if (step == "rename") io::faults::fail_nth(io::faults::FileStep::Rename, n);
  if (step == "namelist") io::faults::fail_nth(io::faults::FileStep::NameList, n);
}

// KESTRINE_PROBE_KILL_AT=<step>:<n> (step: write, sync or rename) kills the
// run just before its nth file step of that kind, as a crash at that point;
// merge:<n> just before a merge removes the side files of its nth file whose
// text merged cleanly; aside, look and putback:<n> at the steps of a removal
// of a file only while it is the operation's own (the move to its set-aside
// name, the look there, the move back of what is not removed).
void arm_kill_point() {
  arm_fault_point();
  const auto armed = step_and_count(KILL_AT_VARIABLE);
  if (!armed) return;
  const auto& [step, n] = *armed;
  if (step == "write") io::faults::kill_at_nth(io::faults::FileStep::Write, n);
  if (step == "sync") io::faults::kill_at_nth(io::faults::FileStep::Sync, n);
  if (step == "rename") io::faults::kill_at_nth(io::faults::FileStep::Rename, n);
  if (step == "merge") io::faults::kill_at_nth(io::faults::FileStep::MergedText, n);
  if (step == "aside") io::faults::kill_at_nth(io::faults::FileStep::SetAside, n);
  if (step == "look") io::faults::kill_at_nth(io::faults::FileStep::Look, n);
  if (step == "putback") io::faults::kill_at_nth(io::faults::FileStep::PutBack, n);
}

}  // namespace

int probe_main(const std::vector<std::string>& args) {
  arm_kill_point();
  auto command = parse_probe_command(args);
  if (!command) {
    ProbeOutcome outcome;
    outcome.ok = false;
    outcome.error = command.error().text;
    outcome.code = "Usage";
    std::printf("%s\n", outcome_line(outcome).c_str());
    std::fprintf(stderr,
                 "usage: kestrine-probe init|verify <dir> | commit <dir> [-m <message>] | log <dir> [--limit <n>] | "
                 "files <dir> [--rev <revision>] | restore|sync <dir> <revision> [--force] [--reset] | "
                 "branch <dir> <name> [--from <revision>] | switch|checkout <dir> <branch> [--force] [--reset] | "
                 "merge <dir> <branch> [-m <message>] | stage <dir> <path> [--resolved] | "
                 "store-put <store-dir> <file> | store-get <store-dir> <address> <out> | "
                 "store-obliterate <store-dir> <address> | store-verify <store-dir>\n"
                 "a merge stopped once it recorded itself (killed, or left with conflicts) is finished by "
                 "commit <dir>: a revision with both parents; files a killed merge had not written yet are "
                 "merged again first, and a conflict left stops the commit until it is resolved: "
                 "stage <dir> <path> --resolved stages the file as it stands as the decision there\n");
    return EXIT_USAGE;
  }
  const ProbeOutcome outcome = run_probe_command(*command);
  std::printf("%s\n", outcome_line(outcome).c_str());
  std::fflush(stdout);
  // A crash right after the answer (the crash campaigns' kill point): what the
  // operation answered must already be on disk.
  if (std::getenv(KILL_AFTER_ANSWER_VARIABLE) != nullptr) ::kill(::getpid(), SIGKILL);
  if (outcome.after_answer) {
    try {
      outcome.after_answer();
    } catch (const detail::OperationFailed& failed) {
      std::fprintf(stderr, "after the answer: %s\n", failed.text.c_str());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "after the answer: %s\n", error.what());
    }
  }
  return outcome.ok ? EXIT_OK : EXIT_FAILED;
}

}  // namespace kestrine::probe

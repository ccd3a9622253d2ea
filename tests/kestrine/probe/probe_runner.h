// Runs the built `kestrine-probe` as a child process, optionally killing it
// with SIGKILL after a delay, and hands back its exit, its JSON line and its
// standard error. The program's path comes from the build (KESTRINE_PROBE_PATH).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace kestrine::probe::testing {

// No run may take longer: a probe that hangs is killed and reported as such.
inline constexpr std::chrono::seconds PROBE_RUN_LIMIT{120};

struct ProbeRun {
  bool killed = false;     // the kill came before the program ended
  bool timed_out = false;  // it was killed for running past PROBE_RUN_LIMIT
  int exit_code = -1;   // when it ended by itself
  nlohmann::json line;  // null when stdout held no JSON line
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};

  bool ok() const { return !killed && exit_code == 0 && line.is_object() && line.value("ok", false); }
  std::string story() const {
    return "exit " + std::to_string(exit_code) + (timed_out ? " (hung, killed)" : killed ? " (killed)" : "") +
           " out: " + out + " err: " + err;
  }
};

inline std::string probe_path() {
#ifdef KESTRINE_PROBE_PATH
  return KESTRINE_PROBE_PATH;
#else
  throw std::runtime_error("KESTRINE_PROBE_PATH is not set by the build");
#endif
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A run killed on purpose may be killed inside the sanitizer's own check at its exit, whose
// tracer then writes that it could not stop the threads: a check cut short, not a finding. So
// such a run's sanitizer output goes to a folder of its own (`log_path` given last overrides the
// test's), and afterwards only what is a finding is handed on to the test's own report folder:
// everything when the run ended by itself, the sanitizers' reports of a fault when it was killed.
namespace detail {

constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"};

// The child's environment: the parent's, each sanitizer's options sending its reports under
// `folder`. Empty when no sanitizer options are set (an uninstrumented build).
inline std::vector<std::string> environment_reporting_to(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  bool any = false;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    for (const char* name : kSanitizerOptions) {
      if (text.rfind(std::string(name) + "=", 0) == 0) {
        text += ":log_path=" + (folder / "report").string();
        any = true;
      }
    }
    out.push_back(std::move(text));
  }
  if (!any) out.clear();
  return out;
}

// The test's own report prefix (the last `log_path` of the first sanitizer options set).
inline std::optional<std::string> test_report_prefix() {
  for (const char* name : kSanitizerOptions) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string options(value);
    const auto at = options.rfind("log_path=");
    if (at == std::string::npos) continue;
    const auto end = options.find(':', at);
    return options.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
  }
  return std::nullopt;
}

inline void hand_on_findings(const std::filesystem::path& folder, bool killed) {
  std::error_code ec;
  const auto prefix = test_report_prefix();
  for (const auto& file : std::filesystem::directory_iterator(folder, ec)) {
    const std::string text = slurp(file.path());
    bool finding = false;
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer: detected", "WARNING: ThreadSanitizer",
                               "runtime error:"}) {
      finding = finding || text.find(marker) != std::string::npos;
    }
    if (!finding && killed) continue;
    if (prefix) {
      std::ofstream(*prefix + "." + file.path().filename().string() + ".killed-run", std::ios::binary) << text;
    } else {
      // Run outside the report-checking wrapper: the finding goes where the sanitizer would put it.
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
  }
  std::filesystem::remove_all(folder, ec);
}

}  // namespace detail

// Runs the probe with `args`, its output in files under `scratch`. With
// `kill_after` the child gets SIGKILL once that much time has passed.
// `extra_environment` ("NAME=value" each) is added to the child's environment.
inline ProbeRun run_probe(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                          std::optional<std::chrono::microseconds> kill_after = std::nullopt,
                          const std::vector<std::string>& extra_environment = {}) {
  const std::filesystem::path out_path = scratch / "probe.out";
  const std::filesystem::path err_path = scratch / "probe.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string program = probe_path();
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::filesystem::path reports = scratch / "sanitizer-reports";
  std::vector<std::string> environment;
  if (kill_after) {
    std::filesystem::create_directories(reports);
    environment = detail::environment_reporting_to(reports);
  }
  if (!extra_environment.empty()) {
    if (environment.empty()) {
      for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);

  ProbeRun run;
  int status = 0;
  const auto deadline = start + (kill_after ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*kill_after)
                                            : std::chrono::duration_cast<std::chrono::steady_clock::duration>(PROBE_RUN_LIMIT));
  // Poll for an early end so that a kill never reaches a reused pid.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.timed_out = !kill_after;
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::microseconds(500)));
  }
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (WIFSIGNALED(status)) {
    run.killed = WTERMSIG(status) == SIGKILL;
    run.exit_code = -WTERMSIG(status);
  } else {
    run.exit_code = WEXITSTATUS(status);
  }
  if (kill_after) detail::hand_on_findings(reports, run.killed);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  const auto newline = run.out.find('\n');
  if (newline != std::string::npos) {
    run.line = nlohmann::json::parse(run.out.substr(0, newline), nullptr, false);
    if (run.line.is_discarded()) run.line = nullptr;
  }
  return run;
}

}  // namespace kestrine::probe::testing

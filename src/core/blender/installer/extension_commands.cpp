#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/text/utf8.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::blender::installer {

namespace proc = platform::process;

std::string_view extension_step_label(const ExtensionStep& step) {
  switch (step.kind) {
    case ExtensionStep::Kind::repo_list: return "repo-list";
    case ExtensionStep::Kind::repo_add: return "repo-add";
    case ExtensionStep::Kind::install_file: return "install";
  }
  return "install";
}

std::vector<std::string> extension_step_arguments(const ExtensionStep& step,
                                                  const std::filesystem::path& default_archive) {
  std::vector<std::string> args = {"--command", "extension"};
  switch (step.kind) {
    case ExtensionStep::Kind::repo_list:
      args.emplace_back("repo-list");
      break;
    case ExtensionStep::Kind::repo_add:
      args.insert(args.end(), {"repo-add", "--name", "User Default", "user_default"});
      break;
    case ExtensionStep::Kind::install_file:
      args.insert(args.end(), {"install-file", "-r", step.repo_module, "--enable",
                               common::text::to_valid_utf8(step.archive.value_or(default_archive).string())});
      break;
  }
  return args;
}

proc::Environment extension_child_environment(const std::function<const char*(const char*)>& read) {
  static constexpr const char* kKept[] = {"HOME",        "TMPDIR",      "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                          "XDG_RUNTIME_DIR", "http_proxy", "https_proxy", "no_proxy",
                                          "all_proxy",   "HTTP_PROXY",  "HTTPS_PROXY",     "NO_PROXY",
                                          "ALL_PROXY"};
  proc::Environment environment;
  for (const char* name : kKept) {
    if (const char* value = read(name)) environment.emplace_back(name, value);
  }
  return environment;
}

asio::awaitable<std::variant<CapturedCommand, DeadlineExhausted, std::string>> run_extension_step(
    StepRun run, const common::Clock& clock) {
  const auto now = clock.monotonic_now();
  if (run.deadline <= now) co_return DeadlineExhausted{};
  const auto limit = std::min<std::chrono::nanoseconds>(run.deadline - now, kExtensionStepTimeout);
  proc::ChildSpec spec;
  spec.program = run.executable.string();
  if (spec.program.find('/') == std::string::npos) spec.program = "./" + spec.program;
  spec.args = extension_step_arguments(run.step, run.default_archive);
  spec.env = extension_child_environment();
  auto run_captured_awaitable = process::run_captured(std::move(spec), clock, limit, true);
  auto finished = co_await std::move(run_captured_awaitable);
  if (!finished) {
    if (finished.error().kind == process::CapturedRunError::Kind::timed_out) {
      co_return fmt::format("Extension {} timed out after {}s", extension_step_label(run.step),
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    co_return fmt::format("Failed to spawn Blender: {}", finished.error().text);
  }
  CapturedCommand captured;
  // A child ended by a signal has the code the shell gives it, 128 plus the signal.
  const auto& status = finished->status;
  captured.exit_code = static_cast<std::uint32_t>(status.code ? *status.code : status.signal ? 128 + *status.signal : -1);
  captured.signal = finished->status.signal;
  captured.output = std::move(finished->output);
  captured.error_output = std::move(finished->error_output);
  co_return captured;
}

asio::awaitable<std::variant<std::vector<ListedRepository>, DeadlineExhausted, std::string>>
list_extension_repositories(fs::path executable, common::MonotonicTime deadline, const common::Clock& clock) {
  StepRun step{std::move(executable), {}, ExtensionStep::repo_list(), deadline};
  auto run_extension_step_awaitable = run_extension_step(std::move(step), clock);
  auto ran = co_await std::move(run_extension_step_awaitable);
  if (std::holds_alternative<DeadlineExhausted>(ran)) co_return DeadlineExhausted{};
  if (auto* failure = std::get_if<std::string>(&ran)) co_return std::move(*failure);
  const auto& captured = std::get<CapturedCommand>(ran);
  auto parsed = parse_repo_list(join_output(captured.output, captured.error_output));
  if (!parsed) co_return std::move(parsed.error());
  co_return std::move(*parsed);
}

std::optional<std::string> blender_version_gate(std::optional<MajorMinor> version) {
  if (!version || *version >= MajorMinor{4, 2}) return std::nullopt;
  return fmt::format("Blender {}.{} found but {}.{}+ is required to install the extension; please update Blender.",
                     version->first, version->second, 4, 2);
}

asio::awaitable<std::expected<InstallFileOutcome, std::string>> run_install_file(locator::BlenderInstall blender,
                                                                                fs::path archive, std::string module,
                                                                                const common::Clock& clock,
                                                                                process::BlenderScanner* scanner) {
  if (auto refused = blender_version_gate(blender.version)) co_return std::unexpected(std::move(*refused));
  const auto started = clock.monotonic_now();
  const fs::path executable(strip_verbatim_prefix(blender.path.string()));
  const fs::path handed(strip_verbatim_prefix(archive.string()));
  // Named: g++ 12 destroys an aggregate temporary of a co_await expression twice.
  StepRun step{executable, handed, ExtensionStep::install_file(module, handed), started + kExtensionStepTimeout};
  auto run_extension_step_awaitable = run_extension_step(std::move(step), clock);
  auto ran = co_await std::move(run_extension_step_awaitable);
  if (auto* failure = std::get_if<std::string>(&ran)) co_return std::unexpected(std::move(*failure));
  if (std::holds_alternative<DeadlineExhausted>(ran)) {
    co_return std::unexpected(fmt::format("Extension install timed out after {}s", kExtensionStepTimeout.count()));
  }
  const auto duration = clock.monotonic_now() - started;
  auto open_versions = co_await check_gui_open_during_install(scanner != nullptr ? *scanner : process::blender_scanner());
  auto summary = summarize_install_run(std::get<CapturedCommand>(ran), duration, module, handed);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  summary->open_gui_versions = std::move(open_versions);
  spdlog::info("[blender-installer] install-file output: {}", summary->output_tail);
  log_child_status(summary->output);
  co_return std::move(*summary);
}

asio::awaitable<std::vector<process::MajorMinor>> check_gui_open_during_install(process::BlenderScanner& scanner) {
  auto running = co_await scanner.scan_lenient();
  std::vector<process::MajorMinor> versions;
  if (!running || running->empty()) co_return versions;
  std::vector<std::string> texts;
  for (const process::RunningBlender& entry : *running) {
    if (!entry.version) continue;
    versions.push_back(*entry.version);
    texts.push_back(fmt::format("{}.{}", entry.version->first, entry.version->second));
  }
  spdlog::warn(
      "[blender-installer] a Blender GUI is already running during install; the --enable prefs write may be "
      "overwritten when it exits; the startup script re-enables on next Blender launch");
  report_install_warning("blender_open_during_install",
                                  fmt::format("running={} versions={}", running->size(), fmt::join(texts, ", ")));
  co_return versions;
}

}  // namespace vellumo::core::blender::installer

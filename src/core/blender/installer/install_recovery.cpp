#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "common/async/timer.h"
#include "src/core/blender/installer/blender_installer.h"

namespace vellumo::core::blender::installer {

namespace {

struct RecoveryFailure {
  enum class Kind { repo_list, repo_add, retry, verification, budget };
  Kind kind = Kind::budget;
  std::string text;

  std::string display() const {
    switch (kind) {
      case Kind::repo_list: return fmt::format("repo-list failed: {}", text);
      case Kind::repo_add: return fmt::format("repo-add failed: {}", text);
      case Kind::retry: return fmt::format("retry install-file failed: {}", text);
      case Kind::verification: return fmt::format("still missing after retry: {}", text);
      case Kind::budget: break;
    }
    return fmt::format("recovery budget of {}s exhausted", kRecoveryBudget.count());
  }
};

// The recovery's state, kept for its diagnostics.
struct Recovery {
  Recovery(RecoveryInput given, const common::Clock& run_clock) : input(std::move(given)), clock(run_clock) {}
  RecoveryInput input;
  const common::Clock& clock;
  common::MonotonicTime deadline;
  std::optional<fs::path> extensions_root;
  std::string stage = "repo_list";
  std::string choice = "none";
  std::vector<std::string> modules;
  std::optional<ListedRepository> chosen;
  bool retry_ran = false;
  ChildStatus retry_status = ChildStatus::none;
  CliSignature retry_signature = CliSignature::other;
  std::string retry_output;
  std::optional<std::chrono::nanoseconds> retry_duration;
  std::optional<bool> default_repo_disabled_or_removed;
  std::optional<bool> dir_matches_default;
  std::optional<bool> dir_fallback;
  fs::path inspected_folder;

  std::string install_source() const { return input.stored_path ? "override" : "detected"; }
  std::string target_module() const { return input.target ? input.target->module : std::string(kDefaultRepoModule); }
};

std::vector<std::string> modules_of(const std::vector<ListedRepository>& repositories) {
  std::vector<std::string> out;
  for (const ListedRepository& repository : repositories) out.push_back(repository.module);
  return out;
}

using Listing = std::variant<std::vector<ListedRepository>, DeadlineExhausted, std::string>;

// The listing, or the failure it ends the recovery with.
std::expected<std::vector<ListedRepository>, RecoveryFailure> listing_or_failure(Listing listing) {
  if (std::holds_alternative<DeadlineExhausted>(listing)) return std::unexpected(RecoveryFailure{});
  if (auto* failure = std::get_if<std::string>(&listing)) {
    return std::unexpected(RecoveryFailure{RecoveryFailure::Kind::repo_list, std::move(*failure)});
  }
  return std::move(std::get<std::vector<ListedRepository>>(listing));
}

std::string run_result_text(const std::variant<CapturedCommand, DeadlineExhausted, std::string>& ran) {
  if (const auto* captured = std::get_if<CapturedCommand>(&ran)) return exit_status_text(*captured);
  if (const auto* failure = std::get_if<std::string>(&ran)) return *failure;
  return "deadline exhausted";
}

// Chooses (or creates) the repository to install into.
asio::awaitable<std::expected<void, RecoveryFailure>> choose_repository(Recovery& state) {
  const fs::path executable(strip_verbatim_prefix(state.input.blender.path.string()));
  auto list_extension_repositories_awaitable = list_extension_repositories(executable, state.deadline, state.clock);
  auto first = listing_or_failure(co_await std::move(list_extension_repositories_awaitable));
  if (!first) co_return std::unexpected(std::move(first.error()));
  state.modules = modules_of(*first);
  if (state.extensions_root) {
    std::error_code error;
    const bool folder = fs::exists(*state.extensions_root / std::string(kDefaultRepoModule), error);
    const bool listed = std::any_of(first->begin(), first->end(),
                                    [](const ListedRepository& r) { return r.module == kDefaultRepoModule; });
    state.default_repo_disabled_or_removed = folder && !listed;
  }
  if (auto chosen = choose_listed_repository(*first)) {
    state.chosen = chosen->repository;
    state.choice = chosen->label;
    co_return std::expected<void, RecoveryFailure>{};
  }
  state.stage = "repo_add";
  state.choice = "created_default";
  StepRun add_step{executable, {}, ExtensionStep::repo_add(), state.deadline};
  auto run_extension_step_awaitable = run_extension_step(std::move(add_step), state.clock);
  auto added = co_await std::move(run_extension_step_awaitable);
  if (std::holds_alternative<DeadlineExhausted>(added)) co_return std::unexpected(RecoveryFailure{});
  if (auto* failure = std::get_if<std::string>(&added)) {
    co_return std::unexpected(RecoveryFailure{RecoveryFailure::Kind::repo_add, std::move(*failure)});
  }
  state.stage = "repo_list";
  auto list_extension_repositories_awaitable_2 = list_extension_repositories(executable, state.deadline, state.clock);
  auto second = listing_or_failure(co_await std::move(list_extension_repositories_awaitable_2));
  if (!second) co_return std::unexpected(std::move(second.error()));
  state.modules = modules_of(*second);
  state.stage = "repo_add";
  auto created = first_new_repository(*second, *first);
  if (!created) {
    co_return std::unexpected(
        RecoveryFailure{RecoveryFailure::Kind::repo_add, "no new local repository was listed after repo-add"});
  }
  state.chosen = std::move(*created);
  co_return std::expected<void, RecoveryFailure>{};
}

// The folder whose "vellumo" copy is inspected.
fs::path folder_to_inspect(Recovery& state) {
  const fs::path listed = state.chosen->directory.value_or(fs::path());
  std::error_code error;
  if (state.chosen->directory_replaced && !fs::exists(listed, error) && state.extensions_root &&
      fs::exists(*state.extensions_root / state.chosen->module, error)) {
    state.dir_fallback = true;
    return *state.extensions_root / state.chosen->module;
  }
  state.dir_fallback = false;
  return listed;
}

asio::awaitable<std::expected<void, RecoveryFailure>> retry_and_verify(Recovery& state) {
  state.stage = "retry_install";
  const auto now = state.clock.monotonic_now();
  const auto left = state.deadline > now ? state.deadline - now : std::chrono::nanoseconds(0);
  const auto pause = std::min<std::chrono::nanoseconds>(kRecoverySettleWait, left);
  if (state.input.settle_wait) {
    co_await state.input.settle_wait(pause);
  } else {
    co_await common::async::sleep_for(state.clock, pause);
  }
  const fs::path executable(strip_verbatim_prefix(state.input.blender.path.string()));
  const fs::path archive(strip_verbatim_prefix(archive_path_of(state.input.archive).string()));
  const std::string module = state.chosen->module;
  const auto started = state.clock.monotonic_now();
  StepRun retry_step{executable, archive, ExtensionStep::install_file(module, archive), state.deadline};
  auto run_extension_step_awaitable = run_extension_step(std::move(retry_step), state.clock);
  auto ran = co_await std::move(run_extension_step_awaitable);
  if (std::holds_alternative<DeadlineExhausted>(ran)) co_return std::unexpected(RecoveryFailure{});
  if (auto* failure = std::get_if<std::string>(&ran)) {
    co_return std::unexpected(RecoveryFailure{RecoveryFailure::Kind::retry, std::move(*failure)});
  }
  const auto& captured = std::get<CapturedCommand>(ran);
  state.retry_ran = true;
  state.retry_duration = state.clock.monotonic_now() - started;
  state.retry_output = join_output(captured.output, captured.error_output);
  state.retry_status = child_status_of(state.retry_output);
  state.retry_signature = cli_signature_of(state.retry_output, module, archive);
  if (state.input.target && state.chosen->directory) {
    state.dir_matches_default = fs::path(state.input.target->directory).compare(*state.chosen->directory) == 0;
  }

  state.stage = "verify";
  state.inspected_folder = folder_to_inspect(state);
  auto problem = inspect_installed_extension(extension_dir_in(state.inspected_folder), state.input.expected_version);
  if (!problem) co_return std::expected<void, RecoveryFailure>{};
  bool original_readable = false;
  if (state.retry_signature == CliSignature::source_zip_unreadable && state.input.archive.staged()) {
    auto archive_is_readable_awaitable = archive_is_readable(state.input.unstaged_archive);
    original_readable = co_await std::move(archive_is_readable_awaitable);
  }
  if (original_readable) {
    const fs::path original(strip_verbatim_prefix(state.input.unstaged_archive.string()));
    StepRun original_step{executable, original, ExtensionStep::install_file(module, original), state.deadline};
    auto run_extension_step_awaitable = run_extension_step(std::move(original_step), state.clock);
    auto again = co_await std::move(run_extension_step_awaitable);
    if (std::holds_alternative<DeadlineExhausted>(again)) co_return std::unexpected(RecoveryFailure{});
    spdlog::info("[blender-installer] original-path recovery install exit status: {}", run_result_text(again));
    problem = inspect_installed_extension(extension_dir_in(state.inspected_folder), state.input.expected_version);
    if (!problem) co_return std::expected<void, RecoveryFailure>{};
  }
  co_return std::unexpected(RecoveryFailure{RecoveryFailure::Kind::verification, std::move(*problem)});
}

InstallAttemptReport attempt_report(const Recovery& state, const RecoveryFailure& failure,
                                    const std::optional<RepoProbe>& probe) {
  InstallAttemptReport report;
  report.blender_version = state.input.blender.version;
  report.install_stage = state.stage;
  report.repo_choice = state.choice;
  report.install_source = state.install_source();
  report.repo_modules = state.modules;
  if (state.retry_ran) {
    report.output = state.retry_output;
    report.cli_duration = state.retry_duration;
    report.child_status = state.retry_status;
    report.cli_signature = state.retry_signature;
  }
  report.signal_module = state.chosen ? state.chosen->module : state.target_module();
  report.recovery_failure = failure.display();
  report.default_repo_disabled_or_removed = state.default_repo_disabled_or_removed;
  report.dir_matches_default = state.dir_matches_default;
  report.dir_fallback = state.dir_fallback;
  report.repo_probe = probe;
  report.attempt = 2;
  return report;
}

}  // namespace

asio::awaitable<bool> archive_is_readable(fs::path archive) {
  auto job = [archive] { return file_reads_to_end(archive); };
  try {
    auto blocking = common::async::run_blocking(std::move(job));
    co_return co_await std::move(blocking);
  } catch (const std::exception&) {
    co_return false;
  }
}

asio::awaitable<records::InstallStatus> recover_missing_install(RecoveryInput input, const common::Clock& clock) {
  Recovery state(std::move(input), clock);
  const auto& version = state.input.blender.version;
  const std::string expected_folder = state.input.target ? extension_dir_in(state.input.target->directory).string()
                                                         : std::string("an unknown location (Blender version unresolved)");
  spdlog::error("[blender-installer] install-file exited 0 but vellumo is not present at {}; cli output: {}",
                expected_folder, state.input.first_run.output_tail);
  {
    InstallAttemptReport first;
    first.blender_version = version;
    first.install_stage = "install_file";
    first.repo_choice = std::string(repo_choice_label(state.target_module()));
    first.install_source = state.install_source();
    first.output = state.input.first_run.output;
    first.cli_duration = state.input.first_run.cli_duration;
    first.child_status = state.input.first_run.child_status;
    first.cli_signature = state.input.first_run.cli_signature;
    first.signal_module = state.target_module();
    first.attempt = 1;
    report_install_attempt(2, "install_verify_missing_first_attempt", first);
  }
  if (version && state.input.config_root) {
    state.extensions_root =
        locator::blender_version_config_dir(*state.input.config_root, version->first, version->second) / "extensions";
  }
  spdlog::info("[blender-installer] recovering: listing Blender's extension repositories");
  state.deadline = clock.monotonic_now() + kRecoveryBudget;

  auto outcome = co_await choose_repository(state);
  if (outcome) outcome = co_await retry_and_verify(state);

  if (outcome) {
    spdlog::info("[blender-installer] vellumo {} installed into repository {} after recovery ({})",
                 state.input.expected_version, state.chosen->module, state.choice);
    if (version && !state.input.targets_file.empty()) {
      const fs::path default_folder =
          state.input.config_root ? default_target_folder(*state.input.config_root, *version) : fs::path();
      auto saved = save_install_target(state.input.targets_file, *version,
                                       InstallTarget{state.chosen->module, state.inspected_folder.string()}, default_folder);
      if (!saved) {
        spdlog::warn("[blender-installer] could not save the install target: {}", saved.error());
        report_install_warning("install_target_save_failed", saved.error());
      }
    }
    write_startup_script(state.input.config_root, version);
    co_return records::InstallInstalled{state.input.expected_version};
  }

  const RecoveryFailure& failure = outcome.error();
  if (state.retry_ran && state.retry_signature == CliSignature::source_zip_unreadable) {
    auto recheck_bundled_archive_awaitable = recheck_bundled_archive(state.input.archive, "retry_install");
    co_return co_await std::move(recheck_bundled_archive_awaitable);
  }
  std::optional<RepoProbe> probe;
  if (failure.kind == RecoveryFailure::Kind::verification && state.chosen && state.chosen->directory) {
    probe = probe_repository_dir(*state.chosen->directory);
  }
  spdlog::error("[blender-installer] recovery failed at {} (repo_choice={} signature={} child_status={}): {}",
                state.stage, state.choice, cli_signature_word(state.retry_signature),
                child_status_word(state.retry_status), failure.display());
  const InstallAttemptReport report = attempt_report(state, failure, probe);
  if (failure.kind == RecoveryFailure::Kind::repo_list) report_install_attempt(2, "repo_list_failed", report);
  if (failure.kind == RecoveryFailure::Kind::repo_add) report_install_attempt(3, "repo_add_failed", report);
  report_install_attempt(3, "install_verify_missing", report);
  const bool repo_unavailable =
      failure.kind == RecoveryFailure::Kind::repo_add ||
      (failure.kind == RecoveryFailure::Kind::verification && state.retry_signature == CliSignature::enum_repo_missing);
  if (repo_unavailable) {
    co_return records::InstallFailed{std::string(kRepoUnavailableReason), records::InstallFailureCode::repo_unavailable};
  }
  co_return records::InstallFailed{std::string(kVerifyMissingReason), records::InstallFailureCode::install_verify_missing};
}

}  // namespace vellumo::core::blender::installer

#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/logging/blender_report_scopes.h"

namespace vellumo::core::blender::installer {

namespace {

// One request's state between the steps of the flow.
struct InstallRun {
  const InstallServices& services;
  std::string expected_version;
  locator::BlenderInstall blender;
  std::optional<fs::path> config_root;
  std::optional<InstallTarget> stored_target;
  std::optional<InstallTarget> target;
  bool stored_path = false;

  const common::Clock& clock() const { return *services.clock; }
  process::BlenderScanner* scanner() const { return services.scanner; }
  // None when the application data folder is unknown.
  fs::path targets_file() const {
    return services.app_data_folder.empty() ? fs::path() : install_targets_path(services.app_data_folder);
  }

  records::InstallStatus publish(records::InstallStatus status) const {
    publish_install_status(status, services.emit);
    return status;
  }
  records::InstallStatus fail(std::string reason, records::InstallFailureCode code) const {
    return publish(records::InstallFailed{std::move(reason), code});
  }
  // The start-up script, then "installed".
  records::InstallStatus finish_installed() const {
    write_startup_script(config_root, blender.version);
    return publish(records::InstallInstalled{expected_version});
  }
  void restart_check(const std::vector<MajorMinor>& running) const { note_restart_required(blender.version, running); }
  bool verified() const {
    return probe_installed_copy(config_root, blender.version, stored_target, expected_version).kind ==
           InstalledCopy::Kind::sound;
  }
};

using RunResult = std::expected<InstallFileOutcome, std::string>;

bool has_signature(const RunResult& result, CliSignature signature) {
  return result && result->cli_signature == signature;
}

}  // namespace

asio::awaitable<records::InstallStatus> install_blender_extension(std::shared_ptr<const InstallServices> held) {
  const InstallServices& services = *held;
  InstallRun run{services, {}, {}, {}, {}, {}, false};
  run.publish(records::InstallPending{});

  auto manifest_version = read_manifest_version(services.manifest_text);
  if (!manifest_version) {
    spdlog::error("[blender-installer] {}", kManifestMalformedMessage);
    report_install_error("bundled_manifest_malformed", kManifestMalformedMessage);
    co_return run.fail(std::string(kManifestMalformedMessage), records::InstallFailureCode::install_failed);
  }
  run.expected_version = std::move(*manifest_version);

  std::optional<std::string> stored = services.stored_blender_path ? services.stored_blender_path() : std::nullopt;
  run.stored_path = stored.has_value();
  auto locate_blender_awaitable = locator::locate_blender(stored, services.locator);
  auto located = co_await std::move(locate_blender_awaitable);
  if (!located.found) {
    std::string message;
    records::InstallFailureCode code = records::InstallFailureCode::blender_not_found;
    if (located.skipped_store_path) {
      spdlog::info("[blender-installer] unsupported Store Blender: {}", located.skipped_store_path->string());
      message = std::string(kStoreRefusalMessage);
      report_install_error(classify_install_error(message));
      code = records::InstallFailureCode::store_blender_unsupported;
    } else {
      report_install_warning("blender_not_detected");
      message = std::string(kBlenderNotFoundMessage);
    }
    spdlog::warn("[blender-installer] {}", message);
    co_return run.fail(std::move(message), code);
  }
  run.blender = *located.found;
  setup_coordinator().record_attempted_path(run.blender.path);
  if (!run.blender.version && services.locator.probe) {
    auto probe_awaitable = services.locator.probe(run.blender.path);
    const auto brief = co_await std::move(probe_awaitable);
    run.blender.version = brief.version();
    spdlog::info("[blender-installer] resolved Blender version for {}: {}", run.blender.path.string(),
                 run.blender.version ? fmt::format("{}.{}", run.blender.version->first, run.blender.version->second)
                                     : std::string("unknown"));
  }
  run.config_root = locator::blender_config_root_for(run.blender.path, services.locator.environment);

  if (run.blender.version) run.stored_target = stored_install_target(run.targets_file(), *run.blender.version);
  run.target = default_install_target(run.config_root, run.blender.version, run.stored_target);
  const InstalledCopy present =
      probe_installed_copy(run.config_root, run.blender.version, run.stored_target, run.expected_version);
  if (present.kind == InstalledCopy::Kind::sound) {
    spdlog::info("[blender-installer] vellumo {} already installed for selected Blender; skipping", run.expected_version);
    co_return run.finish_installed();
  }
  if (present.kind == InstalledCopy::Kind::problem && run.blender.version) {
    record_install_repair(present.problem, *run.blender.version, !run.stored_target.has_value());
  }

  const auto resource = resolve_bundled_archive(services.resource_folder);
  if (!resource) {
    const std::string message =
        fmt::format("bundled extension zip not found at resource '{}'",
                    (services.resource_folder / std::string(kBundledArchiveResource)).string());
    spdlog::error("[blender-installer] {}", message);
    report_install_error("bundled_zip_missing", message);
    co_return run.fail(message, records::InstallFailureCode::install_failed);
  }
  StagedArchive archive{*resource, nullptr, {}, 0};
  {
    const fs::path source = *resource;
    const common::Clock* clock = services.clock;
    const fs::path temp_folder = services.temp_folder;
    auto job = [source, clock, temp_folder] { return prepare_install_archive(source, *clock, temp_folder); };
    std::optional<std::variant<StagedArchive, records::InstallStatus>> prepared;
    std::string failure;
    try {
      auto blocking = common::async::run_blocking(std::move(job));
      prepared = co_await std::move(blocking);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!prepared) {
      spdlog::warn("[blender-installer] archive staging task failed: {}; using bundled path", failure);
      logging::report_zip_staging_failed(std::nullopt, "blocking_task_failed");
    } else if (auto* status = std::get_if<records::InstallStatus>(&*prepared)) {
      co_return run.publish(std::move(*status));
    } else {
      archive = std::move(std::get<StagedArchive>(*prepared));
    }
  }

  const std::string module = run.target ? run.target->module : std::string(kDefaultRepoModule);
  auto run_install_file_awaitable = run_install_file(run.blender, archive_path_of(archive), module, run.clock(),
                                                     run.scanner());
  RunResult result = co_await std::move(run_install_file_awaitable);
  bool verified = run.verified();
  bool retry_unstaged = false;
  if (!verified && archive.staged() && has_signature(result, CliSignature::source_zip_unreadable)) {
    auto archive_is_readable_awaitable = archive_is_readable(*resource);
    retry_unstaged = co_await std::move(archive_is_readable_awaitable);
  }
  if (retry_unstaged) {
    auto run_install_file_awaitable = run_install_file(run.blender, *resource, module, run.clock(), run.scanner());
    RunResult second = co_await std::move(run_install_file_awaitable);
    const bool second_verified = run.verified();
    if (second_verified || (!run.target && has_signature(second, CliSignature::other))) {
      result = std::move(second);
      verified = second_verified;
    }
  }

  if (!verified && has_signature(result, CliSignature::source_zip_unreadable)) {
    auto recheck_bundled_archive_awaitable = recheck_bundled_archive(archive, "install_file");
    co_return run.publish(co_await std::move(recheck_bundled_archive_awaitable));
  }
  if (!result && verified) {
    spdlog::warn("[blender-installer] install-file failed but vellumo {} is present on disk; continuing: {}",
                 run.expected_version, result.error());
    report_install_warning("install_exit_nonzero_but_present", result.error());
    run.restart_check(co_await check_gui_open_during_install(run.scanner() ? *run.scanner() : process::blender_scanner()));
    co_return run.finish_installed();
  }
  if (!result) {
    spdlog::error("[blender-installer] install failed: {}", result.error());
    report_install_error(classify_install_error(result.error()), result.error());
    co_return run.fail(result.error(), install_failure_code_of(result.error()));
  }
  if (verified || (!run.target && result->cli_signature == CliSignature::other)) {
    spdlog::info("[blender-installer] vellumo {} installed via {}", run.expected_version, run.blender.path.string());
    if (verified) run.restart_check(result->open_gui_versions);
    co_return run.finish_installed();
  }
  RecoveryInput recovery{run.blender, run.target,       run.config_root,      archive,
                         *resource,   *result,          run.stored_path,      run.expected_version,
                         run.targets_file(), services.settle_wait};
  const auto open_versions = result->open_gui_versions;
  auto recover_missing_install_awaitable = recover_missing_install(std::move(recovery), run.clock());
  records::InstallStatus status = co_await std::move(recover_missing_install_awaitable);
  if (std::holds_alternative<records::InstallInstalled>(status)) run.restart_check(open_versions);
  co_return run.publish(std::move(status));
}

}  // namespace vellumo::core::blender::installer

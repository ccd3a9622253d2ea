/*
 * Works out the per-user folder that holds install lineage, fills it in from a detached start-up
 * thread, and turns marker files waiting there into reports. Hooks set through
 * set_lineage_services live in one mutex-guarded global, and each entry point works on its own
 * copy, so hooks must be wired before the call that is to use them. Both the back-fill and the
 * drain find the profile folder the same way and append the same lineage root to it. Failures end
 * in a report or a log line rather than reaching the start-up code.
 */
#include "installer/lineage/lineage.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "common/os_error/os_error.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "installer/lineage/modes.h"

namespace vellumo::installer::lineage {

namespace fs = std::filesystem;

// Accepts only absolute paths on a local drive or under "/". "\\?\C:\Users\a" loses its
// four-character prefix and passes as "C:\Users\a", while "\\?\UNC\srv\x", "//srv/x" and the
// drive-relative "C:x" are refused.
bool is_usable_local_path(std::string_view path) {
  if (path.empty() || !common::text::is_valid_utf8(path)) return false;
  std::string_view rest = path;
  constexpr std::string_view kExtendedPrefix = "\\\\?\\";
  if (rest.starts_with(kExtendedPrefix)) {
    rest.remove_prefix(kExtendedPrefix.size());
    if (rest.size() >= 4 && common::text::iequals(rest.substr(0, 4), "UNC\\")) return false;
  }
  if (rest.starts_with("\\\\") || rest.starts_with("//")) return false;
  const bool drive_absolute = rest.size() >= 3 &&
                              ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
                              rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/');
  if (!drive_absolute && !rest.starts_with('/')) return false;
  std::size_t start = 0;
  // The bound includes rest.size() so that a trailing separator yields one last empty component.
  // For "/a" the components are "" and "a", then start becomes 3 and the loop ends. Whole
  // components are compared, so a longer name that merely contains a refused one passes.
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view component = rest.substr(start, end - start);
    if (common::text::iequals(component, "systemprofile") || common::text::iequals(component, "serviceprofiles")) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

fs::path install_lineage_root(const fs::path& local_profile) {
  return local_profile / "Vellumo" / "install-lineage-v1";
}

// An unset or unusable variable falls through to the next one. With only HOME=/home/a set, the
// result is /home/a/.local/state.
std::optional<fs::path> local_app_data_dir(const std::function<const char*(const char*)>& environment) {
  if (const char* local = environment("LOCALAPPDATA"); local != nullptr && is_usable_local_path(local)) {
    return fs::path(local);
  }
  if (const char* state = environment("XDG_STATE_HOME"); state != nullptr && is_usable_local_path(state)) {
    return fs::path(state);
  }
  if (const char* home = environment("HOME"); home != nullptr && is_usable_local_path(home)) {
    return fs::path(home) / ".local" / "state";
  }
  return std::nullopt;
}

namespace {

// Eight random bytes give 16 hex digits; if the generator fails, the process id is used so that
// setting a marker aside can still go ahead.
std::string random_suffix() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fmt::format("{}", static_cast<unsigned long>(::getpid()));
  }
  std::string text;
  for (unsigned char byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

std::mutex g_services_mutex;
LineageServices g_services;

// The installer side's back-fill, in the answer form the start-up thread expects.
std::expected<BackfillResult, BackfillFailure> installed_copy_backfill(const fs::path& lineage_root) {
  const auto outcome = backfill_lineage(lineage_root);
  // Only the malformed case stays distinct, because it alone changes the level and code of the
  // report.
  if (!outcome) return std::unexpected(BackfillFailure{outcome.error() == LineageFailure::MalformedState});
  return *outcome == BackfillOutcome::Deferred ? BackfillResult::deferred : BackfillResult::complete;
}

// Returns a copy so that hooks run with the mutex released, and one may itself call
// set_lineage_services without deadlock. The default back-fill goes into the copy only; the stored
// hooks stay as they were wired.
LineageServices services() {
  std::lock_guard lock(g_services_mutex);
  LineageServices wired = g_services;
  if (!wired.backfill_install_lineage) wired.backfill_install_lineage = installed_copy_backfill;
  return wired;
}

std::optional<fs::path> profile_folder(const LineageServices& wired) {
  // A wired lookup has the last word: if it finds no folder, the built-in one is not tried.
  return wired.local_app_data_dir ? wired.local_app_data_dir() : local_app_data_dir();
}

}  // namespace

std::expected<DrainOutcome, std::string> drain_pending_diagnostics(const fs::path& lineage_root) {
  DrainOutcome outcome;
  const fs::path folder = lineage_root / kPendingDiagnosticsFolder;
  // The folder itself is opened without following a link at its place.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    // No folder means nothing is pending, which is success with an empty outcome.
    if (errno == ENOENT) return outcome;
    return std::unexpected(fmt::format("cannot open {}: {}", folder.string(), common::os_error_text(errno)));
  }
  for (std::string_view code : kPendingDiagnosticCodes) {
    const std::string name(code);
    struct stat facts {};
    // A link is examined itself, not its target, so it fails the regular-file test below and is
    // set aside.
    if (::fstatat(dir, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(dir);
      return std::unexpected(fmt::format("cannot inspect {}: {}", name, common::os_error_text(error)));
    }
    // Only an empty marker is a diagnostic; anything written into one is set aside unread.
    if (S_ISREG(facts.st_mode) && facts.st_nlink == 1 && facts.st_size == 0) {
      // Removal comes before the code is recorded, so a marker that cannot be removed is not
      // returned as drained and then met again next time.
      if (::unlinkat(dir, name.c_str(), 0) != 0) {
        const int error = errno;
        ::close(dir);
        return std::unexpected(fmt::format("cannot remove {}: {}", name, common::os_error_text(error)));
      }
      outcome.codes.push_back(name);
      continue;
    }
    // The new name frees the original one for a later marker.
    const std::string aside = fmt::format("{}.invalid-{}", name, random_suffix());
    if (::renameat(dir, name.c_str(), dir, aside.c_str()) != 0) {
      const int error = errno;
      ::close(dir);
      return std::unexpected(fmt::format("cannot set {} aside: {}", name, common::os_error_text(error)));
    }
    outcome.quarantined = true;
  }
  ::close(dir);
  return outcome;
}

void set_lineage_services(LineageServices wired) {
  std::lock_guard lock(g_services_mutex);
  g_services = std::move(wired);
}

namespace {

// Hands one report to the wired sink.
void file_report(const LineageServices& wired, LineageReportLevel level, std::string_view code) {
  if (wired.report_handled) wired.report_handled(level, kReportArea, code);
}

}  // namespace

void report_backfill_failure(bool malformed) {
  const LineageServices wired = services();
  if (malformed) file_report(wired, LineageReportLevel::warning, "backfill_malformed_state");
  else file_report(wired, LineageReportLevel::error, "backfill_failed");
}

void drain_pending_install_diagnostics() {
  const LineageServices wired = services();
  // Without a sink the markers stay for a run that can file them.
  if (!wired.report_handled || !wired.error_capture_enabled || !wired.error_capture_enabled()) return;
  auto profile = profile_folder(wired);
  if (!profile) {
    spdlog::warn("[install-lineage] pending_diagnostic_profile_unavailable");
    return;
  }
  // Draining deletes markers, so the sink, the capture setting and the profile are all checked
  // before this point.
  auto drained = drain_pending_diagnostics(install_lineage_root(*profile));
  if (!drained) {
    spdlog::warn("[install-lineage] pending_diagnostic_drain_failed");
    return;
  }
  // Filed once per drain, however many markers were set aside.
  if (drained->quarantined) file_report(wired, LineageReportLevel::error, "pending_diagnostic_quarantined");
  for (const std::string& code : drained->codes) file_report(wired, LineageReportLevel::error, code);
}

void run_install_lineage_backfill(const fs::path& lineage_root) {
  const LineageServices wired = services();
  if (!wired.backfill_install_lineage) return;
  auto result = wired.backfill_install_lineage(lineage_root);
  if (!result) {
    report_backfill_failure(result.error().malformed);
  } else if (*result == BackfillResult::deferred) {
    spdlog::info("[install-lineage] startup_backfill=deferred");
  } else {
    spdlog::info("[install-lineage] startup_backfill=complete");
  }
}

void start_install_lineage_backfill() {
  const LineageServices wired = services();
  if (!wired.backfill_install_lineage) return;
  auto profile = profile_folder(wired);
  if (!profile) {
    report_backfill_failure(false);
    return;
  }
  try {
    // The root is captured by value because the worker can outlive this call.
    std::thread worker([root = install_lineage_root(*profile)] {
      // Linux limits a thread name to 15 characters plus the terminator and rejects a longer one
      // outright, hence the cut.
      pthread_setname_np(pthread_self(), std::string(kBackfillThreadName).substr(0, 15).c_str());
      run_install_lineage_backfill(root);
    });
    // Destroying a thread object that is still joinable would terminate the program; detaching
    // also keeps start-up from waiting for the back-fill.
    worker.detach();
  } catch (const std::system_error&) {
    // The std::thread constructor throws when no thread can be started; that counts as an ordinary
    // back-fill failure.
    report_backfill_failure(false);
  }
}

}  // namespace vellumo::installer::lineage

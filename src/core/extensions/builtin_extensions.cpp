/*
 * Installs the bundled packages in one ordered run that ends by publishing a list of them. The run
 * first drops the in-memory list and rewrites extensions.json without the agent, then obtains a
 * verified agent, unpacks or reuses the other packages, has the agent's tree checked once more,
 * and only then writes the new list to disk and to memory. A refusal ends it as Withheld with a
 * stage number; a failed install of another package ends it as Failed. The in-memory list sits
 * behind a mutex and the agent's proof flag is an atomic, and the command that lists active
 * extensions reads both.
 */
#include "src/core/extensions/builtin_extensions.h"
#include "src/core/extensions/integrity.h"

#include <atomic>
#include "common/digest/sha256.h"
#include "common/unique_fd/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/json_reader/json_reader.h"
#include "common/os_error/os_error.h"
#include "common/safe_path/safe_path.h"
#include "common/small_file/small_file.h"
#include "platform/process/resource_folder.h"
#include "src/core/app/settings.h"
#include "utils/archive/extract.h"

namespace vellumo::core::extensions {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFingerprintBlockSize = 8192;

// The stages of the run, as the integrity diagnostics number them.
enum Stage : int {
  // These values travel in IntegrityRecord::stage and into the diagnostics, so renumbering them
  // changes what a reported stage means. The sequence goes from 5 to 7.
  kStageExtensionsFolder = 1,
  kStageEnsureFolder = 2,
  kStageWithdrawAgent = 3,
  kStagePreInstallFolder = 4,
  kStageLocateAgent = 5,
  kStageVerifyAgent = 7,
  kStageUnrelatedArchives = 8,
  kStageReverify = 9,
  kStagePublish = 10,
};

using Descriptor = common::UniqueFd;

// Refuses each of the three agent steps with that step's own stage number. A run that uses it
// stops at the first of them, locating the archive, so its diagnostic carries stage 5.
class UnavailableIntegrityServices final : public IntegrityServices {
 public:
  std::expected<AgentArchive, IntegrityRecord> locate_agent_archive(const fs::path&) override {
    return std::unexpected(IntegrityRecord{kStageLocateAgent, "agent extension integrity services are not available"});
  }
  std::expected<AgentVerification, IntegrityRecord> verify_agent_extension(const AgentArchive&, const fs::path&) override {
    return std::unexpected(IntegrityRecord{kStageVerifyAgent, "agent extension integrity services are not available"});
  }
  std::expected<TreeCounts, IntegrityRecord> reverify_agent_extension_tree(const fs::path&, const fs::path&,
                                                                           const AgentVerification&) override {
    return std::unexpected(IntegrityRecord{kStageReverify, "agent extension integrity services are not available"});
  }
  void record_extension_integrity_diagnostic(const IntegrityRecord& record) override {
    spdlog::warn("[extensions] integrity diagnostic stage={} reason={}", record.stage, record.message);
  }
};

// A missing key and a value of another type both give an empty string: {"version": 3} reads as "".
// Callers therefore cannot tell the two apart, and the manifest gets an empty text in both cases.
std::string text_field(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Turns the reader's error code into text, so that callers here handle one error type.
std::expected<std::string, std::string> read_small_file(const fs::path& file, std::size_t max_bytes) {
  auto text = common::read_small_file(file, max_bytes);
  if (!text) return std::unexpected(common::small_file_error_text(text.error()));
  return std::move(*text);
}

// Parses bounded JSON text without recursing deeper than the strict reader allows.
std::optional<nlohmann::json> parse_json(std::string_view text) {
  // The strict reader acts as a gate only and its result is dropped; the second parse builds the
  // value. The gate has to come first, because it bounds the nesting before the general parser
  // sees the text. The catch covers text that passes the gate but that the second parser still
  // rejects.
  auto checked = common::json_reader::parse_document(text);
  if (!checked) return std::nullopt;
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Splits at each "/" and keeps empty parts, so malformed names stay visible to the name check:
// "@acme/notes" gives {"@acme", "notes"}, "a/" gives {"a", ""} and an empty name gives one empty
// part.
std::vector<std::string> package_parts(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    parts.emplace_back(name.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Removes the extension folder below the extensions folder without following a link: a link
// on the way is refused, a link (or file) in the folder's place is removed itself.
std::expected<void, std::string> remove_extension_folder(const fs::path& extensions_folder,
                                                         const std::vector<std::string>& parts) {
  fs::path path = extensions_folder;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    path /= parts[i];
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      // A missing part means that nothing below it exists either, so the removal counts as done.
      if (errno == ENOENT) return {};
      return std::unexpected(fmt::format("cannot inspect {}: {}", path.string(), common::last_os_error_text()));
    }
    const bool last = i + 1 == parts.size();
    if (!last) {
      // For "@acme/notes" this tests "@acme". If it were a link, the next step would look up and
      // delete "notes" wherever the link points, outside the extensions folder.
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(fmt::format("extension folder {} passes through a link or a file", path.string()));
      }
      continue;
    }
    // unlink removes the link itself and leaves its target alone.
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(path.c_str()) != 0) {
        return std::unexpected(fmt::format("cannot remove {}: {}", path.string(), common::last_os_error_text()));
      }
      return {};
    }
    std::error_code error;
    fs::remove_all(path, error);  // never follows a link inside the tree
    if (error) return std::unexpected(fmt::format("cannot remove {}: {}", path.string(), common::os_error_text(error)));
  }
  return {};
}

// Records which archive the folder was unpacked from; the next run compares it to decide whether
// to reinstall. It must be called after unpacking has succeeded, otherwise a half-filled folder
// would carry a matching fingerprint.
std::expected<void, std::string> write_marker(const fs::path& folder, std::string_view fingerprint) {
  const fs::path marker = folder / fs_atomic::kFingerprintMarkerName;
  // Takes away a marker that came out of the archive itself, so that the one left in the folder is
  // written here. A marker that does not exist is fine.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("cannot replace {}: {}", marker.string(), common::last_os_error_text()));
  }
  // O_EXCL with O_NOFOLLOW makes the open fail if something, even a link, has appeared under the
  // name since the unlink, instead of writing through it.
  const Descriptor fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return std::unexpected(fmt::format("cannot write {}: {}", marker.string(), common::last_os_error_text()));
  }
  // write may take fewer bytes than asked. A fingerprint is 71 bytes ("sha256:" and 64 digits); if
  // the first call takes 40, the next one starts at offset 40 with 31 left. An interrupted call is
  // repeated from the same offset.
  std::size_t done = 0;
  while (done < fingerprint.size()) {
    const ssize_t n = ::write(fd.get(), fingerprint.data() + done, fingerprint.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot write {}: {}", marker.string(), common::last_os_error_text()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Drops the leading folder of npm archives, so "package/dist/index.js" lands in
// folder/dist/index.js. The "main" path of package.json is relative to that same root, which is
// why it can be joined to the folder directly. The folder has to exist and be empty of older
// files, which the caller sees to.
std::expected<void, std::string> unpack_package(const fs::path& archive, const fs::path& folder) {
  const Descriptor fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fmt::format("cannot open {}: {}", archive.string(), common::last_os_error_text()));
  return utils::archive::extract_tar_gz(fd.get(), folder, {.strip_first_component = true});
}

// Uses lstat, so a link to a regular file gives false, as does a path that cannot be inspected.
bool is_regular_file_no_link(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// One shared instance for the process, created on first use. It is also the default of
// InstallInputs::services, so it has to outlive every such struct.
IntegrityServices& unavailable_integrity_services() {
  static UnavailableIntegrityServices services;
  return services;
}

// Empties the list and clears the flag under one lock, so a reader sees either the old list or
// none at all.
void PublishedExtensions::reset() {
  std::lock_guard lock(mutex_);
  entries_ = nlohmann::json::array();
  published_ = false;
}

void PublishedExtensions::publish(nlohmann::json entries) {
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  published_ = true;
}

// Hands out a copy made under the lock; the caller can walk it while another thread resets or
// publishes. An empty published list is still a value, unlike one that was not published.
std::optional<nlohmann::json> PublishedExtensions::entries() const {
  std::lock_guard lock(mutex_);
  if (!published_) return std::nullopt;
  return entries_;
}

PublishedExtensions& published_extensions() {
  static PublishedExtensions published;
  return published;
}

namespace {
// Kept apart from the mutex of the published list, so the two can change at different moments. The
// order in which they are written matters: see the reset below and the end of the install run.
std::atomic<bool> g_agent_reverification{false};
}  // namespace

bool agent_reverification_due() { return g_agent_reverification.load(); }
void set_agent_reverification(bool due) { g_agent_reverification.store(due); }

// Clears the flag before the list. A reader that comes between the two still gets the old entries,
// but with the flag down it leaves the agent out.
void reset_extension_manifest_cache() {
  set_agent_reverification(false);
  published_extensions().reset();
}

// Only builds the path and passes on a failure to find the data folder; creating the folder is
// left to ensure_extensions_dir.
std::expected<fs::path, std::string> get_tovra_extensions_path() {
  auto data_folder = app::get_tovra_data_folder_path();
  if (!data_folder) return std::unexpected(data_folder.error());
  return *data_folder / kExtensionsFolderName;
}

fs::path resolve_pre_install_dir(const fs::path& resource_folder) { return resource_folder / "resources" / "pre-install"; }

// Looks with lstat, so a link to a folder is refused even though it would work as one. If the
// first look fails for whatever reason, creation is tried and its error is the one reported.
std::expected<void, IntegrityRecord> ensure_extensions_dir(const fs::path& extensions_folder) {
  struct stat st{};
  if (::lstat(extensions_folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IntegrityRecord{
        kStageEnsureFolder, fmt::format("extensions folder {} is not a plain folder", extensions_folder.string())});
  }
  std::error_code error;
  fs::create_directories(extensions_folder, error);
  if (error) {
    return std::unexpected(IntegrityRecord{kStageEnsureFolder, fmt::format("cannot create {}: {}", extensions_folder.string(),
                                                                           common::os_error_text(error))});
  }
  // create_directories also reports success for a path that already leads to a folder through a
  // link, so the result is inspected again before it is accepted.
  if (::lstat(extensions_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(IntegrityRecord{
        kStageEnsureFolder, fmt::format("extensions folder {} is not a plain folder", extensions_folder.string())});
  }
  return {};
}

// Supplies the interim list that is written before the agent is checked. Entries that are not
// objects are carried over unchanged; every object named as the agent is dropped, duplicates
// included.
nlohmann::json read_manifest_without_agent(const fs::path& extensions_folder) {
  auto entries = nlohmann::json::array();
  auto text = read_small_file(extensions_folder / kManifestFileName, kMaxManifestBytes);
  if (!text) return entries;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return entries;
  for (auto& entry : *parsed) {
    if (entry.is_object() && text_field(entry, "name") == kAgentPackageName) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The member read has two layers: the outer one fails if the archive cannot be read, the inner one
// is empty if neither name occurs. Text that is not valid JSON counts as an unreadable archive.
// The result may be any JSON value, so callers must check that it is an object.
std::expected<nlohmann::json, PackageJsonProblem> read_archive_package_json(const fs::path& archive) {
  const Descriptor fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(PackageJsonProblem::unreadable_archive);
  auto member = utils::archive::read_tar_gz_member(fd.get(), {"package/package.json", "package.json"},
                                                   kMaxPackageJsonBytes);
  if (!member) return std::unexpected(PackageJsonProblem::unreadable_archive);
  if (!*member) return std::unexpected(PackageJsonProblem::no_package_json);
  auto parsed = parse_json(**member);
  if (!parsed) return std::unexpected(PackageJsonProblem::unreadable_archive);
  return std::move(*parsed);
}

// Hashes the compressed file as it lies on disk, so a repacked archive with the same contents
// usually gets another fingerprint and is installed again. With full reads, a file of 20000 bytes
// goes in as 8192, 8192 and 3616 bytes, and a read of 0 ends the loop.
std::expected<std::string, std::string> compute_archive_fingerprint(const fs::path& archive) {
  const Descriptor fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(common::last_os_error_text());
  common::digest::Sha256 sha;
  std::array<unsigned char, kFingerprintBlockSize> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::last_os_error_text());
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return "sha256:" + sha.hex();
}

nlohmann::json build_extension_manifest_entry(std::string_view name, const fs::path& folder, std::string_view entry_file,
                                              std::string_view description, std::string_view version,
                                              std::string_view product_name) {
  nlohmann::json entry = nlohmann::json::object();
  entry["active"] = true;
  entry["description"] = description;
  entry["name"] = name;
  entry["origin"] = folder.string();
  entry["productName"] = product_name;
  // "url" is a plain file path: folder "/data/extensions/@acme/notes" with entry file
  // "dist/index.js" gives "/data/extensions/@acme/notes/dist/index.js". An absolute entry file
  // would replace the folder in this join, so callers pass a relative one.
  entry["url"] = (folder / fs::path(std::string(entry_file))).string();
  entry["version"] = version;
  return entry;
}

// Must pass before a name is turned into a path that gets deleted and refilled. "notes" and
// "@acme/notes" have an accepted shape; "acme/notes" (no "@"), "@/notes" (empty scope), "@acme"
// (scope alone) and "a/b/c" (three parts) are refused by the shape checks.
bool is_safe_package_name(std::string_view name) {
  const auto parts = package_parts(name);
  if (parts.size() == 2 && (parts[0].size() < 2 || parts[0].front() != '@')) return false;
  if (parts.size() != 1 && parts.size() != 2) return false;
  if (parts.size() == 1 && !parts[0].empty() && parts[0].front() == '@') return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The "@" of a scope is cut off before the part is tested, so "@.acme/notes" is refused for
    // its leading dot just as ".acme" would be. The size check above ensures that something is
    // left after the cut.
    const std::string_view part = parts.size() == 2 && i == 0 ? std::string_view(parts[0]).substr(1) : parts[i];
    if (!common::safe_path::is_safe_name(part) || part.front() == '.' || part.find(':') != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Compares the whole name exactly; a name that merely resembles the legacy one passes.
StagedPackageClass classify_staged_agent_package(std::string_view name) {
  return name == kLegacyAgentPackageName ? StagedPackageClass::StaleLegacyAgent : StagedPackageClass::Pass;
}

// inputs.services must not be null. Whenever the run ends early after stage 2, the in-memory list
// stays unpublished, so the active list is empty until a later run completes.
ExtensionInstallOutcome install_builtin_extensions(const InstallInputs& inputs) {
  IntegrityServices& services = *inputs.services;
  const fs::path& extensions_folder = inputs.extensions_folder;
  // Files the diagnostic and builds the outcome together, so a refusal in this function cannot be
  // returned unrecorded. The record is moved only after it has been filed.
  auto withhold = [&](IntegrityRecord record) {
    services.record_extension_integrity_diagnostic(record);
    return ExtensionInstallOutcome{ExtensionInstallOutcome::Kind::Withheld, std::move(record), {}};
  };
  // For errors in installing another package; no integrity diagnostic is filed for these.
  auto fail = [](std::string error) {
    return ExtensionInstallOutcome{ExtensionInstallOutcome::Kind::Failed, {}, std::move(error)};
  };
  const fs::path manifest_path = extensions_folder / kManifestFileName;

  // 1-3. Clear the published copy, make sure of the folder, withdraw the agent from the file.
  reset_extension_manifest_cache();
  if (auto ensured = ensure_extensions_dir(extensions_folder); !ensured) return withhold(ensured.error());
  // Comes before the agent is looked at, so a run that stops later leaves a file that does not
  // name an agent that has not been verified. The other packages' earlier entries stay in it
  // meanwhile.
  if (auto written = fs_atomic::publish_extension_registry(manifest_path, read_manifest_without_agent(extensions_folder),
                                                           inputs.io);
      !written) {
    return withhold(IntegrityRecord{kStageWithdrawAgent, written.error().message()});
  }

  // 4-7. The agent archive and its verified install.
  const fs::path pre_install = resolve_pre_install_dir(inputs.resource_folder);
  auto agent_archive = services.locate_agent_archive(pre_install);
  if (!agent_archive) return withhold(agent_archive.error());
  const bool clean_up = inputs.clean || std::getenv(std::string(kCleanVariable).c_str()) != nullptr;
  spdlog::info("Installing extensions. Clean up: {}", clean_up);
  auto verification = services.verify_agent_extension(*agent_archive, extensions_folder);
  if (!verification) return withhold(verification.error());
  const fs::path agent_folder = extensions_folder / "@vellumo" / "vudod-agent";
  // Starts a new list instead of extending the interim one, with the agent first. A package whose
  // archive is no longer bundled therefore drops out of the list, though its folder is not removed
  // here.
  nlohmann::json entries = nlohmann::json::array();
  entries.push_back(build_extension_manifest_entry(kAgentPackageName, agent_folder, verification->entry_file,
                                                   verification->description, verification->version,
                                                   verification->product_name));

  // 8. Every other archive, in listing order.
  std::error_code error;
  fs::directory_iterator listing(pre_install, error);
  if (error) {
    return withhold(IntegrityRecord{kStageUnrelatedArchives, fmt::format("cannot list {}: {}", pre_install.string(),
                                                                         common::os_error_text(error))});
  }
  // Advancing reports through the error variable instead of throwing; a failure there is picked up
  // after the loop, where it withholds the whole run rather than publishing a partial list.
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) break;
    const fs::path archive = listing->path();
    if (archive.extension() != ".tgz" || archive == agent_archive->path) continue;

    // An archive without a usable description is skipped and the run goes on. Once a package has
    // been accepted, in contrast, an error in fingerprinting or installing it ends the run as
    // Failed.
    auto package = read_archive_package_json(archive);
    if (!package) {
      spdlog::warn("Skipping unreadable unrelated bundled extension archive");
      continue;
    }
    const auto name_field = package->is_object() ? package->find("name") : package->end();
    if (!package->is_object() || name_field == package->end() || !name_field->is_string()) {
      spdlog::warn("Skipping unrelated bundled extension without a package name");
      continue;
    }
    const std::string name = name_field->get<std::string>();
    // This ends the run instead of skipping the archive, because installing under that name would
    // replace the agent's own folder and add a second entry for it.
    if (name == kAgentPackageName) {
      return withhold(IntegrityRecord{
          kStageUnrelatedArchives,
          fmt::format("unrelated bundled archive {} claims the agent package name", archive.filename().string())});
    }
    if (classify_staged_agent_package(name) == StagedPackageClass::StaleLegacyAgent) {
      spdlog::warn("Ignoring stale legacy Vellumo agent extension package; using {}", kAgentPackageName);
      continue;
    }
    if (!is_safe_package_name(name)) {
      spdlog::warn("Skipping unrelated bundled extension with an unsafe package name");
      continue;
    }
    // A "main" that is missing, empty or not a string falls back to "index.js".
    std::string entry_file = text_field(*package, "main");
    if (entry_file.empty()) entry_file = std::string(kDefaultEntryFile);
    auto entry_components = utils::archive::checked_entry_components(entry_file);
    if (!entry_components || entry_components->empty()) {
      spdlog::warn("Skipping unrelated bundled extension '{}' with an unsafe entry file", name);
      continue;
    }

    // The folder is built from the same parts that remove_extension_folder walks, so what is
    // removed and what is created are the same path.
    const auto parts = package_parts(name);
    fs::path folder = extensions_folder;
    for (const auto& part : parts) folder /= part;
    fs::path entry_path = folder;
    for (const auto& component : *entry_components) entry_path /= component;
    auto fingerprint = compute_archive_fingerprint(archive);
    if (!fingerprint) return fail(fingerprint.error());

    // Reuse needs all three: no forced reinstall, a matching marker, and an entry file that is
    // present as a regular file. If only the entry file was deleted, the marker still matches but
    // the package is unpacked again.
    if (!inputs.clean && fs_atomic::tgz_fingerprint_state(folder, *fingerprint) == fs_atomic::FingerprintState::Match &&
        is_regular_file_no_link(entry_path)) {
      spdlog::info("Extension '{}' fingerprint matches; skipping reinstall", name);
    } else {
      // The order matters. Removing first clears files that the new version no longer has, along
      // with the old marker; the new marker comes last, so a run broken off in between leaves no
      // match and the next one starts over.
      if (auto removed = remove_extension_folder(extensions_folder, parts); !removed) return fail(removed.error());
      fs::create_directories(folder, error);
      if (error) return fail(fmt::format("cannot create {}: {}", folder.string(), common::os_error_text(error)));
      if (auto unpacked = unpack_package(archive, folder); !unpacked) return fail(unpacked.error());
      if (auto marked = write_marker(folder, *fingerprint); !marked) return fail(marked.error());
      spdlog::info("Installed extension '{}'", name);
    }
    // Added for reused and fresh installs alike, since the list is built anew in each run.
    entries.push_back(build_extension_manifest_entry(name, folder, entry_file, text_field(*package, "description"),
                                                     text_field(*package, "version"),
                                                     text_field(*package, "productName")));
  }
  if (error) {
    return withhold(IntegrityRecord{kStageUnrelatedArchives, fmt::format("cannot list {}: {}", pre_install.string(),
                                                                         common::os_error_text(error))});
  }

  // 9-11. The final check of the agent's tree, then publish.
  auto counts = services.reverify_agent_extension_tree(extensions_folder, agent_folder, *verification);
  if (!counts) return withhold(counts.error());
  if (auto written = fs_atomic::publish_extension_registry(manifest_path, entries, inputs.io); !written) {
    return withhold(IntegrityRecord{kStagePublish, written.error().message()});
  }
  // Taken now because the list is moved away on the next line and the log still needs its size.
  const std::size_t count = entries.size();
  // Memory follows only after the file has been written, and the flag comes last. A reader between
  // these two steps gets the list without the agent.
  published_extensions().publish(std::move(entries));
  set_agent_reverification(true);
  spdlog::info(
      "extensions.json atomically published with {} extension(s); Vudod proof=exact_manifest expected_entries={} "
      "observed_entries={}",
      count, counts->expected_entries, counts->observed_entries);
  return ExtensionInstallOutcome{};
}

ExtensionInstallOutcome install_builtin_extensions(bool clean) {
  auto extensions_folder = get_tovra_extensions_path();
  if (!extensions_folder) {
    IntegrityRecord record{kStageExtensionsFolder, extensions_folder.error()};
    // No run has started here, so the diagnostic goes through the logging-only services.
    unavailable_integrity_services().record_extension_integrity_diagnostic(record);
    return ExtensionInstallOutcome{ExtensionInstallOutcome::Kind::Withheld, std::move(record), {}};
  }
  InstallInputs inputs;
  inputs.extensions_folder = *extensions_folder;
  inputs.resource_folder = platform::process::resource_folder();
  inputs.clean = clean;
  inputs.services = &integrity::builtin_integrity_services();
  return install_builtin_extensions(inputs);
}

}  // namespace vellumo::core::extensions

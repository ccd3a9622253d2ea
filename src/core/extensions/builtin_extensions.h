// The front-end extensions that come with the application, installed at every start.
//
// The archives (npm package form, .tgz) lie in "resources/pre-install" of the resource folder.
// The agent extension (`@vellumo/vudod-agent`) is guarded by the agent-integrity services; every
// other archive is unpacked here into the extensions folder, one folder per package, and the
// installed list is published as "extensions.json" in that folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::extensions {

inline constexpr std::string_view kAgentPackageName = "@vellumo/vudod-agent";
inline constexpr std::string_view kLegacyAgentPackageName = "@vellumo/claude-agent";
inline constexpr std::string_view kAgentArchiveName = "vellumo-vudod-agent-0.0.1.tgz";
inline constexpr std::string_view kExtensionsFolderName = "extensions";
inline constexpr std::string_view kManifestFileName = "extensions.json";
inline constexpr std::string_view kCleanVariable = "IS_CLEAN";
inline constexpr std::string_view kDefaultEntryFile = "index.js";
// A package description larger than this is not read.
inline constexpr std::size_t kMaxPackageJsonBytes = 1024 * 1024;
// An extensions.json larger than this counts as unreadable.
inline constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

// What the agent-integrity services report when they refuse: the stage of the run that asked and
// the reason.
struct IntegrityRecord {
  int stage = 0;
  std::string message;
  const std::string& text() const { return message; }
};

// The agent archive found in the pre-install folder, with what its check learnt.
struct AgentArchive {
  std::filesystem::path path;
  std::string sha256;
};

// What the agent extension's install or verification gives: its entry file, description, version
// and product name.
struct AgentVerification {
  std::string entry_file;
  std::string description;
  std::string version;
  std::string product_name;
};

struct TreeCounts {
  std::size_t expected_entries = 0;
  std::size_t observed_entries = 0;
};

// The agent-integrity services. Their real implementation belongs to the agent extension's
// integrity code; until it is plugged in, `unavailable_integrity_services()` withholds the agent.
class IntegrityServices {
 public:
  virtual ~IntegrityServices() = default;
  virtual std::expected<AgentArchive, IntegrityRecord> locate_agent_archive(
      const std::filesystem::path& pre_install_folder) = 0;
  virtual std::expected<AgentVerification, IntegrityRecord> verify_agent_extension(
      const AgentArchive& archive, const std::filesystem::path& extensions_folder) = 0;
  virtual std::expected<TreeCounts, IntegrityRecord> reverify_agent_extension_tree(
      const std::filesystem::path& extensions_folder, const std::filesystem::path& agent_folder,
      const AgentVerification& verification) = 0;
  // Files one extension-integrity diagnostic.
  virtual void record_extension_integrity_diagnostic(const IntegrityRecord& record) = 0;
};

// The stand-in: locating the agent archive answers "agent extension integrity services are not
// available", so every run ends `Withheld` and publishes no agent; the diagnostic is a log line.
IntegrityServices& unavailable_integrity_services();

struct ExtensionInstallOutcome {
  enum class Kind { Done, Withheld, Failed };
  Kind kind = Kind::Done;
  IntegrityRecord record;  // Withheld
  std::string error;       // Failed
};

// The in-memory copy of the published entries, guarded by its own lock, with its published flag.
class PublishedExtensions {
 public:
  void reset();
  void publish(nlohmann::json entries);
  // The entries when published, else none.
  std::optional<nlohmann::json> entries() const;

 private:
  mutable std::mutex mutex_;
  nlohmann::json entries_ = nlohmann::json::array();
  bool published_ = false;
};

// Whether the agent extension is proven again before its path is handed out: set when a run
// publishes, cleared when a run starts and after a failed proof.
bool agent_reverification_due();
void set_agent_reverification(bool due);

// The process-wide copy.
PublishedExtensions& published_extensions();

// Clears the in-memory copy and its published flag.
void reset_extension_manifest_cache();

// The data folder's "extensions" folder.
std::expected<std::filesystem::path, std::string> get_tovra_extensions_path();

// The resource folder joined with "resources" and "pre-install".
std::filesystem::path resolve_pre_install_dir(const std::filesystem::path& resource_folder);

// Makes sure the folder exists as a plain folder (created when missing); a link or a file there
// is refused.
std::expected<void, IntegrityRecord> ensure_extensions_dir(const std::filesystem::path& extensions_folder);

// The entries of extensions.json without the agent's; a missing, unreadable or malformed file, or
// one that is not a list, gives an empty list.
nlohmann::json read_manifest_without_agent(const std::filesystem::path& extensions_folder);

enum class PackageJsonProblem { unreadable_archive, no_package_json };
// The package description of a .tgz: the first entry named "package/package.json" or
// "package.json", parsed as JSON.
std::expected<nlohmann::json, PackageJsonProblem> read_archive_package_json(const std::filesystem::path& archive);

// "sha256:" + 64 lower-case hex digits of the file, read in blocks of 8192 bytes.
std::expected<std::string, std::string> compute_archive_fingerprint(const std::filesystem::path& archive);

// One entry of extensions.json (keys in sorted order, `active` always true).
nlohmann::json build_extension_manifest_entry(std::string_view name, const std::filesystem::path& folder,
                                              std::string_view entry_file, std::string_view description,
                                              std::string_view version, std::string_view product_name);

// A package name that may name a folder: "name" or "@scope/name", each part a safe name that does
// not start with ".".
bool is_safe_package_name(std::string_view name);

enum class StagedPackageClass { Pass, StaleLegacyAgent };
StagedPackageClass classify_staged_agent_package(std::string_view name);

struct InstallInputs {
  std::filesystem::path extensions_folder;
  std::filesystem::path resource_folder;
  bool clean = false;
  IntegrityServices* services = &unavailable_integrity_services();
  fs_atomic::Io io;
};

// The whole run (synchronous, one caller at a time).
ExtensionInstallOutcome install_builtin_extensions(const InstallInputs& inputs);

// The run with the data folder's extensions folder, the application's resource folder and the
// proving integrity services: what the set-up step and the `install_extensions` command call.
ExtensionInstallOutcome install_builtin_extensions(bool clean);

}  // namespace vellumo::core::extensions

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/os_error/os_error.h"
#include "common/small_file/small_file.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/blender/records/extension_records.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::blender::installer {

namespace fs = std::filesystem;

namespace {

// The most bytes read of an installed extension's file.
constexpr std::size_t kMaxExtensionFileBytes = 4 << 20;

std::mutex g_status_mutex;
std::optional<records::InstallStatus> g_last_status;

std::expected<std::string, std::string> read_small_file(const fs::path& path) {
  auto text = common::read_small_file(path, kMaxExtensionFileBytes);
  if (!text) return std::unexpected(common::small_file_error_text(text.error()));
  return std::move(*text);
}

}  // namespace

void publish_install_status(const records::InstallStatus& status, const StatusEmitter& emit) {
  {
    std::lock_guard lock(g_status_mutex);
    g_last_status = status;
  }
  if (!emit) return;
  if (auto sent = emit("blender-install-status", core::records::to_json(status)); !sent) {
    spdlog::warn("[blender-installer] failed to emit status event: {}", sent.error());
    logging::report_handled_warning("blender_extension_install", "status_event_emit_failed", sent.error());
  }
}

std::optional<records::InstallStatus> last_install_status() {
  std::lock_guard lock(g_status_mutex);
  return g_last_status;
}

std::optional<std::string> read_manifest_version(std::string_view manifest_text) {
  auto manifest = records::read_blender_manifest(manifest_text);
  if (!manifest) return std::nullopt;
  return std::move(manifest->version);
}

std::optional<std::string> inspect_installed_extension(const fs::path& folder, std::string_view expected_version) {
  const fs::path manifest_path = folder / "blender_manifest.toml";
  errno = 0;
  auto manifest_text = read_small_file(manifest_path);
  if (!manifest_text) {
    return fmt::format("extension manifest missing at \"{}\": {}", manifest_path.string(), manifest_text.error());
  }
  auto manifest = records::read_blender_manifest(*manifest_text);
  if (!manifest) return fmt::format("extension manifest at \"{}\" is missing a valid version", manifest_path.string());
  if (manifest->version != expected_version) {
    return fmt::format("extension manifest at \"{}\" has version {}, expected {}", manifest_path.string(),
                       manifest->version, expected_version);
  }
  const fs::path init_path = folder / "__init__.py";
  auto init_text = read_small_file(init_path);
  if (!init_text || init_text->find("PROTOCOL_VERSION") == std::string::npos ||
      init_text->find("\"handshake\"") == std::string::npos ||
      init_text->find("protocol_version") == std::string::npos) {
    return fmt::format("extension source at \"{}\" does not contain the current bridge protocol", init_path.string());
  }
  std::error_code error;
  if (!fs::is_regular_file(folder / "managed_operations.py", error)) {
    return fmt::format("extension at \"{}\" is missing managed_operations.py", folder.string());
  }
  return std::nullopt;
}

}  // namespace vellumo::core::blender::installer

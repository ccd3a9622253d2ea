#include "src/core/blender/locator/blender_path_setting.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/text/ascii.h"
#include "common/text/utf8.h"

namespace vellumo::core::blender::locator {

namespace fs = std::filesystem;

namespace {

constexpr char kSecureStorageUnavailable[] = "Secure storage failed to initialize. Restart Vellumo.";

std::expected<std::shared_ptr<secret_store::SecretStore>, std::string> open_store(
    const secret_store::SecretStoreState& state) {
  auto store = secret_store::require_secret_store(state);
  if (!store) return std::unexpected(store.error().empty() ? std::string(kSecureStorageUnavailable) : store.error());
  return *store;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> get_blender_path(const secret_store::SecretStoreState& state) {
  auto store = open_store(state);
  if (!store) return std::unexpected(store.error());
  auto value = (*store)->get_string(kBlenderPathKey);
  if (!value) return std::unexpected(value.error().text());
  if (!*value || (*value)->empty()) return std::optional<std::string>{};
  if (!common::text::is_valid_utf8(**value)) return std::unexpected(std::string("invalid utf-8 sequence"));
  return *value;
}

std::expected<void, std::string> set_blender_path(const secret_store::SecretStoreState& state, const std::string& path,
                                                  const std::function<void()>& start_setup) {
  auto store = open_store(state);
  if (!store) return std::unexpected(store.error());
  if (path.empty()) {
    if (auto removed = (*store)->remove(kBlenderPathKey); !removed) return std::unexpected(removed.error().text());
  } else {
    fs::path candidate(path);
    std::error_code error;
    if (fs::is_directory(candidate, error) && common::text::iequals(candidate.extension().string(), ".app")) {
      candidate = candidate / "Contents" / "MacOS" / "Blender";
    }
    if (path.find('\0') != std::string::npos || !fs::is_regular_file(candidate, error)) {
      return std::unexpected(fmt::format("Path does not resolve to a Blender executable: {}", path));
    }
    if (auto written = (*store)->set(kBlenderPathKey, candidate.string()); !written) {
      return std::unexpected(written.error().text());
    }
  }
  if (start_setup) start_setup();
  return {};
}

std::optional<std::string> read_stored_blender_path(const secret_store::SecretStoreState& state) {
  auto stored = get_blender_path(state);
  if (!stored) return std::nullopt;
  return *stored;
}

}  // namespace vellumo::core::blender::locator

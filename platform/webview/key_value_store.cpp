#include "platform/webview/key_value_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/json_reader/json_reader.h"
#include "common/os_error/os_error.h"

namespace vellumo::platform::webview {

std::optional<nlohmann::ordered_json> KeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void KeyValueStore::set(std::string_view key, nlohmann::ordered_json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
}

bool KeyValueStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  return values_.erase(std::string(key)) > 0;
}

std::expected<void, std::string> KeyValueStore::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = values_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  if (!writer_) return std::unexpected(fmt::format("failed to save store {}: no writer", path_.string()));
  if (auto written = writer_(path_, text); !written) {
    return std::unexpected(fmt::format("failed to save store {}: {}", path_.string(), written.error()));
  }
  return {};
}

std::expected<nlohmann::ordered_json, std::string> parse_store_text(std::string_view text) {
  auto parsed = common::json_reader::parse_strict<nlohmann::ordered_json>(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (!parsed->is_object()) return std::unexpected(std::string("not a JSON object"));
  return std::move(*parsed);
}

namespace {

// The file's text; none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_store_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(common::os_error_text(errno));
  }
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(common::os_error_text(error));
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > kStoreFileLimit) {
      ::close(fd);
      return std::unexpected(fmt::format("larger than {} bytes", kStoreFileLimit));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::expected<std::shared_ptr<KeyValueStore>, std::string> KeyValueStores::open(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(path); it != stores_.end()) return it->second;
  auto text = read_store_file(path);
  if (!text) return std::unexpected(fmt::format("failed to read store {}: {}", path.string(), text.error()));
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  if (*text) {
    auto parsed = parse_store_text(**text);
    if (!parsed) return std::unexpected(fmt::format("failed to read store {}: {}", path.string(), parsed.error()));
    values = std::move(*parsed);
  }
  auto store = std::make_shared<KeyValueStore>(path, std::move(values), writer_);
  stores_.emplace(path, store);
  return store;
}

Plugin key_value_store_plugin(StoreWriter writer) {
  Plugin plugin;
  plugin.name = std::string(kStorePluginName);
  plugin.setup = [writer = std::move(writer)](Application& app) -> std::expected<void, std::string> {
    app.try_manage(std::make_shared<KeyValueStores>(writer));
    return {};
  };
  return plugin;
}

std::expected<std::shared_ptr<KeyValueStore>, std::string> open_store(const Application& app,
                                                                      const std::filesystem::path& path) {
  auto* stores = app.try_state<std::shared_ptr<KeyValueStores>>();
  if (stores == nullptr || !*stores) return std::unexpected(std::string("the key-value store plug-in is not registered"));
  return (*stores)->open(path);
}

}  // namespace vellumo::platform::webview

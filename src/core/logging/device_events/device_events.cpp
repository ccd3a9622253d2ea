#include "src/core/logging/device_events/device_events.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/os_error/os_error.h"
#include "common/text/ascii.h"
#include "common/text/platform_names.h"
#include "common/text/utf8.h"
#include "common/text/uuid.h"
#include "src/core/logging/handled_report.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::logging::device_events {
namespace http = utils::http_client;
using nlohmann::json;

namespace {

std::optional<std::string> read_small_text(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::optional<std::string> system_hostname() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    spdlog::debug("[device-events] hostname unavailable: {}", common::os_error_text(errno));
    return std::nullopt;
  }
  return std::string(name.data());
}

json plugin_json(const AgentPlugin& plugin) {
  json entry = {{"id", plugin.id}};
  if (plugin.version) entry["version"] = *plugin.version;
  return entry;
}

std::mutex& install_id_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::string>& install_id_slot() {
  static std::optional<std::string> id;
  return id;
}

}  // namespace

std::optional<std::string> normalize_device_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string valid = common::text::to_valid_utf8(*text);
  const std::string_view trimmed = common::text::trim(valid);
  if (trimmed.empty()) return std::nullopt;
  // At most 256 characters (code points), never a split one.
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < trimmed.size()) {
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80) {
      if (chars == kDeviceTextLimit) break;
      ++chars;
    }
    ++i;
  }
  return std::string(trimmed.substr(0, i));
}

std::optional<std::string> first_mac_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    spdlog::debug("[device-events] MAC address unavailable: {}", common::os_error_text(errno));
    return std::nullopt;
  }
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    bool all_zero = true;
    for (int i = 0; i < 6; ++i) all_zero = all_zero && link->sll_addr[i] == 0;
    if (all_zero) continue;
    std::string text;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 6; ++i) {
      if (i > 0) text.push_back(':');
      text.push_back(kHex[link->sll_addr[i] >> 4]);
      text.push_back(kHex[link->sll_addr[i] & 0x0F]);
    }
    found = std::move(text);
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<std::string> os_release_text(std::string_view file_text) {
  std::optional<std::string> pretty;
  std::optional<std::string> name;
  std::optional<std::string> version;
  while (!file_text.empty()) {
    const auto end = file_text.find('\n');
    std::string_view line = file_text.substr(0, end);
    file_text = end == std::string_view::npos ? std::string_view() : file_text.substr(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    std::string_view value = common::text::trim(line.substr(equals + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "PRETTY_NAME") pretty = std::string(value);
    if (key == "NAME") name = std::string(value);
    if (key == "VERSION_ID") version = std::string(value);
  }
  if (pretty && !pretty->empty()) return pretty;
  if (name && version) return *name + " " + *version;
  return name;
}

std::vector<AgentPlugin> agent_plugins_from_manifests(const std::vector<std::string>& manifests) {
  std::vector<AgentPlugin> plugins;
  for (const auto& text : manifests) {
    const json manifest = json::parse(text, nullptr, false);
    if (!manifest.is_object()) continue;
    const auto id = manifest.find("id");
    if (id == manifest.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    AgentPlugin plugin{id->get<std::string>(), std::nullopt};
    if (const auto version = manifest.find("version"); version != manifest.end() && version->is_string()) {
      plugin.version = version->get<std::string>();
    }
    plugins.push_back(std::move(plugin));
  }
  return plugins;
}

DeviceInfo collect_device_info(const DeviceSources& sources) {
  DeviceInfo info;
  info.hostname = normalize_device_text(sources.hostname ? sources.hostname() : system_hostname());
  auto machine_id = read_small_text(sources.machine_id_file, 4096);
  if (!machine_id) spdlog::debug("[device-events] machine uid unavailable: {}", sources.machine_id_file.string());
  info.machine_uid = normalize_device_text(machine_id);
  info.mac_address = normalize_device_text(sources.mac_address ? sources.mac_address() : first_mac_address());
  auto release = read_small_text(sources.os_release_file, 64 * 1024);
  info.os_version = normalize_device_text(release ? os_release_text(*release) : std::nullopt);
  info.app_version = normalize_device_text(sources.app_version);
  if (sources.blender_extensions) info.blender_extensions = sources.blender_extensions();
  if (sources.agent_plugins) info.agent_plugins = sources.agent_plugins();
  return info;
}

json build_device_event_extra(const DeviceInfo& info) {
  json extra = json::object();
  const std::size_t plugins_total = info.agent_plugins.size();
  extra["agent_plugins_total"] = plugins_total;
  extra["agent_plugins_truncated"] = false;
  json plugins = json::array();
  for (const auto& plugin : info.agent_plugins) plugins.push_back(plugin_json(plugin));
  extra["agent_plugins"] = plugins;
  auto fits = [&] { return extra.dump().size() <= kExtraMaxBytes; };
  if (info.blender_extensions) {
    const auto& all = *info.blender_extensions;
    extra["blender_extensions_total"] = all.size();
    extra["blender_extensions_truncated"] = false;
    std::size_t k = all.size();
    extra["blender_extensions"] = json(all);
    // Cut from the end: drop whole entries while the object is too large.
    while (!fits() && k > 0) {
      --k;
      extra["blender_extensions"].erase(extra["blender_extensions"].begin() + static_cast<std::ptrdiff_t>(k));
    }
    extra["blender_extensions_truncated"] = k < all.size();
  }
  if (!fits()) {
    std::size_t m = plugins_total;
    while (!fits() && m > 0) {
      --m;
      extra["agent_plugins"].erase(extra["agent_plugins"].begin() + static_cast<std::ptrdiff_t>(m));
    }
    extra["agent_plugins_truncated"] = m < plugins_total;
  }
  return extra;
}

json build_device_event(std::string_view event_type, const DeviceInfo& info, std::string client_event_id) {
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
  return json{{"event_type", std::string(event_type)},
              {"client_event_id", std::move(client_event_id)},
              {"machine_uid", text_or_null(info.machine_uid)},
              {"mac_address", text_or_null(info.mac_address)},
              {"hostname", text_or_null(info.hostname)},
              {"os", std::string(common::text::kOsText)},
              {"os_version", text_or_null(info.os_version)},
              {"arch", std::string(common::text::kArchText)},
              {"app_version", text_or_null(info.app_version)},
              {"extra", build_device_event_extra(info)}};
}

boost::asio::awaitable<void> send_device_event(DeviceEventServices services, std::string event_type,
                                               std::optional<std::string> access_token) {
  if (!services.install_id) {
    spdlog::debug("[device-events] {} skipped; install id unavailable: {}", event_type, "not known yet");
    co_return;
  }
  auto collect = [sources = services.sources] { return collect_device_info(sources); };
  auto blocking = common::async::run_blocking(std::move(collect));
  DeviceInfo info = co_await std::move(blocking);
  if (info.blender_extensions) {
    json data = {{"total", info.blender_extensions->size()},
                 {"truncated", build_device_event_extra(info).value("blender_extensions_truncated", false)},
                 {"plugin_count", info.agent_plugins.size()}};
    add_report_breadcrumb("blender.extensions", "blender.extensions", "info", std::move(data));
  }
  const json event = build_device_event(event_type, info, common::text::random_uuid_v4());
  http::Request request;
  request.method = "POST";
  std::string base = services.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  request.url = base + std::string(kDeviceEventsPath);
  request.headers = {{"content-type", "application/json"}, {"x-install-id", *services.install_id}};
  if (access_token && !access_token->empty()) request.headers.emplace_back("authorization", "Bearer " + *access_token);
  request.body = event.dump();
  request.timeout = kDeviceEventTimeout;
  if (!services.http) co_return;
  const common::Clock& clock = services.clock ? *services.clock : common::system_clock();
  auto send = services.http->send(std::move(request));
  auto outcome = co_await common::async::with_timeout(clock, kDeviceEventTimeout, std::move(send));
  if (!outcome || (!*outcome && outcome->error().kind == http::ErrorKind::cancelled)) {
    spdlog::debug("[device-events] {} failed: request timed out", event_type);
  } else if (!*outcome) {
    spdlog::debug("[device-events] {} failed: {}", event_type, http::error_kind_name(outcome->error().kind));
  } else if ((*outcome)->status < 200 || (*outcome)->status > 299) {
    spdlog::debug("[device-events] {} non-2xx: {}", event_type, (*outcome)->status);
  } else {
    spdlog::info("[device-events] {} recorded ({})", event_type, (*outcome)->status);
  }
}

void set_device_install_id(std::string install_id) {
  std::lock_guard lock(install_id_mutex());
  install_id_slot() = std::move(install_id);
}

std::optional<std::string> device_install_id() {
  std::lock_guard lock(install_id_mutex());
  return install_id_slot();
}

}  // namespace vellumo::core::logging::device_events

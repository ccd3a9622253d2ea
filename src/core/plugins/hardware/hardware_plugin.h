// The hardware plug-in ("plugin:hardware|..."): the machine's description and its load.
//   get_system_info: `SystemInfo` (processor, "linux", the system's name, memory, GPUs), built
//     once and then served from a cache;
//   get_system_usage: `SystemUsage`, the processors' load over 200 ms, memory in use and each
//     cached GPU's memory in use;
//   refresh_system_info: empties the cache (null).
// The commands never fail: what cannot be read contributes nothing. All their work runs on the
// runtime (files and libraries on its blocking pool, the 200 ms on the clock), never on the
// window's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "common/clock/clock.h"
#include "platform/webview/webview.h"
#include "src/core/plugins/hardware/gpu_probes.h"

namespace vellumo::core::plugins::hardware {

inline constexpr std::string_view kHardwarePluginName = "hardware";
inline constexpr std::chrono::milliseconds kUsageSampleInterval{200};

struct HardwareOptions {
  boost::asio::any_io_executor executor;
  // Where /proc, /sys and /etc are read (tests give a fixture tree).
  std::filesystem::path root = "/";
  std::shared_ptr<GpuSources> gpu_sources;  // none: the machine's libraries
  std::function<std::set<std::string>()> cpu_features;  // none: cpuid
  std::string machine;  // the architecture; empty: the system's
  const common::Clock* clock = nullptr;  // none: the system clock
};

// The plug-in's state: the options and the system-information cache.
class HardwareReport {
 public:
  explicit HardwareReport(HardwareOptions options);

  records::SystemInfo get_system_info();
  void refresh_system_info();
  boost::asio::awaitable<records::SystemUsage> get_system_usage();
  records::GpuUsage get_gpu_usage(const records::GpuInfo& gpu);

  const HardwareOptions& options() const { return options_; }

 private:
  records::SystemInfo build_system_info();

  HardwareOptions options_;
  std::shared_mutex cache_mutex_;
  std::optional<records::SystemInfo> cache_;
};

platform::webview::Plugin hardware_plugin(std::shared_ptr<HardwareReport> report);

}  // namespace vellumo::core::plugins::hardware

/*
 * Turns webview commands into calls on one shared HardwareReport. A request enters the handler
 * made by hardware_plugin, which starts a coroutine on the configured executor; the coroutine
 * moves file and library work to the blocking pool and then resolves the responder with JSON text.
 * The description of the machine is built from the system_facts and gpu_probes functions and kept
 * in cache_, which cache_mutex_ guards. The usage path reads that same cache for its list of GPUs,
 * so a usage request can be what triggers the first build.
 */
#include "src/core/plugins/hardware/hardware_plugin.h"

#include <sys/utsname.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cmath>
#include <mutex>

#include "common/async/runtime.h"
#include "common/async/timer.h"
#include "src/core/plugins/hardware/system_facts.h"

namespace vellumo::core::plugins::hardware {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// A failed uname gives an empty string, which cpu_static_info later replaces with "x86_64".
std::string system_machine() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return names.machine;
}

// The records' JSON keeps their keys in the documented order.
std::string as_json_text(const records::SystemInfo& info) { return core::records::to_json(info).dump(); }
std::string as_json_text(const records::SystemUsage& usage) { return core::records::to_json(usage).dump(); }

asio::awaitable<void> answer_info(std::shared_ptr<HardwareReport> report, platform::webview::Responder responder) {
  auto build = [report] { return report->get_system_info(); };
  auto blocking = common::async::run_blocking(std::move(build));
  const records::SystemInfo info = co_await std::move(blocking);
  responder.resolve_json_text(as_json_text(info));
}

// get_system_usage is a member coroutine that keeps using `this` after each suspension; the shared
// pointer held in this frame keeps the report alive until it ends.
asio::awaitable<void> answer_usage(std::shared_ptr<HardwareReport> report, platform::webview::Responder responder) {
  const records::SystemUsage usage = co_await report->get_system_usage();
  responder.resolve_json_text(as_json_text(usage));
}

}  // namespace

// Fills in the defaults once, so the other methods can dereference gpu_sources and call
// cpu_features without a check. The clock may stay null and is resolved in get_system_usage.
HardwareReport::HardwareReport(HardwareOptions options) : options_(std::move(options)) {
  if (!options_.gpu_sources) options_.gpu_sources = system_gpu_sources();
  if (!options_.cpu_features) options_.cpu_features = detected_cpu_features;
  if (options_.machine.empty()) options_.machine = system_machine();
}

// Reads files and calls the GPU libraries synchronously, so it belongs on the blocking pool.
records::SystemInfo HardwareReport::build_system_info() {
  records::SystemInfo info;
  info.cpu = cpu_static_info(options_.root, options_.cpu_features(), options_.machine);
  info.os_type = "linux";
  info.os_name = std::string(records::kUnknownOsName);
  // The second path is tried when the first is unreadable and also when it yields no name; if both
  // fail, the unknown name set above stays.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = read_system_file(options_.root, path)) {
      if (auto name = parse_os_release(*text)) {
        info.os_name = std::move(*name);
        break;
      }
    }
  }
  info.total_memory =
      records::to_mib(parse_meminfo(read_system_file(options_.root, "/proc/meminfo").value_or("")).total_bytes);
  info.gpus = merge_gpus(get_nvidia_gpus(*options_.gpu_sources), detect_vulkan_gpus(*options_.gpu_sources));
  return info;
}

records::SystemInfo HardwareReport::get_system_info() {
  {
    // Readers share the lock and receive a copy, so a later refresh cannot pull the data from
    // under them.
    std::shared_lock lock(cache_mutex_);
    if (cache_) return *cache_;
  }
  // Built without the lock: two first calls may both build, and the later store wins.
  records::SystemInfo info = build_system_info();
  std::unique_lock lock(cache_mutex_);
  cache_ = info;
  return info;
}

void HardwareReport::refresh_system_info() {
  std::unique_lock lock(cache_mutex_);
  cache_.reset();
}

// Only NVIDIA and AMD have a source for memory in use; other vendors get the zero usage.
records::GpuUsage HardwareReport::get_gpu_usage(const records::GpuInfo& gpu) {
  switch (gpu.vendor.kind) {
    case records::GpuVendor::Kind::nvidia: return get_usage_nvidia(*options_.gpu_sources, gpu);
    case records::GpuVendor::Kind::amd: return get_usage_amd(options_.root, gpu);
    default: return zero_usage(gpu);
  }
}

asio::awaitable<records::SystemUsage> HardwareReport::get_system_usage() {
  const common::Clock& clock = options_.clock != nullptr ? *options_.clock : common::system_clock();
  const std::filesystem::path root = options_.root;
  // Memory is read together with the first processor sample; only the processor counters need a
  // second reading after the pause.
  auto first_sample = [root] {
    return std::pair{parse_meminfo(read_system_file(root, "/proc/meminfo").value_or("")),
                     parse_proc_stat(read_system_file(root, "/proc/stat").value_or(""))};
  };
  auto blocking = common::async::run_blocking(std::move(first_sample));
  const auto [memory, before] = co_await std::move(blocking);
  const std::chrono::nanoseconds interval = kUsageSampleInterval;
  auto pause = common::async::sleep_for(clock, interval);
  co_await std::move(pause);
  auto second_sample = [root] { return parse_proc_stat(read_system_file(root, "/proc/stat").value_or("")); };
  auto blocking_2 = common::async::run_blocking(std::move(second_sample));
  const std::vector<ProcessorTicks> after = co_await std::move(blocking_2);
  // Goes through get_system_info, so with an empty cache this builds the whole description first.
  // The usages come out in the order of the cached GPUs.
  auto gpu_usages = [this] {
    std::vector<records::GpuUsage> usages;
    for (const auto& gpu : get_system_info().gpus) usages.push_back(get_gpu_usage(gpu));
    return usages;
  };
  records::SystemUsage usage;
  const double load = mean_processor_use(before, after);
  usage.cpu = std::isfinite(load) ? static_cast<float>(load) : std::nanf("");
  usage.total_memory = records::to_mib(memory.total_bytes);
  // The values are unsigned, so the comparison prevents a wrap. With 16 GiB total and 10 GiB
  // available, 6 GiB are in use; a missing MemAvailable counts as 0 and makes all memory count as
  // used.
  usage.used_memory = records::to_mib(memory.total_bytes >= memory.available_bytes
                                          ? memory.total_bytes - memory.available_bytes
                                          : 0);
  // Started only after the second sample, so the GPU queries add nothing to the processor load
  // being measured.
  auto blocking_3 = common::async::run_blocking(std::move(gpu_usages));
  usage.gpus = co_await std::move(blocking_3);
  co_return usage;
}

platform::webview::Plugin hardware_plugin(std::shared_ptr<HardwareReport> report) {
  platform::webview::Plugin plugin{std::string(kHardwarePluginName), {}, {}, {}};
  // Returning true means the command was taken and its responder will be answered, possibly later;
  // an unknown command returns false with the responder untouched.
  plugin.on_command = [report](platform::webview::Application&, const platform::webview::CommandRequest& request,
                               platform::webview::Responder responder) {
    const auto executor = report->options().executor;
    if (request.command == "get_system_info") {
      auto call = answer_info(report, std::move(responder));
      asio::co_spawn(executor, std::move(call), asio::detached);
    } else if (request.command == "get_system_usage") {
      auto call = answer_usage(report, std::move(responder));
      asio::co_spawn(executor, std::move(call), asio::detached);
    } else if (request.command == "refresh_system_info") {
      // Only clears the cache under its lock, so it is answered at once without a coroutine.
      report->refresh_system_info();
      responder.resolve(Json(nullptr));
    } else {
      return false;
    }
    return true;
  };
  return plugin;
}

}  // namespace vellumo::core::plugins::hardware

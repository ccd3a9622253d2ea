// What the hardware report reads of the system: memory, processors, the operating system's
// name and the processors' load, from /proc and /etc below a root folder (tests point it at a
// fixture tree), and the instruction-set features from cpuid.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/hardware/records/hardware_records.h"

namespace vellumo::core::plugins::hardware {

namespace records = ::vellumo::plugins::hardware::records;

// The most bytes read of one system file (they are all small; a larger one is cut).
inline constexpr std::size_t kSystemFileLimit = 4u * 1024 * 1024;

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// "MemTotal:" and "MemAvailable:" of /proc/meminfo (kB); zero for what is missing.
MemoryFigures parse_meminfo(std::string_view text);

struct ProcessorFacts {
  std::string brand;            // "model name" of the first processor; empty when none is listed
  std::uint64_t core_count = 0; // distinct (physical id, core id) pairs, else "cpu cores", else 0
  std::size_t logical_count = 0;
};
ProcessorFacts parse_cpuinfo(std::string_view text);

// One logical processor's counters from /proc/stat ("cpuN" lines): busy and total ticks.
struct ProcessorTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
std::vector<ProcessorTicks> parse_proc_stat(std::string_view text);
// The mean use of the processors between two samples, in percent; the sum of each processor's
// use divided by their number (by 1 when none is listed).
double mean_processor_use(const std::vector<ProcessorTicks>& before, const std::vector<ProcessorTicks>& after);

// PRETTY_NAME of os-release (quotes removed), else NAME and VERSION; none when unreadable.
std::optional<std::string> parse_os_release(std::string_view text);

// The feature names cpuid reports (with the system's support for the wider registers).
std::set<std::string> detected_cpu_features();
// The report's list: fixed order, "fpu", "sse", "sse2" and "sse3" always, the rest when detected.
std::vector<std::string> cpu_extensions(const std::set<std::string>& detected);

// A file below `root` (an absolute `path` is taken relative to it), at most `kSystemFileLimit`
// bytes; none when it cannot be read.
std::optional<std::string> read_system_file(const std::filesystem::path& root, std::string_view path);

// The processor's static description from `root`'s /proc and the given features.
records::CpuStaticInfo cpu_static_info(const std::filesystem::path& root, const std::set<std::string>& features,
                                       std::string_view machine);

// The dedicated video memory in use of the amdgpu card whose PCI device id is `device_id`, in
// bytes, from /sys/class/drm/card*/device below `root`; none when no such card reports it.
std::optional<std::uint64_t> amdgpu_vram_used(const std::filesystem::path& root, std::uint32_t device_id);

}  // namespace vellumo::core::plugins::hardware

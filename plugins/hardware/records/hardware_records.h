// Hardware report records: what the hardware plug-in answers to get_system_info and
// get_system_usage.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::plugins::hardware::records {

namespace layer = ::vellumo::core::records;
using layer::Tag;

// The instruction-set extensions a report names, in their order.
inline constexpr std::array<std::string_view, 27> kCpuExtensions = {
    "fpu",          "mmx",           "sse",           "sse2",          "sse3",
    "ssse3",        "sse4_1",        "sse4_2",        "pclmulqdq",     "avx",
    "avx2",         "avx512_f",      "avx512_dq",     "avx512_ifma",   "avx512_pf",
    "avx512_er",    "avx512_cd",     "avx512_bw",     "avx512_vl",     "avx512_vbmi",
    "avx512_vbmi2", "avx512_vnni",   "avx512_bitalg", "avx512_vpopcntdq",
    "avx512_vp2intersect", "aes", "f16c"};

// Bytes to MiB (the byte count shifted right by 20 bits).
constexpr std::uint64_t to_mib(std::uint64_t bytes) { return bytes >> 20; }

struct CpuStaticInfo {
  std::string name;
  std::uint64_t core_count = 0;
  std::string arch;
  std::vector<std::string> extensions;
};
constexpr auto describe(Tag<CpuStaticInfo>) {
  using R = CpuStaticInfo;
  return layer::record<R>("CpuStaticInfo", layer::field("name", &R::name),
                          layer::field("core_count", &R::core_count),
                          layer::field("arch", &R::arch),
                          layer::field("extensions", &R::extensions));
}

// The maker of a graphics processor: "AMD", "NVIDIA", "Intel" or "Unknown (vendor_id: N)".
struct GpuVendor {
  enum class Kind { amd, nvidia, intel, unknown };
  Kind kind = Kind::unknown;
  std::uint32_t vendor_id = 0;  // for an unknown maker

  static GpuVendor from_pci_vendor_id(std::uint32_t vendor_id);
  std::string text() const;
  static std::expected<GpuVendor, std::string> parse(std::string_view text);
  friend bool operator==(const GpuVendor&, const GpuVendor&) = default;
};
constexpr auto describe(Tag<GpuVendor>) {
  return layer::text_value<GpuVendor>("a string", &GpuVendor::parse,
                                      [](const GpuVendor& vendor) { return vendor.text(); });
}

struct NvidiaInfo {
  std::uint32_t index = 0;
  std::string compute_capability;
};
constexpr auto describe(Tag<NvidiaInfo>) {
  using R = NvidiaInfo;
  return layer::record<R>("NvidiaInfo", layer::field("index", &R::index),
                          layer::field("compute_capability", &R::compute_capability));
}
// "8.6"
std::string compute_capability(int major, int minor);

struct VulkanInfo {
  std::uint64_t index = 0;
  std::string device_type;
  std::string api_version;
  std::uint32_t device_id = 0;
};
constexpr auto describe(Tag<VulkanInfo>) {
  using R = VulkanInfo;
  return layer::record<R>("VulkanInfo", layer::field("index", &R::index),
                          layer::field("device_type", &R::device_type),
                          layer::field("api_version", &R::api_version),
                          layer::field("device_id", &R::device_id));
}

struct GpuInfo {
  std::string name;
  std::uint64_t total_memory = 0;
  GpuVendor vendor;
  std::string uuid;
  std::string driver_version;
  std::optional<NvidiaInfo> nvidia_info;
  std::optional<VulkanInfo> vulkan_info;
};
constexpr auto describe(Tag<GpuInfo>) {
  using R = GpuInfo;
  return layer::record<R>("GpuInfo", layer::field("name", &R::name),
                          layer::field("total_memory", &R::total_memory),
                          layer::field("vendor", &R::vendor), layer::field("uuid", &R::uuid),
                          layer::field("driver_version", &R::driver_version),
                          layer::field("nvidia_info", &R::nvidia_info),
                          layer::field("vulkan_info", &R::vulkan_info));
}
// A device identifier as NVIDIA's interface reports it, without its leading "GPU-".
std::string nvidia_uuid(std::string_view reported);

// Result of get_system_info.
struct SystemInfo {
  CpuStaticInfo cpu;
  std::string os_type;
  std::string os_name;
  std::uint64_t total_memory = 0;
  std::vector<GpuInfo> gpus;
};
constexpr auto describe(Tag<SystemInfo>) {
  using R = SystemInfo;
  return layer::record<R>("SystemInfo", layer::field("cpu", &R::cpu),
                          layer::field("os_type", &R::os_type),
                          layer::field("os_name", &R::os_name),
                          layer::field("total_memory", &R::total_memory),
                          layer::field("gpus", &R::gpus));
}
inline constexpr std::string_view kUnknownOsName = "Unknown";

struct GpuUsage {
  std::string uuid;
  std::uint64_t used_memory = 0;
  std::uint64_t total_memory = 0;
};
constexpr auto describe(Tag<GpuUsage>) {
  using R = GpuUsage;
  return layer::record<R>("GpuUsage", layer::field("uuid", &R::uuid),
                          layer::field("used_memory", &R::used_memory),
                          layer::field("total_memory", &R::total_memory));
}

// Result of get_system_usage. A load that is not finite is written as null.
struct SystemUsage {
  float cpu = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t total_memory = 0;
  std::vector<GpuUsage> gpus;
};
constexpr auto describe(Tag<SystemUsage>) {
  using R = SystemUsage;
  return layer::record<R>("SystemUsage", layer::field("cpu", &R::cpu),
                          layer::field("used_memory", &R::used_memory),
                          layer::field("total_memory", &R::total_memory),
                          layer::field("gpus", &R::gpus));
}

}  // namespace vellumo::plugins::hardware::records

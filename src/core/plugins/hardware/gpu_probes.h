// Graphics processors through the vendors' libraries, each loaded at run time and each
// optional: NVIDIA's management library and the Vulkan loader. AMD's own library does not exist
// here: an AMD card's memory in use comes from the amdgpu driver's sysfs figures, or is the
// documented zero. Every failure is logged and becomes an empty list or a zero usage.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugins/hardware/records/hardware_records.h"

namespace vellumo::core::plugins::hardware {

namespace records = ::vellumo::plugins::hardware::records;

struct NvidiaDevice {
  std::string name;
  std::uint64_t total_bytes = 0;
  int compute_major = 0;
  int compute_minor = 0;
  std::string uuid;  // as the library reports it ("GPU-…")
};

// What one listing of NVIDIA's library gave: the system's driver version and each device (or
// why it could not be read).
struct NvidiaListing {
  std::string driver_version;
  std::vector<std::expected<NvidiaDevice, std::string>> devices;
};

struct NvidiaListingFailure {
  enum class Kind { unavailable, system_info };
  Kind kind = Kind::unavailable;
  std::string text;
};

struct NvidiaMemory {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// One physical device as the Vulkan loader enumerates it.
struct VulkanDevice {
  std::string name;
  std::uint32_t device_type = 0;  // VkPhysicalDeviceType
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t driver_version = 0;
  std::uint32_t api_version = 0;
  std::array<std::uint8_t, 16> uuid{};  // zero when the device reports none
  struct Heap {
    std::uint64_t size = 0;
    bool device_local = false;
  };
  std::vector<Heap> heaps;
};

// The sources, replaceable for tests.
class GpuSources {
 public:
  virtual ~GpuSources() = default;
  virtual std::expected<NvidiaListing, NvidiaListingFailure> nvidia_devices() = 0;
  virtual std::expected<NvidiaMemory, std::string> nvidia_memory(std::uint32_t index) = 0;
  virtual std::expected<std::vector<VulkanDevice>, std::string> vulkan_devices() = 0;
};

// The machine's libraries ("libnvidia-ml.so.1", "libvulkan.so.1"), loaded on first use. The
// NVIDIA handle is one per process behind a reader-writer lock; a failed start is tried again
// at the next use.
std::shared_ptr<GpuSources> system_gpu_sources();

std::vector<records::GpuInfo> get_nvidia_gpus(GpuSources& sources);
records::GpuUsage get_usage_nvidia(GpuSources& sources, const records::GpuInfo& gpu);
std::vector<records::GpuInfo> detect_vulkan_gpus(GpuSources& sources);
// AMD: the amdgpu card with the GPU's PCI device id below `root`, else the zero usage.
records::GpuUsage get_usage_amd(const std::filesystem::path& root, const records::GpuInfo& gpu);

// Vulkan devices as report entries: CPU devices skipped (but counted in the index), memory the
// sum of the device-local heaps in whole MiB each.
std::vector<records::GpuInfo> vulkan_gpu_infos(const std::vector<VulkanDevice>& devices);
// NVIDIA entries by UUID, then each Vulkan entry: one with a known UUID only lends its
// `vulkan_info`, another is added.
std::vector<records::GpuInfo> merge_gpus(const std::vector<records::GpuInfo>& nvidia,
                                         const std::vector<records::GpuInfo>& vulkan);
// 8-4-4-4-12 lower-case hexadecimal.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);
records::GpuUsage zero_usage(const records::GpuInfo& gpu);

}  // namespace vellumo::core::plugins::hardware

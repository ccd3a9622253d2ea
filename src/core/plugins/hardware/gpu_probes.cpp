#include "src/core/plugins/hardware/gpu_probes.h"

#include <dlfcn.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "src/core/plugins/hardware/system_facts.h"

namespace vellumo::core::plugins::hardware {

namespace {

// ----- NVIDIA's management library, declared as its published interface gives it.
using NvmlReturn = int;
using NvmlDevice = struct NvmlDeviceOpaque*;
struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
constexpr NvmlReturn kNvmlSuccess = 0;
constexpr NvmlReturn kNvmlUninitialized = 1;

struct NvmlFunctions {
  NvmlReturn (*init)() = nullptr;
  NvmlReturn (*device_count)(unsigned int*) = nullptr;
  NvmlReturn (*driver_version)(char*, unsigned int) = nullptr;
  NvmlReturn (*device_by_index)(unsigned int, NvmlDevice*) = nullptr;
  NvmlReturn (*memory_info)(NvmlDevice, NvmlMemory*) = nullptr;
  NvmlReturn (*compute_capability)(NvmlDevice, int*, int*) = nullptr;
  NvmlReturn (*uuid)(NvmlDevice, char*, unsigned int) = nullptr;
  NvmlReturn (*name)(NvmlDevice, char*, unsigned int) = nullptr;
  const char* (*error_string)(NvmlReturn) = nullptr;
};

std::string nvml_error(const NvmlFunctions& functions, NvmlReturn code) {
  if (functions.error_string != nullptr) {
    if (const char* text = functions.error_string(code)) return text;
  }
  return code == kNvmlUninitialized ? "Uninitialized" : fmt::format("NVML error {}", code);
}

template <typename F>
bool resolve(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

class SystemGpuSources final : public GpuSources {
 public:
  std::expected<NvidiaListing, NvidiaListingFailure> nvidia_devices() override {
    const NvmlFunctions* nvml = handle();
    if (nvml == nullptr) return std::unexpected(NvidiaListingFailure{NvidiaListingFailure::Kind::unavailable, {}});
    std::shared_lock lock(mutex_);
    unsigned int count = 0;
    if (const NvmlReturn code = nvml->device_count(&count); code != kNvmlSuccess) {
      return std::unexpected(NvidiaListingFailure{NvidiaListingFailure::Kind::system_info, nvml_error(*nvml, code)});
    }
    char version[96] = {};
    if (const NvmlReturn code = nvml->driver_version(version, sizeof version); code != kNvmlSuccess) {
      return std::unexpected(NvidiaListingFailure{NvidiaListingFailure::Kind::system_info, nvml_error(*nvml, code)});
    }
    NvidiaListing listing;
    listing.driver_version = std::string(version, ::strnlen(version, sizeof version));
    // A machine holds a few devices; a count beyond any real one is cut.
    for (unsigned int index = 0; index < std::min(count, 64u); ++index) {
      listing.devices.push_back(device(*nvml, index));
    }
    return listing;
  }

  std::expected<NvidiaMemory, std::string> nvidia_memory(std::uint32_t index) override {
    const NvmlFunctions* nvml = handle();
    if (nvml == nullptr) return std::unexpected(std::string("Uninitialized"));
    std::shared_lock lock(mutex_);
    NvmlDevice device = nullptr;
    if (const NvmlReturn code = nvml->device_by_index(index, &device); code != kNvmlSuccess) {
      return std::unexpected(nvml_error(*nvml, code));
    }
    NvmlMemory memory{};
    if (const NvmlReturn code = nvml->memory_info(device, &memory); code != kNvmlSuccess) {
      return std::unexpected(nvml_error(*nvml, code));
    }
    return NvidiaMemory{memory.used, memory.total};
  }

  std::expected<std::vector<VulkanDevice>, std::string> vulkan_devices() override {
    void* library = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* text = ::dlerror();
      return std::unexpected(std::string(text != nullptr ? text : "libvulkan.so.1 cannot be loaded"));
    }
    auto devices = enumerate_vulkan(library);
    ::dlclose(library);
    return devices;
  }

 private:
  // The started library, or null (a failed start is logged and tried again next time).
  const NvmlFunctions* handle() {
    {
      std::shared_lock lock(mutex_);
      if (started_) return &functions_;
    }
    std::unique_lock lock(mutex_);
    if (started_) return &functions_;
    if (library_ == nullptr) library_ = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
      const char* text = ::dlerror();
      spdlog::debug("Unable to initialize NVML: {}", text != nullptr ? text : "libnvidia-ml.so.1 cannot be loaded");
      return nullptr;
    }
    NvmlFunctions functions;
    const bool resolved = resolve(library_, "nvmlInit_v2", functions.init) &&
                          resolve(library_, "nvmlDeviceGetCount_v2", functions.device_count) &&
                          resolve(library_, "nvmlSystemGetDriverVersion", functions.driver_version) &&
                          resolve(library_, "nvmlDeviceGetHandleByIndex_v2", functions.device_by_index) &&
                          resolve(library_, "nvmlDeviceGetMemoryInfo", functions.memory_info) &&
                          resolve(library_, "nvmlDeviceGetCudaComputeCapability", functions.compute_capability) &&
                          resolve(library_, "nvmlDeviceGetUUID", functions.uuid) &&
                          resolve(library_, "nvmlDeviceGetName", functions.name);
    resolve(library_, "nvmlErrorString", functions.error_string);
    if (!resolved) {
      spdlog::debug("Unable to initialize NVML: {}", "a function of the library is missing");
      return nullptr;
    }
    if (const NvmlReturn code = functions.init(); code != kNvmlSuccess) {
      spdlog::debug("Unable to initialize NVML: {}", nvml_error(functions, code));
      return nullptr;
    }
    functions_ = functions;
    started_ = true;
    spdlog::debug("NVML initialized successfully");
    return &functions_;
  }

  static std::expected<NvidiaDevice, std::string> device(const NvmlFunctions& nvml, unsigned int index) {
    NvmlDevice handle = nullptr;
    NvidiaDevice out;
    NvmlMemory memory{};
    char uuid[96] = {}, name[96] = {};
    for (const NvmlReturn code :
         {nvml.device_by_index(index, &handle), handle != nullptr ? nvml.memory_info(handle, &memory) : 999,
          handle != nullptr ? nvml.compute_capability(handle, &out.compute_major, &out.compute_minor) : 999,
          handle != nullptr ? nvml.uuid(handle, uuid, sizeof uuid) : 999,
          handle != nullptr ? nvml.name(handle, name, sizeof name) : 999}) {
      if (code != kNvmlSuccess) return std::unexpected(nvml_error(nvml, code));
    }
    out.total_bytes = memory.total;
    out.uuid = std::string(uuid, ::strnlen(uuid, sizeof uuid));
    out.name = std::string(name, ::strnlen(name, sizeof name));
    return out;
  }

  static std::expected<std::vector<VulkanDevice>, std::string> enumerate_vulkan(void* library) {
    auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(library, "vkGetInstanceProcAddr"));
    if (get_proc == nullptr) return std::unexpected(std::string("vkGetInstanceProcAddr is missing"));
    auto create = reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance"));
    if (create == nullptr) return std::unexpected(std::string("vkCreateInstance is missing"));
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "Tovra GPU Detection";
    application.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    VkInstance instance = VK_NULL_HANDLE;
    if (const VkResult result = create(&info, nullptr, &instance); result != VK_SUCCESS) {
      return std::unexpected(fmt::format("vkCreateInstance failed ({})", static_cast<int>(result)));
    }
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"));
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get_proc(instance, "vkEnumeratePhysicalDevices"));
    auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get_proc(instance, "vkGetPhysicalDeviceProperties"));
    auto properties2 =
        reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(get_proc(instance, "vkGetPhysicalDeviceProperties2"));
    auto memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        get_proc(instance, "vkGetPhysicalDeviceMemoryProperties"));
    std::expected<std::vector<VulkanDevice>, std::string> out = std::vector<VulkanDevice>{};
    std::uint32_t count = 0;
    if (enumerate == nullptr || properties == nullptr || memory == nullptr) {
      out = std::unexpected(std::string("a Vulkan function is missing"));
    } else if (const VkResult result = enumerate(instance, &count, nullptr); result != VK_SUCCESS) {
      out = std::unexpected(fmt::format("vkEnumeratePhysicalDevices failed ({})", static_cast<int>(result)));
    } else {
      std::vector<VkPhysicalDevice> handles(std::min<std::uint32_t>(count, 64));
      count = static_cast<std::uint32_t>(handles.size());
      const VkResult listed = enumerate(instance, &count, handles.data());
      if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) {
        out = std::unexpected(fmt::format("vkEnumeratePhysicalDevices failed ({})", static_cast<int>(listed)));
      } else {
        handles.resize(count);
        for (VkPhysicalDevice handle : handles) {
          VulkanDevice device;
          VkPhysicalDeviceProperties basic{};
          properties(handle, &basic);
          if (properties2 != nullptr && basic.apiVersion >= VK_API_VERSION_1_1) {
            VkPhysicalDeviceIDProperties ids{};
            ids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
            VkPhysicalDeviceProperties2 extended{};
            extended.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            extended.pNext = &ids;
            properties2(handle, &extended);
            std::memcpy(device.uuid.data(), ids.deviceUUID, 16);
          }
          device.name = std::string(basic.deviceName, ::strnlen(basic.deviceName, sizeof basic.deviceName));
          device.device_type = static_cast<std::uint32_t>(basic.deviceType);
          device.vendor_id = basic.vendorID;
          device.device_id = basic.deviceID;
          device.driver_version = basic.driverVersion;
          device.api_version = basic.apiVersion;
          VkPhysicalDeviceMemoryProperties heaps{};
          memory(handle, &heaps);
          for (std::uint32_t i = 0; i < std::min<std::uint32_t>(heaps.memoryHeapCount, VK_MAX_MEMORY_HEAPS); ++i) {
            device.heaps.push_back(
                {heaps.memoryHeaps[i].size, (heaps.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0});
          }
          out->push_back(std::move(device));
        }
      }
    }
    if (destroy != nullptr) destroy(instance, nullptr);
    return out;
  }

  std::shared_mutex mutex_;
  void* library_ = nullptr;  // kept loaded for the process's life
  bool started_ = false;
  NvmlFunctions functions_;
};

std::string device_type_name(std::uint32_t type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return "IntegratedGpu";
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return "DiscreteGpu";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return "VirtualGpu";
    default: return "Other";
  }
}

}  // namespace

std::shared_ptr<GpuSources> system_gpu_sources() {
  static const std::shared_ptr<GpuSources> sources = std::make_shared<SystemGpuSources>();
  return sources;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

records::GpuUsage zero_usage(const records::GpuInfo& gpu) { return {gpu.uuid, 0, 0}; }

std::vector<records::GpuInfo> get_nvidia_gpus(GpuSources& sources) {
  auto listing = sources.nvidia_devices();
  if (!listing) {
    if (listing.error().kind == NvidiaListingFailure::Kind::unavailable) {
      spdlog::debug("NVML not available");
    } else {
      spdlog::error("Failed to get NVIDIA system info: {}", listing.error().text);
    }
    return {};
  }
  std::vector<records::GpuInfo> gpus;
  for (std::size_t index = 0; index < listing->devices.size(); ++index) {
    const auto& device = listing->devices[index];
    if (!device) {
      spdlog::warn("Failed to get info for NVIDIA GPU {}: {}", index, device.error());
      continue;
    }
    records::GpuInfo gpu;
    gpu.name = device->name;
    gpu.total_memory = records::to_mib(device->total_bytes);
    gpu.vendor = records::GpuVendor::from_pci_vendor_id(0x10DE);
    gpu.uuid = records::nvidia_uuid(device->uuid);
    gpu.driver_version = listing->driver_version;
    gpu.nvidia_info = records::NvidiaInfo{static_cast<std::uint32_t>(index),
                                          records::compute_capability(device->compute_major, device->compute_minor)};
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

records::GpuUsage get_usage_nvidia(GpuSources& sources, const records::GpuInfo& gpu) {
  if (!gpu.nvidia_info) {
    spdlog::error("get_usage_nvidia() called on non-NVIDIA GPU");
    return zero_usage(gpu);
  }
  auto memory = sources.nvidia_memory(gpu.nvidia_info->index);
  if (!memory) {
    spdlog::error("Failed to get memory usage for NVIDIA GPU {}: {}", gpu.nvidia_info->index, memory.error());
    return zero_usage(gpu);
  }
  return {gpu.uuid, records::to_mib(memory->used_bytes), records::to_mib(memory->total_bytes)};
}

std::vector<records::GpuInfo> vulkan_gpu_infos(const std::vector<VulkanDevice>& devices) {
  std::vector<records::GpuInfo> gpus;
  for (std::size_t index = 0; index < devices.size(); ++index) {
    const VulkanDevice& device = devices[index];
    if (device.device_type == VK_PHYSICAL_DEVICE_TYPE_CPU) continue;
    records::GpuInfo gpu;
    gpu.name = device.name;
    for (const auto& heap : device.heaps) {
      if (heap.device_local) gpu.total_memory += records::to_mib(heap.size);
    }
    gpu.vendor = records::GpuVendor::from_pci_vendor_id(device.vendor_id);
    gpu.uuid = uuid_text(device.uuid);
    gpu.driver_version = std::to_string(device.driver_version);
    gpu.vulkan_info = records::VulkanInfo{
        index, device_type_name(device.device_type),
        fmt::format("{}.{}.{}", VK_API_VERSION_MAJOR(device.api_version), VK_API_VERSION_MINOR(device.api_version),
                    VK_API_VERSION_PATCH(device.api_version)),
        device.device_id};
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<records::GpuInfo> detect_vulkan_gpus(GpuSources& sources) {
  auto devices = sources.vulkan_devices();
  if (!devices) {
    spdlog::error("Failed to get Vulkan GPUs: {}", devices.error());
    return {};
  }
  return vulkan_gpu_infos(*devices);
}

std::vector<records::GpuInfo> merge_gpus(const std::vector<records::GpuInfo>& nvidia,
                                         const std::vector<records::GpuInfo>& vulkan) {
  std::map<std::string, records::GpuInfo> by_uuid;
  for (const auto& gpu : nvidia) by_uuid.insert_or_assign(gpu.uuid, gpu);
  for (const auto& gpu : vulkan) {
    if (const auto known = by_uuid.find(gpu.uuid); known != by_uuid.end()) {
      known->second.vulkan_info = gpu.vulkan_info;
    } else {
      by_uuid.emplace(gpu.uuid, gpu);
    }
  }
  std::vector<records::GpuInfo> merged;
  for (auto& [uuid, gpu] : by_uuid) merged.push_back(std::move(gpu));
  return merged;
}

records::GpuUsage get_usage_amd(const std::filesystem::path& root, const records::GpuInfo& gpu) {
  if (!gpu.vulkan_info) return zero_usage(gpu);
  const auto used = amdgpu_vram_used(root, gpu.vulkan_info->device_id);
  if (!used) {
    spdlog::error("Failed to get AMD GPU memory usage");
    return zero_usage(gpu);
  }
  return {gpu.uuid, records::to_mib(*used), gpu.total_memory};
}

}  // namespace vellumo::core::plugins::hardware

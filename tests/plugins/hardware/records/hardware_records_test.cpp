/*
 * Checks the exact compact JSON that the hardware records turn into, field order included,
 * together with the helpers that prepare their values. Each record is built by hand and compared
 * as a whole string, so renaming, reordering or omitting a field breaks a test. Absent parts
 * appear as null or as an empty list instead of being left out.
 */
#include "plugins/hardware/records/hardware_records.h"

#include <gtest/gtest.h>

#include <limits>

namespace vellumo::plugins::hardware::records {
namespace {

using layer::to_compact;

TEST(HardwareRecords, SystemInfo) {
  // to_mib turns bytes into MiB: 34359738368 / 1048576 = 32768.
  SystemInfo info{CpuStaticInfo{"Ryzen", 16, "x86_64", {}}, "linux", std::string(kUnknownOsName), to_mib(34359738368), {}};
  EXPECT_EQ(to_compact(info),
            R"({"cpu":{"name":"Ryzen","core_count":16,"arch":"x86_64","extensions":[]},"os_type":"linux","os_name":"Unknown","total_memory":32768,"gpus":[]})");
  // nvidia_uuid drops the "GPU-" prefix, and compute_capability(8, 9) becomes the text "8.9".
  GpuInfo nvidia{"RTX 4090", 24564, GpuVendor::from_pci_vendor_id(0x10DE), nvidia_uuid("GPU-1234-abcd"), "550.54",
                 NvidiaInfo{0, compute_capability(8, 9)}, std::nullopt};
  EXPECT_EQ(to_compact(nvidia),
            R"({"name":"RTX 4090","total_memory":24564,"vendor":"NVIDIA","uuid":"1234-abcd","driver_version":"550.54",)"
            R"("nvidia_info":{"index":0,"compute_capability":"8.9"},"vulkan_info":null})");
  // A vendor id without a name keeps its number in the text, which lets parse below rebuild the
  // same vendor from it.
  GpuInfo other{"Mystery", 1024, GpuVendor::from_pci_vendor_id(4203), "u", "1", std::nullopt,
                VulkanInfo{1, "discrete_gpu", "1.3.250", 77}};
  EXPECT_EQ(to_compact(other),
            R"j({"name":"Mystery","total_memory":1024,"vendor":"Unknown (vendor_id: 4203)","uuid":"u","driver_version":"1",)j"
            R"("nvidia_info":null,"vulkan_info":{"index":1,"device_type":"discrete_gpu","api_version":"1.3.250","device_id":77}})");
  EXPECT_EQ(GpuVendor::from_pci_vendor_id(0x1002).text(), "AMD");
  EXPECT_EQ(GpuVendor::from_pci_vendor_id(0x8086).text(), "Intel");
  EXPECT_EQ(GpuVendor::parse("Unknown (vendor_id: 4203)"), GpuVendor::from_pci_vendor_id(4203));
  EXPECT_EQ(kCpuExtensions.front(), "fpu");
  EXPECT_EQ(kCpuExtensions.back(), "f16c");
}

TEST(HardwareRecords, SystemUsage) {
  EXPECT_EQ(to_compact(SystemUsage{12.5f, 1024, 2048, {}}),
            R"({"cpu":12.5,"used_memory":1024,"total_memory":2048,"gpus":[]})");
  // The float is written in its short form; widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(to_compact(SystemUsage{0.1f, 1, 2, {GpuUsage{"u", 3, 4}}}),
            R"({"cpu":0.1,"used_memory":1,"total_memory":2,"gpus":[{"uuid":"u","used_memory":3,"total_memory":4}]})");
  // JSON has no notation for NaN or infinity, so such a reading becomes null and the rest of the
  // record stays usable.
  EXPECT_EQ(to_compact(SystemUsage{std::numeric_limits<float>::quiet_NaN(), 1, 2, {}}),
            R"({"cpu":null,"used_memory":1,"total_memory":2,"gpus":[]})");
  EXPECT_EQ(to_compact(SystemUsage{std::numeric_limits<float>::infinity(), 1, 2, {}}),
            R"({"cpu":null,"used_memory":1,"total_memory":2,"gpus":[]})");
}

}  // namespace
}  // namespace vellumo::plugins::hardware::records

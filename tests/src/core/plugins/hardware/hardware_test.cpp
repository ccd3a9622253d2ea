// The hardware report over a fixture /proc, /sys and /etc tree and fake GPU sources: the
// machine running the test never decides an outcome.
#include "src/core/plugins/hardware/hardware_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "common/async/runtime.h"
#include "src/core/plugins/hardware/system_facts.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins::hardware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::archive::TempFolder;
using tests::archive::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Stands in for the GPU libraries. An empty optional plays a library that cannot be loaded. The
// fields are public and the object is shared with the report, so a test can change an answer after
// the report has been built.
class FakeGpuSources final : public GpuSources {
 public:
  std::expected<NvidiaListing, NvidiaListingFailure> nvidia_devices() override {
    if (!listing) return std::unexpected(NvidiaListingFailure{NvidiaListingFailure::Kind::unavailable, {}});
    // Counts successful listings only, since the unavailable case has already returned. The cache
    // test uses it to see whether a report asked again.
    ++nvidia_listings;
    return *listing;
  }
  std::expected<NvidiaMemory, std::string> nvidia_memory(std::uint32_t index) override {
    // The index is the position in memories, so an index past the end gives an error, not a zero
    // reading.
    if (index >= memories.size()) return std::unexpected(std::string("Invalid Argument"));
    return memories[index];
  }
  std::expected<std::vector<VulkanDevice>, std::string> vulkan_devices() override {
    if (!vulkan) return std::unexpected(std::string("libvulkan.so.1: cannot open shared object file"));
    return *vulkan;
  }

  std::optional<NvidiaListing> listing;
  std::vector<NvidiaMemory> memories;
  std::optional<std::vector<VulkanDevice>> vulkan;
  int nvidia_listings = 0;
};

// Sets only the first and last byte, so both ends of the printed form can be checked:
// uuid_bytes(0x11) prints as 11000000-0000-0000-0000-0000000000ab.
std::array<std::uint8_t, 16> uuid_bytes(std::uint8_t first) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = first;
  bytes[15] = 0xAB;
  return bytes;
}

class HardwareTest : public ::testing::Test {
 protected:
  HardwareTest() {
    // Reports are in MiB: 16384000 kB / 1024 gives 16000 in total, and 8192000 kB / 1024 gives
    // 8000 available, which leaves 8000 used.
    put("proc/meminfo", "MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    8192000 kB\n");
    // Four logical processors share core ids 0 and 1 of one physical package, so the core count
    // must be 2 and not 4.
    put("proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t: 0\ncpu cores\t: 2\n\n"
        "processor\t: 1\nmodel name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t: 1\n\n"
        "processor\t: 2\nmodel name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t: 0\n\n"
        "processor\t: 3\nmodel name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t: 1\n\n");
    put("proc/stat", stat_text(0));
    put("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    // These ids equal those of the AMD Vulkan device below, which is how its 512 MiB of used
    // memory can be tied to it.
    put("sys/class/drm/card1/device/vendor", "0x1002\n");
    put("sys/class/drm/card1/device/device", "0x73bf\n");
    put("sys/class/drm/card1/device/mem_info_vram_used", std::to_string(512 * kMiB) + "\n");
    // The uuid holds the same bytes as the first Vulkan device, behind a "GPU-" prefix. The two
    // entries merge into one card only if that prefix is dropped before comparing.
    sources_->listing = NvidiaListing{"550.54", {NvidiaDevice{"NVIDIA RTX Test", 8192 * kMiB, 8, 6,
                                                              "GPU-" + uuid_text(uuid_bytes(0x11))}}};
    sources_->memories = {{1024 * kMiB, 8192 * kMiB}};
    // The version is packed as Vulkan does it, with the major number from bit 22, the minor from
    // bit 12 and the patch in the low bits, so this is 1.3.277.
    VulkanDevice nvidia{"NVIDIA RTX Test (Vulkan)", 2, 0x10DE, 0x2484, 1, (1u << 22) | (3u << 12) | 277,
                        uuid_bytes(0x11), {{7000 * kMiB, true}}};
    // Device type 4 is a CPU in Vulkan. It sits second on purpose of the index check: the AMD
    // device after it must still report index 2.
    VulkanDevice lavapipe{"llvmpipe", 4, 0x10005, 0, 1, 1u << 22, {}, {{4096 * kMiB, true}}};
    VulkanDevice amd{"AMD Radeon Test", 2, 0x1002, 0x73bf, 2, (1u << 22) | (2u << 12), uuid_bytes(0x22),
                     {{4095 * kMiB + kMiB / 2, true}, {256 * kMiB, true}, {16384 * kMiB, false}}};
    // The only heap is not device-local, so this GPU's total memory comes out as 0.
    VulkanDevice intel{"Intel Test Graphics", 1, 0x8086, 0x9a49, 3, 1u << 22, uuid_bytes(0x33), {{2048 * kMiB, false}}};
    sources_->vulkan = std::vector<VulkanDevice>{nvidia, lavapipe, amd, intel};
  }

  // Also replaces a file that is already there, which is how a test moves proc/stat on between two
  // samples.
  void put(const std::string& relative, const std::string& text) {
    fs::create_directories((folder_.path() / relative).parent_path());
    write_file(folder_.path() / relative, text);
  }
  // Four processors; `busy` more busy ticks on each since the first sample, of 100 in all.
  static std::string stat_text(std::uint64_t busy) {
    // The summary line stays at zero in both samples, so a load figure other than 0 can only come
    // from the lines of the single processors.
    std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t used = 1000 + busy * static_cast<std::uint64_t>(i);
      // With busy 10, processor 3 goes from 1000 used and 5000 idle to 1030 and 5070, which is 30
      // of 100 ticks. With busy 0 no tick is added. Keep busy at 33 or below, or the unsigned
      // subtraction wraps for processor 3.
      const std::uint64_t idle = 5000 + (busy == 0 ? 0 : 100 - busy * static_cast<std::uint64_t>(i));
      text += "cpu" + std::to_string(i) + " " + std::to_string(used) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
    }
    return text + "intr 1 2 3\n";
  }
  // Each call builds a new report with an empty cache, over the same folder, sources, clock and
  // runtime. The clock is passed as a plain pointer, so a report must not use it after the fixture
  // is gone.
  std::shared_ptr<HardwareReport> report() {
    HardwareOptions options;
    options.executor = runtime_.executor();
    options.root = folder_.path();
    options.gpu_sources = sources_;
    options.cpu_features = [] { return std::set<std::string>{"fpu", "mmx", "sse", "sse2", "sse4_2", "aes"}; };
    options.machine = "x86_64";
    options.clock = &clock_;
    return std::make_shared<HardwareReport>(std::move(options));
  }
  // Returns a pointer into info.gpus, or null if no name matches. It is valid only as long as the
  // SystemInfo that was searched.
  const records::GpuInfo* gpu_named(const records::SystemInfo& info, const std::string& name) {
    for (const auto& gpu : info.gpus) {
      if (gpu.name == name) return &gpu;
    }
    return nullptr;
  }

  TempFolder folder_;
  std::shared_ptr<FakeGpuSources> sources_ = std::make_shared<FakeGpuSources>();
  common::ManualClock clock_;
  // Declared last and so destroyed first, while the clock, the sources and the folder that its
  // tasks may use still exist.
  common::async::Runtime runtime_{2, "hardware-test"};
};

TEST_F(HardwareTest, SystemInfoDescribesTheFixtureMachine) {
  const records::SystemInfo info = report()->get_system_info();
  EXPECT_EQ(info.cpu.name, "Test CPU 9000");
  EXPECT_EQ(info.cpu.core_count, 2u);
  EXPECT_EQ(info.cpu.arch, "x86_64");
  // Without AVX detected: the fixed four, then what was detected, in the report's order.
  EXPECT_EQ(info.cpu.extensions, (std::vector<std::string>{"fpu", "mmx", "sse", "sse2", "sse3", "sse4_2", "aes"}));
  EXPECT_EQ(info.os_type, "linux");
  EXPECT_EQ(info.os_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.total_memory, 16000u);
  ASSERT_EQ(info.gpus.size(), 3u);  // the NVIDIA card once, AMD, Intel; the CPU device skipped
  const auto* nvidia = gpu_named(info, "NVIDIA RTX Test");
  ASSERT_NE(nvidia, nullptr);
  EXPECT_EQ(nvidia->total_memory, 8192u);
  EXPECT_EQ(nvidia->driver_version, "550.54");
  EXPECT_EQ(nvidia->uuid, "11000000-0000-0000-0000-0000000000ab");
  // Both parts being set shows that the NVIDIA listing and the Vulkan device became one entry. The
  // name and the total of 8192 come from the listing, not from Vulkan's 7000 MiB heap.
  ASSERT_TRUE(nvidia->nvidia_info && nvidia->vulkan_info);
  EXPECT_EQ(nvidia->nvidia_info->compute_capability, "8.6");
  EXPECT_EQ(nvidia->vulkan_info->index, 0u);
  EXPECT_EQ(nvidia->vulkan_info->api_version, "1.3.277");
  const auto* amd = gpu_named(info, "AMD Radeon Test");
  ASSERT_NE(amd, nullptr);
  EXPECT_EQ(amd->total_memory, 4351u);  // 4095.5 MiB rounded down, plus 256; host memory left out
  EXPECT_EQ(amd->vulkan_info->index, 2u);  // the skipped CPU device still counts
  EXPECT_EQ(amd->vulkan_info->device_type, "DiscreteGpu");
  EXPECT_EQ(amd->vendor.text(), "AMD");
  const auto* intel = gpu_named(info, "Intel Test Graphics");
  ASSERT_NE(intel, nullptr);
  EXPECT_EQ(intel->vulkan_info->device_type, "IntegratedGpu");
  EXPECT_EQ(intel->total_memory, 0u);
  // The answer's keys keep the documented order.
  const std::string text = core::records::to_json(info).dump();
  EXPECT_TRUE(text.starts_with(R"({"cpu":{"name":"Test CPU 9000","core_count":2,"arch":"x86_64","extensions":[)"))
      << text;
  EXPECT_NE(text.find(R"x(]},"os_type":"linux","os_name":"Debian GNU/Linux 12 (bookworm)","total_memory":16000,"gpus":[)x"),
            std::string::npos)
      << text;
}

TEST_F(HardwareTest, TheCacheHoldsUntilARefresh) {
  auto hardware = report();
  EXPECT_EQ(gpu_named(hardware->get_system_info(), "NVIDIA RTX Test")->driver_version, "550.54");
  // Changes the source behind a report that has already cached its answer.
  sources_->listing->driver_version = "555.10";
  EXPECT_EQ(gpu_named(hardware->get_system_info(), "NVIDIA RTX Test")->driver_version, "550.54");
  // One listing for two calls: the second answer came from the cache.
  EXPECT_EQ(sources_->nvidia_listings, 1);
  hardware->refresh_system_info();
  EXPECT_EQ(gpu_named(hardware->get_system_info(), "NVIDIA RTX Test")->driver_version, "555.10");
}

TEST_F(HardwareTest, UsageSamplesTheProcessorsOverTheIntervalAndEachGpu) {
  auto hardware = report();
  auto usage = runtime_.spawn_future(hardware->get_system_usage());
  // The first sample must be read before proc/stat is replaced. A waiter on the manual clock shows
  // that the task has got as far as its pause; without this check both samples could read the new
  // text and the load would be 0.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  put("proc/stat", stat_text(10));  // processors 10 %, 20 %, 30 % more busy than idle... see stat_text
  clock_.advance(199ms);
  // The clock stands 1 ms short of the 200 ms interval. The 50 ms here are real time, which gives
  // a task that wakes too early the chance to show itself.
  EXPECT_EQ(usage.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1ms);
  ASSERT_EQ(usage.wait_for(10s), std::future_status::ready);
  const records::SystemUsage sample = usage.get();
  // Processor i used 10·i of 100 ticks: (0 + 10 + 20 + 30) / 4.
  EXPECT_FLOAT_EQ(sample.cpu, 15.0f);
  EXPECT_EQ(sample.total_memory, 16000u);
  EXPECT_EQ(sample.used_memory, 8000u);
  const records::SystemInfo info = hardware->get_system_info();
  // Usage entries follow the order of the system info, so they are compared by position.
  ASSERT_EQ(sample.gpus.size(), info.gpus.size());
  for (std::size_t i = 0; i < info.gpus.size(); ++i) {
    SCOPED_TRACE(info.gpus[i].name);
    EXPECT_EQ(sample.gpus[i].uuid, info.gpus[i].uuid);
    if (info.gpus[i].name == "NVIDIA RTX Test") {
      EXPECT_EQ(sample.gpus[i].used_memory, 1024u);
      EXPECT_EQ(sample.gpus[i].total_memory, 8192u);
    } else if (info.gpus[i].name == "AMD Radeon Test") {
      EXPECT_EQ(sample.gpus[i].used_memory, 512u);
      EXPECT_EQ(sample.gpus[i].total_memory, 4351u);
    } else {
      // No source gives usage for the Intel GPU, so its entry stays in the list with zeros instead
      // of being left out.
      EXPECT_EQ(sample.gpus[i].used_memory, 0u);
      EXPECT_EQ(sample.gpus[i].total_memory, 0u);
    }
  }
}

TEST_F(HardwareTest, NoSourcesStillAnswer) {
  sources_->listing.reset();
  sources_->vulkan.reset();
  for (const char* file : {"proc/meminfo", "proc/cpuinfo", "proc/stat", "etc/os-release"}) {
    fs::remove(folder_.path() / file);
  }
  auto hardware = report();
  const records::SystemInfo info = hardware->get_system_info();
  EXPECT_TRUE(info.gpus.empty());
  EXPECT_EQ(info.os_name, "Unknown");
  EXPECT_EQ(info.cpu.name, "unknown");
  EXPECT_EQ(info.total_memory, 0u);
  auto usage = runtime_.spawn_future(hardware->get_system_usage());
  // The pause between samples takes place even when there is no proc/stat to read.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(200ms);
  ASSERT_EQ(usage.wait_for(10s), std::future_status::ready);
  const records::SystemUsage sample = usage.get();
  EXPECT_EQ(sample.cpu, 0.0f);
  EXPECT_TRUE(sample.gpus.empty());
}

TEST_F(HardwareTest, AnNvidiaCardSeenOnlyThroughVulkanHasTheZeroUsage) {
  // Only the listing is gone. The fake still holds memory figures for index 0, so the zeros below
  // show that they are not used for a card without nvidia_info.
  sources_->listing.reset();
  auto hardware = report();
  const records::SystemInfo info = hardware->get_system_info();
  const auto* nvidia = gpu_named(info, "NVIDIA RTX Test (Vulkan)");
  ASSERT_NE(nvidia, nullptr);
  EXPECT_EQ(nvidia->vendor.text(), "NVIDIA");
  EXPECT_FALSE(nvidia->nvidia_info);
  const records::GpuUsage usage = hardware->get_gpu_usage(*nvidia);
  EXPECT_EQ(usage.used_memory, 0u);
  EXPECT_EQ(usage.total_memory, 0u);
}

TEST(VulkanGpus, DevicesWithoutUuidMergeIntoOne) {
  VulkanDevice a{"A", 2, 0x1234, 1, 1, 1u << 22, {}, {}};
  VulkanDevice b{"B", 2, 0x1234, 2, 1, 1u << 22, {}, {}};
  const auto merged = merge_gpus({}, vulkan_gpu_infos({a, b}));
  // Both devices carry an all-zero uuid, and since the uuid decides what is the same card, two
  // different names end up as one entry.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].uuid, "00000000-0000-0000-0000-000000000000");
  // An unlisted vendor id is shown in decimal: 0x1234 is 4660.
  EXPECT_EQ(merged[0].vendor.text(), "Unknown (vendor_id: 4660)");
}

TEST(SystemFacts, ParsersTakeWhatTheyKnowAndSkipTheRest) {
  // Without PRETTY_NAME the name is built from NAME and VERSION, with the quotes removed.
  EXPECT_EQ(parse_os_release("NAME='Arch'\nVERSION=rolling\n"), "Arch rolling");
  EXPECT_EQ(parse_os_release("garbage"), std::nullopt);
  // No physical or core ids are given here, so the count falls back to the "cpu cores" line.
  EXPECT_EQ(parse_cpuinfo("processor : 0\nmodel name : X\ncpu cores : 6\n").core_count, 6u);
  EXPECT_EQ(parse_cpuinfo("").core_count, 0u);
  // The total does not fit in 64 bits, so it stays 0, while the next line is still read.
  const MemoryFigures memory = parse_meminfo("MemTotal: 99999999999999999999 kB\nMemAvailable: 1024 kB\n");
  EXPECT_EQ(memory.total_bytes, 0u);
  EXPECT_EQ(memory.available_bytes, 1024u * 1024u);
  // Only cpu0 counts: the summary line has no number and cpuX has no valid one.
  EXPECT_EQ(parse_proc_stat("cpu 1 2 3\ncpuX 1\ncpu0 5 0 5 10\n").size(), 1u);
  // With no samples there is nothing to average, and the answer is 0 rather than a division by
  // zero.
  EXPECT_EQ(mean_processor_use({}, {}), 0.0);
}

}  // namespace
}  // namespace vellumo::core::plugins::hardware

/*
 * Parses the text of /proc and os-release files and queries cpuid to describe the processor,
 * memory and system name. The parse functions take text and touch no files; read_system_file is
 * the single way in for file contents, and callers pass an empty text when it gives none, which
 * the parsers turn into zeros or empty results. cpu_static_info joins the cpuinfo parser with the
 * list of instruction-set features. Processor load needs two parse_proc_stat results taken some
 * time apart, compared by mean_processor_use. No state is kept between calls.
 */
#include "src/core/plugins/hardware/system_facts.h"

#include <cpuid.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <utility>

#include "common/text/ascii.h"
#include "common/unique_fd/unique_fd.h"

namespace vellumo::core::plugins::hardware {

namespace {

using common::text::trim;

// Calls `line` for each line of `text`.
template <typename F>
void for_each_line(std::string_view text, F&& line) {
  // A last line without a newline is still delivered, and a trailing newline does not produce an
  // extra empty line. Blank lines inside the text are passed on, which parse_cpuinfo relies on.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    line(text.substr(at, end - at));
    at = end + 1;
  }
}

// Reads a decimal number from the start of the trimmed text. Empty text, a sign and a value beyond
// 64 bits give none, while characters after the digits are ignored: "12 kB" gives 12.
std::optional<std::uint64_t> number(std::string_view text) {
  text = trim(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || text.empty()) return std::nullopt;
  (void)end;
  return value;
}

// "key : value" → (key, value), both trimmed.
std::pair<std::string_view, std::string_view> key_value(std::string_view line, char separator) {
  const auto at = line.find(separator);
  if (at == std::string_view::npos) return {trim(line), {}};
  return {trim(line.substr(0, at)), trim(line.substr(at + 1))};
}

// Reads extended control register 0, which tells which register states the system saves. The
// instruction faults unless the system has enabled it, so the caller must check the OSXSAVE bit of
// cpuid first.
std::uint64_t xgetbv0() {
  std::uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

}  // namespace

MemoryFigures parse_meminfo(std::string_view text) {
  MemoryFigures figures;
  for_each_line(text, [&figures](std::string_view line) {
    const auto [key, value] = key_value(line, ':');
    std::string_view amount = value;
    if (amount.ends_with("kB")) amount.remove_suffix(2);
    const auto kib = number(amount);
    // The shift by 10 turns KiB into bytes; a figure whose top ten bits are not clear would
    // overflow, so its line is ignored. "MemTotal: 16384 kB" becomes 16777216 bytes.
    if (!kib || *kib > (UINT64_MAX >> 10)) return;
    if (key == "MemTotal") figures.total_bytes = *kib << 10;
    if (key == "MemAvailable") figures.available_bytes = *kib << 10;
  });
  return figures;
}

ProcessorFacts parse_cpuinfo(std::string_view text) {
  ProcessorFacts facts;
  // Core ids repeat from one package to the next, and hyper-threads share one, so the pair
  // identifies a physical core. Eight logical processors on four cores of one package leave four
  // pairs in the set.
  std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
  std::optional<std::uint64_t> physical, core, cores_per_package;
  bool first_named = false;
  // Stores the pair of the block just read and clears both halves, so that an id cannot carry over
  // into the next processor's block. A block lacking either id adds nothing.
  const auto end_processor = [&] {
    if (physical && core) cores.emplace(*physical, *core);
    physical.reset();
    core.reset();
  };
  for_each_line(text, [&](std::string_view line) {
    if (trim(line).empty()) {
      end_processor();
      return;
    }
    const auto [key, value] = key_value(line, ':');
    if (key == "processor") ++facts.logical_count;
    if (key == "model name" && !first_named) {
      facts.brand = std::string(value);
      first_named = true;
    }
    if (key == "physical id") physical = number(value);
    if (key == "core id") core = number(value);
    if (key == "cpu cores" && !cores_per_package) cores_per_package = number(value);
  });
  // The last block may end without a blank line; without this call its core would be lost. After a
  // blank line it does nothing, as both ids are already reset.
  end_processor();
  if (!cores.empty()) {
    facts.core_count = cores.size();
  } else if (cores_per_package) {
    facts.core_count = *cores_per_package;
  }
  return facts;
}

std::vector<ProcessorTicks> parse_proc_stat(std::string_view text) {
  std::vector<ProcessorTicks> processors;
  for_each_line(text, [&processors](std::string_view line) {
    // "cpuN user nice system idle iowait irq softirq steal ..." (the summed "cpu " line is left out).
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') return;
    ProcessorTicks ticks;
    std::size_t field = 0;
    std::size_t at = line.find(' ');
    while (at != std::string_view::npos && at < line.size()) {
      while (at < line.size() && line[at] == ' ') ++at;
      std::size_t end = line.find(' ', at);
      if (end == std::string_view::npos) end = line.size();
      const auto value = number(line.substr(at, end - at));
      // An unreadable field or trailing spaces end the line, but the ticks added so far are still
      // recorded, so each processor line keeps its place in the list.
      if (!value) break;
      // Ticks of the first eight fields: idle (3) and iowait (4) count as not busy; guest
      // time is already inside user time.
      if (field < 8) {
        ticks.total += *value;
        // For "cpu0 100 0 50 800 50 0 0 0" the total is 1000 and busy is 150, because 800 idle and
        // 50 iowait ticks are left out.
        if (field != 3 && field != 4) ticks.busy += *value;
      }
      ++field;
      at = end;
    }
    processors.push_back(ticks);
  });
  return processors;
}

// Processors are paired by position, and those present in only one sample are dropped. Deltas of 5
// busy in 20 ticks and 15 in 20 give 25 and 75, so the mean is 50.
double mean_processor_use(const std::vector<ProcessorTicks>& before, const std::vector<ProcessorTicks>& after) {
  const std::size_t count = std::min(before.size(), after.size());
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // A counter that went backwards counts as no progress instead of wrapping to a huge value. A
    // processor without progress adds 0 but still counts in the divisor.
    const std::uint64_t total = after[i].total >= before[i].total ? after[i].total - before[i].total : 0;
    const std::uint64_t busy = after[i].busy >= before[i].busy ? after[i].busy - before[i].busy : 0;
    if (total > 0) sum += 100.0 * static_cast<double>(std::min(busy, total)) / static_cast<double>(total);
  }
  return sum / static_cast<double>(count == 0 ? 1 : count);
}

std::optional<std::string> parse_os_release(std::string_view text) {
  std::optional<std::string> pretty, name, version;
  for_each_line(text, [&](std::string_view line) {
    auto [key, value] = key_value(line, '=');
    // Strips one pair of matching quotes. The size test keeps a lone quote character, which is
    // both front and back, from being taken as a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "PRETTY_NAME" && !value.empty()) pretty = std::string(value);
    if (key == "NAME" && !value.empty()) name = std::string(value);
    if (key == "VERSION" && !value.empty()) version = std::string(value);
  });
  if (pretty) return pretty;
  if (name && version) return *name + " " + *version;
  // NAME alone is enough; VERSION without NAME gives none. Empty values were skipped above, so
  // they count as absent.
  return name;
}

std::set<std::string> detected_cpu_features() {
  std::set<std::string> features;
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  const auto bit = [](unsigned int word, int index) { return ((word >> index) & 1u) != 0; };
  if (bit(edx, 0)) features.insert("fpu");
  if (bit(edx, 23)) features.insert("mmx");
  if (bit(edx, 25)) features.insert("sse");
  if (bit(edx, 26)) features.insert("sse2");
  if (bit(ecx, 0)) features.insert("sse3");
  if (bit(ecx, 1)) features.insert("pclmulqdq");
  if (bit(ecx, 9)) features.insert("ssse3");
  if (bit(ecx, 19)) features.insert("sse4_1");
  if (bit(ecx, 20)) features.insert("sse4_2");
  if (bit(ecx, 25)) features.insert("aes");
  // Processor support is not enough for the wide registers: the system must also save them on a
  // context switch. Without OSXSAVE the mask stays 0 and the AVX features are all left out.
  const bool os_saves = bit(ecx, 27);
  const std::uint64_t saved = os_saves ? xgetbv0() : 0;
  // Bits 1 and 2 are the SSE and AVX state; the AVX-512 mask also needs bits 5 to 7, the mask
  // registers and the upper parts of the vector registers.
  const bool avx_state = (saved & 0x6) == 0x6;
  const bool avx512_state = (saved & 0xE6) == 0xE6;
  if (avx_state && bit(ecx, 28)) features.insert("avx");
  if (avx_state && bit(ecx, 29)) features.insert("f16c");
  unsigned int e7a = 0, e7b = 0, e7c = 0, e7d = 0;
  if (__get_cpuid_count(7, 0, &e7a, &e7b, &e7c, &e7d) != 0) {
    if (avx_state && bit(e7b, 5)) features.insert("avx2");
    if (avx512_state) {
      const std::array<std::pair<int, const char*>, 9> ebx_bits{{{16, "avx512_f"}, {17, "avx512_dq"},
                                                                 {21, "avx512_ifma"}, {26, "avx512_pf"},
                                                                 {27, "avx512_er"}, {28, "avx512_cd"},
                                                                 {30, "avx512_bw"}, {31, "avx512_vl"}, {-1, ""}}};
      // The entry with index -1 only fills the array, and the test on index skips it before it
      // could become a negative shift.
      for (const auto& [index, name] : ebx_bits) {
        if (index >= 0 && bit(e7b, index)) features.insert(name);
      }
      const std::array<std::pair<int, const char*>, 5> ecx_bits{{{1, "avx512_vbmi"}, {6, "avx512_vbmi2"},
                                                                 {11, "avx512_vnni"}, {12, "avx512_bitalg"},
                                                                 {14, "avx512_vpopcntdq"}}};
      for (const auto& [index, name] : ecx_bits) {
        if (bit(e7c, index)) features.insert(name);
      }
      if (bit(e7d, 8)) features.insert("avx512_vp2intersect");
    }
  }
  return features;
}

// Walks the fixed list and not the detected set, so the order is stable and a detected name absent
// from kCpuExtensions is dropped.
std::vector<std::string> cpu_extensions(const std::set<std::string>& detected) {
  std::vector<std::string> list;
  for (const std::string_view name : records::kCpuExtensions) {
    const bool fixed = name == "fpu" || name == "sse" || name == "sse2" || name == "sse3";
    if (fixed || detected.contains(std::string(name))) list.emplace_back(name);
  }
  return list;
}

std::optional<std::string> read_system_file(const std::filesystem::path& root, std::string_view path) {
  // Joining an absolute path would discard `root`, so the leading slash is removed: root
  // "/tmp/tree" and "/proc/stat" give "/tmp/tree/proc/stat".
  const std::filesystem::path full = root / std::filesystem::path(path).relative_path();
  const common::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  // Files in /proc report no useful size, so reading goes on to the end or the limit. An empty
  // file gives an empty text, but an error midway discards what was read.
  while (text.size() < kSystemFileLimit) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    // The last piece is cut to the room left, so the text never exceeds the limit.
    text.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(got, static_cast<ssize_t>(kSystemFileLimit - text.size()))));
  }
  return text;
}

records::CpuStaticInfo cpu_static_info(const std::filesystem::path& root, const std::set<std::string>& features,
                                       std::string_view machine) {
  records::CpuStaticInfo info;
  const ProcessorFacts facts = parse_cpuinfo(read_system_file(root, "/proc/cpuinfo").value_or(""));
  info.name = facts.logical_count == 0 && facts.brand.empty() ? "unknown" : facts.brand;
  // Also covers processors that are listed without a model name.
  if (info.name.empty()) info.name = "unknown";
  info.core_count = facts.core_count;
  info.arch = machine.empty() ? "x86_64" : std::string(machine);
  info.extensions = cpu_extensions(features);
  return info;
}

std::optional<std::uint64_t> amdgpu_vram_used(const std::filesystem::path& root, std::uint32_t device_id) {
  std::error_code error;
  const std::filesystem::path drm = root / "sys/class/drm";
  std::filesystem::directory_iterator cards(drm, error);
  if (error) return std::nullopt;
  std::size_t seen = 0;
  for (const auto& card : cards) {
    // A machine has a handful of cards; a folder with thousands of entries is cut short.
    if (++seen > 256) break;
    const std::string name = card.path().filename().string();
    // Names with a dash, such as "card0-DP-1", are the connectors of a card and not cards.
    if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
    const std::string device = "/sys/class/drm/" + name + "/device/";
    const auto vendor = read_system_file(root, device + "vendor");
    const auto id = read_system_file(root, device + "device");
    // The PCI vendor id that amdgpu cards carry; the files end in a newline, hence the trim.
    if (!vendor || !id || trim(*vendor) != "0x1002") continue;
    std::uint32_t parsed = 0;
    const std::string_view hex = trim(*id);
    if (!hex.starts_with("0x")) continue;
    const auto [end, failure] = std::from_chars(hex.data() + 2, hex.data() + hex.size(), parsed, 16);
    if (failure != std::errc() || parsed != device_id) continue;
    (void)end;
    // A matching card without this file does not end the search; the next entry may still answer.
    if (const auto used = read_system_file(root, device + "mem_info_vram_used")) return number(*used);
  }
  return std::nullopt;
}

}  // namespace vellumo::core::plugins::hardware

// The probe program loads only the shared libraries of the code it runs: none
// of the remote transport's. Binding their symbols was most of every run's
// start-up (88 libraries, 22,000 symbol look-ups), so a local-only call that
// starts to reference the transport directly again fails here.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The DT_NEEDED names of a 64-bit little-endian ELF file (empty on anything
// this reader does not understand, which fails the test's first check).
std::vector<std::string> needed_libraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  auto fits = [&](std::uint64_t offset, std::uint64_t size) {
    return offset <= bytes.size() && size <= bytes.size() - offset;
  };
  Elf64_Ehdr header;
  if (!fits(0, sizeof header)) return out;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return out;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (header.e_shentsize != sizeof(Elf64_Shdr) || !fits(header.e_shoff, sections.size() * sizeof(Elf64_Shdr))) {
    return out;
  }
  std::memcpy(sections.data(), bytes.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[section.sh_link];
    if (!fits(section.sh_offset, section.sh_size) || !fits(strings.sh_offset, strings.sh_size)) return out;
    for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, bytes.data() + section.sh_offset + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= strings.sh_size) continue;
      const char* name = bytes.data() + strings.sh_offset + entry.d_un.d_val;
      out.emplace_back(name, strnlen(name, strings.sh_size - entry.d_un.d_val));
    }
  }
  return out;
}

TEST(ProbeProgram, LoadsNoneOfTheRemoteTransportsLibraries) {
#if defined(__SANITIZE_ADDRESS__)
  // The AddressSanitizer build also checks dynamic types (UndefinedBehaviorSanitizer's vptr
  // check): the repository open's check of a connection's type names its type information, whose
  // object file brings the whole transport into the program.
  GTEST_SKIP() << "type checks of the sanitized build link the transport";
#endif
  const std::vector<std::string> needed = needed_libraries(KESTRINE_PROBE_PATH);
  // What every run uses: the C++ run-time and the allocator.
  bool has_runtime = false;
  for (const std::string& name : needed) has_runtime = has_runtime || name.starts_with("libstdc++");
  ASSERT_TRUE(has_runtime) << "no dynamic section read from " << KESTRINE_PROBE_PATH;
  for (const char* remote : {"libgrpc", "libgpr", "libprotobuf", "libabsl", "libngtcp2", "libgnutls", "libssl",
                             "libcrypto", "libsecret", "libglib", "libgio"}) {
    for (const std::string& name : needed) EXPECT_FALSE(name.starts_with(remote)) << name;
  }
}

}  // namespace

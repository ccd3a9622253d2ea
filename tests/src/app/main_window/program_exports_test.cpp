// The program's dynamic symbol table, read from its ELF file: it holds what the libraries it
// links refer to (the replacement operator new and delete, which every library must reach), and
// none of the program's own functions. A table of every symbol makes each symbol that a library
// binds at start be looked up among tens of thousands of the program's own first.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The names of the defined symbols in the dynamic symbol table of the ELF file at `path`.
std::vector<std::string> exported_symbols(const char* path) {
  std::vector<std::string> names;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return names;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<std::size_t>(info.st_size) < sizeof(Elf64_Ehdr)) {
    ::close(fd);
    ADD_FAILURE() << "not an ELF file: " << path;
    return names;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) {
    ADD_FAILURE() << "cannot map " << path;
    return names;
  }
  const auto* base = static_cast<const unsigned char*>(mapped);
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
  const bool elf64 = std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == ELFCLASS64;
  const bool sections_fit = header->e_shoff + std::size_t{header->e_shnum} * sizeof(Elf64_Shdr) <= size;
  if (elf64 && sections_fit) {
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
    for (std::size_t i = 0; i < header->e_shnum; ++i) {
      const Elf64_Shdr& table = sections[i];
      if (table.sh_type != SHT_DYNSYM || table.sh_link >= header->e_shnum) continue;
      const Elf64_Shdr& strings = sections[table.sh_link];
      if (table.sh_offset + table.sh_size > size || strings.sh_offset + strings.sh_size > size) break;
      const auto* symbols = reinterpret_cast<const Elf64_Sym*>(base + table.sh_offset);
      const auto* text = reinterpret_cast<const char*>(base + strings.sh_offset);
      for (std::size_t s = 0; s < table.sh_size / sizeof(Elf64_Sym); ++s) {
        if (symbols[s].st_shndx == SHN_UNDEF || symbols[s].st_name >= strings.sh_size) continue;
        names.emplace_back(text + symbols[s].st_name, ::strnlen(text + symbols[s].st_name,
                                                               strings.sh_size - symbols[s].st_name));
      }
    }
  } else {
    ADD_FAILURE() << "not a 64-bit ELF file with its section table: " << path;
  }
  ::munmap(mapped, size);
  return names;
}

TEST(ProgramExports, OnlyWhatItsLibrariesReferTo) {
  const std::vector<std::string> names = exported_symbols(VELLUMO_PROGRAM);
  ASSERT_FALSE(names.empty());
  std::size_t own = 0;
  std::string first_own;
  bool operator_new = false;
  for (const std::string& name : names) {
    const std::string_view view(name);
    // Mangled names in the program's namespaces: vellumo::…, kestrine::….
    if (view.starts_with("_ZN7vellumo") || view.starts_with("_ZN8kestrine")) {
      if (own++ == 0) first_own = name;
    }
    if (view == "_Znwm") operator_new = true;
  }
  EXPECT_EQ(own, 0u) << "the program exports " << own << " of its own symbols, such as " << first_own
                     << ", of " << names.size() << " exported";
  // Far below the tens of thousands that exporting every symbol gives.
  EXPECT_LT(names.size(), 5000u);
#ifdef VELLUMO_REPLACES_OPERATOR_NEW
  EXPECT_TRUE(operator_new) << "the replacement operator new is not visible to the libraries";
#else
  (void)operator_new;
#endif
}

}  // namespace

// The program's dynamic symbol table, read from its ELF file: it holds what the libraries it
// links refer to (the replacement operator new and delete, which every library must reach), and
// none of the program's own functions. A table of every symbol makes each symbol that a library
// binds at start be looked up among tens of thousands of the program's own first.
// And the libraries it needs, in the order the loader searches them: the allocator's malloc
// replaces the C library's only from ahead of it.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An ELF file mapped for reading, with its section table checked to lie inside it.
class MappedElf {
 public:
  explicit MappedElf(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "cannot open " << path;
      return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || static_cast<std::size_t>(info.st_size) < sizeof(Elf64_Ehdr)) {
      ::close(fd);
      ADD_FAILURE() << "not an ELF file: " << path;
      return;
    }
    size_ = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
      ADD_FAILURE() << "cannot map " << path;
      return;
    }
    base_ = static_cast<const unsigned char*>(mapped);
    header_ = reinterpret_cast<const Elf64_Ehdr*>(base_);
    const bool elf64 = std::memcmp(header_->e_ident, ELFMAG, SELFMAG) == 0 && header_->e_ident[EI_CLASS] == ELFCLASS64;
    const bool sections_fit = header_->e_shoff + std::size_t{header_->e_shnum} * sizeof(Elf64_Shdr) <= size_;
    if (!elf64 || !sections_fit) {
      ADD_FAILURE() << "not a 64-bit ELF file with its section table: " << path;
      header_ = nullptr;
    }
  }
  ~MappedElf() {
    if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), size_);
  }
  MappedElf(const MappedElf&) = delete;
  MappedElf& operator=(const MappedElf&) = delete;

  // Calls `each(section, strings)` for every section of `type` whose string table lies inside
  // the file along with it; `strings` is that table.
  template <typename Each>
  void for_each_section(std::uint32_t type, const Each& each) const {
    if (header_ == nullptr) return;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base_ + header_->e_shoff);
    for (std::size_t i = 0; i < header_->e_shnum; ++i) {
      const Elf64_Shdr& section = sections[i];
      if (section.sh_type != type || section.sh_link >= header_->e_shnum) continue;
      const Elf64_Shdr& strings = sections[section.sh_link];
      if (section.sh_offset + section.sh_size > size_ || strings.sh_offset + strings.sh_size > size_) break;
      each(section, std::string_view(reinterpret_cast<const char*>(base_ + strings.sh_offset), strings.sh_size));
    }
  }
  const unsigned char* at(std::size_t offset) const { return base_ + offset; }

 private:
  const unsigned char* base_ = nullptr;
  std::size_t size_ = 0;
  const Elf64_Ehdr* header_ = nullptr;
};

// The string at `offset` of a string table, empty when it starts outside it.
std::string string_at(std::string_view strings, std::size_t offset) {
  if (offset >= strings.size()) return {};
  const std::string_view rest = strings.substr(offset);
  return std::string(rest.substr(0, rest.find('\0')));
}

// The names of the defined symbols in the dynamic symbol table of the ELF file at `path`.
std::vector<std::string> exported_symbols(const char* path) {
  std::vector<std::string> names;
  const MappedElf file(path);
  file.for_each_section(SHT_DYNSYM, [&](const Elf64_Shdr& table, std::string_view strings) {
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.at(table.sh_offset));
    for (std::size_t s = 0; s < table.sh_size / sizeof(Elf64_Sym); ++s) {
      if (symbols[s].st_shndx == SHN_UNDEF || symbols[s].st_name >= strings.size()) continue;
      names.push_back(string_at(strings, symbols[s].st_name));
    }
  });
  return names;
}

// The libraries the ELF file at `path` needs, in the order of its dynamic section.
std::vector<std::string> needed_libraries(const char* path) {
  std::vector<std::string> names;
  const MappedElf file(path);
  file.for_each_section(SHT_DYNAMIC, [&](const Elf64_Shdr& table, std::string_view strings) {
    const auto* entries = reinterpret_cast<const Elf64_Dyn*>(file.at(table.sh_offset));
    for (std::size_t e = 0; e < table.sh_size / sizeof(Elf64_Dyn) && entries[e].d_tag != DT_NULL; ++e) {
      if (entries[e].d_tag == DT_NEEDED) names.push_back(string_at(strings, entries[e].d_un.d_val));
    }
  });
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

// The allocator replaces malloc and free for every library only while the loader finds it ahead
// of the C library; the reverse order leaves the whole process on the C library's heap, and
// nothing else would show it.
TEST(ProgramLibraries, TheAllocatorIsSearchedAheadOfTheCLibrary) {
  const std::vector<std::string> needed = needed_libraries(VELLUMO_PROGRAM);
  const auto position = [&needed](std::string_view prefix) {
    std::size_t i = 0;
    while (i < needed.size() && !needed[i].starts_with(prefix)) ++i;
    return i;
  };
  const std::size_t allocator = position("libmimalloc.so.");
  const std::size_t c_library = position("libc.so.");
  ASSERT_LT(allocator, needed.size()) << "the program does not need the allocator";
  ASSERT_LT(c_library, needed.size()) << "the program does not need the C library";
  EXPECT_LT(allocator, c_library) << "the C library is searched ahead of the allocator";
}

// The remote transport's stack, by the file names of its shared libraries and by the symbol
// prefixes of what they define (mangled C++ namespaces and the C interfaces' prefixes).
struct StackLibrary {
  std::string_view file_prefix;
  std::vector<std::string_view> symbol_prefixes;
};
const std::vector<StackLibrary>& remote_stack() {
  static const std::vector<StackLibrary> stack = {
      {"libgrpc++", {"_ZN4grpc", "_ZNK4grpc"}},
      {"libgrpc.", {"grpc_", "_ZN9grpc_core", "_ZNK9grpc_core"}},
      {"libgpr.", {"gpr_"}},
      {"libupb.", {"upb_", "_upb_"}},
      {"libaddress_sorting.", {"address_sorting_"}},
      {"libabsl_", {"_ZN4absl", "_ZNK4absl"}},
      {"libprotobuf.", {"_ZN6google8protobuf", "_ZNK6google8protobuf"}},
      {"libre2.", {"_ZN3re2", "_ZNK3re2"}},
      {"libcares.", {"ares_"}},
  };
  return stack;
}

// The remote transport is linked into the program: none of its 48 libraries is mapped at start,
// where each would be one more for every symbol look-up of the window's libraries to pass.
TEST(ProgramLibraries, NoneOfTheRemoteTransportsLibrariesIsMappedAtStart) {
  const std::vector<std::string> needed = needed_libraries(VELLUMO_PROGRAM);
  ASSERT_FALSE(needed.empty());
  for (const StackLibrary& library : remote_stack()) {
    for (const std::string& name : needed) {
      EXPECT_FALSE(std::string_view(name).starts_with(library.file_prefix)) << "the program needs " << name;
    }
  }
}

// The program's copy of that stack is its own: WebKit's dependencies map the shared absl into the
// same process, and any symbol of it the program exported would take that library's calls to it.
TEST(ProgramLibraries, ItsCopyOfTheRemoteTransportsStackIsNotExported) {
  const std::vector<std::string> names = exported_symbols(VELLUMO_PROGRAM);
  ASSERT_FALSE(names.empty());
  for (const StackLibrary& library : remote_stack()) {
    std::size_t exported = 0;
    std::string first;
    for (const std::string& name : names) {
      for (const std::string_view prefix : library.symbol_prefixes) {
        if (!std::string_view(name).starts_with(prefix)) continue;
        if (exported++ == 0) first = name;
        break;
      }
    }
    EXPECT_EQ(exported, 0u) << "the program exports " << exported << " symbols of " << library.file_prefix
                            << ", such as " << first;
  }
}

}  // namespace

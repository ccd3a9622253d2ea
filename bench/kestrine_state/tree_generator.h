// A generated working tree for the state and scan benchmarks: `folders`
// folders of `files_per_folder` files each, with deterministic names, sizes
// and content addresses (computed here, before anything is timed).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kestrine/base/types.h"

namespace kestrine::bench {

struct GeneratedFile {
  std::string folder;
  std::string name;
  std::uint64_t size = 0;
  base::Address address;
  std::string git_object;  // 40 hex digits standing for the blob
  std::string path() const { return folder + "/" + name; }
};

inline std::vector<GeneratedFile> generate_tree(std::size_t folders, std::size_t files_per_folder) {
  std::vector<GeneratedFile> files;
  files.reserve(folders * files_per_folder);
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  char buffer[64];
  for (std::size_t f = 0; f < folders; ++f) {
    std::snprintf(buffer, sizeof buffer, "folder-%04zu", f);
    const std::string folder = buffer;
    for (std::size_t i = 0; i < files_per_folder; ++i) {
      GeneratedFile file;
      file.folder = folder;
      std::snprintf(buffer, sizeof buffer, "File_%06zu.dat", f * files_per_folder + i);
      file.name = buffer;
      file.size = next() % 1000000;
      for (std::size_t b = 0; b < 32; b += 8) {
        const std::uint64_t word = next();
        for (std::size_t k = 0; k < 8; ++k) file.address.hash.bytes[b + k] = static_cast<std::uint8_t>(word >> (8 * k));
      }
      static constexpr char hex[] = "0123456789abcdef";
      for (std::size_t k = 0; k < 20; ++k) {
        file.git_object += hex[file.address.hash.bytes[k] >> 4];
        file.git_object += hex[file.address.hash.bytes[k] & 0xF];
      }
      files.push_back(std::move(file));
    }
  }
  return files;
}

}  // namespace kestrine::bench

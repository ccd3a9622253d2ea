// The generated file the storage and working-copy benchmarks share: shaped
// like a .blend, the same bytes for the same size (and seed) on every run.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench {

// A file shaped like a .blend: a 12-byte head, then blocks of a 24-byte head
// (code, length, old address, type index, count) and a body of floats
// (vertex data), indices or names. Another seed gives other bytes throughout.
inline void write_blend_like_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed = 7) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(seed);
  out.write("BLENDER-v403", 12);
  std::uint64_t done = 12;
  std::vector<char> body;
  const char* codes[] = {"ME\0\0", "DATA", "OB\0\0", "MA\0\0", "DNA1"};
  for (std::uint64_t index = 0; done < size; ++index) {
    const int kind = static_cast<int>(random() % 5);
    const std::uint32_t length = 256 + static_cast<std::uint32_t>(random() % (kind == 1 ? 196608 : 8192));
    body.resize(length);
    if (kind == 1 || kind == 0) {
      float base_value = static_cast<float>(random() % 1000) / 7.0f;
      for (std::uint32_t i = 0; i + 4 <= length; i += 4) {
        float v = base_value + static_cast<float>(i % 97) * 0.01f + static_cast<float>(random() % 16) * 1e-5f;
        std::memcpy(body.data() + i, &v, 4);
      }
    } else if (kind == 2) {
      for (std::uint32_t i = 0; i + 4 <= length; i += 4) {
        std::uint32_t v = static_cast<std::uint32_t>(i / 12 + random() % 3);
        std::memcpy(body.data() + i, &v, 4);
      }
    } else {
      const std::string names = "Cube.001\0Material.Steel\0Armature\0Bone.L.003\0UVMap\0Camera\0";
      for (std::uint32_t i = 0; i < length; ++i) body[i] = names[(i + index) % names.size()];
    }
    char head[24] = {};
    std::memcpy(head, codes[kind], 4);
    std::memcpy(head + 4, &length, 4);
    const std::uint64_t old_address = 0x7f0000000000ULL + index * 4096;
    std::memcpy(head + 8, &old_address, 8);
    const std::uint32_t type_index = static_cast<std::uint32_t>(kind * 11), count = 1;
    std::memcpy(head + 16, &type_index, 4);
    std::memcpy(head + 20, &count, 4);
    out.write(head, 24);
    out.write(body.data(), length);
    done += 24 + length;
  }
}

}  // namespace bench

#include "kestrine/storage/hashes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrine/io/driver/io_error.h"

namespace kestrine::storage {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PayloadHash, MatchesPublishedVectors) {
  struct Row {
    std::string input;
    const char* hex;
  };
  const std::vector<Row> rows = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {std::string(1000, '\0'), "e8d303b248309a611deca3391a7b07adfca71e98d91e216bd23dab50a4765ee3"},
  };
  for (const auto& row : rows) EXPECT_EQ(base::fmt_hash(payload_hash(bytes_of(row.input))), row.hex);
}

// The system's b3sum, where installed, agrees on a buffer that spans many
// BLAKE3 chunks (1 KiB each) and a partial last one.
TEST(PayloadHash, AgreesWithB3sum) {
  if (::access("/usr/bin/b3sum", X_OK) != 0) GTEST_SKIP() << "b3sum not installed";
  std::string dir_template = std::filesystem::temp_directory_path() / "kestrine-hash-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  std::filesystem::path file = std::filesystem::path(dir_template) / "payload";
  std::string payload;
  for (int i = 0; i < 70001; ++i) payload.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  std::ofstream(file, std::ios::binary) << payload;
  std::string command = "/usr/bin/b3sum --no-names '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  std::filesystem::remove_all(dir_template);
  EXPECT_EQ(base::fmt_hash(payload_hash(bytes_of(payload))), std::string(line, 64));
}

TEST(Blake3OfParts, IsTheHashOfTheConcatenation) {
  base::Hash whole = payload_hash(bytes_of("abc"));
  EXPECT_EQ(blake3_of_parts({"ab", "c"}), whole);
  EXPECT_EQ(blake3_of_parts({"a", "bc"}), whole);
  EXPECT_EQ(blake3_of_parts({"a", "b", "c"}), whole);
  EXPECT_NE(blake3_of_parts({"a", "b", "d"}), whole);
}

TEST(FoldedNameHash, LowerCasesOnBothRoads) {
  auto xxh = [](std::string_view text) { return XXH3_64bits(text.data(), text.size()); };
  EXPECT_EQ(folded_name_hash(""), xxh(""));
  EXPECT_EQ(folded_name_hash("README.TXT"), folded_name_hash("readme.txt"));
  EXPECT_EQ(folded_name_hash("README.TXT"), xxh("readme.txt"));
  // 64 ASCII bytes (the stack road) and 65 (the allocating road).
  std::string upper64(64, 'Q');
  EXPECT_EQ(folded_name_hash(upper64), xxh(std::string(64, 'q')));
  std::string upper65 = std::string(64, 'Q') + "Z";
  EXPECT_EQ(folded_name_hash(upper65), xxh(std::string(64, 'q') + "z"));
  // One non-ASCII byte sends a short name down the Unicode road.
  EXPECT_EQ(folded_name_hash("\xC3\x84PFEL"), xxh("\xC3\xA4pfel"));  // ÄPFEL -> äpfel
  // Capital sigma at the end of a word becomes the final small sigma.
  EXPECT_EQ(folded_name_hash("\xCE\xA3\xCE\x91\xCE\xA3"), xxh("\xCF\x83\xCE\xB1\xCF\x82"));
  // Lower-casing, not folding: German sharp s stays, its capital becomes it.
  EXPECT_EQ(folded_name_hash("STRA\xC3\x9F" "E"), xxh("stra\xC3\x9F" "e"));
  EXPECT_NE(folded_name_hash("STRA\xC3\x9F" "E"), xxh("strasse"));
}

TEST(TransientIoError, OnlyTheTransientKinds) {
  using io::IoError;
  using io::IoErrorKind;
  EXPECT_TRUE(fsutil::is_transient_io_error(IoError::from_errno(EAGAIN)));
  EXPECT_TRUE(fsutil::is_transient_io_error(IoError::from_errno(EINTR)));
  EXPECT_TRUE(fsutil::is_transient_io_error(IoError::from_errno(ETIMEDOUT)));
  EXPECT_TRUE(fsutil::is_transient_io_error(IoError::custom(IoErrorKind::Interrupted, "stopped")));
  EXPECT_FALSE(fsutil::is_transient_io_error(IoError::custom(IoErrorKind::Other, "interrupted")));
  EXPECT_FALSE(fsutil::is_transient_io_error(IoError::from_errno(ENOENT)));
  EXPECT_FALSE(fsutil::is_transient_io_error(IoError::from_errno(EACCES)));
  // Linux errno 32 and 33 are a broken pipe and a domain error, not the
  // sharing and lock violations those numbers mean elsewhere.
  EXPECT_FALSE(fsutil::is_transient_io_error(IoError::from_errno(32)));
  EXPECT_FALSE(fsutil::is_transient_io_error(IoError::from_errno(33)));
  EXPECT_FALSE(fsutil::is_transient_io_error(IoError::from_errno(34)));
}

}  // namespace
}  // namespace kestrine::storage

/*
 * Builds dependency blobs byte by byte and checks what the parser returns or refuses. The small
 * helpers append a 16-byte header, 8-byte entry records and length-prefixed tags, so a test can
 * break one part while the rest stays well formed. Good blobs must give the listed entries, and
 * broken ones must fail with an exact message. The last test leaves the blobs aside and checks how
 * an entry's tags are matched against a filter.
 */
#include "kestrine/revision/dependency/dependency.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrine::revision::dependency {
namespace {

using namespace std::string_literals;

// The low byte comes first; each cast keeps the lowest 8 bits of the shifted value.
std::string u32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}
std::string u16(std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
// The last four bytes are arbitrary, as the parser does not check them. `count` need not agree
// with the entries appended afterwards.
std::string header(std::uint32_t count, std::string magic = "pedf", std::uint32_t version = 1) {
  return magic + u32(version) + u32(count) + "\xAA\xBB\xCC\xDD"s;
}
// The `s` suffix keeps the two zero bytes; as a plain literal the text would end at the first of
// them and the entry would be 6 bytes long, not 8.
std::string entry(std::uint32_t node, std::uint16_t tags) { return u32(node) + u16(tags) + "\0\0"s; }

// The span borrows the string. A temporary argument lasts until the end of the full expression,
// which is long enough for a parser call made within it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DependencyBlob, Parses) {
  auto empty = read_dependency_blob(bytes(header(0)));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Tags "a" (padded) and "", an entry without tags, then ignored trailing bytes.
  const std::string blob = header(2) + entry(7, 2) + u16(1) + "a\x7F" + u16(0) + entry(513, 0) + "tail";
  auto parsed = read_dependency_blob(bytes(blob));
  ASSERT_TRUE(parsed) << parsed.error().display();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0], (DependencyEntry{7, {"a", ""}}));
  EXPECT_EQ((*parsed)[1], (DependencyEntry{513, {}}));

  // A tag of even length may end the blob.
  auto even = read_dependency_blob(bytes(header(1) + entry(1, 1) + u16(4) + "abcd"));
  ASSERT_TRUE(even);
  EXPECT_EQ((*even)[0].tags, std::vector<std::string>{"abcd"});
}

TEST(DependencyBlob, Refusals) {
  struct Case {
    std::string blob;
    const char* message;
  };
  // Sizes sit just past the limits. Three entries need 24 bytes and get 23; five tags need at
  // least 10 bytes for their lengths and get 9. In the last case 18 bytes follow the header,
  // enough for two bare entries, but the first takes 12 with its tag and leaves 6 of the 8 needed.
  const Case cases[] = {
      {header(0).substr(0, 15), "dependency blob too short"},
      {header(0, "fdep"), "dependency blob bad magic"},
      {header(0, "pedf", 2), "dependency blob unsupported version"},
      {header(3) + std::string(23, '\0'), "dependency blob entry_count exceeds what buffer can hold"},
      {header(1) + entry(1, 5) + "\0\0\0\0\0\0\0\0\0"s, "dependency blob tag_count exceeds remaining buffer"},
      {header(1) + entry(1, 1) + u16(3) + "abc", "dependency blob truncated tag padding"},
      {header(1) + entry(1, 1) + u16(9) + "abc", "dependency blob truncated tag data"},
      {header(1) + entry(1, 1) + u16(2) + "\xFF\xFE", "dependency blob invalid UTF-8 in tag"},
      {header(2) + entry(1, 1) + u16(2) + "ab" + "\0\0\0\0\0\0"s, "dependency blob truncated entry"},
  };
  for (const auto& c : cases) {
    auto r = read_dependency_blob(bytes(c.blob));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(DependencyBlob, TagFilter) {
  const DependencyEntry texture{1, {"texture"}};
  EXPECT_FALSE(texture.matches({"Texture"}));
  // One shared tag is enough, and the comparison is case-sensitive. An entry without tags passes
  // an empty filter but no filter that names a tag.
  EXPECT_TRUE(texture.matches({"mesh", "texture"}));
  EXPECT_TRUE((DependencyEntry{2, {}}).matches({}));
  EXPECT_FALSE((DependencyEntry{2, {}}).matches({"texture"}));
}

}  // namespace
}  // namespace kestrine::revision::dependency

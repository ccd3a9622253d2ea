#include "kestrine/keys/instance_keys.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kestrine::keys {
namespace {

// The digest b3sum gives for the text, read from a file in a folder of this
// run's own (parallel runs never share it); empty when b3sum cannot run.
std::string b3sum_of(const std::string& text) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/kio-b3-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return "";
  const std::string path = folder + "/input";
  std::ofstream(path, std::ios::binary) << text;
  std::string out;
  if (FILE* p = ::popen(("b3sum --no-names '" + path + "'").c_str(), "r"); p != nullptr) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
    ::pclose(p);
  }
  std::remove(path.c_str());
  ::rmdir(folder.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(InstanceKeys, HashMatchesB3sum) {
  base::InstanceId id;
  for (int i = 0; i < 16; ++i) id.data[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto key = instance_store_key("quorvil", "anchor-current", id);
  EXPECT_EQ(key.kind, 0);
  std::string expected = b3sum_of("quorvilanchor-current" + base::fmt_hex(id.data));
  if (expected.empty()) GTEST_SKIP() << "b3sum is not installed";
  EXPECT_EQ(base::fmt_hex(key.hash.bytes), expected);
}

TEST(InstanceKeys, KnownDigests) {
  // BLAKE3's published digests of the empty input and of "abc"; parts are fed
  // one after another, with nothing between them.
  EXPECT_EQ(base::fmt_hex(content_hash({}).bytes), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(base::fmt_hex(content_hash({"abc"}).bytes),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(content_hash({"a", "", "bc"}), content_hash({"abc"}));
}

TEST(InstanceKeys, InstancesAndKindsDiffer) {
  base::InstanceId a, b;
  b.data[15] = 1;
  EXPECT_NE(instance_store_key("quorvil", "anchor-current", a), instance_store_key("quorvil", "anchor-current", b));
  auto meta = instance_metadata_key("quorvil", a);
  EXPECT_EQ(meta.kind, 6);
  EXPECT_EQ(meta.hash, instance_store_key("quorvil", "instance-metadata", a).hash);
}

// The prefixed form gives the plain digest for every length of prefix and
// rest around the block and chunk edges (one block, several, a whole chunk,
// beyond one chunk, an empty rest).
TEST(PrefixedHashes, EqualThePlainDigestAtEveryLength) {
  std::string text(1100, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 131 + 7) % 251);
  for (const std::size_t prefix : {0, 1, 33, 63, 64, 65, 127, 128, 129, 500, 959, 960, 1023, 1024, 1025}) {
    const PrefixedHash hashing(std::string_view(text).substr(0, prefix));
    for (std::size_t rest = 0; prefix + rest <= text.size(); ++rest) {
      const std::string_view tail = std::string_view(text).substr(prefix, rest);
      ASSERT_EQ(hashing.hash(tail), content_hash({std::string_view(text).substr(0, prefix + rest)}))
          << "prefix " << prefix << ", rest " << rest;
    }
  }
}

}  // namespace
}  // namespace kestrine::keys

#include "kestrine/keys/instance_keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace kestrine::keys {
namespace {

std::string b3sum_of(const std::string& text) {
  std::string path = testing::TempDir() + "kio-b3-input";
  std::ofstream(path, std::ios::binary) << text;
  FILE* p = ::popen(("b3sum --no-names " + path).c_str(), "r");
  if (p == nullptr) return "";
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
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

TEST(InstanceKeys, InstancesAndKindsDiffer) {
  base::InstanceId a, b;
  b.data[15] = 1;
  EXPECT_NE(instance_store_key("quorvil", "anchor-current", a), instance_store_key("quorvil", "anchor-current", b));
  auto meta = instance_metadata_key("quorvil", a);
  EXPECT_EQ(meta.kind, 6);
  EXPECT_EQ(meta.hash, instance_store_key("quorvil", "instance-metadata", a).hash);
}

}  // namespace
}  // namespace kestrine::keys

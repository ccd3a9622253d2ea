/*
 * Checks that configuration records survive the trip between TOML text and structs, and that bad
 * text is refused with a useful message. Literal documents go through a reader, and the test
 * compares the record, a fragment of the error string, or the text a writer makes from the record.
 * Round trips write a record and read it back, so a field dropped on either side shows as an
 * inequality. The tests share no state and touch no files.
 */
#include "kestrine/config/records.h"

#include <gtest/gtest.h>

namespace kestrine::config {
namespace {

TEST(ConfigRecords, EmptyFiles) {
  auto repo = read_repository_config("");
  ASSERT_TRUE(repo);
  EXPECT_EQ(*repo, RepositoryConfig{});
  // Unset parts leave no line or table behind, so a default record writes as empty text.
  EXPECT_EQ(*write_repository_config(*repo), "");

  auto global = read_global_config("");
  ASSERT_TRUE(global);
  EXPECT_EQ(*global, GlobalConfig{});
  auto text = write_global_config(*global);
  ASSERT_TRUE(text);
  EXPECT_EQ(*read_global_config(*text), GlobalConfig{});

  // These lists are required: an empty document fails and names the key, while an explicit empty
  // list is valid. The writer must therefore print `layers = []` for an empty record, or its own
  // output could not be read back.
  auto layers = read_layer_config("");
  ASSERT_FALSE(layers);
  EXPECT_NE(layers.error().find("missing field `layers`"), std::string::npos);
  auto entries = read_shared_store_registry("");
  ASSERT_FALSE(entries);
  EXPECT_NE(entries.error().find("missing field `entries`"), std::string::npos);
  EXPECT_TRUE(read_layer_config("layers = []")->layers.empty());
  EXPECT_EQ(*write_layer_config(LayerConfig{}), "layers = []\n");
}

TEST(ConfigRecords, AliasesReadAndMainNamesWritten) {
  // The table and both of its keys use alias names here. Unknown entries, at the top and inside
  // the table, must not make the read fail.
  auto c = read_repository_config(
      "remote_url = 'https://x'\nunknown = 3\n[global_store_to_use]\nuse_global_store = true\n"
      "global_store_path = \"/s\"\nextra = { a = 1 }\n");
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->shared_store_to_use);
  EXPECT_EQ(c->shared_store_to_use->use_shared_store, true);
  EXPECT_EQ(c->shared_store_to_use->shared_store_path, "/s");
  auto text = *write_repository_config(*c);
  // Writing drops the unknown entries and the alias names, so text is not preserved by a read and
  // a write, though the known fields are.
  EXPECT_EQ(text, "remote_url = \"https://x\"\n\n[shared_store_to_use]\nuse_shared_store = true\n"
                  "shared_store_path = \"/s\"\n");
  EXPECT_EQ(*read_repository_config(text), *c);

  // TOML sees two different keys, but both name one field, so the reader has to catch the
  // repetition itself.
  auto dup = read_repository_config("[shared_store_to_use]\nuse_global_store = true\nuse_shared_store = false\n");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `use_shared_store`"), std::string::npos) << dup.error();
}

TEST(ConfigRecords, StoreIntegers) {
  struct Case {
    std::string value;
    bool ok;
  };
  // Negative, fractional and quoted numbers are refused rather than converted; the largest signed
  // 64-bit value still passes.
  for (auto c : {Case{"-1", false}, Case{"1.5", false}, Case{"\"7\"", false}, Case{"9223372036854775807", true},
                 Case{"0", true}}) {
    auto r = read_repository_config("[store]\nmax_size = " + c.value + "\n");
    EXPECT_EQ(r.has_value(), c.ok) << c.value;
    if (r) {
      EXPECT_EQ(*read_repository_config(*write_repository_config(*r)), *r);
    }
  }
  RepositoryConfig big;
  big.store = StoreConfig{};
  // The field can hold 2^64 - 1, but a signed 64-bit TOML integer ends at 2^63 - 1, so writing
  // must fail instead of wrapping.
  big.store->max_size = 18446744073709551615ULL;
  EXPECT_FALSE(write_repository_config(big));
  // A record may also be given as an array, whose elements fill the fields in order.
  auto file = read_repository_config("file = [true, false]\n");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->file, (FileConfig{true, false}));
}

TEST(ConfigRecords, VfsVariants) {
  EXPECT_EQ(read_repository_config("[vfs]\nvfs_type = \"Swfs\"\n")->vfs->vfs_type, VfsType::Swfs);
  // Variant names are case sensitive, and the error lists the accepted ones.
  auto lower = read_repository_config("[vfs]\nvfs_type = \"swfs\"\n");
  ASSERT_FALSE(lower);
  EXPECT_NE(lower.error().find("unknown variant `swfs`, expected `None` or `Swfs`"), std::string::npos);
  auto empty = read_repository_config("[vfs]\n");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("missing field `vfs_type`"), std::string::npos);
  EXPECT_FALSE(read_repository_config("")->vfs);
}

TEST(ConfigRecords, LayersIdentifiers) {
  std::string repo32 = "000102030405060708090A0B0C0D0E0F";
  std::string addr64(64, 'A');
  auto text = "[[layers]]\ntarget_path = 't'\nsource_path = 's'\nrepository = '" + repo32 + "'\ncurrent = '" +
              addr64 + "'\nstaged = '" + addr64 + "'\n";
  auto c = read_layer_config(text);
  ASSERT_TRUE(c) << c.error();
  // Two hex digits make a byte, so the 32 digits fill 16 bytes and the final `0F` lands at index
  // 15.
  EXPECT_EQ(c->layers[0].repository[15], 0x0F);
  auto out = *write_layer_config(*c);
  EXPECT_NE(out.find("repository = \"000102030405060708090a0b0c0d0e0f\""), std::string::npos);
  EXPECT_EQ(*read_layer_config(out), *c);
  // One digit short, one digit long, and the right length with two characters that are not hex.
  for (auto bad : {repo32.substr(1), repo32 + "0", repo32.substr(0, 30) + "zz"}) {
    std::string t = text;
    t.replace(t.find(repo32), repo32.size(), bad);
    EXPECT_FALSE(read_layer_config(t)) << bad;
  }
}

TEST(ConfigRecords, GlobalDefaultStores) {
  GlobalConfig g;
  ASSERT_TRUE(set_default_shared_store(g, "https://host:8080/path//", "/stores/a"));
  // The key loses the scheme and the trailing slashes but keeps port and path.
  EXPECT_EQ(g.default_shared_stores.begin()->first, "host:8080/path");
  // The byte 0xFF never occurs in UTF-8, so this path cannot become TOML text.
  EXPECT_EQ(set_default_shared_store(g, "x", "\xFF").error(), "bad path");
  g.service.executable = "/bin/svc";
  g.use_shared_store_automatically = false;
  auto text = write_global_config(g);
  ASSERT_TRUE(text);
  EXPECT_EQ(*read_global_config(*text), g);
  EXPECT_EQ(remote_store_key("plain//"), "plain");
  EXPECT_EQ(remote_store_key("///"), "");
  auto alias = read_global_config("[default_global_stores.'a']\npath_to_store = '/p'\n");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->default_shared_stores.at("a").path_to_store, "/p");
}

TEST(ConfigRecords, SharedStoreAndRegistry) {
  SharedStoreConfig only_url{"https://r", std::nullopt};
  auto text = *write_shared_store_config(only_url);
  EXPECT_EQ(text, "remote_url = \"https://r\"\n");
  // `Remote_Url` differs in case, so it counts as an unknown key and not as a duplicate.
  EXPECT_EQ(*read_shared_store_config(text + "other = 1\nRemote_Url = 'x'\n"), only_url);
  EXPECT_EQ(*read_shared_store_config(""), SharedStoreConfig{});
  SharedStoreRegistry reg{{{"", "/a"}, {"u", "/b \"q\""}}};
  EXPECT_EQ(*read_shared_store_registry(*write_shared_store_registry(reg)), reg);
  // An entry without its path fails the whole registry.
  EXPECT_FALSE(read_shared_store_registry("entries = [ { remote_url = 'x' } ]"));
}

TEST(ConfigRecords, SyntaxErrorNamesThePlace) {
  auto r = read_repository_config("remote_url = \n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace kestrine::config

#include "src/gen/asset_table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "src/gen/app_context.h"

namespace vellumo::gen {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string expected_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

std::string import_map_text(const std::string& page) {
  const std::string open = "<script type=\"importmap\">";
  auto start = page.find(open);
  EXPECT_NE(start, std::string::npos);
  start += open.size();
  return page.substr(start, page.find("</script>", start) - start);
}

TEST(AssetTable, HoldsEveryFrontEndFileWithItsExactBytes) {
  AssetTable table(embedded_asset_record());
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(VELLUMO_FRONTEND_DIR)) {
    if (!item.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(item.path(), VELLUMO_FRONTEND_DIR).generic_string();
    auto bytes = table.get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read_file(item.path())) << key;
  }
  EXPECT_EQ(table.entries().size(), files);
}

TEST(AssetTable, LookUpIsExactAndCaseSensitive) {
  AssetTable table(embedded_asset_record());
  ASSERT_TRUE(table.get("/index.html"));
  ASSERT_TRUE(table.get("/assets/index.js"));
  for (std::string_view path : {"/INDEX.html", "/Index.html", "/index.HTML", "index.html", "/index.html/",
                                "//index.html", "/assets/Index.js", "/missing.js", "", "/"}) {
    EXPECT_FALSE(table.get(path)) << path;
  }
}

TEST(AssetTable, ScriptHashesAreTheBase64Sha256OfEachScript) {
  AssetTable table(embedded_asset_record());
  std::set<std::string> expected;
  for (const auto& entry : table.entries()) {
    if (entry.path.ends_with(".js")) expected.insert(expected_hash(entry.bytes));
  }
  ASSERT_FALSE(expected.empty());
  std::set<std::string> actual(table.record().script_hashes.begin(), table.record().script_hashes.end());
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(table.record().script_hashes.size(), expected.size());
  for (const auto& hash : actual) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(AssetTable, PageHashesAddTheStartPagesImportMapOnly) {
  AssetTable table(embedded_asset_record());
  std::string page(*table.get("/index.html"));
  std::string import_map_hash = expected_hash(import_map_text(page));
  auto start_page = table.hashes_for("/index.html");
  auto scripts = table.record().script_hashes;
  ASSERT_EQ(start_page.size(), scripts.size() + 1);
  EXPECT_TRUE(std::equal(scripts.begin(), scripts.end(), start_page.begin()));
  EXPECT_EQ(start_page.back(), import_map_hash);
  for (std::string_view other : {"/core.js", "/assets/index.js", "/nothing.html"}) {
    auto hashes = table.hashes_for(other);
    EXPECT_EQ(hashes.size(), scripts.size()) << other;
  }
}

TEST(AssetTable, StartPagePolicyCarriesEveryHashInScriptSrc) {
  auto context = build_app_context(embedded_asset_record());
  ASSERT_TRUE(context) << context.error();
  auto config = to_application_config(*context);
  auto page = config.assets->serve("/index.html");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->content_security_policy);
  const std::string& header = *page->content_security_policy;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(header, match, std::regex("script-src ([^;]*)")));
  std::string script_src = match[1];
  for (auto hash : context->assets->hashes_for("/index.html")) {
    EXPECT_NE(script_src.find(std::string(hash)), std::string::npos) << hash;
  }
  EXPECT_EQ(script_src.find("'unsafe-inline'"), std::string::npos);
  EXPECT_EQ(page->bytes, *context->assets->get("/index.html"));  // no placeholder: served as stored

  auto script = config.assets->serve("/assets/index.js");
  ASSERT_TRUE(script);
  EXPECT_FALSE(script->content_security_policy);
  EXPECT_FALSE(config.assets->serve("/Index.html"));
}

// The generator itself: one changed byte of a script changes its hash, and the new hash is the
// Base64 SHA-256 of the new bytes.
TEST(AssetTableGenerator, HashFollowsTheScriptsBytes) {
  char folder_template[] = "/tmp/vellumo-gen-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  fs::path folder(folder_template);
  fs::create_directories(folder / "in" / "assets");
  auto generate = [&](const std::string& script) {
    std::ofstream(folder / "in" / "assets" / "a.js", std::ios::binary) << script;
    std::ofstream(folder / "in" / "index.html", std::ios::binary)
        << "<script type=\"importmap\">{\"imports\":{}}</script>";
    std::string command = std::string(VELLUMO_ASSET_GENERATOR) + " " + (folder / "in").string() + " " +
                          (folder / "out.S").string() + " " + (folder / "out.cpp").string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_file(folder / "out.cpp");
  };
  std::string first = generate("export const a = 1;\n");
  std::string second = generate("export const a = 2;\n");
  EXPECT_NE(first.find(expected_hash("export const a = 1;\n")), std::string::npos);
  EXPECT_NE(second.find(expected_hash("export const a = 2;\n")), std::string::npos);
  EXPECT_EQ(second.find(expected_hash("export const a = 1;\n")), std::string::npos);
  EXPECT_NE(second.find(expected_hash("{\"imports\":{}}")), std::string::npos);
  std::string assembly = read_file(folder / "out.S");
  EXPECT_NE(assembly.find(".incbin \"" + (folder / "in" / "assets" / "a.js").string() + "\""), std::string::npos);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vellumo::gen

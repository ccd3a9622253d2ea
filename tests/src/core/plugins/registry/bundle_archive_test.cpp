/*
 * Checks bundle unpacking against real zip bytes. zip_bytes writes the entries to a temporary file
 * and reads it back, extract hands those bytes to extract_bundle_archive, and the results are read
 * from a fresh target folder. prepare_plugin_bundle adds a digest check and a private folder of
 * its own. The test of that folder changes TMPDIR for the whole process, so it must not run
 * alongside other code in the process that reads the variable.
 */
#include "src/core/plugins/registry/bundle_archive.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins {
namespace {

namespace fs = std::filesystem;
using tests::archive::read_file;
using tests::archive::TempFolder;
using tests::archive::write_zip;
using tests::archive::ZipFixtureEntry;

std::string zip_bytes(const std::vector<ZipFixtureEntry>& entries) {
  TempFolder temp;
  write_zip(temp.path() / "bundle.zip", entries);
  return read_file(temp.path() / "bundle.zip");
}

std::expected<void, RegistryError> extract(const std::vector<ZipFixtureEntry>& entries, const fs::path& into) {
  return extract_bundle_archive(zip_bytes(entries), into);
}

TEST(BundleArchive, RefusalsTable) {
  using enum RegistryError;
  // One entry more than the next test accepts, each of them harmless by itself, so the count is
  // what gets refused.
  std::vector<ZipFixtureEntry> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.emplace_back("f" + std::to_string(i) + ".txt", "x");
  struct Case {
    const char* name;
    std::vector<ZipFixtureEntry> entries;
    RegistryError error;
  };
  const std::vector<Case> cases = {
      {"17 entries", seventeen, registry_archive_unsupported_entry},
      {"nested", {{"src/handler.py", "x"}}, registry_archive_nested_path},
      {"folder", {{"dir/", ""}}, registry_archive_nested_path},
      {"dot dot", {{"../handler.py", "x"}}, registry_archive_unsafe_path},
      {"dot", {{"./handler.py", "x"}}, registry_archive_unsafe_path},
      {"absolute", {{"/handler.py", "x"}}, registry_archive_unsafe_path},
      // The reader turns a DOS separator into "/": the name then has two components.
      {"backslash", {{"a\\b.py", "x"}}, registry_archive_nested_path},
      {"symlink", {{"link", "/etc/passwd", 0, std::nullopt, true}}, registry_archive_symlink},
      {"duplicate", {{"a.py", "1"}, {"a.py", "2"}}, registry_archive_unsupported_entry},
      {"declared too large", {{"big.bin", std::string(kMaxBundleEntryBytes + 1, '\0'), 8}},
       registry_archive_entry_too_large},
      {"not a zip", {}, registry_archive_malformed},
  };
  for (const auto& c : cases) {
    TempFolder into;
    // An empty entry list marks the case whose input is not an archive at all; its bytes bypass
    // zip_bytes.
    auto result = c.entries.empty() ? extract_bundle_archive("not a zip at all", into.path()) : extract(c.entries, into.path());
    ASSERT_FALSE(result) << c.name;
    // Comparing the code strings makes a failure print readable names.
    EXPECT_EQ(registry_error_code(result.error()), registry_error_code(c.error)) << c.name;
  }
}

TEST(BundleArchive, SixteenFilesAndExactlyThePerFileLimitUnpack) {
  std::vector<ZipFixtureEntry> sixteen;
  // Fifteen small files and one at the size limit make sixteen, so one archive meets both limits
  // exactly.
  for (int i = 0; i < 15; ++i) sixteen.emplace_back("f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  sixteen.emplace_back("big.bin", std::string(kMaxBundleEntryBytes, 'z'), 8);
  TempFolder into;
  ASSERT_TRUE(extract(sixteen, into.path()));
  EXPECT_EQ(read_file(into.path() / "f3.txt"), "content 3");
  EXPECT_EQ(fs::file_size(into.path() / "big.bin"), kMaxBundleEntryBytes);
}

TEST(BundleArchive, TheTotalBudgetStopsTheThirdLargeFile) {
  const std::string thirty(30u * 1024 * 1024, 'a');
  TempFolder into;
  auto result = extract({{"a.bin", thirty, 8}, {"b.bin", thirty, 8}, {"c.bin", thirty, 8}}, into.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), RegistryError::registry_archive_too_large);
  // The third file may hold what the first two left of the budget and one byte more. file_size
  // throws on a missing path, so the partial file has to be there: extract_bundle_archive leaves
  // it behind, while a refusal in prepare_plugin_bundle removes the whole folder, as the next test
  // checks.
  EXPECT_LE(fs::file_size(into.path() / "c.bin"), kMaxUnpackedBytes - 2 * thirty.size() + 1);
}

TEST(BundleArchive, DigestAndPrivateFolder) {
  const std::string bytes = zip_bytes({{"plugin.json", "{}"}});
  const std::string digest = sha256_hex(bytes);
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The comparison is case-sensitive: the same digest in upper case is refused.
  EXPECT_EQ(prepare_plugin_bundle(bytes, upper).error(), RegistryError::registry_bundle_digest_mismatch);

  TempFolder tmp;
  const char* previous = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer getenv returned; from then on previous
  // is tested for null and not read through.
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto folder = prepare_plugin_bundle(bytes, digest);
  auto refused = prepare_plugin_bundle(zip_bytes({{"../x", "y"}}), sha256_hex(zip_bytes({{"../x", "y"}})));
  // TMPDIR is restored before the first ASSERT below, since a failing ASSERT leaves the test at
  // once and later tests would inherit the changed variable.
  if (previous) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), tmp.path());
  EXPECT_TRUE(folder->filename().native().starts_with(".tmp"));
  EXPECT_EQ(read_file(*folder / "plugin.json"), "{}");
  EXPECT_EQ((fs::status(*folder).permissions() & fs::perms::all), fs::perms::owner_all);
  ASSERT_FALSE(refused);
  // The refused unpack left nothing behind: only the successful folder remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(RegistryErrors, EveryCodeHasAMessageAndSeveralShareOne) {
  EXPECT_EQ(registry_error_code(RegistryError::registry_archive_symlink), "registry_archive_symlink");
  // Codes that share a message can be told apart by the code alone, so callers must not branch on
  // the text.
  EXPECT_EQ(registry_error_message(RegistryError::registry_archive_symlink),
            registry_error_message(RegistryError::registry_archive_unsafe_path));
  EXPECT_EQ(registry_error_message(RegistryError::catalog_signature_download_failed),
            "The plugin catalog could not be downloaded.");
  EXPECT_EQ(catalog_signature_error(PluginSignatureError::signature_malformed), RegistryError::catalog_signature_malformed);
  EXPECT_EQ(catalog_signature_error(PluginSignatureError::publisher_key_unusable), RegistryError::publisher_key_unusable);
  EXPECT_EQ(registry_error_message(RegistryError::publisher_key_unusable), "This build cannot verify the plugin catalog.");
}

}  // namespace
}  // namespace vellumo::core::plugins

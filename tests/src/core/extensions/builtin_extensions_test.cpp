/*
 * Runs install_builtin_extensions on archives built in a temporary folder and checks the unpacked
 * trees, the manifest file and the list published in the process. The fixture lays out a
 * pre-install folder to read from, an extensions folder to install into and an outside folder that
 * must stay untouched. A test adds its archives, calls run() and then reads the results back from
 * disk. The agent package goes through a fake of the integrity services, so its archive can be
 * arbitrary bytes here. Outcomes fall into Done, Withheld (the agent or the manifest could not be
 * vouched for) and Failed.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/extensions/builtin_extensions.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::extensions {
namespace {

namespace fs = std::filesystem;
using tests::archive::read_file;
using tests::archive::snapshot_tree;
using tests::archive::TarEntry;
using tests::archive::TempFolder;
using tests::archive::write_file;
using tests::archive::write_tar_gz;

// Integrity services that accept the agent archive (or refuse at a chosen step) and record the
// diagnostics they are asked to file.
class FakeIntegrityServices final : public IntegrityServices {
 public:
  std::expected<AgentArchive, IntegrityRecord> locate_agent_archive(const fs::path& pre_install) override {
    if (refuse_locate) return std::unexpected(IntegrityRecord{5, "agent archive digest mismatch"});
    // The path is only put together and the file is not opened, which is why the fixture can write
    // plain text under the archive's name.
    return AgentArchive{pre_install / kAgentArchiveName, "digest"};
  }
  std::expected<AgentVerification, IntegrityRecord> verify_agent_extension(const AgentArchive&, const fs::path&) override {
    // Nothing is unpacked for the agent. The manifest entry for it is built from these values, so
    // the first test expects a url ending in dist/agent.js although no such file exists on disk.
    return AgentVerification{"dist/agent.js", "The agent", "0.0.1", "Vudod"};
  }
  std::expected<TreeCounts, IntegrityRecord> reverify_agent_extension_tree(const fs::path&, const fs::path&,
                                                                           const AgentVerification&) override {
    // Two equal counts without a look at the folder, so the second check of the agent's tree
    // passes in each test that reaches it.
    return TreeCounts{4, 4};
  }
  // Records are kept in the order filed and pile up over several runs in one test, because the
  // fixture holds a single services object.
  void record_extension_integrity_diagnostic(const IntegrityRecord& record) override { diagnostics.push_back(record); }

  bool refuse_locate = false;
  std::vector<IntegrityRecord> diagnostics;
};

// Both strings are pasted in without escaping. A non-empty extra has to bring its own leading
// comma: package_json("plain", R"(,"main":"a.js")") gives {"name":"plain","main":"a.js"}.
std::string package_json(const std::string& name, const std::string& extra = "") {
  return "{\"name\":\"" + name + "\"" + extra + "}";
}

class BuiltinExtensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(pre_install());
    fs::create_directories(extensions());
    fs::create_directories(outside());
    write_file(outside() / "keep.txt", "keep");
    write_file(pre_install() / kAgentArchiveName, "agent archive bytes");
    // Taken last, after keep.txt is written, so that file belongs to the state later comparisons
    // expect. A delete that strays into the folder then shows up just as a stray write does.
    outside_before_ = snapshot_tree(outside());
  }
  fs::path resources() const { return temp_.path() / "app"; }
  // run() hands over resources() as the resource folder, and the archives lie two levels below it.
  // The installer has to add resources/pre-install itself, so the two helpers must not be merged.
  fs::path pre_install() const { return resources() / "resources" / "pre-install"; }
  // The depth matters to the escape tests: from extensions()/x, the path ../../../outside climbs
  // over extensions and data to the temporary root and lands exactly in outside().
  fs::path extensions() const { return temp_.path() / "data" / "extensions"; }
  fs::path outside() const { return temp_.path() / "outside"; }

  void add_package(const std::string& archive, const std::string& package_json_text,
                   std::vector<TarEntry> more = {}) {
    // Every archive gets a package.json and an index.js, the entry file used when package.json
    // names no main. The entries in more follow them, so a bad entry is met only after a valid
    // start.
    std::vector<TarEntry> entries{{TarEntry::Kind::folder, "package/", ""},
                                  {TarEntry::Kind::file, "package/package.json", package_json_text},
                                  {TarEntry::Kind::file, "package/index.js", "module.exports = 1;"}};
    for (auto& e : more) entries.push_back(std::move(e));
    write_tar_gz(pre_install() / archive, entries);
  }

  // The io member stays at its default, so writes are real. A test that needs failing writes or no
  // services fills InstallInputs itself.
  ExtensionInstallOutcome run(bool clean) {
    InstallInputs inputs;
    inputs.extensions_folder = extensions();
    inputs.resource_folder = resources();
    inputs.clean = clean;
    inputs.services = &services_;
    return install_builtin_extensions(inputs);
  }
  // Reads the file again on each call, so a test sees the state after its latest run. Text that is
  // not JSON throws and fails the test.
  nlohmann::json manifest() const { return nlohmann::json::parse(read_file(extensions() / kManifestFileName)); }
  std::vector<std::string> manifest_names() const {
    std::vector<std::string> names;
    for (const auto& e : manifest()) names.push_back(e.at("name"));
    return names;
  }
  void expect_outside_unchanged() const { EXPECT_EQ(snapshot_tree(outside()), outside_before_); }

  TempFolder temp_;
  FakeIntegrityServices services_;
  std::vector<std::string> outside_before_;
};

TEST_F(BuiltinExtensionsTest, InstallsUnrelatedPackagesAndPublishesTheAgentFirst) {
  add_package("acme-tool.tgz", package_json("@acme/tool", R"(,"main":"dist/app.js","version":"1.2.0","description":"")"),
              {{TarEntry::Kind::file, "package/dist/app.js", "app"}});
  add_package("plain.tgz", package_json("plain", R"(,"productName":"Plain")"));
  // The name contains .tgz but does not end in it, so the archive must not be picked up. It would
  // otherwise be a fourth entry in the list below.
  add_package("notes.txt.tgz.bak", package_json("ignored"));

  const auto outcome = run(true);
  ASSERT_EQ(outcome.kind, ExtensionInstallOutcome::Kind::Done) << outcome.error << outcome.record.message;
  EXPECT_EQ(read_file(extensions() / "@acme/tool/dist/app.js"), "app");
  // The leading package/ of the archive paths is stripped: package/dist/app.js ends up as
  // @acme/tool/dist/app.js.
  EXPECT_FALSE(fs::exists(extensions() / "@acme/tool/package"));
  EXPECT_EQ(read_file(extensions() / "plain/index.js"), "module.exports = 1;");
  // The marker is "sha256:" with 7 characters and then 64 hex digits, 71 in all, which leaves no
  // room for a line break at the end.
  EXPECT_EQ(read_file(extensions() / "plain/.tgz_fingerprint").substr(0, 7), "sha256:");
  EXPECT_EQ(read_file(extensions() / "plain/.tgz_fingerprint").size(), 71u);

  const auto list = manifest();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("name"), kAgentPackageName);
  EXPECT_EQ(list[0].at("url"), (extensions() / "@vellumo/vudod-agent/dist/agent.js").string());
  // Only the agent's place at the front is fixed. The other two may come in either order, so the
  // entry is looked up by name.
  const auto acme = list[1].at("name") == "@acme/tool" ? list[1] : list[2];
  // Comparing the whole dump also catches an extra or a missing key. A productName absent from
  // package.json must appear as an empty string, not be left out.
  EXPECT_EQ(acme.dump(), nlohmann::json({{"active", true},
                                         {"description", ""},
                                         {"name", "@acme/tool"},
                                         {"origin", (extensions() / "@acme/tool").string()},
                                         {"productName", ""},
                                         {"url", (extensions() / "@acme/tool/dist/app.js").string()},
                                         {"version", "1.2.0"}})
                             .dump());
  ASSERT_TRUE(published_extensions().entries().has_value());
  EXPECT_EQ(published_extensions().entries()->size(), 3u);
}

TEST_F(BuiltinExtensionsTest, UnchangedArchivesAreSkippedUntilCleanOrTheEntryFileIsGone) {
  add_package("plain.tgz", package_json("plain"));
  ASSERT_EQ(run(true).kind, ExtensionInstallOutcome::Kind::Done);
  // The sentinel is in no archive. It survives when the package is skipped and disappears when its
  // folder is replaced, so it tells the two cases apart.
  write_file(extensions() / "plain/sentinel", "left by the first run");

  ASSERT_EQ(run(false).kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_TRUE(fs::exists(extensions() / "plain/sentinel")) << "an unchanged archive is not unpacked again";
  // A skipped package must still be listed, since the manifest is rebuilt by the run that skipped
  // it.
  EXPECT_EQ(manifest_names(), (std::vector<std::string>{std::string(kAgentPackageName), "plain"}));

  fs::remove(extensions() / "plain/index.js");
  ASSERT_EQ(run(false).kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_FALSE(fs::exists(extensions() / "plain/sentinel")) << "a missing entry file forces the reinstall";
  EXPECT_TRUE(fs::exists(extensions() / "plain/index.js"));

  write_file(extensions() / "plain/sentinel", "again");
  ASSERT_EQ(run(true).kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_FALSE(fs::exists(extensions() / "plain/sentinel")) << "clean forces the reinstall";
}

TEST_F(BuiltinExtensionsTest, IsCleanInTheEnvironmentDoesNotForceTheReinstall) {
  add_package("plain.tgz", package_json("plain"));
  ASSERT_EQ(run(true).kind, ExtensionInstallOutcome::Kind::Done);
  write_file(extensions() / "plain/sentinel", "kept");
  ::setenv("IS_CLEAN", "1", 1);
  // The variable is set around this one call and removed before the assertions, because a failed
  // ASSERT returns early and would leave it set for later tests.
  const auto outcome = run(false);
  ::unsetenv("IS_CLEAN");
  ASSERT_EQ(outcome.kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_TRUE(fs::exists(extensions() / "plain/sentinel"));
}

// Every write fails (EIO); the rest is the system's.
class FailingWrites final : public fs_atomic::FileOps {
 public:
  std::expected<std::size_t, std::error_code> write(int, const void*, std::size_t) override {
    return std::unexpected(std::error_code(EIO, std::generic_category()));
  }
};

TEST_F(BuiltinExtensionsTest, AFailedManifestWriteWithholdsAndKeepsThePreviousFile) {
  const std::string previous = R"([{"name":"older"}])";
  // No package archive is added and the fake services write nothing, so the manifest is the write
  // that meets the error.
  write_file(extensions() / kManifestFileName, previous);
  FailingWrites failing;
  InstallInputs inputs;
  inputs.extensions_folder = extensions();
  inputs.resource_folder = resources();
  inputs.services = &services_;
  inputs.io.ops = &failing;
  const auto outcome = install_builtin_extensions(inputs);
  ASSERT_EQ(outcome.kind, ExtensionInstallOutcome::Kind::Withheld);
  EXPECT_EQ(outcome.record.stage, 3);
  // The old content must survive whole: a manifest emptied or half written before the error would
  // lose the entries of the last good run.
  EXPECT_EQ(read_file(extensions() / kManifestFileName), previous);
}

TEST_F(BuiltinExtensionsTest, LegacyAgentPackageIsIgnored) {
  add_package("legacy.tgz", package_json(std::string(kLegacyAgentPackageName)));
  ASSERT_EQ(run(true).kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_EQ(manifest_names(), (std::vector<std::string>{std::string(kAgentPackageName)}));
  EXPECT_FALSE(fs::exists(extensions() / "@vellumo/claude-agent"));
}

TEST_F(BuiltinExtensionsTest, AnArchiveClaimingTheAgentNameWithholdsAndLeavesTheAgentUnpublished) {
  // The manifest starts with an agent entry from an earlier run, so the test can see that a
  // withheld run takes it out and leaves the unrelated entry alone.
  write_file(extensions() / kManifestFileName,
             R"([{"name":"@vellumo/vudod-agent"},{"name":"older","url":"x"}])");
  add_package("claim.tgz", package_json(std::string(kAgentPackageName)));
  const auto outcome = run(false);
  ASSERT_EQ(outcome.kind, ExtensionInstallOutcome::Kind::Withheld);
  ASSERT_EQ(services_.diagnostics.size(), 1u);
  EXPECT_EQ(services_.diagnostics[0].stage, 8);
  EXPECT_EQ(manifest_names(), (std::vector<std::string>{"older"}));
  // The list in the process has no value at all, which is different from a list that is present
  // and empty.
  EXPECT_FALSE(published_extensions().entries().has_value());
}

TEST_F(BuiltinExtensionsTest, WithoutIntegrityServicesTheAgentStaysWithheld) {
  write_file(extensions() / kManifestFileName, R"([{"name":"@vellumo/vudod-agent"}])");
  add_package("plain.tgz", package_json("plain"));
  InstallInputs inputs;
  inputs.extensions_folder = extensions();
  inputs.resource_folder = resources();
  const auto outcome = install_builtin_extensions(inputs);
  ASSERT_EQ(outcome.kind, ExtensionInstallOutcome::Kind::Withheld);
  EXPECT_EQ(outcome.record.text(), "agent extension integrity services are not available");
  // Two things are proven by the empty list: the stale agent entry was removed, and plain, though
  // its archive is sound, was not added.
  EXPECT_TRUE(manifest().empty());
}

TEST_F(BuiltinExtensionsTest, UnreadableArchivesAndMissingOrUnsafeNamesAreSkipped) {
  // All the bad archives share one run. Each is passed over by itself and the run still ends as
  // Done, unlike the hostile entries in the next test, which fail it.
  write_file(pre_install() / "broken.tgz", "not gzip");
  write_tar_gz(pre_install() / "nojson.tgz", {{TarEntry::Kind::file, "package/index.js", "x"}});
  add_package("noname.tgz", R"({"version":"1"})");
  add_package("numbername.tgz", R"({"name":5})");
  for (const std::string bad : {"../escape", "@scope/../x", "a/b/c", ".hidden", "@/x", "@scope/", "c:x", "a\\b"}) {
    // The names hold slashes and colons, which do not fit in a file name, so a hash gives each
    // archive its own.
    add_package("bad" + std::to_string(std::hash<std::string>{}(bad)) + ".tgz", package_json(bad));
  }
  // From extensions()/badmain this main resolves to outside()/keep.txt, a file that does exist.
  // The refusal therefore has to come from the path leaving the package, not from a missing file.
  add_package("badmain.tgz", package_json("badmain", R"(,"main":"../../../outside/keep.txt")"));
  ASSERT_EQ(run(true).kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_EQ(manifest_names(), (std::vector<std::string>{std::string(kAgentPackageName)}));
  expect_outside_unchanged();
  // "../escape" joined to the extensions folder would be data/escape.
  EXPECT_FALSE(fs::exists(temp_.path() / "data" / "escape"));
}

TEST_F(BuiltinExtensionsTest, HostileTarEntriesFailTheRunAndWriteNothingOutside) {
  // Backslashes and drive letters are ordinary characters in a POSIX file name, yet they are
  // refused too. The last row needs both entries: first a link to outside(), then a file written
  // through it.
  const std::vector<std::vector<TarEntry>> hostile = {
      {{TarEntry::Kind::file, "package/../../../outside/new.txt", "evil"}},
      {{TarEntry::Kind::file, "/abs.txt", "evil"}},
      {{TarEntry::Kind::file, "package/..\\..\\..\\outside\\new.txt", "evil"}},
      {{TarEntry::Kind::file, "package/C:\\evil.txt", "evil"}},
      {{TarEntry::Kind::symlink, "package/out", "../../../outside"},
       {TarEntry::Kind::file, "package/out/new.txt", "evil"}},
  };
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    fs::remove_all(pre_install());
    fs::create_directories(pre_install());
    // The folder was just emptied, so the agent archive is put back and each round holds one
    // hostile archive only.
    write_file(pre_install() / kAgentArchiveName, "agent archive bytes");
    add_package("hostile.tgz", package_json("hostile"), hostile[i]);
    const auto outcome = run(true);
    EXPECT_EQ(outcome.kind, ExtensionInstallOutcome::Kind::Failed) << "archive " << i;
    expect_outside_unchanged();
  }
}

TEST_F(BuiltinExtensionsTest, DeletesNeverFollowLinks) {
  // The package's folder is a link to a folder outside: the link goes, the folder stays.
  fs::create_directory_symlink(outside(), extensions() / "plain");
  add_package("plain.tgz", package_json("plain"));
  ASSERT_EQ(run(true).kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_FALSE(fs::is_symlink(extensions() / "plain"));
  // A recursive delete that went through the link would have taken keep.txt with it.
  expect_outside_unchanged();

  // A scope folder that is a link out is never passed through.
  fs::create_directory_symlink(outside(), extensions() / "@acme");
  // With @acme linked to outside(), the package folder @acme/keep.txt is the existing outside
  // file. Replacing the package would delete that file, so the run has to fail first.
  add_package("acme.tgz", package_json("@acme/keep.txt"));
  const auto outcome = run(true);
  EXPECT_EQ(outcome.kind, ExtensionInstallOutcome::Kind::Failed);
  expect_outside_unchanged();
}

TEST(PackageNames, Table) {
  // A name is either one segment or @scope plus one segment. No segment may be empty or begin with
  // a dot, and a backslash or colon is refused anywhere.
  for (const char* good : {"plain", "@scope/name", "a-b_c.d", "@s/x.y"}) EXPECT_TRUE(is_safe_package_name(good)) << good;
  for (const char* bad : {"", "..", ".", "@scope", "@/x", "scope/name", "@a/b/c", "a\\b", "@s/.x", "x:y", "/x", "@s/"}) {
    EXPECT_FALSE(is_safe_package_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace vellumo::core::extensions

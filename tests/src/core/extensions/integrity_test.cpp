/*
 * Checks the real integrity services: how an agent archive is turned into a manifest of its
 * entries, how an installed tree is proven against it, and how damage is quarantined, repaired and
 * reported. The AgentInstall fixture packs a small agent archive, takes its digest as the trusted
 * one and sends error reports to a local sink. Its tests install, tamper with the files or the
 * archive, install again and compare disk, events and active list. Reported findings and the
 * published list outlive a single run, so the order of the steps within a test matters. The last
 * test does the same with the archive made by the build.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text/hex.h"
#include "src/core/extensions/builtin_extensions.h"
#include "src/core/extensions/extension_commands.h"
#include "src/core/extensions/integrity.h"
#include "src/core/logging/error_reports/diagnostic_reports.h"
#include "src/core/logging/error_reports/error_reports.h"
#include "src/core/updater/install_fingerprint.h"
#include "tests/fakes/error_report_sink/fake_error_report_sink.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::extensions::integrity {
namespace {

namespace fs = std::filesystem;
using tests::archive::read_file;
using tests::archive::TarEntry;
using tests::archive::TempFolder;
using tests::archive::write_file;
using tests::archive::write_tar_gz;
using Kind = TarEntry::Kind;
using nlohmann::json;
namespace error_reports = logging::error_reports;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The digest goes in with an explicit length, since raw bytes may contain a zero that would end
  // a C string early. The result is compared with marker text, which accepts lower-case digits
  // only.
  return common::text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

const std::vector<TarEntry>& agent_entries() {
  // Built once and handed out by reference, so a test that wants another archive copies the list
  // first. Index 2, dist/agent.js, is relied on further down.
  static const std::vector<TarEntry> entries = {
      {Kind::folder, "package/"},
      {Kind::file, "package/package.json",
       R"({"name":"@vellumo/vudod-agent","main":"dist/agent.js","version":"0.0.1","description":"d"})"},
      {Kind::file, "package/dist/agent.js", "console.log('agent');"},
      {Kind::file, "package/README.md", "readme"},
  };
  return entries;
}

std::string tgz_of(const TempFolder& scratch, const std::vector<TarEntry>& entries) {
  const fs::path file = scratch.path() / "built.tgz";
  write_tar_gz(file, entries);
  std::string bytes = read_file(file);
  // Removing the file lets the same scratch folder serve many archives one after another, as the
  // table below does.
  fs::remove(file);
  return bytes;
}

TEST(PackageManifest, RefusesUnsafeArchives) {
  TempFolder scratch;
  // Names no main, so index.js would be the entry file. Within this test the name json means this
  // string and hides the nlohmann type.
  const std::string json = R"({"name":"@vellumo/vudod-agent"})";
  struct Case {
    const char* label;
    std::vector<TarEntry> entries;
    Reason reason;
  };
  // The first seven rows lack an entry file as well, yet report their path problem, so entry paths
  // are judged before package.json. In "duplicate" both paths become package.json once package/ is
  // stripped. In "case" the files differ and it is the folders A and a that collide. "other
  // package" and "not json" carry an index.js, so a missing entry file cannot be the cause.
  const std::vector<Case> cases = {
      {"duplicate", {{Kind::file, "package/package.json", json}, {Kind::file, "package.json", json}},
       Reason::duplicate_path},
      {"case", {{Kind::file, "package/package.json", json}, {Kind::file, "package/A/x.js"}, {Kind::file, "package/a/y.js"}},
       Reason::case_collision},
      {"symlink", {{Kind::file, "package/package.json", json}, {Kind::symlink, "package/l", "/etc/passwd"}},
       Reason::unsafe_entry},
      {"hardlink", {{Kind::file, "package/package.json", json}, {Kind::hardlink, "package/h", "package/package.json"}},
       Reason::unsafe_entry},
      {"dotdot", {{Kind::file, "package/package.json", json}, {Kind::file, "package/../x.js"}}, Reason::unsafe_entry},
      {"absolute", {{Kind::file, "package/package.json", json}, {Kind::file, "/x.js"}}, Reason::unsafe_entry},
      {"marker", {{Kind::file, "package/package.json", json}, {Kind::file, "package/.tgz_fingerprint"}},
       Reason::unsafe_entry},
      {"no main", {{Kind::file, "package/package.json", json}}, Reason::invalid_package_manifest},
      {"main is a folder",
       {{Kind::file, "package/package.json", R"({"name":"@vellumo/vudod-agent","main":"lib"})"},
        {Kind::folder, "package/lib/"}},
       Reason::invalid_package_manifest},
      {"other package", {{Kind::file, "package/package.json", R"({"name":"left-pad"})"}, {Kind::file, "package/index.js"}},
       Reason::wrong_package},
      {"not json", {{Kind::file, "package/package.json", "{"}, {Kind::file, "package/index.js"}},
       Reason::invalid_package_manifest},
  };
  for (const Case& c : cases) {
    const auto manifest = build_package_manifest(tgz_of(scratch, c.entries));
    ASSERT_FALSE(manifest.has_value()) << c.label;
    EXPECT_EQ(manifest.error().reason, c.reason) << c.label << ": " << reason_name(manifest.error().reason);
  }
  EXPECT_EQ(build_package_manifest("not an archive").error().reason, Reason::archive_read);

  const auto good = build_package_manifest(tgz_of(scratch, agent_entries()));
  ASSERT_TRUE(good.has_value()) << reason_name(good.error().reason);
  EXPECT_EQ(good->main, "dist/agent.js");
  EXPECT_EQ(good->entries.size(), 4u);  // package.json, dist, dist/agent.js, README.md
  // The archive has no entry for dist. The folder is derived from dist/agent.js, while the top
  // folder package/ is stripped and not counted, which gives four.
  EXPECT_TRUE(good->entries.at("dist").directory);
}

// An install run with the error-report client aimed at a loopback sink; each test starts with no
// integrity finding reported yet.
class AgentInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Which findings were already reported is remembered for the whole process. Without the reset,
    // a finding from one test would be missing in the next.
    error_reports::detail::reset_extension_integrity_reports();
    error_reports::init_sentry({.install_id = std::string("inst-1"), .app_version = "1.0.0", .dsn_override = sink_.dsn()});
    pre_install_ = scratch_.path() / "resources" / "pre-install";
    extensions_ = scratch_.path() / "extensions";
    fs::create_directories(pre_install_);
    fs::create_directories(extensions_);
    write_tar_gz(pre_install_ / std::string(kAgentArchiveName), agent_entries());
    // Taken from the file just written, so services built with digest_ accept this archive and no
    // other, even if a test later replaces the file.
    digest_ = sha256_hex(read_file(pre_install_ / std::string(kAgentArchiveName)));
  }
  // Runs before the fixture's members are destroyed, so the client has stopped while its sink
  // still exists.
  void TearDown() override { error_reports::shutdown_sentry(); }
  // The events the sink received once `count` arrived and everything queued was sent.
  std::vector<json> reported(std::size_t count) {
    // The sink is not emptied between calls, so count is the total since SetUp and not the number
    // of new events. With 0 there is nothing to wait for.
    if (count > 0) {
      EXPECT_TRUE(sink_.wait_for(count));
    }
    // Waiting for count alone would miss an event too many. The flush sends what is still queued,
    // so reported(0) can show that nothing further was filed.
    if (auto client = error_reports::current_client()) client->flush(std::chrono::seconds(5));
    EXPECT_TRUE(sink_.violations().empty());
    std::vector<json> events;
    for (const auto& envelope : sink_.envelopes()) events.push_back(envelope.event);
    return events;
  }
  fs::path destination() const { return extensions_ / "@vellumo" / "vudod-agent"; }
  // The caller owns the services, so one object can span several runs, as it does when damage is
  // repaired. clean stays at its default.
  ExtensionInstallOutcome install(ArchiveIntegrityServices& services) {
    InstallInputs inputs;
    inputs.extensions_folder = extensions_;
    inputs.resource_folder = scratch_.path();
    inputs.services = &services;
    return install_builtin_extensions(inputs);
  }
  std::vector<std::string> scope_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(extensions_ / "@vellumo")) names.push_back(entry.path().filename());
    // Directory order is unspecified. After sorting, a quarantine folder comes before vudod-agent
    // because a dot sorts ahead of letters.
    std::sort(names.begin(), names.end());
    return names;
  }

  tests::fakes::FakeErrorReportSink sink_;
  TempFolder scratch_;
  fs::path pre_install_;
  fs::path extensions_;
  std::string digest_;
};

TEST_F(AgentInstall, FreshInstallThenRepairOfAFlippedByte) {
  ArchiveIntegrityServices services(digest_);
  ASSERT_EQ(install(services).kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_EQ(read_file(destination() / "dist" / "agent.js"), "console.log('agent');");
  // The marker holds the digest of the whole archive, not one of the unpacked files.
  EXPECT_EQ(read_file(destination() / ".tgz_fingerprint"), "sha256:" + digest_);
  EXPECT_TRUE(reported(0).empty());  // a fresh install reports nothing

  // A second run proves the copy and writes nothing.
  const auto before = fs::last_write_time(destination() / ".tgz_fingerprint");
  ASSERT_EQ(install(services).kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_EQ(fs::last_write_time(destination() / ".tgz_fingerprint"), before);

  // Only one letter changes and the length stays the same, so a comparison of sizes would not
  // notice. The marker is left alone too, which is why marker_state below is still "current".
  write_file(destination() / "dist" / "agent.js", "console.log('agenT');");
  ASSERT_EQ(install(services).kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_EQ(read_file(destination() / "dist" / "agent.js"), "console.log('agent');");
  const auto names = scope_names();
  // The repaired folder and one quarantine folder. No working folder of the repair may be left
  // beside them.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".vudod-agent.quarantine.")) << names[0];
  // The damaged copy is moved aside and not deleted, so its content can still be examined.
  EXPECT_EQ(read_file(extensions_ / "@vellumo" / names[0] / "dist" / "agent.js"), "console.log('agenT');");

  // One repair files two events: first that damage was found, with the outcome pending, then how
  // the repair ended.
  const auto events = reported(2);
  ASSERT_EQ(events.size(), 2u);
  // The last three tags depend on how the running program is installed, so the expected values are
  // read here and not written out.
  const updater::InstallFingerprint& installed = updater::install_fingerprint();
  const json anomaly_tags = {{"diagnostic_schema", "desktop_extension_integrity_v1"},
                             {"area", "desktop_extension_integrity"},
                             {"package", "vudod_agent"},
                             {"handled", "true"},
                             {"failure", "verify_installed"},
                             {"reason", "modified_file"},
                             {"action", "quarantine_and_repair"},
                             {"proof", "none"},
                             {"marker_state", "current"},
                             {"repair_outcome", "pending"},
                             {"trust_root_stage", "not_applicable"},
                             {"exe_kind", installed.exe_kind},
                             {"exe_name_class", installed.exe_name_class},
                             {"install_registration", installed.install_registration}};
  // Comparing the complete tag object means that a tag added to the event fails the test until it
  // is listed here.
  EXPECT_EQ(events[0]["tags"], anomaly_tags) << events[0].dump(2);
  EXPECT_EQ(events[0]["level"], "warning");
  EXPECT_EQ(events[0]["message"]["formatted"], "desktop extension integrity anomaly detected");
  // Changing a byte adds and removes nothing, so both counts are 4. The anomaly shows in the
  // reason alone.
  EXPECT_EQ(events[0]["extra"], (json{{"expected_entry_count", 4}, {"observed_entry_count", 4}}));
  EXPECT_EQ(events[0]["fingerprint"], (json{"desktop_extension_integrity_v1", "desktop_extension_integrity",
                                            "verify_installed", "modified_file", "pending"}));
  EXPECT_EQ(events[1]["level"], "warning");
  EXPECT_EQ(events[1]["message"]["formatted"], "desktop extension integrity repair succeeded");
  EXPECT_EQ(events[1]["tags"]["repair_outcome"], "succeeded");
  // The proof moves from "none" to "exact_manifest" once the new tree has been checked, while the
  // reason still names the original damage.
  EXPECT_EQ(events[1]["tags"]["proof"], "exact_manifest");
  EXPECT_EQ(events[1]["tags"]["reason"], "modified_file");

  // The same damage again is repaired again, but its findings were reported already.
  write_file(destination() / "dist" / "agent.js", "console.log('agenT');");
  ASSERT_EQ(install(services).kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_EQ(read_file(destination() / "dist" / "agent.js"), "console.log('agent');");
  // Still the two events from the first repair, since the total has not grown.
  EXPECT_EQ(reported(0).size(), 2u);
  // Another reason is a finding of its own.
  write_file(destination() / "extra.js", "x");
  ASSERT_EQ(install(services).kind, ExtensionInstallOutcome::Kind::Done);
  // The two earlier events plus a new pair, so index 2 is the anomaly for extra.js.
  const auto more = reported(4);
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(more[2]["tags"]["reason"], "unexpected_file");
  EXPECT_EQ(more[2]["tags"]["repair_outcome"], "pending");
}

TEST_F(AgentInstall, ExtrasLinksAndOtherArchivesAreNotTrusted) {
  ArchiveIntegrityServices services(digest_);
  ASSERT_EQ(install(services).kind, ExtensionInstallOutcome::Kind::Done);
  const auto manifest = build_package_manifest(read_file(pre_install_ / std::string(kAgentArchiveName)));
  ASSERT_TRUE(manifest.has_value());
  // A lambda, so that each call walks the folder again and sees the change made just before it.
  const auto proof = [&] { return verify_tree_exact(destination(), *manifest); };
  ASSERT_TRUE(proof().has_value());
  EXPECT_EQ(proof()->expected_entries, 4u);
  EXPECT_EQ(proof()->observed_entries, 4u);  // the marker is not counted

  // Each change is undone before the next one. With two kinds of damage at once, the reported
  // reason would depend on which the walk met first.
  fs::create_directory(destination() / "extra");
  EXPECT_EQ(proof().error().reason, Reason::unexpected_directory);
  fs::remove(destination() / "extra");
  write_file(destination() / "extra.js", "x");
  EXPECT_EQ(proof().error().reason, Reason::unexpected_file);
  fs::remove(destination() / "extra.js");
  // The second name lies outside the tree, where names, sizes and contents all stay as they were.
  // Only the link count of README.md betrays it, and it matters because the file could be changed
  // through the other name.
  fs::create_hard_link(destination() / "README.md", scratch_.path() / "second-link");
  EXPECT_EQ(proof().error().reason, Reason::unsafe_entry);
  fs::remove(scratch_.path() / "second-link");
  fs::remove(destination() / "README.md");
  // The link points to a file inside the same package and is refused all the same: a link is never
  // accepted in place of a regular file.
  fs::create_symlink(destination() / "package.json", destination() / "README.md");
  EXPECT_EQ(proof().error().reason, Reason::unsafe_entry);
  fs::remove(destination() / "README.md");
  EXPECT_EQ(proof().error().reason, Reason::missing_file);

  // Another archive in place of the shipped one: its digest differs, the agent is withheld.
  std::vector<TarEntry> other = agent_entries();
  other[2].content = "console.log('other');";
  write_tar_gz(pre_install_ / std::string(kAgentArchiveName), other);
  // digest_ still belongs to the archive packed in SetUp, so the rewritten one cannot match it.
  ArchiveIntegrityServices fresh(digest_);
  const auto outcome = install(fresh);
  EXPECT_EQ(outcome.kind, ExtensionInstallOutcome::Kind::Withheld);
  EXPECT_NE(outcome.record.message.find("bundle_digest_mismatch"), std::string::npos) << outcome.record.message;
  // The installed copy lacks README.md at this point, yet the single event is about the archive.
  // With no proven archive there is nothing to compare or repair the copy with, hence
  // "not_checked" for the marker.
  const auto events = reported(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["message"]["formatted"], "desktop extension integrity failure without repair attempt");
  EXPECT_EQ(events[0]["tags"]["failure"], "verify_trust_root");
  EXPECT_EQ(events[0]["tags"]["reason"], "bundle_digest_mismatch");
  EXPECT_EQ(events[0]["tags"]["trust_root_stage"], "archive_authentication");
  EXPECT_EQ(events[0]["tags"]["action"], "withhold");
  EXPECT_EQ(events[0]["tags"]["marker_state"], "not_checked");
  // Nothing was moved into place, so the tag for a failed move is left out and not sent empty.
  EXPECT_FALSE(events[0]["tags"].contains("promotion_error_kind"));
}

TEST(ExtensionMarker, StatesAndPromotion) {
  TempFolder scratch;
  const fs::path folder = scratch.path() / "x";
  fs::create_directories(folder);
  const std::string fingerprint = "sha256:" + std::string(64, 'a');
  // The marker must match its form exactly. Another digest in proper form counts as an earlier
  // version, but a line break at the end, upper-case digits or ten characters too many make it
  // invalid.
  const std::pair<std::string, MarkerState> cases[] = {
      {fingerprint, MarkerState::current},
      {"sha256:" + std::string(64, 'b'), MarkerState::valid_but_previous},
      {fingerprint + "\n", MarkerState::missing_or_invalid},
      {"sha256:" + std::string(64, 'B'), MarkerState::missing_or_invalid},
      {fingerprint + std::string(10, 'a'), MarkerState::missing_or_invalid},
  };
  for (const auto& [content, state] : cases) {
    write_file(folder / ".tgz_fingerprint", content);
    EXPECT_EQ(read_extension_marker(folder, fingerprint), state) << content;
  }
  // The file still holds the 81 characters of the last row. The new marker has 71, so a write that
  // left the old tail in place would be read back as invalid.
  ASSERT_TRUE(write_extension_marker(folder, fingerprint));
  EXPECT_EQ(read_extension_marker(folder, fingerprint), MarkerState::current);

  const fs::path target = scratch.path() / "y";
  fs::create_directories(target);
  // The target exists but is empty. A plain POSIX rename would replace an empty folder without
  // complaint, so the refusal needs a check of its own.
  const auto refused = promote_directory(folder, target);
  EXPECT_EQ(refused.status, PromotionOutcome::Status::failure);
  EXPECT_EQ(refused.kind, "already_exists");
  EXPECT_EQ(refused.text(), "io_error_kind=already_exists os_error_code=None attempt_count=1 retry_count=0");
  // A refused promotion leaves the source where it was, so the caller can still use it or clean it
  // up.
  EXPECT_TRUE(fs::exists(folder / ".tgz_fingerprint"));
  fs::remove(target);
  EXPECT_EQ(promote_directory(folder, target).status, PromotionOutcome::Status::success);
  // The call before moved the folder away. Now the source is missing and the target exists, and
  // the missing source is what gets reported.
  EXPECT_EQ(promote_directory(folder, target).kind, "not_found");
}

}  // namespace
}  // namespace vellumo::core::extensions::integrity

namespace vellumo::core::extensions::integrity {
namespace {

TEST_F(AgentInstall, TheActiveListHandsOutTheAgentOnlyWhileItsProofHolds) {
  ArchiveIntegrityServices services(digest_);
  // No install has run in this test yet. The answer is an empty array, not null, so a caller can
  // loop over it without a special case.
  EXPECT_EQ(get_active_extensions_command(&services, extensions_, scratch_.path()), nlohmann::json::array());
  ASSERT_EQ(install(services).kind, ExtensionInstallOutcome::Kind::Done);
  const auto listed = get_active_extensions_command(&services, extensions_, scratch_.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("name"), "@vellumo/vudod-agent");
  EXPECT_EQ(listed[0].at("url"), (destination() / "dist" / "agent.js").string());
  EXPECT_EQ(listed[0].at("active"), true);
  EXPECT_EQ(listed[0].at("productName"), "");  // the package names none

  // The marker and the entry file stay intact, so this shows that asking for the list proves the
  // whole tree again and does not stop at the marker.
  write_file(destination() / "README.md", "changed");
  EXPECT_EQ(get_active_extensions_command(&services, extensions_, scratch_.path()), nlohmann::json::array());
  // The failed proof is not repeated: the agent stays out until a run publishes again.
  write_file(destination() / "README.md", "readme");
  EXPECT_EQ(get_active_extensions_command(&services, extensions_, scratch_.path()), nlohmann::json::array());
  // README.md is back to its packed content, so this run finds a sound tree and publishes the
  // agent again.
  ASSERT_EQ(install(services).kind, ExtensionInstallOutcome::Kind::Done);
  EXPECT_EQ(get_active_extensions_command(&services, extensions_, scratch_.path()).size(), 1u);
}

// What a fresh build leaves beside the program: the archive packed from the tree's own sources
// and the digest compiled into the program prove each other, and the agent is published.
TEST(BuiltAgentArchive, TheBuildsArchiveIsProvenAgainstTheCompiledDigestAndPublished) {
  // The archive lies in resources/pre-install below the resource folder. The three steps up drop
  // the file name, pre-install and resources, which leaves the folder the installer expects as
  // input.
  const fs::path resources = fs::path(VELLUMO_BUILT_AGENT_ARCHIVE).parent_path().parent_path().parent_path();
  ASSERT_TRUE(fs::is_regular_file(VELLUMO_BUILT_AGENT_ARCHIVE)) << VELLUMO_BUILT_AGENT_ARCHIVE;
  // Checked before the install, so a stale digest or archive shows up here as such and not merely
  // as a withheld agent further down.
  EXPECT_EQ(std::string(compiled_agent_digest()), sha256_hex(read_file(VELLUMO_BUILT_AGENT_ARCHIVE)));

  TempFolder scratch;
  ArchiveIntegrityServices services;  // the compiled digest
  InstallInputs inputs;
  inputs.extensions_folder = scratch.path() / "extensions";
  inputs.resource_folder = resources;
  inputs.services = &services;
  const auto outcome = install_builtin_extensions(inputs);
  // The extensions folder is not created beforehand, so the run has to make it as well. Both texts
  // are printed because a withheld run explains itself in record and a failed one in error.
  ASSERT_EQ(outcome.kind, ExtensionInstallOutcome::Kind::Done) << outcome.record.message << outcome.error;
  const auto listed = get_active_extensions_command(&services, inputs.extensions_folder, resources);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("name"), "@vellumo/vudod-agent");
  EXPECT_EQ(listed[0].at("version"), "0.0.1");
  const fs::path entry = listed[0].at("url").get<std::string>();
  // Reads the file through the published url, which ties the path handed to callers to the source
  // it was packed from, byte for byte.
  EXPECT_EQ(read_file(entry),
            read_file(fs::path(VELLUMO_AGENT_SOURCES) / "package" / "index.js"));
}

}  // namespace
}  // namespace vellumo::core::extensions::integrity

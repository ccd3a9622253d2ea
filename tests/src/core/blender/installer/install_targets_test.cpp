/*
 * Checks the parts the install flow is built from, each against real files in a temporary folder
 * or against fixed text. They follow the flow's needs: remembering an install target per Blender
 * version, reading a repo-list output and choosing a repository from it, probing repository
 * folders, and staging the archive before it is handed over. Time comes from a manual clock and
 * reports from a recording sink, so retries and warnings can be checked exactly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "src/core/logging/handled_report.h"

#include "src/core/blender/installer/blender_installer.h"

namespace vellumo::core::blender::installer {
namespace {

// Owns a fresh folder for one test and removes it with everything inside when it goes out of
// scope, also when an ASSERT leaves the test early.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/install-targets-XXXXXX";
    // The ASSERT macros return from the function they are in, which a constructor does not allow,
    // so the failure is only recorded here.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << std::strerror(errno);
    path_ = pattern;
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives an empty string for a file that cannot be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the missing parent folders first, so a test can name a deep path directly.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The last argument of save_install_target is the folder that counts as the default for that
// version. A target equal to it is stored as the absence of an entry, so the file only holds
// exceptions.
TEST(InstallTargets, SavingWritesOnlyChangesAndRemovesTheDefault) {
  TempFolder temp;
  const fs::path file = install_targets_path(temp.path() / "data");
  const fs::path default_folder = temp.path() / "cfg/4.2/extensions/user_default";
  // The default target for a version without an entry writes nothing.
  ASSERT_TRUE(save_install_target(file, {4, 2}, {"user_default", default_folder.string()}, default_folder));
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(save_install_target(file, {4, 2}, {"other", "/repos/other"}, default_folder));
  ASSERT_TRUE(save_install_target(file, {4, 3}, {"third", "/repos/third"}, default_folder));
  // The exact bytes are fixed: versions as keys, "module" before "directory", an indent of two
  // spaces and no line break at the end.
  EXPECT_EQ(read_file(file),
            "{\n  \"4.2\": {\n    \"module\": \"other\",\n    \"directory\": \"/repos/other\"\n  },\n"
            "  \"4.3\": {\n    \"module\": \"third\",\n    \"directory\": \"/repos/third\"\n  }\n}");
  const auto written = fs::last_write_time(file);
  // The same target again leaves the file untouched (no new file replaces it).
  struct stat before {};
  // The inode shows a replaced file even when the rewrite is too quick to change the time stamp,
  // so both are compared.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(save_install_target(file, {4, 2}, {"other", "/repos/other"}, default_folder));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(fs::last_write_time(file), written);

  EXPECT_EQ(stored_install_target(file, {4, 2}), (InstallTarget{"other", "/repos/other"}));
  // Going back to the default removes only that version's key.
  ASSERT_TRUE(save_install_target(file, {4, 2}, {"user_default", default_folder.string()}, default_folder));
  // Removing 4.2 must leave the 4.3 entry alone, which the next line checks.
  EXPECT_FALSE(stored_install_target(file, {4, 2}));
  EXPECT_EQ(stored_install_target(file, {4, 3}), (InstallTarget{"third", "/repos/third"}));
}

// The targets file is only a memory aid, so reading it has no error path: a missing file, a wrong
// shape and broken text all give an empty result.
TEST(InstallTargets, UnreadableFilesReadAsEmptyAndBadModulesAreIgnored) {
  TempFolder temp;
  const fs::path file = temp.path() / "blender-extension-targets.json";
  EXPECT_TRUE(load_install_targets(file).empty());
  // The first text is valid JSON but not an object, the second is not JSON at all.
  for (std::string_view text : {"[1, 2]", "not json"}) {
    write_file(file, text);
    EXPECT_TRUE(load_install_targets(file).empty()) << text;
  }
  // One file holds three entries to show that each is judged alone: a name starting with a digit
  // and one of 65 characters are ignored, while "_ok9" beside them is still returned.
  write_file(file, "{\"4.2\": {\"module\": \"9digit\", \"directory\": \"/a\"}, \"4.3\": {\"module\": \"" +
                       std::string(65, 'm') + "\", \"directory\": \"/b\"}, \"4.4\": {\"module\": \"_ok9\", "
                       "\"directory\": \"/c\"}}");
  EXPECT_FALSE(stored_install_target(file, {4, 2}));
  EXPECT_FALSE(stored_install_target(file, {4, 3}));
  EXPECT_EQ(stored_install_target(file, {4, 4}), (InstallTarget{"_ok9", "/c"}));
  // A corrupt file never blocks a save: the next save replaces it.
  write_file(file, "not json");
  ASSERT_TRUE(save_install_target(file, {4, 2}, {"other", "/x"}, temp.path() / "default"));
  EXPECT_EQ(stored_install_target(file, {4, 2}), (InstallTarget{"other", "/x"}));
}

TEST(InstallTargets, ASaveIntoAFolderThatCannotBeMadeFails) {
  TempFolder temp;
  // A regular file stands where a folder is needed, so creating "blocker/sub" fails for every
  // user, which removed write permission would not ensure for root.
  write_file(temp.path() / "blocker", "x");
  auto saved = save_install_target(temp.path() / "blocker/sub/targets.json", {4, 2}, {"other", "/x"}, "/default");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("create \"" + (temp.path() / "blocker/sub").string() + "\": ")) << saved.error();
}

// A version is required in any case, even with an explicit target. An explicit target then wins
// over the default, and the default is built from the configuration root, so without a root there
// is none.
TEST(InstallTargets, DefaultTargetFollowsVersionExplicitTargetAndRoot) {
  const InstallTarget other{"other", "/o"};
  EXPECT_FALSE(default_install_target(fs::path("/cfg"), std::nullopt, other));
  EXPECT_EQ(default_install_target(fs::path("/cfg"), MajorMinor{4, 2}, other), other);
  EXPECT_EQ(default_install_target(fs::path("/cfg"), MajorMinor{4, 2}, std::nullopt),
            (InstallTarget{"user_default", "/cfg/4.2/extensions/user_default"}));
  EXPECT_FALSE(default_install_target(std::nullopt, MajorMinor{4, 2}, std::nullopt));
}

TEST(ModuleNames, Identifiers) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A name starts with a letter or an underscore, goes on with letters, digits or underscores, and
  // has 1 to 64 characters. The 64 and 65 character cases sit on both sides of the limit, and the
  // last one is a letter outside ASCII, which is refused.
  const Case cases[] = {{"user_default", true}, {"_x", true},  {"a9", true},  {"9a", false},
                        {"", false},            {"a-b", false}, {"a b", false}, {std::string(64, 'a'), true},
                        {std::string(65, 'a'), false}, {"\xC3\xA9", false}};
  for (const Case& c : cases) EXPECT_EQ(is_module_identifier(c.text), c.ok) << c.text;
}

TEST(VerbatimPrefix, LongPathPrefixesAreRemoved) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\b.exe"), "\\\\server\\share\\b.exe");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\b\\blender.exe"), "C:\\b\\blender.exe");
  EXPECT_EQ(strip_verbatim_prefix("/opt/blender/blender"), "/opt/blender/blender");
}

// The first three entries are kept. no_directory is dropped for lack of a folder, and "not a
// header" has no colon and opens no entry. Its directory line must not fall to no_directory
// either: together with that url it would make a fourth repository.
TEST(RepoList, ParsesLocalRemoteAndSystemRepositories) {
  const std::string listing =
      "user_default:\n"
      "    name: \"User Default\"\n"
      "    directory: \"/home/u/.config/blender/4.2/extensions/user_default\"\n"
      "    source: \"USER\"\n"
      "blender_org:\n"
      "    name: \"blender.org\"\n"
      "    directory: \"/home/u/.config/blender/4.2/extensions/blender_org\"\n"
      "    url: \"https://extensions.blender.org/api/v1/extensions\"\n"
      "system:\n"
      "    name: \"System\"\n"
      "    directory: \"/usr/share/blender/extensions/system\"\n"
      "    source: \"SYSTEM\"\n"
      "no_directory:\n"
      "    url: \"https://example.test\"\n"
      "not a header\n"
      "    directory: \"/ignored\"\n";
  auto parsed = parse_repo_list(listing);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].module, "user_default");
  EXPECT_EQ((*parsed)[0].name, "User Default");
  EXPECT_EQ((*parsed)[0].directory, fs::path("/home/u/.config/blender/4.2/extensions/user_default"));
  EXPECT_FALSE((*parsed)[0].remote);
  // A url marks a repository as remote, and the source "SYSTEM" marks one as system;
  // choose_listed_repository passes over both kinds.
  EXPECT_TRUE((*parsed)[1].remote);
  EXPECT_TRUE((*parsed)[2].system);
  auto chosen = choose_listed_repository(*parsed);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->repository.module, "user_default");
  EXPECT_EQ(chosen->label, "user_default");
}

TEST(RepoList, RefusalsAndTheEmptyLineRule) {
  // An output without a usable entry is an error, not an empty list, and output with only unusable
  // entries gives the same message as no output.
  EXPECT_EQ(parse_repo_list("only_remote:\n    url: \"https://x\"\n").error(), "repo-list printed no repositories");
  EXPECT_EQ(parse_repo_list("").error(), "repo-list printed no repositories");
  // An empty line ends the repository: its later properties are ignored.
  EXPECT_FALSE(parse_repo_list("cut:\n\n    directory: \"/d\"\n    source: \"USER\"\n"));
  // "directory" without a source or url is not kept; an empty directory counts as none.
  EXPECT_FALSE(parse_repo_list("a:\n    directory: \"/d\"\n"));
  // The source line is present here, so only the empty directory can be the cause of the refusal.
  EXPECT_FALSE(parse_repo_list("a:\n    directory: \"\"\n    source: \"USER\"\n"));
}

// Without user_default in the list the displayed name decides. "A Repo" beats "B Repo" although
// module z is listed later and sorts after b, and "0 System" would sort first but is a system
// repository.
TEST(RepoList, ChoiceAmongOtherLocalRepositoriesIsByName) {
  auto parsed = parse_repo_list(
      "b:\n    name: \"B Repo\"\n    directory: \"/b\"\n    source: \"USER\"\n"
      "z:\n    name: \"A Repo\"\n    directory: \"/z\"\n    source: \"USER\"\n"
      "s:\n    name: \"0 System\"\n    directory: \"/s\"\n    source: \"SYSTEM\"\n");
  ASSERT_TRUE(parsed);
  auto chosen = choose_listed_repository(*parsed);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->repository.module, "z");
  EXPECT_EQ(chosen->label, "other_local");
  EXPECT_EQ(repo_choice_label("user_default"), "user_default");
  EXPECT_EQ(repo_choice_label("z"), "other_local");
  // Only system or remote repositories: nothing to choose.
  auto only_system = parse_repo_list("s:\n    directory: \"/s\"\n    source: \"SYSTEM\"\n");
  // Parsing succeeds here: a system repository is a valid entry, and it is the choice that turns
  // it down.
  ASSERT_TRUE(only_system);
  EXPECT_FALSE(choose_listed_repository(*only_system));
  // The first new usable repository after an addition.
  auto after = parse_repo_list(
      "s:\n    directory: \"/s\"\n    source: \"SYSTEM\"\n"
      "new_sys:\n    directory: \"/n\"\n    source: \"SYSTEM\"\n"
      "user_default:\n    directory: \"/u\"\n    source: \"USER\"\n");
  ASSERT_TRUE(after);
  // Compared with the earlier list, "s" is already known and "new_sys" is new but a system
  // repository, so "user_default" is the first that can be used.
  auto created = first_new_repository(*after, *only_system);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->module, "user_default");
  EXPECT_FALSE(first_new_repository(*only_system, *only_system));
}

// Covers the look into a repository folder after a failed install, and the search for the
// extension in the repositories of one Blender version.
TEST(RepositoryFolders, ProbeAndPresence) {
  TempFolder temp;
  const fs::path repo = temp.path() / "4.2/extensions/user_default";
  // For a folder that does not exist the answer is unknown, not false, so a reader of RepoProbe
  // has to handle three states.
  EXPECT_EQ(probe_repository_dir(repo).repo_dir_writable, std::nullopt);
  // These two folders are leftovers next to the place of the extension, and together they set both
  // flags checked below.
  fs::create_directories(repo / "vellumo@");
  fs::create_directories(repo / ".vellumo.~temp~123");
  const RepoProbe probe = probe_repository_dir(repo);
  EXPECT_TRUE(probe.temp_dir_present);
  EXPECT_TRUE(probe.relocated_dir_present);
  EXPECT_EQ(probe.repo_dir_writable, std::optional<bool>(true));
  // Whether the folder is writable is found out by writing into it, so the probe must take its own
  // file away again.
  for (const auto& entry : fs::directory_iterator(repo)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".vellumo-write-probe"));
  }
  // The leftover folders alone do not count as the extension being present.
  EXPECT_FALSE(extension_present_in_repositories(temp.path(), {4, 2}, "vellumo"));
  // The extension is found in a repository other than user_default, but only under the version
  // asked for: the same search for 4.3 finds nothing.
  write_file(temp.path() / "4.2/extensions/other/vellumo/blender_manifest.toml", "version = \"0.2.7\"\n");
  EXPECT_TRUE(extension_present_in_repositories(temp.path(), {4, 2}, "vellumo"));
  EXPECT_FALSE(extension_present_in_repositories(temp.path(), {4, 3}, "vellumo"));
}

TEST(RemoteInstall, ArgumentsInOrder) {
  EXPECT_EQ(remote_install_args("blender_org", "pkg"),
            (std::vector<std::string>{"--online-mode", "--command", "extension", "install", "-s", "-e",
                                      "blender_org.pkg"}));
  // The byte FF is not valid UTF-8 and becomes the replacement character, written as EF BF BD, and
  // a line break separates the two outputs.
  EXPECT_EQ(join_output("out\xFF", "err"), "out\xEF\xBF\xBD\nerr");
}

TEST(ArchiveStaging, AVerifiedCopyInAPrivateFolderRemovedWithItsOwner) {
  TempFolder temp;
  const fs::path source = temp.path() / "vellumo.zip";
  // 200000 bytes, so that the copy, its size and its checksum are tested on more than a few bytes.
  write_file(source, std::string(200000, 'z'));
  common::ManualClock clock;
  // Declared outside the block so that the path is still known after the staged archive, which
  // owns the folder, has been destroyed.
  fs::path folder;
  {
    auto staged = stage_extension_archive(source, clock, temp.path());
    ASSERT_TRUE(staged) << staged.error().debug_text();
    EXPECT_TRUE(staged->staged());
    folder = staged->folder->path();
    EXPECT_TRUE(folder.filename().string().starts_with("vellumo-blender-"));
    // The name is the prefix plus the six characters that make the folder unique.
    EXPECT_EQ(folder.filename().string().size(), std::string("vellumo-blender-").size() + 6);
    EXPECT_EQ(archive_path_of(*staged), folder / "vellumo.zip");
    EXPECT_EQ(read_file(archive_path_of(*staged)), read_file(source));
    EXPECT_EQ(staged->bytes, 200000u);
    EXPECT_EQ(staged->sha256.size(), 64u);
    // Masking with all keeps the permission bits of owner, group and others only; owner_all means
    // that no other user can read or replace the archive.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(ArchiveStaging, AnUnreadableSourceIsTriedFourTimesThenFailsTheInstall) {
  TempFolder temp;
  common::ManualClock clock;
  // The manual clock moves by itself, so the pauses between the attempts are recorded but take no
  // real time.
  clock.set_auto_advance(true);
  const fs::path missing = temp.path() / "missing.zip";
  auto staged = stage_extension_archive(missing, clock, temp.path());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().debug_text(),
            "Source(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  // Four attempts have three pauses between them, each of 200 ms, and none after the last.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>(3, std::chrono::milliseconds(200))));
  // Created after the first call, so the single event expected below comes from
  // prepare_install_archive alone.
  logging::ScopedRecordingSink recording;
  auto prepared = prepare_install_archive(missing, clock, temp.path());
  ASSERT_TRUE(std::holds_alternative<records::InstallStatus>(prepared));
  EXPECT_EQ(core::records::to_json(std::get<records::InstallStatus>(prepared)).dump(),
            R"({"status":"failed","reason":"Blender could not open the bundled extension archive.","code":"source_zip_unreadable"})");
  // The archive's facts travel on the report, in its own scope.
  const auto events = recording.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].area, "blender_extension_install");
  EXPECT_EQ(events[0].failure, "source_zip_unreadable");
  EXPECT_EQ(events[0].tags.at("failure_stage"), "source_read");
  EXPECT_EQ(events[0].tags.at("zip_exists_at_check"), "false");
  EXPECT_EQ(events[0].tags.at("zip_staged_readable_recheck"), "not_staged");
  // A later report must not carry the archive's tags, which shows that they were attached for that
  // one report and not left behind.
  logging::report_handled_warning("blender_extension_install", "later");
  EXPECT_FALSE(recording.events().back().tags.contains("failure_stage"));
}

// Errors on the two sides are treated differently: an unreadable source ends the install, while a
// failed copy only means working from the shipped archive, with a warning reported.
TEST(ArchiveStaging, ACopyThatCannotBeWrittenFallsBackToTheShippedArchive) {
  TempFolder temp;
  const fs::path source = temp.path() / "vellumo.zip";
  write_file(source, "zip");
  common::ManualClock clock;
  auto staged = stage_extension_archive(source, clock, temp.path() / "no-such-folder");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().debug_text(), "Destination(NotFound)");
  // A destination error is not tried again. The clock does not advance by itself in this test, so
  // an unexpected pause would also show here.
  EXPECT_TRUE(clock.sleeps().empty());
  logging::ScopedRecordingSink recording;
  auto prepared = prepare_install_archive(source, clock, temp.path() / "no-such-folder");
  ASSERT_TRUE(std::holds_alternative<StagedArchive>(prepared));
  // An unstaged result is still a StagedArchive, so callers take the path from archive_path_of in
  // both cases.
  EXPECT_FALSE(std::get<StagedArchive>(prepared).staged());
  EXPECT_EQ(archive_path_of(std::get<StagedArchive>(prepared)), source);
  const auto events = recording.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failure, "zip_staging_failed");
  EXPECT_EQ(events[0].tags.at("zip_staging_error_kind"), "NotFound");
  EXPECT_EQ(events[0].extras.at("detail"), "Destination(NotFound)");
}

TEST(BundledArchive, ResolvedOnlyWhenItIsAFile) {
  TempFolder temp;
  EXPECT_FALSE(resolve_bundled_archive(temp.path()));
  // A folder with the archive's name must not pass for it, so existence alone is not enough. It is
  // removed below because a file cannot be written while a folder holds its name.
  fs::create_directories(temp.path() / "resources/blender-extension/vellumo.zip");
  EXPECT_FALSE(resolve_bundled_archive(temp.path()));
  fs::remove(temp.path() / "resources/blender-extension/vellumo.zip");
  write_file(temp.path() / "resources/blender-extension/vellumo.zip", "zip");
  EXPECT_EQ(resolve_bundled_archive(temp.path()), temp.path() / "resources/blender-extension/vellumo.zip");
}

}  // namespace
}  // namespace vellumo::core::blender::installer

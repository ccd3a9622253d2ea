// The checkpoint engine's whole round through the operation interface, in this
// process, on a repository in a temporary folder: every call is made with the
// engine's own arguments and owes its caller its events in order, one
// `complete` with the status, then `end`.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "kestrine/base/types.h"
#include "tests/kestrine/api/call/operation_calls.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::testing {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

// Project wraps each operation in a method that fills the argument record, runs the call to its
// end and leaves the outcome in the caller's Recorded. A Recorded serves one call: its counters
// add up, so a second call on the same one would give two completes and fail expect_completed. The
// first test is a single chain in which revisions and file addresses reported by one block feed
// the later ones, so its blocks cannot be reordered freely. The second test builds two revisions
// and then tries the branch reset on valid and invalid targets, reading head and working copy
// after each step.
constexpr std::string_view PROJECT_ID = "0123456789abcdef0123456789abcdef";

// The members depend on each other in declaration order: repository is built from temp, and scene
// from repository. The scene lies inside the repository folder, so staging that folder picks it
// up.
struct Project {
  TempFolder temp;
  stdfs::path repository = temp.path() / "checkpoints";
  stdfs::path scene = repository / "scene.blend";

  // The URL is a bare id with no server part, and the call stays offline and local.
  OperationStatus create(Recorded& events) {
    api::KestrineRepositoryCreateArgs args{};
    args.repository_url = text(PROJECT_ID);
    return run_call(repository::create(engine_globals(repository), args, &Recorded::callback, &events));
  }
  // Passes the whole repository folder, not the scene's own path.
  OperationStatus stage(Recorded& events) {
    api::KestrineFileStageArgs args{};
    args.paths = texts({repository.string()});
    args.case_change = 0;
    args.scan = 1;
    return run_call(file::stage(engine_globals(repository), args, &Recorded::callback, &events));
  }
  OperationStatus commit(Recorded& events, std::string_view message) {
    api::KestrineRevisionCommitArgs args{};
    args.message = text(message);
    return run_call(revision::commit(engine_globals(repository), args, &Recorded::callback, &events));
  }
  // Leaves the revision argument unset, where latest() names its starting point.
  OperationStatus history(Recorded& events, std::uint32_t length) {
    api::KestrineRevisionHistoryArgs args{};
    args.length = length;
    return run_call(revision::history(engine_globals(repository), args, &Recorded::callback, &events));
  }
  // The walk from the branch's newest revision, as the engine lists it.
  OperationStatus latest(Recorded& events, std::uint32_t length) {
    api::KestrineRevisionHistoryArgs args{};
    args.revision = text("latest");
    args.length = length;
    return run_call(revision::history(engine_globals(repository), args, &Recorded::callback, &events));
  }
  OperationStatus reset(Recorded& events, const std::string& revision) {
    api::KestrineBranchResetArgs args{};
    args.revision = text(revision);
    return run_call(branch::reset(engine_globals(repository), args, &Recorded::callback, &events));
  }
  OperationStatus revision_info(Recorded& events) {
    api::KestrineRevisionInfoArgs args{};
    return run_call(revision::info(engine_globals(repository), args, &Recorded::callback, &events));
  }
  // Asks about the scene alone, so a successful call is expected to give one file record, holding
  // the hash and context that obliterate and verify_fragment need.
  OperationStatus file_info(Recorded& events, const std::string& revision) {
    api::KestrineFileInfoArgs args{};
    args.paths = texts({scene.string()});
    args.revision = text(revision);
    return run_call(file::info(engine_globals(repository), args, &Recorded::callback, &events));
  }
  // Takes the scene as it was at the given revision and puts it in a separate output file, so a
  // stored version can be checked without moving the working copy.
  OperationStatus write(Recorded& events, const std::string& revision, const stdfs::path& output) {
    api::KestrineFileWriteArgs args{};
    args.path = text(scene.string());
    args.revision = text(revision);
    args.output = text(output.string());
    return run_call(file::write(engine_globals(repository), args, &Recorded::callback, &events));
  }
  OperationStatus sync(Recorded& events, const std::string& revision) {
    api::KestrineRevisionSyncArgs args{};
    args.revision = text(revision);
    return run_call(revision::sync(engine_globals(repository), args, &Recorded::callback, &events));
  }
  // Fills the single address field. The list form, with its keep list, is called directly in the
  // test because the two treat a missing address differently.
  OperationStatus obliterate(Recorded& events, const std::string& address) {
    api::KestrineFileObliterateArgs args{};
    args.address = text(address);
    return run_call(file::obliterate(engine_globals(repository), args, &Recorded::callback, &events));
  }
  OperationStatus gc(Recorded& events) {
    return run_call(repository::gc(engine_globals(repository), {}, &Recorded::callback, &events));
  }
  OperationStatus verify_state(Recorded& events, bool heal) {
    api::KestrineRepositoryVerifyStateArgs args{};
    args.heal = heal ? 1 : 0;
    return run_call(repository::verify_state(engine_globals(repository), args, &Recorded::callback, &events));
  }
  // Takes hash and context as two separate texts, unlike obliterate, which wants them joined into
  // one address.
  OperationStatus verify_fragment(Recorded& events, const Recorded::FileInfo& file) {
    api::KestrineRepositoryVerifyFragmentArgs args{};
    args.hash = text(base::fmt_hash(file.hash));
    args.context = text(base::fmt_context(file.context));
    args.heal = 1;
    return run_call(repository::verify_fragment(engine_globals(repository), args, &Recorded::callback, &events));
  }
  // Builds its settings by hand because this call carries no repository path, which engine_globals
  // would set.
  OperationStatus flush(Recorded& events) {
    api::KestrineGlobalArgs globals{};
    globals.offline = 1;
    globals.local = 1;
    return run_call(repository::flush(globals, {}, &Recorded::callback, &events));
  }
};

// Serves both as the revision text passed to operations and as the form for comparisons, where a
// failed expectation then prints readable digests.
std::string hex(const base::Hash& hash) { return base::fmt_hash(hash); }

TEST(OperationsEndToEnd, TheCheckpointEnginesRoundTrip) {
  Project project;
  stdfs::create_directories(project.repository);
  write_bytes(project.scene, "first scene");

  // Kept outside the block because both commits must report the id that the create event gave.
  base::AddressContext repository_id;
  {
    Recorded events;
    ASSERT_EQ(project.create(events), 0) << events.complete_error;
    expect_completed(events, 0);
    ASSERT_EQ(events.created.size(), 1u);
    repository_id = events.created[0];
    EXPECT_TRUE(stdfs::is_directory(project.repository / ".kestrine"));
  }
  {
    Recorded events;
    ASSERT_EQ(project.stage(events), 0) << events.complete_error;
    expect_completed(events, 0);
    EXPECT_TRUE(events.saw("fileStageBegin"));
    EXPECT_TRUE(events.saw("fileStageEnd"));
  }
  base::Hash first;
  {
    Recorded events;
    ASSERT_EQ(project.commit(events, "first checkpoint"), 0) << events.complete_error;
    expect_completed(events, 0);
    ASSERT_EQ(events.commits.size(), 1u);
    first = events.commits[0].revision;
    EXPECT_NE(hex(first), hex(base::Hash{}));
    EXPECT_EQ(base::fmt_context(events.commits[0].repository), base::fmt_context(repository_id));
    EXPECT_LT(events.index_of("revisionCommitBegin"), events.index_of("revisionCommitRevision"));
  }
  // One commit exists, so a limit of 1 and a limit of 1000 must both list one entry; this also
  // shows that creating the repository adds no history entry of its own.
  for (std::uint32_t length : {1u, 1000u}) {
    SCOPED_TRACE(length);
    Recorded events;
    ASSERT_EQ(project.history(events, length), 0) << events.complete_error;
    expect_completed(events, 0);
    ASSERT_EQ(events.history.size(), 1u);
    EXPECT_EQ(hex(events.history[0].revision), hex(first));
    EXPECT_LT(events.index_of("revisionHistory"), events.index_of("revisionHistoryEntry"));
    // The commit message comes back as a metadata event with the key "message", not as part of the
    // history entry checked above.
    EXPECT_NE(std::find(events.metadata_keys.begin(), events.metadata_keys.end(), "message"),
              events.metadata_keys.end());
  }
  {
    Recorded events;
    ASSERT_EQ(project.revision_info(events), 0) << events.complete_error;
    expect_completed(events, 0);
    ASSERT_EQ(events.infos.size(), 1u);
    EXPECT_EQ(hex(events.infos[0].revision), hex(first));
  }
  const stdfs::path elsewhere = project.temp.path() / "elsewhere" / "scene.blend";
  stdfs::create_directories(elsewhere.parent_path());
  {
    Recorded events;
    ASSERT_EQ(project.write(events, hex(first), elsewhere), 0) << events.complete_error;
    expect_completed(events, 0);
    EXPECT_TRUE(events.saw("fileWrite"));
    EXPECT_EQ(read_bytes(elsewhere), "first scene");
  }

  // The artist edits the scene; the engine makes a second checkpoint.
  write_bytes(project.scene, "second scene, longer");
  {
    Recorded events;
    ASSERT_EQ(project.stage(events), 0) << events.complete_error;
  }
  base::Hash second;
  {
    Recorded events;
    ASSERT_EQ(project.commit(events, "second checkpoint"), 0) << events.complete_error;
    expect_completed(events, 0);
    ASSERT_EQ(events.commits.size(), 1u);
    second = events.commits[0].revision;
    EXPECT_EQ(base::fmt_context(events.commits[0].repository), base::fmt_context(repository_id));
    // The parent link is what joins the two checkpoints, and the history walk below relies on it
    // to reach the first from the second.
    EXPECT_EQ(hex(events.commits[0].parent), hex(first));
  }
  {
    Recorded events;
    ASSERT_EQ(project.history(events, 1000), 0);
    ASSERT_EQ(events.history.size(), 2u);
    EXPECT_EQ(hex(events.history[0].revision), hex(second));  // newest first
    EXPECT_EQ(hex(events.history[1].revision), hex(first));
  }

  // A restore brings the working copy back to the first checkpoint.
  {
    Recorded events;
    // Must exist before the sync: its constructor empties the shared line list and installs the
    // log callback, and its destructor removes the callback at the end of the block.
    LogLines log;
    ASSERT_EQ(project.sync(events, hex(first)), 0) << events.complete_error;
    // find gives a position or -1, so a result of 0 or more means the line was logged.
    EXPECT_GE(log.find("Target revision is 1 -> " + hex(first) + " (from local)"), 0);
    expect_completed(events, 0);
    EXPECT_EQ(read_bytes(project.scene), "first scene");
    ASSERT_FALSE(events.sync_targets.empty());
    // A sync may report more than one target, so the last one is compared.
    EXPECT_EQ(hex(events.sync_targets.back()), hex(first));
    ASSERT_FALSE(events.sync_revisions.empty());
    EXPECT_LT(events.index_of("revisionSyncTarget"), events.index_of("revisionSyncRevision"));
  }
  {
    Recorded events;
    // Revision info follows the working copy: after the restore it names the first checkpoint
    // although the second is newer.
    ASSERT_EQ(project.revision_info(events), 0) << events.complete_error;
    ASSERT_EQ(events.infos.size(), 1u);
    EXPECT_EQ(hex(events.infos[0].revision), hex(first));
  }
  // Both records outlive their blocks: the first supplies the address to obliterate, the second
  // the one that must survive.
  Recorded::FileInfo first_scene;
  Recorded::FileInfo second_scene;
  {
    Recorded events;
    ASSERT_EQ(project.file_info(events, hex(first)), 0) << events.complete_error;
    expect_completed(events, 0);
    ASSERT_EQ(events.files.size(), 1u);
    first_scene = events.files[0];
    EXPECT_TRUE(first_scene.is_file);
    EXPECT_NE(hex(first_scene.hash), hex(base::Hash{}));
  }
  {
    Recorded events;
    ASSERT_EQ(project.file_info(events, hex(second)), 0) << events.complete_error;
    ASSERT_EQ(events.files.size(), 1u);
    second_scene = events.files[0];
    // The two scenes need distinct hashes, or dropping the first scene's content would also hit
    // the second's.
    EXPECT_NE(hex(second_scene.hash), hex(first_scene.hash));
  }
  // Back on the newest checkpoint, the first one's scene is dropped, as retention drops the scene
  // of a checkpoint nothing kept reaches (the revision the working copy stands on keeps its own).
  {
    Recorded events;
    // The working file held the first scene until now, so these bytes must have come from the
    // store; sync goes forward as well as back.
    ASSERT_EQ(project.sync(events, hex(second)), 0) << events.complete_error;
    EXPECT_EQ(read_bytes(project.scene), "second scene, longer");
  }
  {
    Recorded events;
    // An address is the content hash, a dash and the context, in that order.
    const std::string address = base::fmt_hash(first_scene.hash) + "-" + base::fmt_context(first_scene.context);
    ASSERT_EQ(project.obliterate(events, address), 0) << events.complete_error;
    expect_completed(events, 0);
    EXPECT_TRUE(events.saw("fileObliterate"));
  }
  {
    Recorded events;
    // Runs between the obliterate and the later reads of the second scene, so those reads also
    // show that collection left the kept content in place.
    ASSERT_EQ(project.gc(events), 0) << events.complete_error;
    expect_completed(events, 0);
  }
  // Several addresses in one pass: what is gone already, and an address never stored, are passed
  // over; an address asked for that is also kept stays. One alone is still refused when missing.
  {
    const std::string gone = base::fmt_hash(first_scene.hash) + "-" + base::fmt_context(first_scene.context);
    // 64 hex digits are a full-length hash, and the context is a real one, so this address is well
    // formed and fails only because nothing is stored under it.
    const std::string never = std::string(64, 'a') + "-" + base::fmt_context(first_scene.context);
    const std::string kept = base::fmt_hash(second_scene.hash) + "-" + base::fmt_context(second_scene.context);
    {
      Recorded events;
      api::KestrineFileObliterateArgs args{};
      args.addresses = texts({gone, never, kept});
      // The same address is in both lists, and the write at the end of this block shows that keep
      // wins.
      args.keep = texts({kept});
      ASSERT_EQ(run_call(file::obliterate(engine_globals(project.repository), args, &Recorded::callback, &events)), 0)
          << events.complete_error;
      expect_completed(events, 0);
    }
    {
      Recorded events;
      // The address that the list form just passed over gives an error when it is asked for alone.
      EXPECT_NE(project.obliterate(events, never), 0);
    }
    Recorded events;
    const stdfs::path out = project.temp.path() / "kept.blend";
    ASSERT_EQ(project.write(events, hex(second), out), 0) << events.complete_error;
    EXPECT_EQ(read_bytes(out), "second scene, longer");
  }
  for (bool heal : {false, true}) {
    SCOPED_TRACE(heal);
    Recorded events;
    ASSERT_EQ(project.verify_state(events, heal), 0) << events.complete_error;
    expect_completed(events, 0);
    // Position 0 counts log events too, so nothing at all may be reported ahead of the begin
    // event.
    EXPECT_EQ(events.index_of("repositoryVerifyStateBegin"), 0);
    ASSERT_EQ(events.healed.size(), 1u);
    // Nothing is staged after the last commit, so the healed state stays a default hash with heal
    // off and on alike.
    EXPECT_EQ(hex(events.healed[0]), hex(base::Hash{}));
  }
  {
    Recorded events;
    ASSERT_EQ(project.verify_fragment(events, second_scene), 0) << events.complete_error;
    expect_completed(events, 0);
    ASSERT_EQ(events.fragment_matches.size(), 1u);
    EXPECT_GE(events.fragment_matches[0], 1u);
    EXPECT_EQ(events.fragment_errors[0], "");
  }
  {
    Recorded events;
    ASSERT_EQ(project.flush(events), 0) << events.complete_error;
    expect_completed(events, 0);
    // work_tags leaves out log, complete and end, so a flush may log but must report no work of
    // its own.
    EXPECT_EQ(events.work_tags().size(), 0u);
  }
}

}  // namespace
}  // namespace kestrine::testing

namespace kestrine::testing {
namespace {

// The branch reset moves the working copy's branch head to a revision whose state the store holds,
// backward and forward, leaving the working copy where it stands; a text that names no revision,
// or a revision the store does not hold, is refused and the head stays.
TEST(OperationsEndToEnd, ABranchResetMovesTheHeadOnlyToARevisionTheStoreHolds) {
  Project project;
  stdfs::create_directories(project.repository);
  std::vector<base::Hash> made;
  {
    Recorded events;
    ASSERT_EQ(project.create(events), 0) << events.complete_error;
  }
  // Each scene text doubles as the commit message. Afterwards made[0] is the older revision and
  // made[1] the newer, where both the head and the working copy stand.
  for (const char* scene : {"first scene", "second scene"}) {
    write_bytes(project.scene, scene);
    Recorded staged, committed;
    ASSERT_EQ(project.stage(staged), 0) << staged.complete_error;
    ASSERT_EQ(project.commit(committed, scene), 0) << committed.complete_error;
    ASSERT_EQ(committed.commits.size(), 1u);
    made.push_back(committed.commits[0].revision);
  }
  // Reads the head through latest() because revision info would give the working copy's revision,
  // which a reset leaves alone. It uses EXPECT because ASSERT needs a function returning void; an
  // empty history gives an empty text, which matches no revision.
  auto head = [&]() {
    Recorded events;
    EXPECT_EQ(project.latest(events, 1), 0) << events.complete_error;
    return events.history.empty() ? std::string() : hex(events.history[0].revision);
  };
  struct Case {
    std::string revision;
    bool moves;
  };
  const std::string unknown(64, 'a');
  // The order matters. The head starts at made[1], moves back to made[0], then forward to made[1],
  // although made[1] is not an ancestor of the head at that point. The four refusals then run with
  // the head at made[1]. The last text is that same revision one digit short, so 63 of 64 digits
  // are not accepted as an abbreviation.
  const Case cases[] = {{hex(made[0]), true}, {hex(made[1]), true}, {"not-a-revision", false},
                        {hex(base::Hash{}), false}, {unknown, false}, {hex(made[1]).substr(0, 63), false}};
  for (const Case& step : cases) {
    SCOPED_TRACE(step.revision);
    // Read before the reset, since a refused step is judged by the head being unchanged.
    const std::string before = head();
    Recorded events;
    const OperationStatus status = project.reset(events, step.revision);
    // A refusal owes the same closing events as a success: one complete carrying the non-zero
    // status, then end.
    expect_completed(events, status);
    EXPECT_EQ(status == 0, step.moves) << events.complete_error;
    EXPECT_EQ(events.saw("branchReset"), step.moves);
    EXPECT_EQ(head(), step.moves ? step.revision : before);
    // The working copy stands where the last commit left it.
    Recorded info;
    ASSERT_EQ(project.revision_info(info), 0);
    ASSERT_EQ(info.infos.size(), 1u);
    // Expected to be made[1] at every step, including the first, where the head has already gone
    // back to made[0].
    EXPECT_EQ(hex(info.infos[0].revision), hex(made[1]));
  }
}

}  // namespace
}  // namespace kestrine::testing

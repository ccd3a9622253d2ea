/*
 * Stands in for the kestrine library with an in-memory model, handed to the engine as a table of
 * function pointers. Repositories, planned failures and call counts sit in one process-wide State
 * behind a mutex, while working copies are real folders on disk. Most operations go through
 * with_repo, which checks for a planned failure, finds the repository, runs the operation's body
 * under the lock, sends the closing event and releases the arguments. Tests call the control
 * functions at the end to plan failures, damage or lost content. A repository must be created
 * through the table before with_repo will find it.
 */
#include "tests/src/core/checkpoints/engine/fake_kestrine.h"

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "kestrine/api/envelope.h"

namespace vellumo::tests::checkpoints {

namespace fs = std::filesystem;
namespace api = ::kestrine::api;
using Awaitable = boost::asio::awaitable<std::int32_t>;

namespace {

// A full snapshot: files maps each path relative to the root to its whole content, so sync and
// write need no earlier revision to rebuild a tree.
struct Revision {
  api::Hash id;
  std::uint64_t number = 0;
  std::string message;
  std::map<std::string, std::string> files;
};

// Revisions are only appended, oldest first, so the newest is at the back and a revision's number
// is its index plus one.
struct Repo {
  api::AddressContext context;
  std::vector<Revision> revisions;
  // Unset means nothing was staged since the last commit, which differs from an empty map, the
  // snapshot of a working copy without files.
  std::optional<std::map<std::string, std::string>> staged;
  // Index into revisions of what the working copy holds. It is unset until the first commit, and a
  // sync can move it behind the newest.
  std::optional<std::size_t> current;
};

// A planned failure for the operation named op: skip calls pass first, then times calls fail.
struct Fault {
  std::string op;
  std::int32_t code = 0;
  std::string detail;
  int skip = 0;
  int times = 1;
};

// The mutex guards all other fields. Bodies run by with_repo already hold it and read the fields
// directly; locking again there would deadlock, because std::mutex is not recursive.
struct State {
  std::mutex mutex;
  std::map<std::string, Repo> repos;
  std::vector<Fault> faults;
  std::map<std::string, int> calls;
  bool foreign_commit = false;
  bool heal_state = false;
  // How many not yet seen hashes are still to be marked damaged. It counts down as verify_fragment
  // meets new ones.
  int damaged_fragments = 0;
  bool healable = true;
  std::set<std::string> damaged_hashes;
  std::set<std::string> seen_hashes;
  std::set<std::string> lost_contents;
};

// The operations are plain functions without an object to carry data, so they share this one
// instance, built on first use.
State& state() {
  static State s;
  return s;
}

std::array<std::uint8_t, 32> sha256(const std::string& text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// The event is released as soon as the callback returns, so a listener must copy what it wants to
// keep. Without a callback the event is still released.
void deliver(api::KestrineEventCallback callback, void* user_data, api::KestrineEvent event) {
  if (callback) callback(&event, user_data);
  api::release_event(event);
}

template <class R>
void send(api::KestrineEventCallback callback, void* user_data, const R& payload) {
  deliver(callback, user_data, api::make_event(payload));
}

// Sends the error text first and the complete event with the code second, then returns the code so
// that a body can end with it. The code must not be 0, since with_repo takes 0 for success and
// would send a second complete event.
std::int32_t fail(api::KestrineEventCallback callback, void* user_data, std::int32_t code, const std::string& detail) {
  api::KestrineErrorEventData error{};
  error.errorInner = api::KestrineString::make(detail);
  send(callback, user_data, error);
  api::KestrineCompleteEventData complete{};
  complete.status = code;
  send(callback, user_data, complete);
  return code;
}

// A failure planned for this call of `op`, if any (the caller holds the lock).
std::optional<Fault> planned_fault(State& s, const std::string& op) {
  // Counted before any check, so calls that fail or name an unknown repository count too.
  ++s.calls[op];
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (it->op != op) continue;
    // The first entry for op decides alone: while it still skips, later entries for the same op
    // are neither counted down nor fired.
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    Fault fault = *it;
    // The entry was copied above because erasing it invalidates the iterator. With times 2 the
    // first hit leaves 1 and keeps the entry, the second leaves 0 and removes it.
    if (--it->times <= 0) s.faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Returns an entry for each regular file, keyed by its path below root, such as sub/a.txt. Folders
// are walked but not recorded, so empty ones leave no trace. If root cannot be opened the result
// is empty.
std::map<std::string, std::string> read_working(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const fs::path relative = fs::relative(it->path(), root);
    // The library's own folder is neither recorded nor entered. This also keeps write_working from
    // deleting it, since that only removes names returned here.
    if (*relative.begin() == ".kestrine") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    files[relative.string()] = content.str();
  }
  return files;
}

// Makes the working copy match files, overwriting local edits. Removal comes first because a name
// can change kind: if a is a file on disk and the target has a/b, the folder a can only be created
// once the file is gone. Emptied folders stay.
void write_working(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : read_working(root)) {
    if (!files.contains(name)) fs::remove(root / name);
  }
  for (const auto& [name, content] : files) {
    fs::create_directories((root / name).parent_path());
    std::ofstream out(root / name, std::ios::binary | std::ios::trunc);
    out << content;
  }
}

// Runs `body` under the lock for the repository of `globals` unless a failure is planned or the
// repository does not exist.
template <class Args, class Body>
std::int32_t with_repo(const char* op, api::KestrineGlobalArgs& globals, Args& args, api::KestrineEventCallback callback,
                       void* user_data, Body body) {
  // An ordinary function called from the coroutines, so the lock is never held across a suspension
  // point. The planned failure is looked up before the repository and therefore wins over a
  // missing one.
  State& s = state();
  std::int32_t code = 0;
  {
    std::unique_lock lock(s.mutex);
    if (auto fault = planned_fault(s, op)) {
      // Unlocked before the callback runs, so a listener may call the control functions here.
      // Events sent from a body are delivered with the lock held, where such a call would
      // deadlock.
      lock.unlock();
      code = fail(callback, user_data, fault->code, fault->detail);
    } else {
      const std::string path(globals.repository_path.view());
      auto repo = s.repos.find(path);
      // Both the record and the folder on disk are needed, so a test can make a repository
      // disappear by deleting its .kestrine folder.
      if (repo == s.repos.end() || !fs::is_directory(fs::path(path) / ".kestrine")) {
        lock.unlock();
        code = fail(callback, user_data, 89, "Repository not found");
      } else {
        code = body(repo->second, fs::path(path));
      }
    }
  }
  // A failing body has already sent its complete event through fail, so only success is closed
  // here.
  if (code == 0) {
    api::KestrineCompleteEventData complete{};
    send(callback, user_data, complete);
  }
  // Released on success and on failure alike, after the body has run. Operations that go through
  // with_repo must not release the arguments themselves.
  api::kestrine_release(globals);
  api::kestrine_release(args);
  return code;
}

// Compares the full id as lowercase hex, so a byte 0xAF has to appear as af and a shortened id
// does not match. Returns revisions.size() when nothing matches, which callers must check before
// indexing.
std::size_t find_revision(const Repo& repo, std::string_view hex) {
  for (std::size_t i = 0; i < repo.revisions.size(); ++i) {
    std::string text;
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : repo.revisions[i].id.bytes) {
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 15]);
    }
    if (text == hex) return i;
  }
  return repo.revisions.size();
}

// Does not use with_repo because the repository does not exist yet, so it repeats the failure
// check and the release. Success returns 0 without sending an event.
Awaitable fake_create(api::KestrineGlobalArgs globals, api::KestrineRepositoryCreateArgs args,
                      api::KestrineEventCallback callback, void* user_data) {
  State& s = state();
  std::int32_t code = 0;
  {
    std::unique_lock lock(s.mutex);
    if (auto fault = planned_fault(s, "repository::create")) {
      lock.unlock();
      code = fail(callback, user_data, fault->code, fault->detail);
    } else {
      const std::string path(globals.repository_path.view());
      fs::create_directories(fs::path(path) / ".kestrine");
      Repo repo;
      const auto digest = sha256(path);
      // The context comes from the path alone, so creating a repository at the same path again
      // gives the same context.
      std::copy_n(digest.begin(), 16, repo.context.bytes.begin());
      // Replaces any record already kept for this path, together with its revisions. Files in the
      // folder are left alone.
      s.repos[path] = std::move(repo);
    }
  }
  api::kestrine_release(globals);
  api::kestrine_release(args);
  co_return code;
}

Awaitable fake_stage(api::KestrineGlobalArgs globals, api::KestrineFileStageArgs args, api::KestrineEventCallback callback,
                     void* user_data) {
  co_return with_repo("file::stage", globals, args, callback, user_data, [&](Repo& repo, const fs::path& root) {
    // Snapshots the whole working copy whatever paths were asked for, so deleted files are staged
    // as deletions by being absent.
    repo.staged = read_working(root);
    return 0;
  });
}

Awaitable fake_commit(api::KestrineGlobalArgs globals, api::KestrineRevisionCommitArgs args,
                      api::KestrineEventCallback callback, void* user_data) {
  const bool force = globals.force != 0;
  const std::string message(args.message.view());
  co_return with_repo("revision::commit", globals, args, callback, user_data, [&](Repo& repo, const fs::path& path) {
    // After a sync to an older revision the commit is refused: with three revisions and current at
    // index 1, 1 differs from 2. The empty check must stay, because current is unset before the
    // first commit and would compare as different.
    if (!repo.revisions.empty() && repo.current != repo.revisions.size() - 1) {
      return fail(callback, user_data, 41, "BranchAdvanced: the branch moved past the working copy");
    }
    const bool same = repo.staged && !repo.revisions.empty() && *repo.staged == repo.revisions.back().files;
    // Force allows a commit whose files equal the newest revision's, but not one without a
    // preceding stage.
    if (!repo.staged || (same && !force)) return fail(callback, user_data, 40, "Nothing staged for commit");
    Revision revision;
    revision.number = repo.revisions.empty() ? 1 : repo.revisions.back().number + 1;
    revision.message = message;
    revision.files = *repo.staged;
    // The content is not part of the id. The number grows with each commit, which keeps ids apart
    // within a repository even when the message repeats.
    revision.id.bytes = sha256(path.string() + "#" + std::to_string(revision.number) + "#" + message);
    repo.revisions.push_back(revision);
    repo.current = repo.revisions.size() - 1;
    repo.staged.reset();
    api::KestrineRevisionCommitRevisionEventData event{};
    event.repository = repo.context;
    event.revision = revision.id;
    event.revisionNumber = revision.number;
    send(callback, user_data, event);
    // The extra event follows the real one and has a flipped first context byte, so its repository
    // always differs. A listener that takes the last commit event without comparing contexts ends
    // up with revision 999.
    if (state().foreign_commit) {
      api::KestrineRevisionCommitRevisionEventData foreign = event;
      foreign.repository.bytes[0] ^= 0xFF;
      foreign.revision.bytes = sha256("foreign");
      foreign.revisionNumber = 999;
      send(callback, user_data, foreign);
    }
    return 0;
  });
}

Awaitable fake_info(api::KestrineGlobalArgs globals, api::KestrineRevisionInfoArgs args,
                    api::KestrineEventCallback callback, void* user_data) {
  co_return with_repo("revision::info", globals, args, callback, user_data, [&](Repo& repo, const fs::path&) {
    // Before the first commit no info event is sent, only the successful complete event.
    if (repo.current) {
      api::KestrineRevisionInfoEventData event{};
      event.repository = repo.context;
      event.revision = repo.revisions[*repo.current].id;
      event.revisionNumber = repo.revisions[*repo.current].number;
      send(callback, user_data, event);
    }
    return 0;
  });
}

Awaitable fake_history(api::KestrineGlobalArgs globals, api::KestrineRevisionHistoryArgs args,
                       api::KestrineEventCallback callback, void* user_data) {
  const std::uint32_t length = args.length;
  const std::string from(args.revision.view());
  co_return with_repo("revision::history", globals, args, callback, user_data, [&](Repo& repo, const fs::path&) {
    // "latest" walks from the branch's newest revision; no revision from the working copy's.
    if (from != "latest" && !from.empty()) return fail(callback, user_data, 88, "revision not found: " + from);
    auto start = repo.revisions.rbegin();
    // Moves the reverse iterator from the newest revision to the working copy's: with 5 revisions
    // and current at index 2 it advances 5 - 1 - 2 = 2 steps. The walk then goes on towards older
    // ones.
    if (from.empty() && repo.current) start += static_cast<std::ptrdiff_t>(repo.revisions.size() - 1 - *repo.current);
    std::uint32_t sent = 0;
    for (auto it = start; it != repo.revisions.rend() && sent < length; ++it, ++sent) {
      api::KestrineRevisionHistoryEntryEventData entry{};
      entry.revision = it->id;
      entry.revisionNumber = it->number;
      send(callback, user_data, entry);
      // The message travels in a separate metadata event right after its entry, so a listener has
      // to attach it to the entry received last.
      api::KestrineMetadataEventData metadata{};
      metadata.key = api::KestrineString::make("message");
      metadata.value.tag = api::METADATA_TAG_STRING;
      metadata.value.string = api::KestrineString::make(it->message);
      send(callback, user_data, metadata);
    }
    return 0;
  });
}

Awaitable fake_sync(api::KestrineGlobalArgs globals, api::KestrineRevisionSyncArgs args,
                    api::KestrineEventCallback callback, void* user_data) {
  const std::string target(args.revision.view());
  co_return with_repo("revision::sync", globals, args, callback, user_data, [&](Repo& repo, const fs::path& root) {
    // No revision named: the branch's newest.
    const std::size_t index = target.empty() && !repo.revisions.empty() ? repo.revisions.size() - 1
                                                                         : find_revision(repo, target);
    // Also reached for an empty target in a repository without revisions, where the lookup returns
    // 0 and the size is 0.
    if (index == repo.revisions.size()) return fail(callback, user_data, 80, "Revision not found");
    write_working(root, repo.revisions[index].files);
    repo.current = index;
    return 0;
  });
}

// The fake keeps one line of revisions whose newest is the head: a reset to it is no change, any
// other is not modelled.
Awaitable fake_branch_reset(api::KestrineGlobalArgs globals, api::KestrineBranchResetArgs args,
                            api::KestrineEventCallback callback, void* user_data) {
  const std::string target(args.revision.view());
  co_return with_repo("branch::reset", globals, args, callback, user_data, [&](Repo& repo, const fs::path&) {
    if (!repo.revisions.empty() && find_revision(repo, target) == repo.revisions.size() - 1) return 0;
    return fail(callback, user_data, -1, "the fake library moves no branch head");
  });
}

Awaitable fake_file_info(api::KestrineGlobalArgs globals, api::KestrineFileInfoArgs args,
                         api::KestrineEventCallback callback, void* user_data) {
  const std::string target(args.revision.view());
  // Only the first path is looked at. A relative one is resolved against the process's current
  // directory, not the repository root, so callers should pass absolute paths.
  const std::string file = args.paths.length > 0 ? std::string(args.paths.pointer[0].view()) : std::string();
  const bool compare = args.skip_compare == 0;
  co_return with_repo("file::info", globals, args, callback, user_data, [&](Repo& repo, const fs::path& root) {
    const std::size_t index = find_revision(repo, target);
    if (index == repo.revisions.size()) return fail(callback, user_data, 80, "Revision not found");
    const std::string relative = fs::relative(file, root).string();
    auto found = repo.revisions[index].files.find(relative);
    // A file missing from the revision is not an error: the call succeeds without a file info
    // event, and the listener has to notice its absence.
    if (found == repo.revisions[index].files.end()) return 0;
    api::KestrineFileInfoEventData event{};
    event.path = api::KestrineString::make(relative);
    event.hash.bytes = sha256(found->second);
    event.context = repo.context;
    // The working copy's file against the stored one, as the library hashes it.
    if (compare) {
      if (fs::is_regular_file(file)) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        event.localHash.bytes = sha256(content.str());
        event.flagModified = content.str() != found->second;
      } else {
        event.flagDeleted = true;
      }
    }
    send(callback, user_data, event);
    return 0;
  });
}

template <class Args>
Awaitable fake_plain(const char* op, api::KestrineGlobalArgs globals, Args args, api::KestrineEventCallback callback,
                     void* user_data) {
  co_return with_repo(op, globals, args, callback, user_data, [](Repo&, const fs::path&) { return 0; });
}

Awaitable fake_obliterate(api::KestrineGlobalArgs globals, api::KestrineFileObliterateArgs args,
                          api::KestrineEventCallback callback, void* user_data) {
  // The inner coroutine gets its own copies of the arguments and releases them through with_repo,
  // so nothing is released here.
  auto step = fake_plain("file::obliterate", globals, args, callback, user_data);
  co_return co_await std::move(step);
}

// The file of a revision written out as the library does: through a temporary name beside the
// output, renamed over it; something standing at the output is replaced only with `force`, and
// never when it is a folder, FIFO or device.
Awaitable fake_write(api::KestrineGlobalArgs globals, api::KestrineFileWriteArgs args, api::KestrineEventCallback callback,
                     void* user_data) {
  const std::string target(args.revision.view());
  const std::string file(args.path.view());
  const fs::path output(std::string(args.output.view()));
  const bool force = globals.force != 0;
  co_return with_repo("file::write", globals, args, callback, user_data, [&](Repo& repo, const fs::path& root) {
    const std::size_t index = find_revision(repo, target);
    if (index == repo.revisions.size()) return fail(callback, user_data, 80, "Revision not found");
    const std::string relative = fs::relative(file, root).string();
    auto found = repo.revisions[index].files.find(relative);
    if (found == repo.revisions[index].files.end()) return fail(callback, user_data, 81, "File not found");
    // Matched by content, so every file in any revision with the same bytes becomes unreadable,
    // while file::info still reports it.
    if (state().lost_contents.contains(found->second)) return fail(callback, user_data, 82, "Address not found");
    std::error_code error;
    // The link itself is examined, not its target, so a dangling link also counts as something
    // standing at the output. With force, the rename replaces the link and leaves its target
    // alone.
    const auto standing = fs::symlink_status(output, error);
    if (fs::exists(standing) && (!force || !(fs::is_regular_file(standing) || fs::is_symlink(standing)))) {
      return fail(callback, user_data, 83, "Invalid path");
    }
    const fs::path temporary = output.string() + ".kestrine-tmp";
    // Clears a leftover from an interrupted write. If that were a link, opening it would write
    // through to its target.
    fs::remove(temporary, error);
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << found->second;
    }
    // A successful rename clears error, so a failed removal above is not reported by the check
    // that follows.
    fs::rename(temporary, output, error);
    if (error) return fail(callback, user_data, 84, error.message());
    return 0;
  });
}

Awaitable fake_gc(api::KestrineGlobalArgs globals, api::KestrineRepositoryGcArgs args, api::KestrineEventCallback callback,
                  void* user_data) {
  auto step = fake_plain("repository::gc", globals, args, callback, user_data);
  co_return co_await std::move(step);
}

Awaitable fake_verify_state(api::KestrineGlobalArgs globals, api::KestrineRepositoryVerifyStateArgs args,
                            api::KestrineEventCallback callback, void* user_data) {
  co_return with_repo("repository::verify_state", globals, args, callback, user_data, [&](Repo&, const fs::path&) {
    api::KestrineRepositoryVerifyStateEndEventData end{};
    // A nonzero byte in this hash is how the listener learns that the staged state was healed.
    if (state().heal_state) end.healedStagedState.bytes[0] = 1;
    send(callback, user_data, end);
    return 0;
  });
}

Awaitable fake_verify_fragment(api::KestrineGlobalArgs globals, api::KestrineRepositoryVerifyFragmentArgs args,
                               api::KestrineEventCallback callback, void* user_data) {
  const bool heal = args.heal != 0;
  const std::string hash(args.hash.view());
  co_return with_repo("repository::verify_fragment", globals, args, callback, user_data, [&](Repo&, const fs::path&) {
    api::KestrineRepositoryVerifyFragmentEventData event{};
    State& s = state();
    // Only hashes met for the first time use up the count. With a count of 2 and calls for A, B,
    // C, A, the hashes A and B become damaged, C stays intact, and the second A is not counted
    // again.
    if (!s.damaged_hashes.contains(hash) && !s.seen_hashes.contains(hash) && s.damaged_fragments > 0) {
      --s.damaged_fragments;
      s.damaged_hashes.insert(hash);
    }
    s.seen_hashes.insert(hash);
    if (s.damaged_hashes.contains(hash)) {
      event.error = api::KestrineString::make("fragment damaged");
      // The healing call itself still reports the damage; the next check of the hash comes back
      // without an error. Being in seen_hashes keeps a healed hash from being picked again.
      if (heal && s.healable) s.damaged_hashes.erase(hash);
    }
    send(callback, user_data, event);
    return 0;
  });
}

// Needs no repository, so it succeeds for any path unless a failure is planned. As with create,
// success sends no event.
Awaitable fake_flush(api::KestrineGlobalArgs globals, api::KestrineRepositoryFlushArgs args,
                     api::KestrineEventCallback callback, void* user_data) {
  State& s = state();
  std::int32_t code = 0;
  {
    std::unique_lock lock(s.mutex);
    auto fault = planned_fault(s, "repository::flush");
    lock.unlock();
    if (fault) code = fail(callback, user_data, fault->code, fault->detail);
  }
  api::kestrine_release(globals);
  api::kestrine_release(args);
  co_return code;
}

}  // namespace

const engine::KestrineOperations& fake_operations() {
  // Designated initialisers must follow the order in which the struct declares its members. The
  // table is static, so the returned reference stays valid while the program runs.
  static const engine::KestrineOperations operations{
      .file_info = &fake_file_info,
      .file_stage = &fake_stage,
      .file_write = &fake_write,
      .file_obliterate = &fake_obliterate,
      .revision_commit = &fake_commit,
      .revision_info = &fake_info,
      .revision_history = &fake_history,
      .revision_sync = &fake_sync,
      .repository_create = &fake_create,
      .repository_verify_state = &fake_verify_state,
      .repository_verify_fragment = &fake_verify_fragment,
      .repository_gc = &fake_gc,
      .repository_flush = &fake_flush,
      .branch_reset = &fake_branch_reset,
  };
  return operations;
}

// Call between tests, since the state outlives each of them. Folders on disk remain, but their
// repositories are unknown until created again. The healable flag keeps its value, which matters
// only after fake_damage_fragments has set it anew.
void fake_reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.repos.clear();
  s.faults.clear();
  s.calls.clear();
  s.foreign_commit = false;
  s.heal_state = false;
  s.damaged_fragments = 0;
  s.damaged_hashes.clear();
  s.seen_hashes.clear();
  s.lost_contents.clear();
}

// The op must equal the name the operation passes, such as revision::commit. With skip 1 and times
// 2, the first call passes, the second and third fail, and the fourth passes. Entries for the same
// op are used up in the order they were added.
void fake_fail(const std::string& op, std::int32_t code, const std::string& detail, int skip, int times) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.faults.push_back(Fault{op, code, detail, skip, times});
}

// Messages come oldest first. The folder must be spelled exactly as it was for create, because
// paths are compared as text; an unknown one gives an empty list.
std::vector<std::string> fake_messages(const std::string& repo_dir) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> messages;
  if (auto repo = s.repos.find(repo_dir); repo != s.repos.end()) {
    for (const auto& revision : repo->second.revisions) messages.push_back(revision.message);
  }
  return messages;
}

// Returns a copy taken under the lock. Operations that were never called have no entry.
std::map<std::string, int> fake_calls() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

void fake_report_foreign_commit(bool on) {
  std::lock_guard lock(state().mutex);
  state().foreign_commit = on;
}

void fake_heal_state(bool on) {
  std::lock_guard lock(state().mutex);
  state().heal_state = on;
}

// Starts a new round: clearing both sets lets hashes checked earlier be picked again. Without
// healable, a damaged hash keeps reporting its error even when healing is asked for.
void fake_damage_fragments(int count, bool healable) {
  std::lock_guard lock(state().mutex);
  state().damaged_fragments = count;
  state().healable = healable;
  state().damaged_hashes.clear();
  state().seen_hashes.clear();
}

// Takes the file's content rather than its name or hash, and stays in force until fake_reset.
void fake_lose_content(const std::string& content) {
  std::lock_guard lock(state().mutex);
  state().lost_contents.insert(content);
}

}  // namespace vellumo::tests::checkpoints

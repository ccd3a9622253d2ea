// `run_kestrine_op`: the checkpoint engine's one way of running a library command. It attaches an
// `OpEventCollector` to the command, runs the command on the executor thread, and answers either
// what the collector kept of the command's result events or an `Op` error with the error texts
// its events carried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/api/records.h"
#include "src/core/checkpoints/kestrine/exec/executor.h"
#include "src/core/checkpoints/records/engine_errors.h"

namespace vellumo::core::checkpoints::kestrine::exec {

namespace api = ::kestrine::api;
using records::CheckpointEngineError;

// A file's content address: 64 and 32 lower-case hex digits.
struct FileAddress {
  std::string hash;
  std::string context;
  friend bool operator==(const FileAddress&, const FileAddress&) = default;
  friend auto operator<=>(const FileAddress&, const FileAddress&) = default;
};

struct RevisionRef {
  std::string revision;  // 64 lower-case hex digits
  std::uint64_t revision_number = 0;
  friend bool operator==(const RevisionRef&, const RevisionRef&) = default;
};

struct HistoryEntry {
  std::string revision;
  std::uint64_t revision_number = 0;
  std::optional<std::string> message;
  std::string parent;  // the first parent's revision; empty for the root
  // Why its state cannot be read, when it cannot: the library lists it all the same, numbered
  // and parented by the branch's head history, and goes on past it.
  std::optional<std::string> damaged;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The most damaged payloads a run keeps of a store check (the room the record of damage gives
// its entries: 16 MiB at 256 bytes each); those past it are not kept, and the count the check's
// text gives tells the caller how many it missed.
inline constexpr std::size_t kMostDamagedKept = std::size_t{1} << 16;

struct VerifyStateOutcome {
  bool ended = false;
  bool healed = false;
  // The damaged payloads the store's own check found (`repositoryVerifyStateDamaged`, sent before
  // the call fails; at most one per entry of the store), by their stored address, in the check's
  // order: the first `kMostDamagedKept` of them.
  std::vector<FileAddress> damaged;
  friend bool operator==(const VerifyStateOutcome&, const VerifyStateOutcome&) = default;
};

struct VerifyFragmentOutcome {
  bool seen = false;
  std::optional<std::string> error;
  friend bool operator==(const VerifyFragmentOutcome&, const VerifyFragmentOutcome&) = default;
};

// What a run keeps of its command's events.
enum class OpKind {
  file_info,           // the FileAddress of `fileInfo`, and whether the working file matches it
  revision_commit,     // the RevisionRef of `revisionCommitRevision` for the opened repository
  revision_info,       // the revision of `revisionInfo` (also as a RevisionRef, with its number)
  history_latest,      // the RevisionRef of the last `revisionHistoryEntry`
  history_list,        // every `revisionHistoryEntry`, each with its "message" metadata
  verify_state,        // `repositoryVerifyStateEnd` and each `repositoryVerifyStateDamaged`
  verify_fragment,     // `repositoryVerifyFragment`
  nothing,             // stage, write, obliterate, sync, create, gc, flush, branch reset
};

// Everything a run can keep; only the member of its kind is filled.
struct OpResult {
  std::optional<FileAddress> file_address;
  // True when `fileInfo` compared the working copy's file with the stored one and found the same
  // content: the library hashed it (a local hash) and found it neither modified nor deleted.
  bool working_file_matches = false;
  std::optional<RevisionRef> revision_ref;
  // The newest revision's state cannot be read (why): the history walk named it from the
  // branch's head history.
  std::optional<std::string> latest_damaged;
  std::optional<std::string> revision;
  std::vector<HistoryEntry> history;
  VerifyStateOutcome verify_state;
  VerifyFragmentOutcome verify_fragment;
  // The repository's small files the library wrote again while it opened it (any kind of run),
  // each as a sentence naming the file.
  std::vector<std::string> rebuilt_files;
};

// Told of every small file of a repository the library rebuilt during a run (the sentence of
// `OpResult::rebuilt_files`); none until one is set. Set once, before the first run.
using RebuiltFileListener = void (*)(std::string_view op, const std::string& text);
void set_rebuilt_file_listener(RebuiltFileListener listener);
void tell_rebuilt_files(std::string_view op, const std::vector<std::string>& texts);

// The event callback of one command run: appends the error texts of `error` events and of
// `complete` events with a non-empty error, and keeps the result events of its kind. A commit
// keeps the revision of the repository it opened — the first `revisionCommitRevision` names it —
// never one of another repository committed in the same call. Events are handled under the
// collector's lock and marked as delivered inside a job.
class OpEventCollector {
 public:
  explicit OpEventCollector(OpKind kind) : kind_(kind) {}

  // The library's callback; `user_data` is the collector.
  static void callback(const api::KestrineEvent* event, void* user_data);
  void handle(const api::KestrineEvent& event);

  std::vector<std::string> take_errors();
  // The context texts of the failed call's trace (what it was doing where it failed), oldest
  // first.
  std::vector<std::string> take_failure_contexts();
  OpResult take_result();

 private:
  OpKind kind_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
  std::vector<std::string> failure_contexts_;
  OpResult result_;
  std::optional<api::AddressContext> opened_repository_;
};

// A library command: the call-wide settings, its own arguments, the event callback and its data.
template <class Args>
using OpFunction = boost::asio::awaitable<std::int32_t> (*)(api::KestrineGlobalArgs, Args, api::KestrineEventCallback,
                                                           void*);

// A command that failed, with what the collector kept of the events it sent before it failed
// (a history walk that stopped at a state it could not read has listed the newer revisions).
struct FailedRun {
  CheckpointEngineError error;
  OpResult kept;
  // The contexts of the call's failure (such as "deserializing state"), oldest first.
  std::vector<std::string> contexts;

  bool failed_while(std::string_view context) const;
};

// Runs one command on the executor thread. Code 0: what the collector kept (an empty slot stays
// empty; the caller decides whether that is `NoResult`). Otherwise an `Op` error with the op
// name, the code and the collected error texts, beside what was kept until then.
template <class Args>
std::expected<OpResult, FailedRun> run_kestrine_op_keeping(std::string_view op, OpKind kind, OpFunction<Args> function,
                                                           api::KestrineGlobalArgs globals, Args args) {
  OpEventCollector collector(kind);
  auto task = function(globals, args, &OpEventCollector::callback, &collector);
  const std::int32_t code = block_on(std::move(task));
  OpResult result = collector.take_result();
  tell_rebuilt_files(op, result.rebuilt_files);
  if (code == 0) return result;
  return std::unexpected(FailedRun{CheckpointEngineError::op(op, code, collector.take_errors()), std::move(result),
                                   collector.take_failure_contexts()});
}

// The same where a failure keeps nothing.
template <class Args>
std::expected<OpResult, CheckpointEngineError> run_kestrine_op(std::string_view op, OpKind kind,
                                                               OpFunction<Args> function,
                                                               api::KestrineGlobalArgs globals, Args args) {
  auto run = run_kestrine_op_keeping(op, kind, function, globals, std::move(args));
  if (!run) return std::unexpected(std::move(run.error().error));
  return std::move(*run);
}

}  // namespace vellumo::core::checkpoints::kestrine::exec

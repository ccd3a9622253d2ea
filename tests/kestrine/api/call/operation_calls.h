// Calling the library's operations the way the checkpoint engine does: the
// call-wide settings with `offline` and `local` set, argument records built
// from texts, and a callback that records every event in order.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrine/api/envelope.h"
#include "kestrine/api/operations.h"
#include "kestrine/base/types.h"
#include "kestrine/base/log.h"
#include "tests/fakes/kestrine_service/hermetic_settings.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::testing {

// The library's per-user folders go to a folder of the test's own, and the
// service is off whatever the machine's environment says.
inline const bool HERMETIC_SETTINGS = vellumo::tests::fakes::use_hermetic_library_settings("kestrine-global");

inline base::KestrineString text(std::string_view value) { return base::KestrineString::make(value); }

inline base::KestrineArray<base::KestrineString> texts(std::initializer_list<std::string_view> values) {
  std::vector<base::KestrineString> list;
  for (std::string_view value : values) list.push_back(text(value));
  return base::KestrineArray<base::KestrineString>::from_vec(std::move(list));
}

// The settings every engine call passes: the repository folder, offline and local.
inline api::KestrineGlobalArgs engine_globals(const std::filesystem::path& repository) {
  api::KestrineGlobalArgs globals{};
  globals.repository_path = text(repository.string());
  globals.offline = 1;
  globals.local = 1;
  return globals;
}

// Every event of one call, in the order the callback received them.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> tags;
  std::int32_t complete_status = 0;
  std::string complete_error;
  int completes = 0;
  int ends = 0;
  bool end_was_last = true;
  std::vector<api::KestrineRevisionCommitRevisionEventData> commits;
  std::vector<api::KestrineRevisionHistoryEntryEventData> history;
  std::vector<std::string> metadata_keys;
  std::vector<api::KestrineRevisionInfoEventData> infos;
  struct FileInfo {
    std::string path;
    base::AddressContext context;
    base::Hash hash;
    bool is_file = false;
  };
  std::vector<FileInfo> files;
  std::vector<base::Hash> sync_targets;
  std::vector<bool> sync_targets_local;  // each target's side: true local, false remote
  std::vector<base::Hash> sync_revisions;
  std::vector<base::Hash> healed;
  std::vector<std::uint32_t> fragment_matches;
  std::vector<std::string> fragment_errors;
  std::vector<base::AddressContext> created;

  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Recorded*>(user_data);
    std::lock_guard hold(self->mutex);
    self->record(*event);
  }

  std::vector<std::string> work_tags() const {
    std::vector<std::string> work;
    for (const std::string& tag : tags) {
      if (tag != "complete" && tag != "end" && tag != "log") work.push_back(tag);
    }
    return work;
  }
  bool saw(std::string_view tag) const {
    for (const std::string& seen : tags) {
      if (seen == tag) return true;
    }
    return false;
  }
  // The position of the first `tag`, or -1.
  int index_of(std::string_view tag) const {
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == tag) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  void record(const api::KestrineEvent& event) {
    if (ends > 0) end_was_last = false;
    tags.emplace_back(event.tag < api::EVENT_TAG_NAMES.size() ? api::EVENT_TAG_NAMES[event.tag] : "?");
    if (auto* complete = api::event_payload<api::KestrineCompleteEventData>(event)) {
      ++completes;
      complete_status = complete->status;
      complete_error = std::string(complete->error.message.view());
    }
    if (api::event_payload<api::KestrineEndEventData>(event)) ++ends;
    if (auto* commit = api::event_payload<api::KestrineRevisionCommitRevisionEventData>(event)) {
      commits.push_back(*commit);
    }
    if (auto* entry = api::event_payload<api::KestrineRevisionHistoryEntryEventData>(event)) history.push_back(*entry);
    if (auto* metadata = api::event_payload<api::KestrineMetadataEventData>(event)) {
      metadata_keys.emplace_back(metadata->key.view());
    }
    if (auto* info = api::event_payload<api::KestrineRevisionInfoEventData>(event)) infos.push_back(*info);
    if (auto* file = api::event_payload<api::KestrineFileInfoEventData>(event)) {
      files.push_back({std::string(file->path.view()), file->context, file->hash, file->isFile});
    }
    if (auto* target = api::event_payload<api::KestrineRevisionSyncTargetEventData>(event)) {
      sync_targets.push_back(target->targetRevision);
      sync_targets_local.push_back(target->local != 0);
    }
    if (auto* synced = api::event_payload<api::KestrineRevisionSyncRevisionEventData>(event)) {
      sync_revisions.push_back(synced->revision);
    }
    if (auto* end = api::event_payload<api::KestrineRepositoryVerifyStateEndEventData>(event)) {
      healed.push_back(end->healedStagedState);
    }
    if (auto* fragment = api::event_payload<api::KestrineRepositoryVerifyFragmentEventData>(event)) {
      fragment_matches.push_back(fragment->matchCount);
      fragment_errors.emplace_back(fragment->error.view());
    }
    if (auto* created_repository = api::event_payload<api::KestrineRepositoryCreateEventData>(event)) {
      created.push_back(created_repository->id);
    }
  }
};

// Runs one entry to its end; `end` has been delivered when it returns.
inline OperationStatus run_call(boost::asio::awaitable<OperationStatus> call) { return run_coro(std::move(call)); }

// Checks what every call owes its caller: exactly one `complete` carrying the
// status, then `end`, last.
inline void expect_completed(const Recorded& recorded, OperationStatus status) {
  EXPECT_EQ(recorded.completes, 1);
  EXPECT_EQ(recorded.complete_status, status);
  EXPECT_EQ(recorded.ends, 1);
  EXPECT_TRUE(recorded.end_was_last);
  ASSERT_GE(recorded.tags.size(), 2u);
  EXPECT_EQ(recorded.tags[recorded.tags.size() - 2], "complete");
  EXPECT_EQ(recorded.tags.back(), "end");
}

// The library's log lines while it lives, for tests that read them.
class LogLines {
 public:
  LogLines() {
    {
      std::lock_guard hold(mutex());
      lines().clear();
    }
    base::set_minimum_log_level(0);
    base::set_host_log_callback(&LogLines::record, nullptr);
  }
  ~LogLines() { base::set_host_log_callback(nullptr, nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> all() const {
    std::lock_guard hold(mutex());
    return lines();
  }
  // The position of the first line starting with `prefix` after `from`, or -1.
  int find(std::string_view prefix, int from = -1) const {
    std::lock_guard hold(mutex());
    for (std::size_t i = static_cast<std::size_t>(from + 1); i < lines().size(); ++i) {
      if (lines()[i].starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void record(std::uint32_t, const char*, std::size_t, const char* message, std::size_t message_len,
                     void*) {
    std::lock_guard hold(mutex());
    lines().emplace_back(message, message_len);
  }
};

}  // namespace kestrine::testing

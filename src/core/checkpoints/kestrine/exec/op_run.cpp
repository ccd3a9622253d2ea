/*
 * Gathers what one library command reports through its events, so that the code that started it
 * can build a result or a failure from it. The static callback finds the collector through the
 * user data and passes the event to the handler, which first files what matters to every kind of
 * run and then what the run's kind asks for. Once the command has ended, the take functions move
 * the gathered values out under the same lock. Separately, a process-wide listener is told of
 * rebuilt files.
 */
#include "src/core/checkpoints/kestrine/exec/op_run.h"

#include <algorithm>
#include <atomic>

#include "common/text/hex.h"
#include "common/text/utf8.h"
#include "kestrine/api/envelope.h"

namespace vellumo::core::checkpoints::kestrine::exec {

namespace {

// Yields an owned string, so what is kept does not depend on the event's memory after the callback
// returns.
std::string text_of(const ::kestrine::base::KestrineString& value) {
  return common::text::to_valid_utf8(value.view());
}

template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& bytes) {
  return common::text::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// Atomic because runs started from different threads may read it at the same time.
std::atomic<RebuiltFileListener> rebuilt_file_listener{nullptr};

}  // namespace

void set_rebuilt_file_listener(RebuiltFileListener listener) { rebuilt_file_listener.store(listener); }

// Called by the run after block_on has returned, on the caller's thread: the listener runs outside
// the job and without the collector's lock.
void tell_rebuilt_files(std::string_view op, const std::vector<std::string>& texts) {
  // Loaded once, so the null test and all calls of this round use the same pointer.
  const RebuiltFileListener listener = rebuilt_file_listener.load();
  if (listener == nullptr) return;
  for (const auto& text : texts) listener(op, text);
}

void OpEventCollector::callback(const api::KestrineEvent* event, void* user_data) {
  if (event == nullptr || user_data == nullptr) return;
  // The event may arrive on a library thread whose own flag is unset; with the mark, a block_on
  // reached from here throws instead of waiting behind the job that is waiting for it.
  InsideJobScope inside;
  static_cast<OpEventCollector*>(user_data)->handle(*event);
}

void OpEventCollector::handle(const api::KestrineEvent& event) {
  std::lock_guard lock(mutex_);
  if (const auto* error = api::event_payload<api::KestrineErrorEventData>(event)) {
    errors_.push_back(text_of(error->errorInner));
  }
  if (const auto* complete = api::event_payload<api::KestrineCompleteEventData>(event)) {
    if (complete->error.message.length != 0) errors_.push_back(text_of(complete->error.message));
    // Read even when the message is empty; the order of the trace is kept, and failed_while
    // searches these texts later.
    for (const auto& location : complete->error.traceLocations.as_slice()) {
      if (!location.context.is_null()) failure_contexts_.push_back(text_of(location.context));
    }
  }
  if (const auto* rebuilt = api::event_payload<api::KestrineRepositoryFileRebuiltEventData>(event)) {
    result_.rebuilt_files.push_back("the library wrote the repository's " + text_of(rebuilt->loss) + " file " +
                                    text_of(rebuilt->file) + " again (it was " + text_of(rebuilt->damage) + ")");
  }
  switch (kind_) {
    case OpKind::file_info:
      if (const auto* info = api::event_payload<api::KestrineFileInfoEventData>(event)) {
        result_.file_address = FileAddress{hex_of(info->hash.bytes), hex_of(info->context.bytes)};
        const auto& local = info->localHash.bytes;
        // An all-zero local hash counts as "not compared". Without this test, a zero local hash
        // beside a zero stored hash would pass as a match.
        const bool compared = std::any_of(local.begin(), local.end(), [](std::uint8_t b) { return b != 0; });
        result_.working_file_matches =
            compared && !info->flagModified && !info->flagDeleted && info->localHash.bytes == info->hash.bytes;
      }
      break;
    case OpKind::revision_commit:
      if (const auto* commit = api::event_payload<api::KestrineRevisionCommitRevisionEventData>(event)) {
        // The first commit event fixes the repository and a later one of the same repository
        // replaces the reference: events A 5, B 9, A 6 leave A 6.
        if (!opened_repository_) opened_repository_ = commit->repository;
        if (commit->repository == *opened_repository_) {
          result_.revision_ref = RevisionRef{hex_of(commit->revision.bytes), commit->revisionNumber};
        }
      }
      break;
    case OpKind::revision_info:
      if (const auto* info = api::event_payload<api::KestrineRevisionInfoEventData>(event)) {
        result_.revision = hex_of(info->revision.bytes);
        result_.revision_ref = RevisionRef{*result_.revision, info->revisionNumber};
      }
      break;
    case OpKind::history_latest:
      if (const auto* entry = api::event_payload<api::KestrineRevisionHistoryEntryEventData>(event)) {
        result_.revision_ref = RevisionRef{hex_of(entry->revision.bytes), entry->revisionNumber};
        // Metadata belongs to the entry before it, so a new entry must clear the reason noted for
        // the previous one; otherwise a readable last revision would be reported as damaged.
        result_.latest_damaged.reset();
      } else if (const auto* metadata = api::event_payload<api::KestrineMetadataEventData>(event)) {
        // Metadata that comes before any entry is ignored, and the string is read only once the
        // tag says the value is one.
        if (result_.revision_ref && metadata->key.view() == "damaged" &&
            metadata->value.tag == api::METADATA_TAG_STRING) {
          result_.latest_damaged = text_of(metadata->value.string);
        }
      }
      break;
    case OpKind::history_list:
      if (const auto* entry = api::event_payload<api::KestrineRevisionHistoryEntryEventData>(event)) {
        const auto& parent = entry->parent[0].bytes;
        // An all-zero first parent marks the root, which is kept as an empty string rather than 64
        // zeros.
        const bool root = std::all_of(parent.begin(), parent.end(), [](std::uint8_t b) { return b == 0; });
        result_.history.push_back(HistoryEntry{hex_of(entry->revision.bytes), entry->revisionNumber, std::nullopt,
                                               root ? std::string() : hex_of(parent), std::nullopt});
      } else if (const auto* metadata = api::event_payload<api::KestrineMetadataEventData>(event)) {
        // The metadata is attached to the entry pushed last, so this relies on each entry arriving
        // before its own metadata; back() on an empty list would be undefined.
        if (!result_.history.empty() && metadata->key.view() == "message" &&
            metadata->value.tag == api::METADATA_TAG_STRING) {
          result_.history.back().message = text_of(metadata->value.string);
        }
        if (!result_.history.empty() && metadata->key.view() == "damaged" &&
            metadata->value.tag == api::METADATA_TAG_STRING) {
          result_.history.back().damaged = text_of(metadata->value.string);
        }
      }
      break;
    case OpKind::verify_state:
      if (const auto* end = api::event_payload<api::KestrineRepositoryVerifyStateEndEventData>(event)) {
        result_.verify_state.ended = true;
        const auto& bytes = end->healedStagedState.bytes;
        // Any non-zero byte in the healed state's address means there is one; `ended` is set
        // either way.
        result_.verify_state.healed = std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
      }
      // Event 65,537 and those after it are dropped here without a trace in the result.
      if (const auto* damaged = api::event_payload<api::KestrineRepositoryVerifyStateDamagedEventData>(event);
          damaged != nullptr && result_.verify_state.damaged.size() < kMostDamagedKept) {
        result_.verify_state.damaged.push_back(
            FileAddress{hex_of(damaged->addressHash.bytes), hex_of(damaged->addressContext.bytes)});
      }
      break;
    case OpKind::verify_fragment:
      if (const auto* fragment = api::event_payload<api::KestrineRepositoryVerifyFragmentEventData>(event)) {
        // Set with or without an error text, so a fragment reported without error differs from no
        // report at all.
        result_.verify_fragment.seen = true;
        if (fragment->error.length != 0) result_.verify_fragment.error = text_of(fragment->error);
      }
      break;
    // Errors, failure contexts and rebuilt files were already collected above, so such a run still
    // explains its failure.
    case OpKind::nothing:
      break;
  }
}

std::vector<std::string> OpEventCollector::take_errors() {
  std::lock_guard lock(mutex_);
  // The exchange leaves an empty list behind, so a second call answers nothing.
  return std::exchange(errors_, {});
}

std::vector<std::string> OpEventCollector::take_failure_contexts() {
  std::lock_guard lock(mutex_);
  return std::exchange(failure_contexts_, {});
}

bool FailedRun::failed_while(std::string_view context) const {
  // Compares whole texts: "deserializing state" does not match a longer context that merely
  // contains it.
  return std::find(contexts.begin(), contexts.end(), context) != contexts.end();
}

OpResult OpEventCollector::take_result() {
  std::lock_guard lock(mutex_);
  // Resets the result but not the remembered repository, so a collector serves one run only.
  return std::exchange(result_, {});
}

}  // namespace vellumo::core::checkpoints::kestrine::exec

// A checkpoint service whose answers a test sets, and which records what it was asked. A restore
// can be held until the test releases it, to stand for a long restore.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/one_shot.h"
#include "src/core/checkpoints/commands/checkpoint_service.h"

namespace vellumo::tests::fakes {

namespace ckr = core::checkpoints::records;
namespace asio = boost::asio;

// The day is 1 + seq % 9, which keeps it to one digit after the fixed zero: seq 1 gives day 02,
// seq 8 gives day 09, and seq 9 wraps to day 01. Timestamps therefore follow seq only up to 8.
inline ckr::Checkpoint test_checkpoint(std::string id, std::uint64_t seq) {
  ckr::Checkpoint checkpoint;
  checkpoint.id = std::move(id);
  checkpoint.seq = seq;
  checkpoint.timestamp = "2026-01-0" + std::to_string(1 + seq % 9) + "T00:00:00Z";
  checkpoint.prompt = "edit " + std::to_string(seq);
  return checkpoint;
}

// Each call records its arguments, where it has any, and answers with a copy of the matching
// public field. The answers default to success, so a test sets only those it cares about.
class FakeCheckpointService final : public core::checkpoints::CheckpointService {
 public:
  // Guards the answers, the records and the gate. A test that touches the public fields while
  // another thread is using the service must take it too.
  std::mutex mutex;
  // Three answers are possible: an error, success with no path, or success with a path.
  std::expected<std::optional<std::string>, std::string> blend_path = std::optional<std::string>("/work/scene.blend");
  std::expected<std::vector<ckr::CheckpointHistoryEntry>, std::string> rows = std::vector<ckr::CheckpointHistoryEntry>{};
  std::expected<ckr::SnapshotResult, std::string> snapshot_result = ckr::SnapshotResult{};
  std::expected<ckr::VariationHttpResponse, std::string> variation_result = ckr::VariationHttpResponse{};
  std::expected<ckr::RestoreResult, std::string> restore_result = ckr::RestoreResult{};

  std::vector<std::string> history_asked;
  std::vector<ckr::SnapshotHttpRequest> snapshots;
  std::vector<std::pair<std::string, std::string>> variations;
  std::vector<std::pair<std::string, std::string>> restores;
  // Atomic, so a test can poll it without the mutex while a restore is held.
  std::atomic<int> restores_running{0};

  // While set, a restore waits until `release_restore` is called.
  void hold_restores() {
    // Each call makes a new gate, and the hold is used up by the first restore that starts after
    // it.
    std::lock_guard lock(mutex);
    auto [sender, receiver] = common::async::make_one_shot<bool>();
    gate_sender_ = std::move(sender);
    gate_receiver_ = std::move(receiver);
    held_ = true;
  }
  void release_restore() {
    std::lock_guard lock(mutex);
    // Only the arrival matters; restore discards the value.
    gate_sender_.send(true);
  }

  void set_rows(std::vector<ckr::CheckpointHistoryEntry> value) {
    std::lock_guard lock(mutex);
    rows = std::move(value);
  }

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> open_blend_path() override {
    std::lock_guard lock(mutex);
    co_return blend_path;
  }
  asio::awaitable<std::expected<std::vector<ckr::CheckpointHistoryEntry>, std::string>> history(
      std::string project_id) override {
    std::lock_guard lock(mutex);
    history_asked.push_back(std::move(project_id));
    co_return rows;
  }
  asio::awaitable<std::expected<ckr::SnapshotResult, std::string>> snapshot(ckr::SnapshotHttpRequest request) override {
    std::lock_guard lock(mutex);
    snapshots.push_back(std::move(request));
    co_return snapshot_result;
  }
  asio::awaitable<std::expected<ckr::VariationHttpResponse, std::string>> record_variation(
      std::string set_label, std::string variation_name) override {
    std::lock_guard lock(mutex);
    variations.emplace_back(std::move(set_label), std::move(variation_name));
    co_return variation_result;
  }
  asio::awaitable<std::expected<ckr::RestoreResult, std::string>> restore(std::string project_id,
                                                                          std::string checkpoint_id) override {
    // The receiver is moved into the coroutine's own frame, so a later hold_restores can replace
    // the member without disturbing this wait.
    common::async::OneShotReceiver<bool> gate;
    bool held = false;
    {
      // The lock ends with this block, before the wait; release_restore takes the same mutex and
      // would block if it were still held.
      std::lock_guard lock(mutex);
      restores.emplace_back(std::move(project_id), std::move(checkpoint_id));
      // Taking the flag and clearing it in one step lets a second restore pass straight through.
      held = std::exchange(held_, false);
      if (held) gate = std::move(gate_receiver_);
    }
    ++restores_running;
    if (held) (void)co_await gate.wait();
    --restores_running;
    // The result is read after the gate, so a test can still change it while the restore is held.
    std::lock_guard lock(mutex);
    co_return restore_result;
  }

 private:
  bool held_ = false;
  common::async::OneShotSender<bool> gate_sender_;
  common::async::OneShotReceiver<bool> gate_receiver_;
};

}  // namespace vellumo::tests::fakes

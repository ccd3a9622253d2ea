#include "kestrine/io/driver/completion_port.h"

#include <liburing.h>
#include <pthread.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <latch>
#include <string>

namespace kestrine::io {

namespace {

constexpr unsigned kRingEntries = 256;
constexpr std::uint64_t kWakeData = 0;
constexpr std::uint64_t kProbeData = 1;

}  // namespace

struct Ring {
  io_uring ring{};
  bool initialised = false;
  std::mutex mutex;  // guards the submission side
  std::thread reaper;
  ~Ring() {
    if (initialised) io_uring_queue_exit(&ring);
  }
};

class CompletionPortState {
 public:
  std::vector<std::unique_ptr<Ring>> rings;
  std::atomic<std::int64_t> in_flight{0};
  std::atomic<std::uint64_t> submitted{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<bool> shutting_down{false};
  std::atomic<unsigned> next_ring{0};
  std::mutex stop_mutex;

  void reap(Ring& ring);
  void post_wake(Ring& ring);
};

// Hands every prepared entry of the ring to the kernel; called with the
// ring's mutex held. Once prepared, an entry belongs to the ring and cannot be
// taken back, so a busy or failing submission is repeated, with a pause that
// grows to 1 ms, until the kernel has taken every entry: the reaper drains the
// completion queue meanwhile, which is what a busy ring waits for.
static void submit_prepared(Ring& ring) {
  std::chrono::microseconds pause{0};
  while (io_uring_sq_ready(&ring.ring) > 0) {
    int rc = io_uring_submit(&ring.ring);
    if (rc > 0) {
      pause = std::chrono::microseconds{0};
      continue;
    }
    if (pause.count() == 0) {
      std::this_thread::yield();
      pause = std::chrono::microseconds{1};
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds{1000});
    }
  }
}

void CompletionPortState::post_wake(Ring& ring) {
  std::lock_guard g(ring.mutex);
  io_uring_sqe* sqe = io_uring_get_sqe(&ring.ring);
  while (sqe == nullptr) {
    submit_prepared(ring);
    sqe = io_uring_get_sqe(&ring.ring);
  }
  io_uring_prep_nop(sqe);
  io_uring_sqe_set_data64(sqe, kWakeData);
  submit_prepared(ring);
}

void CompletionPortState::reap(Ring& ring) {
  io_uring_cqe* cqes[kReaperBatch];
  for (;;) {
    io_uring_cqe* first = nullptr;
    int rc;
    if (shutting_down.load(std::memory_order_acquire)) {
      // While stopping, keep reaping with a short time-out until nothing is in flight.
      __kernel_timespec timeout{0, 10'000'000};
      rc = io_uring_wait_cqe_timeout(&ring.ring, &first, &timeout);
    } else {
      rc = io_uring_wait_cqe(&ring.ring, &first);
    }
    if (rc < 0) {
      if (rc != -EINTR && rc != -EAGAIN && rc != -ETIME) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      unsigned n = io_uring_peek_batch_cqe(&ring.ring, cqes, kReaperBatch);
      for (unsigned i = 0; i < n; ++i) {
        std::uint64_t data = io_uring_cqe_get_data64(cqes[i]);
        int res = cqes[i]->res;
        io_uring_cqe_seen(&ring.ring, cqes[i]);
        if (data == kWakeData || data == kProbeData) continue;
        in_flight.fetch_sub(1, std::memory_order_acq_rel);
        completed.fetch_add(1, std::memory_order_relaxed);
        std::unique_ptr<CompletionRecord> record(reinterpret_cast<CompletionRecord*>(data));
        record->complete(res);
      }
    }
    if (shutting_down.load() && in_flight.load() == 0) return;
  }
}

std::expected<std::shared_ptr<CompletionPort>, IoError> CompletionPort::start(unsigned reapers) {
  auto state = std::make_shared<CompletionPortState>();
  for (unsigned i = 0; i < reapers; ++i) {
    auto ring = std::make_unique<Ring>();
    int rc = io_uring_queue_init(kRingEntries, &ring->ring, 0);
    if (rc < 0) return std::unexpected(IoError::from_errno(-rc));
    ring->initialised = true;
    // A ring that can be created but not used must fail here, not later.
    io_uring_sqe* sqe = io_uring_get_sqe(&ring->ring);
    if (sqe == nullptr) return std::unexpected(IoError::from_errno(EBUSY));
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data64(sqe, kProbeData);
    rc = io_uring_submit(&ring->ring);
    if (rc < 0) return std::unexpected(IoError::from_errno(-rc));
    io_uring_cqe* cqe = nullptr;
    __kernel_timespec timeout{1, 0};
    rc = io_uring_wait_cqe_timeout(&ring->ring, &cqe, &timeout);
    if (rc < 0) return std::unexpected(IoError::from_errno(-rc));
    if (io_uring_cqe_get_data64(cqe) != kProbeData || cqe->res < 0) {
      int res = cqe->res < 0 ? -cqe->res : EIO;
      io_uring_cqe_seen(&ring->ring, cqe);
      return std::unexpected(IoError::from_errno(res));
    }
    io_uring_cqe_seen(&ring->ring, cqe);
    state->rings.push_back(std::move(ring));
  }
  auto port = std::shared_ptr<CompletionPort>(new CompletionPort());
  port->state_ = state;
  // Each reaper names itself (naming another thread goes through its
  // /proc/self/task/<id>/comm, whose entries the kernel walks again when the
  // process is reaped); the port is handed out once all of them carry their
  // names.
  const auto count = static_cast<std::ptrdiff_t>(state->rings.size());
  auto named = std::make_shared<std::latch>(count);
  for (unsigned i = 0; i < state->rings.size(); ++i) {
    Ring* ring = state->rings[i].get();
    try {
      // The kernel keeps at most 15 bytes of a thread name.
      std::string name = ("kestrine-io-iocp-" + std::to_string(i)).substr(0, 15);
      ring->reaper = std::thread([state, ring, named, name = std::move(name)]() {
        pthread_setname_np(pthread_self(), name.c_str());
        named->count_down();
        state->reap(*ring);
      });
    } catch (const std::system_error& e) {
      // Reapers already started are stopped before the back end is given up.
      port->stop();
      return std::unexpected(IoError::from_errno(e.code().value()));
    }
  }
  named->wait();
  return port;
}

CompletionPort::~CompletionPort() { stop(); }

unsigned CompletionPort::reaper_count() const { return state_ ? static_cast<unsigned>(state_->rings.size()) : 0; }

std::int64_t CompletionPort::in_flight() const { return state_ ? state_->in_flight.load() : 0; }
std::uint64_t CompletionPort::submitted() const { return state_ ? state_->submitted.load() : 0; }
std::uint64_t CompletionPort::completed() const { return state_ ? state_->completed.load() : 0; }

void CompletionPort::stop() {
  if (!state_) return;
  std::lock_guard stop_guard(state_->stop_mutex);
  state_->shutting_down.store(true);
  for (auto& ring : state_->rings) {
    if (ring->reaper.joinable()) state_->post_wake(*ring);
  }
  for (auto& ring : state_->rings) {
    if (ring->reaper.joinable()) ring->reaper.join();
  }
}

void CompletionPort::submit(bool write, int fd, void* buffer, std::uint32_t length, std::uint64_t offset,
                            std::unique_ptr<CompletionRecord> record) {
  auto& state = *state_;
  // Counted before the stop flag is read: a stopping reaper either sees this
  // operation in flight and waits for it, or this submission sees the flag.
  state.in_flight.fetch_add(1);
  if (state.shutting_down.load()) {
    state.in_flight.fetch_sub(1);
    record->complete(-ECANCELED);
    return;
  }
  Ring& ring = *state.rings[state.next_ring.fetch_add(1, std::memory_order_relaxed) % state.rings.size()];
  state.submitted.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard g(ring.mutex);
  io_uring_sqe* sqe = io_uring_get_sqe(&ring.ring);
  while (sqe == nullptr) {
    submit_prepared(ring);
    sqe = io_uring_get_sqe(&ring.ring);
  }
  if (write) {
    io_uring_prep_write(sqe, fd, buffer, length, offset);
  } else {
    io_uring_prep_read(sqe, fd, buffer, length, offset);
  }
  io_uring_sqe_set_data64(sqe, reinterpret_cast<std::uint64_t>(record.release()));
  submit_prepared(ring);
}

}  // namespace kestrine::io

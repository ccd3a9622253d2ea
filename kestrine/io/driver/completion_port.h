// The completion back end (setting value "iocp"): positioned reads and writes
// of open files as io_uring operations completed by reaper threads
// "kestrine-io-iocp-{index}". One ring per reaper, that reaper its only
// consumer; submissions under the ring's own mutex; reapers are woken with a
// no-op entry. Every operation completes through a completion entry.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kestrine/io/driver/completion_slot.h"
#include "kestrine/io/driver/file.h"
#include "kestrine/io/driver/io_error.h"

namespace kestrine::io {

inline constexpr unsigned kReaperBatch = 64;

// One submitted operation. It owns the file handle reference and whatever keeps
// the buffer alive until its completion entry arrives, even when the awaiting
// side has gone away.
struct CompletionRecord {
  virtual ~CompletionRecord() = default;
  // Called once, by a reaper, with the entry's result (bytes, or -errno).
  virtual void complete(int result) = 0;
};

class CompletionPortState;

class CompletionPort {
 public:
  // Creates the rings and their reapers; each ring must answer one no-op first.
  static std::expected<std::shared_ptr<CompletionPort>, IoError> start(unsigned reapers);
  ~CompletionPort();  // stops and joins the reapers

  // Submits one positioned read or write; the record is completed by a reaper
  // when the ring hands back its completion entry. On a stopped port the
  // record is completed at once with ECANCELED.
  void submit(bool write, int fd, void* buffer, std::uint32_t length, std::uint64_t offset,
              std::unique_ptr<CompletionRecord> record);

  unsigned reaper_count() const;
  std::int64_t in_flight() const;
  std::uint64_t submitted() const;
  std::uint64_t completed() const;
  // Stops the reapers after every operation in flight has completed.
  void stop();

 private:
  CompletionPort() = default;
  std::shared_ptr<CompletionPortState> state_;
};

// Awaits one positioned transfer through the port. The completion reaches the
// awaiting coroutine through a completion slot (completion_slot.h): a
// cancelled wait completes at once with operation_aborted while the
// submission runs on, holding the file and the buffer's owner until its
// completion entry arrives.
template <typename Owner>
boost::asio::awaitable<std::expected<std::size_t, IoError>> port_transfer(CompletionPort& port, bool write,
                                                                         FileHandleRef file, void* buffer,
                                                                         std::uint32_t length,
                                                                         std::uint64_t offset, Owner owner) {
  using Outcome = std::expected<std::size_t, IoError>;
  struct Record final : CompletionRecord {
    SlotSender<Outcome> sender;
    FileHandleRef file;
    Owner owner;
    Record(SlotSender<Outcome> s, FileHandleRef f, Owner o)
        : sender(std::move(s)), file(std::move(f)), owner(std::move(o)) {}
    void complete(int result) override {
      // The transfer is over: the buffer's owner goes before the outcome does, so that once the
      // waiter has the outcome nothing of the reaper's holds the buffer. Let go after it (when
      // the record is destroyed), a buffer its last user dropped stayed alive for as long as the
      // reaper took to get there, and a read of it in that time was no use after free to
      // AddressSanitizer.
      { [[maybe_unused]] Owner done = std::move(owner); }
      if (result < 0) {
        sender.send(std::unexpected(IoError::from_errno(-result)));
      } else {
        sender.send(static_cast<std::size_t>(result));
      }
    }
  };
  auto start = [&](SlotSender<Outcome> sender) {
    int fd = file->fd();
    port.submit(write, fd, buffer, length, offset,
                std::make_unique<Record>(std::move(sender), std::move(file), std::move(owner)));
  };
  auto handoff = await_handoff<Outcome>(std::move(start));
  co_return co_await std::move(handoff);
}

}  // namespace kestrine::io

// The completion back end (setting value "iocp"): positioned reads and writes
// of open files as io_uring operations completed by reaper threads
// "kestrine-io-iocp-{index}". One ring per reaper, that reaper its only
// consumer; submissions under the ring's own mutex; reapers are woken with a
// no-op entry. Every operation completes through a completion entry.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
  // when the ring hands back its completion entry.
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

// Awaits one positioned transfer through the port.
template <typename Owner>
boost::asio::awaitable<std::expected<std::size_t, IoError>> port_transfer(CompletionPort& port, bool write,
                                                                         FileHandleRef file, void* buffer,
                                                                         std::uint32_t length,
                                                                         std::uint64_t offset, Owner owner) {
  using Signature = void(std::expected<std::size_t, IoError>);
  auto initiation = [&port, write, file = std::move(file), buffer, length, offset,
                     owner = std::move(owner)](auto handler) mutable {
    using Handler = decltype(handler);
    using Work = decltype(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler)));
    struct Record final : CompletionRecord {
      Handler handler;
      FileHandleRef file;
      Owner owner;
      Work work;
      Record(Handler h, FileHandleRef f, Owner o)
          : handler(std::move(h)),
            file(std::move(f)),
            owner(std::move(o)),
            work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
      void complete(int result) override {
        std::expected<std::size_t, IoError> r;
        if (result < 0) {
          r = std::unexpected(IoError::from_errno(-result));
        } else {
          r = static_cast<std::size_t>(result);
        }
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        work.reset();
      }
    };
    int fd = file->fd();
    port.submit(write, fd, buffer, length, offset,
                std::make_unique<Record>(std::move(handler), std::move(file), std::move(owner)));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace kestrine::io

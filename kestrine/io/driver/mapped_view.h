// A read-only view of an open regular file, read in place in the page cache
// (no copy into a buffer of our own).
//
// A mapped file that shrinks while it is read makes the system send SIGBUS on
// the next touch of a page past its new end, which would kill the process.
// Every touch of the view therefore goes through `read_guarded`: the process's
// SIGBUS handler (installed once, chaining to whatever handler was there
// before) turns a fault inside the view of a guarded thread into a `false`
// answer; any other SIGBUS goes where it went before. When the handler is not
// ours any more (a later caller replaced it), no view is made and the caller
// reads the ordinary way.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace kestrine::io {

class MappedView {
 public:
  // The first `length` bytes (> 0) of the open file `fd`; nullopt when the
  // file cannot be mapped, is no regular file, or the guard is not in place.
  // A file shorter than `length` maps, and `still_holds_length` says so.
  // The view keeps the file's pages, not `fd`, which must stay open while
  // `still_holds_length` may be asked.
  static std::optional<MappedView> map(int fd, std::uint64_t length);

  MappedView(MappedView&& other) noexcept
      : fd_(other.fd_),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        released_(std::exchange(other.released_, 0)) {}
  MappedView& operator=(MappedView&&) = delete;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  ~MappedView();

  const std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }

  // Runs `touch(arg)`, which may read anywhere in the view. False when a page
  // it touched was gone (the file shrank under it): `touch` was then left
  // where it stood, so it must create nothing that needs undoing (no objects
  // with destructors, no allocation, no locks) between its reads.
  bool read_guarded(void (*touch)(void*), void* arg) const;
  template <class F>
  bool read_guarded(F& touch) const {
    return read_guarded([](void* f) { (*static_cast<F*>(f))(); }, static_cast<void*>(&touch));
  }

  // Whether the file still holds at least the view's bytes.
  bool still_holds_length() const;

  // Gives back the pages that lie wholly before `offset`: nothing may touch
  // them afterwards. Unmapping as a read goes on spreads the cost of tearing
  // the mapping down over the read instead of leaving it all to the end.
  // Not to be called from two threads at once.
  void release_before(std::uint64_t offset);

 private:
  MappedView(int fd, const std::uint8_t* data, std::uint64_t size) : fd_(fd), data_(data), size_(size) {}
  int fd_ = -1;
  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t released_ = 0;  // bytes from the start given back, a multiple of the page size
};

}  // namespace kestrine::io

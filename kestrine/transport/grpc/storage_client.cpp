/*
 * Carries storage requests to a server over gRPC and turns the replies into typed outcomes.
 * Fragment reads, puts, copies and the resolved variants share one long-lived bidirectional stream
 * per session and kind: a GrpcStorage method encodes a message, StorageClient::submit_request
 * finds or opens the stream, StorageStream queues it, and the reader wakes the matching waiter
 * through a one-shot channel. Replies are matched by address or by request identifier, not by
 * order. Query, verify and the mutable operations instead make one unary call per attempt.
 * Retrying has two layers: submit_request moves to a new stream on the same channel, while
 * storage_call replaces the channel itself. A session must be started before its number can be
 * used in a call.
 */
#include "kestrine/transport/grpc/storage_client.h"

#include <cstring>
#include <deque>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "common/async/one_shot.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/proto/storage.grpc.pb.h"
#include "kestrine/transport/grpc/call.h"
#include "kestrine/transport/grpc/payload_pool.h"
#include "kestrine/transport/grpc/storage_replies.h"
#include "kestrine/transport/grpc/storage_wire.h"

namespace kestrine::transport::grpc {

namespace wire = kestrine::storage::v1;
namespace asio = boost::asio;
namespace async = vellumo::common::async;
using base::LogLevel;

namespace {

using ReplySender = async::OneShotSender<StreamOutcome>;

// Indexed by the numeric value of StreamKind, as is KIND_METHODS, so both tables must keep the
// order of the enumerators. These names go into log lines and error texts; the others go on the
// wire.
constexpr std::array<std::string_view, STREAM_KINDS> KIND_NAMES = {"get",          "get_metadata", "put",
                                                                   "copy",         "get_resolved", "put_resolved"};
constexpr std::array<std::string_view, STREAM_KINDS> KIND_METHODS = {"Get",         "GetMetadata", "Put",
                                                                     "Copy",        "GetResolved", "PutResolved"};

// Tested before debug lines are built, so that formatting addresses and hashes costs nothing while
// debug logging is off.
bool debug_on() { return base::log_enabled(LogLevel::Debug); }

std::string fragment_debug(const base::Fragment& fragment) {
  return fmt::format("Fragment {{ flags: {}, size_payload: {}, size_content: {} }}", fragment.flags,
                     fragment.size_payload, fragment.size_content);
}

base::Fragment fragment_of(const wire::Fragment& record) {
  return base::Fragment{record.flags(), record.size_payload(), record.size_content()};
}

bool is_disconnected(const TransportError& error) { return error.holds<error_set::Disconnected>(); }

}  // namespace

std::string_view stream_kind_name(StreamKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

// The table is built once, on the first call, and lives until the program ends, so the returned
// reference can be kept. Index 1, for example, gives
// "/kestrine.storage.v1.StorageService/GetMetadata".
const std::string& stream_method_path(StreamKind kind) {
  static const std::array<std::string, STREAM_KINDS> paths = [] {
    std::array<std::string, STREAM_KINDS> out;
    for (std::size_t i = 0; i < STREAM_KINDS; ++i) {
      out[i] = fmt::format("/kestrine.storage.v1.StorageService/{}", KIND_METHODS[i]);
    }
    return out;
  }();
  return paths[static_cast<std::size_t>(kind)];
}

// Takes the first eight bytes of the hash and of the context rather than hashing the whole
// address. Equality still compares full addresses, so two addresses sharing these bytes merely
// land in the same bucket.
std::size_t AddressHash::operator()(const base::Address& address) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, address.hash.bytes.data(), sizeof a);
  std::memcpy(&b, address.context.bytes.data(), sizeof b);
  // Multiplying one half first keeps an address whose hash and context begin with the same bytes
  // from cancelling to zero, as a plain exclusive-or would make it.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
}

// ---------------------------------------------------------------------------
// One stream: the gRPC call (a callback reactor over raw byte buffers), the
// queue of requests waiting for their turn to be written, and the waiters of
// the requests already registered. It keeps itself alive until gRPC is done
// with the call.

class StorageStream final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>,
                            public std::enable_shared_from_this<StorageStream> {
 public:
  StorageStream(StreamKind kind, std::shared_ptr<::grpc::Channel> channel)
      : kind_(kind), stub_(std::move(channel)) {}

  // Must be called once, on an object already owned by a shared_ptr, before anything is enqueued:
  // shared_from_this needs that owner, and the metadata has to be in the context before the call
  // starts.
  void start(const CallSession& session) {
    CallMetadata metadata;
    storage_call_metadata(metadata, session);
    for (const auto& [key, value] : metadata.entries()) {
      context_.AddMetadata(key, value);
    }
    // This reference to itself keeps the reactor alive while gRPC holds a raw pointer to it, even
    // after the last StreamHandle is gone. OnDone gives it up.
    self_ = shared_from_this();
    stub_.PrepareBidiStreamingCall(&context_, stream_method_path(kind_), ::grpc::StubOptions(), this);
    // Writes are started from enqueue, outside any gRPC reaction. The hold keeps OnDone from
    // running while such a write may still come; without it the call could finish under a caller
    // about to use it. It is paired with the one RemoveHold in release_hold_once.
    AddHold();
    // The first read is set up before StartCall so that a reply can be taken as soon as the call
    // runs; each later read is started by OnReadDone, so one read at most is outstanding.
    StartRead(&read_buffer_);
    StartCall();
  }

  bool established() const { return established_.load(std::memory_order_relaxed); }

  // Registers the waiter and queues the request for writing (only the first
  // request of an address in flight is written). False when the stream is
  // over: the waiter then gets no reply.
  asio::awaitable<bool> enqueue(StreamRequest request, ReplySender waiter) {
    // Waits for a place in the queue before taking mutex_, because a coroutine must not suspend
    // while it holds a standard mutex. A full queue thus slows its callers down instead of
    // growing.
    auto room = co_await queue_room_.acquire(1);
    if (!room) {
      co_return false;
    }
    bool write_now = false;
    {
      std::lock_guard lock(mutex_);
      // Checked after the wait, since the stream may have ended while this coroutine was
      // suspended. Registering under the same lock that sets reads_over_ means fail_pending cannot
      // miss a waiter: it is either in the maps when they are swapped or refused here.
      if (reads_over_ || requests_closed_) {
        co_return false;
      }
      if (is_address_keyed(kind_)) {
        // Three gets of one address while the first is unanswered make one entry with three
        // waiters and one message on the wire; complete_address later answers all three. The
        // permits of the second and third are given up when they return.
        auto [entry, created] = by_address_.try_emplace(request.address);
        entry->second.push_back(std::move(waiter));
        if (!created) {
          co_return true;  // the reply to the earlier request serves this one
        }
      } else {
        // A waiter registered earlier under the same identifier is dropped.
        by_id_.insert_or_assign(request.request_id, std::move(waiter));
      }
      // The permit travels with the message, so the place in the queue stays taken until the
      // message has been written or dropped.
      queue_.push_back(Outgoing{std::move(request.message), std::move(*room)});
      // gRPC allows one outstanding write per call. Whoever finds writing_ false claims the write
      // slot; otherwise OnWriteDone picks the message up later. While writing_ is false the queue
      // is empty between locked sections, so the message taken here is the one just pushed.
      if (!writing_) {
        writing_ = true;
        write_options_ = take_next_locked();
        write_now = true;
      }
    }
    if (write_now) {
      // Started after the lock is released. Reading current_ and write_options_ here without it is
      // sound because writing_ is set, and nobody else changes them until OnWriteDone.
      StartWrite(&current_.message, write_options_);
    }
    co_return true;
  }

  // A request got no reply within the deadline: the stream is given up, its
  // waiters fail with `error` (not resent) and the call is cancelled.
  void abandon(const TransportError& error) {
    // The waiters are failed first so that they receive this error and not the cancellation. When
    // OnDone later calls fail_pending again it finds the maps empty. The cancelled read then ends
    // through reads_ended, which lets the hold go.
    fail_pending(error);
    context_.TryCancel();
  }

  // The last handle went: no more requests; the request half ends once the
  // queue has been written.
  void close_requests() {
    bool done_now = false;
    {
      std::lock_guard lock(mutex_);
      // Set even when a write is running. In that case done_now stays false and OnWriteDone closes
      // the request half after the rest of the queue has gone out.
      requests_closed_ = true;
      done_now = take_writes_done_locked();
    }
    finish_writes(done_now);
  }

  // Initial metadata from the server shows that it took the call. The mark decides in
  // submit_request whether a lost stream is worth another stream on the same channel.
  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) {
      established_.store(true, std::memory_order_relaxed);
    }
  }

  void OnWriteDone(bool ok) override {
    bool write_next = false;
    bool done_now = false;
    {
      std::lock_guard lock(mutex_);
      // Frees the written message and its queue permit, which may let an enqueue waiting for room
      // go on.
      current_ = Outgoing{};
      // Goes on with the queue without clearing writing_, so an enqueue running at the same time
      // only appends and does not start a second write.
      if (ok && !reads_over_ && !queue_.empty()) {
        write_options_ = take_next_locked();
        write_next = true;
      } else {
        writing_ = false;
        // A failed write means no further write can succeed on this call. The queued messages are
        // dropped, but their waiters stay registered until OnDone fails them with the final
        // status.
        if (!ok) {
          queue_.clear();
          writes_failed_ = true;
        }
        done_now = take_writes_done_locked();
      }
    }
    if (write_next) {
      StartWrite(&current_.message, write_options_);
      return;
    }
    finish_writes(done_now);
  }

  // The last thing owed on the request side has completed, whether or not it succeeded, so OnDone
  // may now run once the reads are over too.
  void OnWritesDoneDone(bool) override { release_hold_once(); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      reads_ended();
      return;
    }
    // A reply proves the call accepted, whichever of the two reactions gRPC
    // runs first; its waiters read the mark after they are woken.
    established_.store(true, std::memory_order_relaxed);
    if (!handle_reply()) {
      // A reply that does not read ends the call, as the generated reader
      // would end it.
      context_.TryCancel();
      reads_ended();
      return;
    }
    StartRead(&read_buffer_);
  }

  // The last reaction of the call. It fails whoever is still waiting, then gives up the stream's
  // reference to itself; that order matters, because the stream must outlive the work on its own
  // maps.
  void OnDone(const ::grpc::Status& status) override {
    RemoteStatus remote = remote_status(status);
    {
      std::lock_guard lock(mutex_);
      // An unreadable reply makes OnReadDone cancel the call, so the status arriving here would
      // only speak of a cancellation. The stored reason replaces it.
      if (decode_failure_) {
        remote = *decode_failure_;
      }
    }
    if (!status.ok() && debug_on()) {
      // Reads "put request failed: …" and "copy request failed: …" for those kinds.
      base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "{} request failed: {}", stream_kind_name(kind_),
                         remote.to_string());
    }
    fail_pending(final_error(status.ok() && !decode_failure_, std::move(remote)));
    // Moving the reference into a local empties self_ and so breaks the cycle of the stream owning
    // itself, while the stream stays alive until the posted handler drops it.
    std::shared_ptr<StorageStream> self;
    {
      std::lock_guard lock(mutex_);
      self.swap(self_);
    }
    // The stream may hold the last reference to its channel, which must not
    // be destroyed on the channel's own callback thread: the net runtime lets
    // it go.
    asio::post(base::net_runtime_handle().executor(), [self = std::move(self)]() mutable { self.reset(); });
  }

 private:
  struct Outgoing {
    ::grpc::ByteBuffer message;
    async::SemaphorePermit room;
  };

  // Chooses the error for requests left unanswered, and with it whether submit_request sends them
  // again. After an accepted call, address-keyed kinds get Disconnected, on which it tries a new
  // stream. Kinds keyed by identifier get an internal error on a clean close, or the status's own
  // error otherwise.
  TransportError final_error(bool clean, RemoteStatus status) const {
    if (!established()) {
      // The call was never accepted.
      return transport_error_from_status(std::move(status));
    }
    if (is_address_keyed(kind_)) {
      if (clean) {
        return transport_error_disconnected();
      }
      std::string text = fmt::format("{} stream terminated: {}", stream_kind_name(kind_), status.to_string());
      // The remote status is added as context only; the error still holds Disconnected, so
      // is_disconnected recognises it.
      return push_transport_context(transport_error_disconnected(), text);
    }
    if (clean) {
      return transport_error_internal(fmt::format("{}: stream closed before responding", stream_kind_name(kind_)));
    }
    return transport_error_from_status(std::move(status));
  }

  // Can run twice, from abandon and from OnDone; the second run finds empty maps and sends
  // nothing. Setting reads_over_ in the same locked step makes later enqueues return false.
  void fail_pending(const TransportError& error) {
    std::unordered_map<base::Address, std::vector<ReplySender>, AddressHash> by_address;
    std::unordered_map<std::uint64_t, ReplySender> by_id;
    {
      std::lock_guard lock(mutex_);
      // The maps are emptied under the lock and the waiters woken after it, so the code they
      // resume does not run with mutex_ held.
      by_address.swap(by_address_);
      by_id.swap(by_id_);
      reads_over_ = true;
      queue_.clear();
    }
    std::size_t count = 0;
    for (auto& [address, waiters] : by_address) {
      for (auto& waiter : waiters) {
        waiter.send(std::unexpected(error));
        ++count;
      }
    }
    for (auto& [id, waiter] : by_id) {
      waiter.send(std::unexpected(error));
    }
    if (count != 0 && debug_on()) {
      base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "{} stream ended with {} request(s) outstanding: {}",
                         stream_kind_name(kind_), count, error.display());
    }
  }

  // Under the lock: moves the queue's first request to the write slot. While
  // more requests wait behind it, the transport may hold it back to send
  // with them (many small requests then go out in one frame and one TLS
  // record rather than one each); the last of a run is sent at once. The
  // transport reports a held write done while it holds little enough, so
  // the run keeps moving.
  ::grpc::WriteOptions take_next_locked() {
    // Needs a non-empty queue: enqueue calls this right after pushing and OnWriteDone after
    // testing for empty. current_ must stay in place until the write completes, because StartWrite
    // is given its address; that is why ending the stream clears queue_ but leaves current_ alone.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    ::grpc::WriteOptions options;
    if (!queue_.empty()) {
      options.set_buffer_hint();
    }
    return options;
  }

  // Under the lock: whether the request half should be closed now.
  bool take_writes_done_locked() {
    // StartWritesDone may be called once, and not while a write is outstanding. It is pointless on
    // a call whose reads or writes have already failed; there finish_writes releases the hold
    // directly. Testing and setting the flag under one lock lets only one caller win.
    if (requests_closed_ && !writing_ && !writes_done_started_ && !reads_over_ && !writes_failed_) {
      writes_done_started_ = true;
      return true;
    }
    return false;
  }

  // Takes the answer of take_writes_done_locked and must be called without the lock. Either the
  // request half is closed here and OnWritesDoneDone releases the hold, or the stream is already
  // broken with nothing owed and the hold goes at once. A healthy stream that is still open does
  // neither.
  void finish_writes(bool done_now) {
    if (done_now) {
      StartWritesDone();
      return;
    }
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      release = !writing_ && !writes_done_started_ && (reads_over_ || writes_failed_);
    }
    if (release) {
      release_hold_once();
    }
  }

  // Called when the read side ends, by the server or by an unreadable reply. If a write is still
  // running, OnWriteDone sees reads_over_ and finish_writes releases the hold in its place.
  void reads_ended() {
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      reads_over_ = true;
      queue_.clear();
      // Nothing more will be written: the hold goes now, unless a write or
      // the closing of the request half still owes its completion.
      release = !writing_ && !writes_done_started_;
    }
    if (release) {
      release_hold_once();
    }
  }

  void release_hold_once() {
    // The end of the reads, of the writes and of the request half can each lead here, on different
    // threads. RemoveHold must match the single AddHold, so only the first arrival calls it.
    if (!hold_released_.exchange(true)) {
      RemoveHold();
    }
  }

  // Only records the reason. The caller cancels the call, and OnDone turns the record into the
  // error the waiters get.
  void decode_failed(std::string reason) {
    std::lock_guard lock(mutex_);
    decode_failure_ = RemoteStatus{status_code::INTERNAL,
                                   fmt::format("failed to decode {} reply: {}", stream_kind_name(kind_), reason),
                                   {}};
  }

  // Reads one reply and completes its waiters; false when it does not read.
  bool handle_reply() {
    // The reply stays in the slices gRPC handed it over in: a payload is
    // gathered (when it must be) by its waiter, off this reader.
    auto bytes = message_slices(read_buffer_);
    // The slices were taken into bytes above, so the buffer can be emptied for the next StartRead.
    read_buffer_.Clear();
    if (!bytes) {
      decode_failed("message too large or unreadable");
      return false;
    }
    // False is returned only for a message that cannot be parsed, which ends the stream for all
    // its requests. A failed item, or a reply that matches no waiter, affects that reply alone and
    // returns true.
    switch (kind_) {
      case StreamKind::Get:
      case StreamKind::GetMetadata: {
        auto read = read_reply<wire::GetResponse>(*bytes, 3);
        if (!read) {
          decode_failed(std::move(read.error()));
          return false;
        }
        const wire::GetResponse& reply = read->message;
        auto address = reply_address(reply.has_address() ? &reply.address() : nullptr);
        if (!address) {
          base::kestrine_log(LogLevel::Error, STORAGE_LOG_TARGET, "{} response missing address",
                             stream_kind_name(kind_));
          // Without an address there is no telling whose reply this is. The stream keeps running,
          // and a request it was meant for ends by its reply deadline.
          return true;
        }
        StreamOutcome outcome;
        // A non-zero item status fails this one address and leaves the stream open. A status that
        // is present with code 0 counts as success and falls through to the fragment.
        if (reply.has_status() && reply.status().code() != 0) {
          auto failed = item_status_result(&reply.status());
          outcome = std::unexpected(std::move(failed.error()));
        } else if (!reply.has_fragment()) {
          outcome = std::unexpected(transport_error_internal(std::string(GET_WITHOUT_FRAGMENT)));
        } else {
          StreamReply value;
          value.fragment = fragment_of(reply.fragment());
          // Moves the payload's slices along without joining them; GrpcStorage::get gathers them
          // on the waiter's side.
          value.payload = std::move(read->payload);
          outcome = std::move(value);
        }
        complete_address(*address, std::move(outcome));
        return true;
      }
      case StreamKind::Put:
      case StreamKind::Copy: {
        auto read = read_reply<wire::PutResponse>(*bytes, 0);
        std::optional<base::Address> address;
        const wire::ItemStatus* status = nullptr;
        // Declared outside the branches because status may point into it. A CopyResponse local to
        // the else block would be gone before item_status_result reads the pointer.
        wire::CopyResponse copy;
        if (kind_ == StreamKind::Put) {
          if (!read) {
            decode_failed(std::move(read.error()));
            return false;
          }
          address = reply_address(read->message.has_address() ? &read->message.address() : nullptr);
          status = read->message.has_status() ? &read->message.status() : nullptr;
        } else {
          auto copied = read_reply<wire::CopyResponse>(*bytes, 0);
          if (!copied) {
            decode_failed(std::move(copied.error()));
            return false;
          }
          copy = std::move(copied->message);
          // CopyResponse names the source address, which is the one GrpcStorage::copy registers
          // its waiter under.
          address = reply_address(copy.has_source_address() ? &copy.source_address() : nullptr);
          status = copy.has_status() ? &copy.status() : nullptr;
        }
        if (!address) {
          base::kestrine_log(LogLevel::Error, STORAGE_LOG_TARGET, "{} response missing address",
                             stream_kind_name(kind_));
          return true;
        }
        auto result = item_status_result(status);
        // Puts and copies have nothing to return but success, so an empty StreamReply stands for
        // it.
        StreamOutcome outcome = result ? StreamOutcome(StreamReply{}) : StreamOutcome(std::unexpected(result.error()));
        complete_address(*address, std::move(outcome));
        return true;
      }
      case StreamKind::GetResolved: {
        auto read = read_reply<wire::GetResolvedResponse>(*bytes, 5);
        if (!read) {
          decode_failed(std::move(read.error()));
          return false;
        }
        wire::GetResolvedResponse& reply = read->message;
        auto result = item_status_result(reply.has_status() ? &reply.status() : nullptr);
        StreamOutcome outcome;
        if (!result) {
          outcome = std::unexpected(std::move(result.error()));
        } else {
          StreamReply value;
          // Unlike a get, a missing fragment is not an error at this point: the optional stays
          // empty and GrpcStorage::get_resolved rejects it.
          if (reply.has_fragment()) {
            value.fragment = fragment_of(reply.fragment());
          }
          value.payload = std::move(read->payload);
          value.resolved = std::move(*reply.mutable_resolved());
          outcome = std::move(value);
        }
        // The identifier is the one that went out in the request message, so replies may come back
        // in a different order from the requests.
        complete_id(reply.request_id(), std::move(outcome));
        return true;
      }
      case StreamKind::PutResolved: {
        auto read = read_reply<wire::PutResolvedResponse>(*bytes, 0);
        if (!read) {
          decode_failed(std::move(read.error()));
          return false;
        }
        auto result = item_status_result(read->message.has_status() ? &read->message.status() : nullptr);
        StreamOutcome outcome = result ? StreamOutcome(StreamReply{}) : StreamOutcome(std::unexpected(result.error()));
        complete_id(read->message.request_id(), std::move(outcome));
        return true;
      }
    }
    return true;
  }

  // Answers all the requests that were joined on this address. The entry is erased before anyone
  // is woken, so a request arriving from then on creates a new entry and is written to the server
  // again.
  void complete_address(const base::Address& address, StreamOutcome outcome) {
    std::vector<ReplySender> waiters;
    {
      std::lock_guard lock(mutex_);
      auto found = by_address_.find(address);
      if (found != by_address_.end()) {
        waiters = std::move(found->second);
        by_address_.erase(found);
      }
    }
    // enqueue adds a waiter in the same locked step that creates an entry, so an empty list here
    // means that there was no entry at all.
    if (waiters.empty()) {
      base::kestrine_log(LogLevel::Error, STORAGE_LOG_TARGET, "{} received unexpected result for address {}",
                         stream_kind_name(kind_), base::fmt_address(address));
      return;
    }
    // The outcome is copied for all but the last waiter and moved into the last. With three
    // waiters, 0 and 1 get copies and 2 gets the original; with one, the loop does not run. The
    // form i + 1 < size avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < waiters.size(); ++i) {
      waiters[i].send(outcome);
    }
    waiters.back().send(std::move(outcome));
  }

  // An identifier has one waiter at most, so the outcome can be moved straight to it. As with
  // addresses, the entry is removed under the lock and the waiter woken after it.
  void complete_id(std::uint64_t id, StreamOutcome outcome) {
    std::optional<ReplySender> waiter;
    {
      std::lock_guard lock(mutex_);
      auto found = by_id_.find(id);
      if (found != by_id_.end()) {
        waiter.emplace(std::move(found->second));
        by_id_.erase(found);
      }
    }
    if (!waiter) {
      base::kestrine_log(LogLevel::Error, STORAGE_LOG_TARGET, "{} unexpected result for request_id {}",
                         stream_kind_name(kind_), id);
      return;
    }
    waiter->send(std::move(outcome));
  }

  const StreamKind kind_;
  ::grpc::TemplatedGenericStub<::grpc::ByteBuffer, ::grpc::ByteBuffer> stub_;
  ::grpc::ClientContext context_;
  ::grpc::ByteBuffer read_buffer_;
  // Atomic because submit_request reads it without mutex_. It is only ever set to true.
  std::atomic<bool> established_{false};
  std::atomic<bool> hold_released_{false};
  // Limits the messages held by this stream, counting the one being written as well as those in
  // queue_.
  async::Semaphore queue_room_{STREAM_QUEUE_CAPACITY};

  // Guards the waiter maps, the queue and the state flags below. StartWrite, StartWritesDone,
  // RemoveHold and the waking of waiters are all done after it is released.
  std::mutex mutex_;
  std::unordered_map<base::Address, std::vector<ReplySender>, AddressHash> by_address_;
  std::unordered_map<std::uint64_t, ReplySender> by_id_;
  // Messages not yet handed to gRPC. A request whose message has left the queue still has its
  // waiter in one of the maps.
  std::deque<Outgoing> queue_;
  Outgoing current_;
  ::grpc::WriteOptions write_options_;
  // True from the moment a message is put into current_ until OnWriteDone finds nothing more to
  // send.
  bool writing_ = false;
  bool writes_failed_ = false;
  bool writes_done_started_ = false;
  bool requests_closed_ = false;
  // No reply will be delivered any more. Once set, new requests are refused and the queue is no
  // longer written.
  bool reads_over_ = false;
  std::optional<RemoteStatus> decode_failure_;
  std::shared_ptr<StorageStream> self_;
};

// Handles are shared between the registry and the requests using them, so this runs when the last
// of them lets go. The stream may live on after it, until gRPC has finished the call.
StreamHandle::~StreamHandle() { stream_->close_requests(); }

bool StreamHandle::established() const { return stream_->established(); }

// ---------------------------------------------------------------------------

StorageClient::StorageClient(std::shared_ptr<SharedChannel> channel) : channel_(std::move(channel)) {}

StorageClient::~StorageClient() = default;

std::shared_ptr<StreamHandle> StorageClient::find_stream(const Key& key) const {
  std::lock_guard lock(registry_mutex_);
  auto found = streams_.find(key);
  return found == streams_.end() ? nullptr : found->second;
}

// The new stream runs on whatever channel is current at this moment and keeps using it, so a
// channel replaced later does not affect streams already open.
std::shared_ptr<StreamHandle> StorageClient::open_stream(StreamKind kind, const CallSession& context) {
  auto stream = std::make_shared<StorageStream>(kind, channel_->current());
  stream->start(context);
  streams_opened_.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<StreamHandle>(std::move(stream));
}

// Returns the stream to use for key: a new one if there is none, a new one in place of stale, or
// the registered one. Opening under the registry lock keeps two callers from each opening a stream
// for the same key.
std::shared_ptr<StreamHandle> StorageClient::get_or_replace_stream(const Key& key, const StreamHandle* stale,
                                                                   const CallSession& context) {
  std::shared_ptr<StreamHandle> replaced;  // released after the lock
  std::lock_guard lock(registry_mutex_);
  auto found = streams_.find(key);
  if (found == streams_.end()) {
    auto handle = open_stream(key.second, context);
    streams_.emplace(key, handle);
    return handle;
  }
  // If two requests lose stream A, the first replaces it with B; the second still passes A, sees
  // that B is registered, and shares B. The caller keeps A alive during the call, so a new handle
  // cannot happen to have A's address.
  if (stale != nullptr && found->second.get() == stale) {
    replaced = std::move(found->second);
    found->second = open_stream(key.second, context);
  }
  return found->second;
}

// Removes the stream only while it is still the registered one, so a request that fails late
// cannot throw out the replacement another request has opened.
void StorageClient::remove_stream_if_same(const Key& key, const StreamHandle* handle) {
  // Declared before the lock guard and therefore destroyed after it: if this is the last
  // reference, the handle's destructor closes the stream with the registry already unlocked.
  std::shared_ptr<StreamHandle> removed;
  std::lock_guard lock(registry_mutex_);
  auto found = streams_.find(key);
  if (found != streams_.end() && found->second.get() == handle) {
    removed = std::move(found->second);
    streams_.erase(found);
  }
}

// The registry is keyed by session and kind, so each kind is looked up in turn. Requests already
// under way hold their own handles, and their streams stay open until those requests let go.
void StorageClient::drop_session_streams(std::uint32_t session) {
  // As in remove_stream_if_same, declared before the lock guard so that the streams are closed
  // after the registry is unlocked.
  std::vector<std::shared_ptr<StreamHandle>> removed;
  std::lock_guard lock(registry_mutex_);
  for (std::size_t kind = 0; kind < STREAM_KINDS; ++kind) {
    auto found = streams_.find(Key{session, static_cast<StreamKind>(kind)});
    if (found != streams_.end()) {
      removed.push_back(std::move(found->second));
      streams_.erase(found);
    }
  }
}

// Sends one request and waits for its reply, moving to a new stream when an accepted one breaks.
// Stream A is lost after being accepted, dead becomes A, and the next round gets B from
// get_or_replace_stream. Errors other than Disconnected are returned as they are, and so is
// success.
asio::awaitable<StreamOutcome> StorageClient::submit_request(std::uint32_t session, StreamKind kind,
                                                             StreamRequest request, CallSession context) {
  const Key key{session, kind};
  std::shared_ptr<StreamHandle> dead;
  for (int attempt = 0; attempt < STREAM_TRANSMISSIONS; ++attempt) {
    std::shared_ptr<StreamHandle> handle;
    // After a lost stream the plain lookup is skipped, since it could return the same dead handle
    // again; get_or_replace_stream compares against it instead.
    if (!dead) {
      handle = find_stream(key);
    }
    if (!handle) {
      handle = get_or_replace_stream(key, dead.get(), context);
    }
    // Released only now because its pointer had to stay valid for the comparison in
    // get_or_replace_stream.
    dead.reset();
    auto [sender, receiver] = async::make_one_shot<StreamOutcome>();
    // enqueue consumes its request, so each transmission sends a copy and the original remains for
    // the next one.
    StreamRequest copy = request;
    auto queueing = handle->stream().enqueue(std::move(copy), std::move(sender));
    const bool queued = co_await std::move(queueing);
    // Stays empty when the stream refused the request or dropped the waiter without a reply. Both
    // are treated below like a Disconnected outcome.
    std::optional<StreamOutcome> outcome;
    if (queued) {
      // A server that takes requests and never answers them (keep-alives
      // answered) holds this one no longer than the reply deadline.
      const std::chrono::milliseconds limit = storage_reply_deadline();
      auto arrived = co_await receiver.wait_for(vellumo::common::system_clock(), limit);
      if (!arrived && arrived.error() == async::AsyncError::timed_out) {
        TransportError error = error_set::transport_error_no_reply(
            fmt::format("{}: no reply within {} ms", stream_kind_name(kind), limit.count()));
        base::kestrine_log(LogLevel::Warn, STORAGE_LOG_TARGET, "{}", error.display());
        // Taken out of the registry before it is abandoned, so that new requests open a fresh
        // stream rather than join one about to be cancelled. The other requests waiting on it fail
        // with the same error.
        remove_stream_if_same(key, handle.get());
        handle->stream().abandon(error);
        co_return std::unexpected(std::move(error));
      }
      if (arrived) {
        outcome.emplace(std::move(*arrived));
      }
    }
    if (outcome && (*outcome || !is_disconnected(outcome->error()))) {
      co_return std::move(*outcome);
    }
    // A stream that was never accepted points at the channel, not the stream, so a second stream
    // on that channel is not tried. The Disconnected returned here is what makes storage_call
    // reconnect.
    if (!handle->established()) {
      remove_stream_if_same(key, handle.get());
      co_return std::unexpected(transport_error_disconnected());
    }
    dead = std::move(handle);
  }
  co_return std::unexpected(transport_error_disconnected());
}

// ---------------------------------------------------------------------------

GrpcStorage::GrpcStorage(std::shared_ptr<SharedChannel> channel, SessionTokenSource token_source)
    : channel_(channel), token_source_(std::move(token_source)), client_(std::move(channel)) {}

// Hands out shared ownership of the record, so a call that has it can finish after session_end has
// erased the session. An unknown number gives an internal error.
TransportOutcome<std::shared_ptr<const CallSession>> GrpcStorage::session_for_id(std::uint32_t session) const {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(session);
  if (found == sessions_.end()) {
    return std::unexpected(transport_error_internal(std::string(SESSION_NOT_FOUND)));
  }
  return found->second;
}

// The token is fetched before the session is registered, as the wait may suspend and must not
// happen under sessions_mutex_. Without a token source the token stays empty.
StorageCall<std::uint32_t> GrpcStorage::session_start(RepositoryId repository_id, std::string name) {
  std::string token;
  if (token_source_) {
    token = co_await token_source_(repository_id);
  }
  auto record = std::make_shared<CallSession>();
  record->correlation_id = std::move(name);
  record->token = std::move(token);
  record->repository_id = repository_id;
  // The counter only has to give distinct numbers; the record itself is published through
  // sessions_mutex_, so relaxed ordering is enough.
  const std::uint32_t id = next_session_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(sessions_mutex_);
    sessions_.insert_or_assign(id, std::move(record));
  }
  co_return id;
}

StorageCall<void> GrpcStorage::session_end(std::uint32_t session) {
  {
    std::lock_guard lock(sessions_mutex_);
    // The record goes first, so that calls made from here on fail their lookup before the
    // session's streams are dropped.
    sessions_.erase(session);
  }
  client_.drop_session_streams(session);
  co_return std::expected<void, TransportError>{};
}

// Runs attempt until it gives something other than Disconnected, reconnecting the channel after
// each lost attempt, the last included. The session is looked up once, before the loop. The
// attempt object lives in this coroutine's frame, which matters for attempts that are coroutines
// themselves and read their captures after suspending.
template <class T, class Attempt>
StorageCall<T> GrpcStorage::storage_call(std::uint32_t session, Attempt attempt) {
  auto record = session_for_id(session);
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  for (int attempts = 0; attempts < STORAGE_CALL_ATTEMPTS; ++attempts) {
    // Read before the attempt, so that the number passed to reconnect_channel belongs to the time
    // before the failure. Read afterwards, it could already be that of a channel another caller
    // has just put in place.
    const std::uint32_t observed = channel_->generation();
    std::shared_ptr<const CallSession> held = *record;
    TransportOutcome<T> result = co_await attempt(std::move(held));
    if (result || !is_disconnected(result.error())) {
      co_return result;
    }
    std::shared_ptr<SharedChannel> record_copy = channel_;
    auto reconnect_channel_awaitable = reconnect_channel(std::move(record_copy), observed);
    auto reconnected = co_await std::move(reconnect_channel_awaitable);
    // If no new channel can be had, its error is returned and the remaining attempts are not used.
    if (!reconnected) {
      co_return std::unexpected(std::move(reconnected.error()));
    }
  }
  co_return std::unexpected(transport_error_disconnected());
}

// One try at a get or a metadata read: sends the address, then checks the fragment the server
// describes before anyone relies on its sizes. A Disconnected error passes through unchanged so
// that storage_call can act on it.
StorageCall<StreamReply> GrpcStorage::fetch_attempt(std::shared_ptr<const CallSession> session, std::uint32_t id,
                                                    base::Address address, StreamKind kind) {
  if (debug_on()) {
    base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "gRPC {} fragment: {}", stream_kind_name(kind),
                       base::fmt_address(address));
  }
  // Held in a local until this coroutine ends, so it covers the whole exchange, including the
  // retransmissions inside submit_request. It is shared by the streaming operations of this
  // client, whatever their session or kind.
  auto permit = co_await client_.permits().acquire(1);
  if (!permit) {
    co_return std::unexpected(transport_error_internal("permit acquire"));
  }
  StreamRequest request;
  request.message = encode_address_item(address);
  request.address = address;
  CallSession context = *session;
  auto submit_request_awaitable = client_.submit_request(id, kind, std::move(request), std::move(context));
  auto reply = co_await std::move(submit_request_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  const std::string_view name = stream_kind_name(kind);
  const base::Fragment fragment = reply->fragment.value_or(base::Fragment{});
  if (auto broken = base::validate_fragment_response(fragment)) {
    base::kestrine_log(LogLevel::Error, STORAGE_LOG_TARGET, "Invalid fragment in {} response {}: {}", name,
                       fragment_debug(fragment), *broken);
    co_return std::unexpected(transport_error_internal(fmt::format("{}: invalid fragment: {}", name, *broken)));
  }
  // Checked for Get alone, because a metadata read returns the same fragment description without
  // the content. If size_payload is 4096 and 4000 bytes arrived, the reply is refused.
  if (kind == StreamKind::Get && reply->payload.size() != fragment.size_payload) {
    base::kestrine_log(LogLevel::Error, STORAGE_LOG_TARGET,
                       "Fragment payload is invalid in get response : {} bytes, expected {}", reply->payload.size(),
                       fragment.size_payload);
    co_return std::unexpected(transport_error_internal("get: Invalid payload"));
  }
  co_return std::move(*reply);
}

StorageCall<RemoteFragment> GrpcStorage::get(std::uint32_t session, base::Address address) {
  auto attempt = [this, session, address](std::shared_ptr<const CallSession> held) {
    return fetch_attempt(std::move(held), session, address, StreamKind::Get);
  };
  auto call = storage_call<StreamReply>(session, std::move(attempt));
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // Reading the optional without a test relies on handle_reply, which turns a successful get reply
  // without a fragment into an error. gather then joins the payload's slices into one buffer.
  co_return RemoteFragment{*reply->fragment, PayloadPool::shared().gather(reply->payload)};
}

// Not a coroutine itself: it passes on the awaitable of get, so both behave alike.
StorageCall<RemoteFragment> GrpcStorage::get_alternate(std::uint32_t session, base::Address address) {
  return get(session, address);
}

StorageCall<base::Fragment> GrpcStorage::get_metadata(std::uint32_t session, base::Address address) {
  auto attempt = [this, session, address](std::shared_ptr<const CallSession> held) {
    return fetch_attempt(std::move(held), session, address, StreamKind::GetMetadata);
  };
  auto call = storage_call<StreamReply>(session, std::move(attempt));
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // As in get, handle_reply has made sure that a successful reply carries a fragment.
  co_return *reply->fragment;
}

StorageCall<void> GrpcStorage::put(std::uint32_t session, base::Address address, base::Fragment fragment,
                                   io::SharedBytes payload) {
  // The attempt is a coroutine, and its captures live in the lambda object, not in the coroutine's
  // frame; storage_call keeps that object while it awaits. The payload is encoded again on each
  // attempt, so it must not be moved out of the capture.
  auto attempt = [this, session, address, fragment,
                  payload = std::move(payload)](std::shared_ptr<const CallSession> held) -> StorageCall<void> {
    if (debug_on()) {
      base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "Put fragment: {}", base::fmt_address(address));
    }
    auto permit = co_await client_.permits().acquire(1);
    if (!permit) {
      co_return std::unexpected(transport_error_internal("permit acquire"));
    }
    StreamRequest request;
    request.message = encode_put_request(address, fragment, payload);
    request.address = address;
    CallSession context = *held;
    auto submit_request_awaitable = client_.submit_request(session, StreamKind::Put, std::move(request),
                                                           std::move(context));
    auto reply = co_await std::move(submit_request_awaitable);
    if (!reply) {
      co_return std::unexpected(std::move(reply.error()));
    }
    co_return std::expected<void, TransportError>{};
  };
  auto call = storage_call<void>(session, std::move(attempt));
  co_return co_await std::move(call);
}

StorageCall<void> GrpcStorage::copy(std::uint32_t session, base::AddressContext source_partition,
                                    base::Address source, base::AddressContext target_context) {
  // Everything is captured by value, since the message is built anew for each attempt after a
  // reconnect.
  auto attempt = [this, session, source_partition, source,
                  target_context](std::shared_ptr<const CallSession> held) -> StorageCall<void> {
    if (debug_on()) {
      base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET,
                         "gRPC copy fragment: {} from partition {} (target context {})", base::fmt_address(source),
                         base::fmt_context(source_partition), base::fmt_context(target_context));
    }
    auto permit = co_await client_.permits().acquire(1);
    if (!permit) {
      co_return std::unexpected(transport_error_internal("permit acquire"));
    }
    StreamRequest request;
    request.message = encode_copy_request(source_partition, source, target_context);
    request.address = source;
    CallSession context = *held;
    auto submit_request_awaitable = client_.submit_request(session, StreamKind::Copy, std::move(request),
                                                           std::move(context));
    auto reply = co_await std::move(submit_request_awaitable);
    if (!reply) {
      co_return std::unexpected(std::move(reply.error()));
    }
    co_return std::expected<void, TransportError>{};
  };
  auto call = storage_call<void>(session, std::move(attempt));
  co_return co_await std::move(call);
}

// Does not go through storage_call: the session is looked up here and a Disconnected error goes
// back to the caller without a reconnect. submit_request may still move to another stream.
StorageCall<void> GrpcStorage::put_resolved(std::uint32_t session, base::Hash marker, base::Address address,
                                            base::Fragment fragment, io::SharedBytes payload) {
  auto record = session_for_id(session);
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  if (debug_on()) {
    base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "gRPC put_resolved key: {} -> {}",
                       base::fmt_hex(marker.bytes), base::fmt_address(address));
  }
  // The same number goes into the encoded message and into request_id. The server returns it and
  // complete_id finds the waiter by it, so the two must not differ.
  const std::uint64_t id = client_.next_request_id();
  auto permit = co_await client_.permits().acquire(1);
  if (!permit) {
    co_return std::unexpected(transport_error_internal("permit acquire"));
  }
  StreamRequest request;
  request.message = encode_put_resolved_request(id, marker, address, fragment, payload);
  request.request_id = id;
  CallSession context = **record;
  auto submit_request_awaitable = client_.submit_request(session, StreamKind::PutResolved, std::move(request),
                                                         std::move(context));
  auto reply = co_await std::move(submit_request_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return std::expected<void, TransportError>{};
}

// Like put_resolved, runs without storage_call's reconnect. The reply is checked in steps that
// build on each other: length of the resolved hash, presence of the fragment, validity of the
// fragment, and then the payload against the fragment's size.
StorageCall<GrpcStorage::Resolved> GrpcStorage::get_resolved(std::uint32_t session, base::Hash key,
                                                             base::AddressContext context,
                                                             std::uint32_t lookup_value) {
  auto record = session_for_id(session);
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  const base::Address key_address{key, context};
  if (debug_on()) {
    base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "gRPC get_resolved key: {}",
                       base::fmt_address(key_address));
  }
  const std::uint64_t id = client_.next_request_id();
  auto permit = co_await client_.permits().acquire(1);
  if (!permit) {
    co_return std::unexpected(transport_error_internal("permit acquire"));
  }
  StreamRequest request;
  request.message = encode_get_resolved_request(id, key_address, lookup_value);
  request.request_id = id;
  CallSession call_context = **record;
  auto submit_request_awaitable = client_.submit_request(session, StreamKind::GetResolved, std::move(request),
                                                         std::move(call_context));
  auto reply = co_await std::move(submit_request_awaitable);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // The memcpy below reads exactly 32 bytes from this string, so any other length has to be
  // refused first.
  if (reply->resolved.size() != 32) {
    base::kestrine_log(LogLevel::Error, STORAGE_LOG_TARGET,
                       "Invalid get_resolved response, resolved hash is {} bytes, expected {}", reply->resolved.size(),
                       32);
    co_return std::unexpected(transport_error_internal("get_resolved: Invalid resolved hash length"));
  }
  if (!reply->fragment) {
    base::kestrine_log(LogLevel::Error, STORAGE_LOG_TARGET, "Invalid get_resolved response, missing fragment");
    co_return std::unexpected(transport_error_internal("get_resolved: Missing fragment"));
  }
  const base::Fragment fragment = *reply->fragment;
  if (auto broken = base::validate_fragment_response(fragment)) {
    base::kestrine_log(LogLevel::Error, STORAGE_LOG_TARGET, "Invalid fragment in get_resolved response {}: {}",
                       fragment_debug(fragment), *broken);
    co_return std::unexpected(transport_error_internal(fmt::format("get_resolved: invalid fragment: {}", *broken)));
  }
  if (reply->payload.size() != fragment.size_payload) {
    base::kestrine_log(LogLevel::Error, STORAGE_LOG_TARGET,
                       "Fragment payload is invalid in get_resolved response: {} bytes, expected {}",
                       reply->payload.size(), fragment.size_payload);
    co_return std::unexpected(transport_error_internal("get_resolved: Invalid payload"));
  }
  Resolved out;
  std::memcpy(out.resolved.bytes.data(), reply->resolved.data(), 32);
  out.fragment = fragment;
  out.payload = PayloadPool::shared().gather(reply->payload);
  co_return out;
}

// ---------------------------------------------------------------------------
// The unary storage operations: one call each on a stub over the current
// channel, their statuses mapped by their own tables.

namespace {

// Copies the first N bytes, or nothing at all when there are fewer. For N = 32, a 40-byte value
// gives its first 32 bytes, and a 20-byte value gives an array of zeros, not a partial copy.
template <std::size_t N>
std::array<std::uint8_t, N> leading_bytes(const std::string& bytes) {
  std::array<std::uint8_t, N> out{};
  if (bytes.size() >= N) {
    std::memcpy(out.data(), bytes.data(), N);
  }
  return out;
}

// Builds the strings from iterator ranges, so zero bytes inside a hash are kept and do not end the
// value.
void set_address(wire::Address* record, const base::Address& address) {
  record->set_hash(std::string(address.hash.bytes.begin(), address.hash.bytes.end()));
  record->set_context(std::string(address.context.bytes.begin(), address.context.bytes.end()));
}

std::string bytes_of(const base::Hash& hash) { return std::string(hash.bytes.begin(), hash.bytes.end()); }

// Filled by position where it is used, as in StatusRules{"verify", true, true}, so the order of
// the fields matters. Both flags default to false, which sends these codes to the general Internal
// error.
struct StatusRules {
  std::string_view operation;
  bool not_found = false;     // NOT_FOUND is NotFound
  bool unsupported = false;   // UNIMPLEMENTED is Internal "unsupported: <operation>"
};

// UNAVAILABLE means slow down for each operation; the other two special codes count only if the
// rules ask for them. A NOT_FOUND answer to query, whose rules leave the flag off, becomes the
// Internal error "query: " followed by the server's message.
TransportError unary_error(const StatusRules& rules, RemoteStatus status) {
  if (status.code == status_code::UNAVAILABLE) {
    return transport_error_slow_down();
  }
  if (status.code == status_code::NOT_FOUND && rules.not_found) {
    return transport_error_not_found();
  }
  if (status.code == status_code::UNIMPLEMENTED && rules.unsupported) {
    return transport_error_internal(fmt::format("unsupported: {}", rules.operation));
  }
  return transport_error_internal(fmt::format("{}: {}", rules.operation, status.message));
}

template <class Request, class Response>
using UnaryStart = std::function<void(wire::StorageService::Stub&, ::grpc::ClientContext*, const Request*, Response*,
                                      std::function<void(::grpc::Status)>)>;

// Makes one unary call with the session's metadata and the unary deadline. The session is taken by
// reference in a coroutine, so the caller must keep it alive until the call has been awaited; the
// attempts below do so through their held pointer.
template <class Request, class Response>
asio::awaitable<std::expected<Response, RemoteStatus>> storage_unary(std::shared_ptr<::grpc::Channel> channel,
                                                                     const CallSession& session, Request request,
                                                                     UnaryStart<Request, Response> start) {
  // Shared so that begin can own it: the stub then lasts as long as the function that starts the
  // call on it.
  auto stub = std::make_shared<wire::StorageService::Stub>(channel);
  CallMetadata metadata;
  storage_call_metadata(metadata, session);
  std::function<void(::grpc::ClientContext*, const Request*, Response*, std::function<void(::grpc::Status)>)> begin =
      [stub, start](::grpc::ClientContext* context, const Request* req, Response* resp,
                    std::function<void(::grpc::Status)> done) { start(*stub, context, req, resp, std::move(done)); };
  const std::chrono::milliseconds deadline = unary_call_deadline();
  std::function<void(const ::grpc::ClientContext&)> inspect;
  auto call = unary_call<Request, Response>(std::move(begin), std::move(request), std::move(metadata),
                                            deadline, std::move(inspect));
  co_return co_await std::move(call);
}

}  // namespace

StorageCall<io::SharedBytes> GrpcStorage::query(std::uint32_t session, std::vector<base::Address> addresses) {
  // The request is built inside the attempt because storage_unary takes it over; a later attempt
  // rebuilds it from the captured addresses.
  auto attempt = [this, addresses = std::move(addresses)](
                     std::shared_ptr<const CallSession> held) -> StorageCall<io::SharedBytes> {
    if (debug_on()) {
      base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "Query {} fragments", addresses.size());
    }
    wire::QueryRequest request;
    request.mutable_addresses()->Reserve(static_cast<int>(addresses.size()));
    for (const auto& address : addresses) {
      set_address(request.add_addresses(), address);
    }
    UnaryStart<wire::QueryRequest, wire::QueryResponse> start =
        [](wire::StorageService::Stub& stub, ::grpc::ClientContext* context, const wire::QueryRequest* req,
           wire::QueryResponse* resp, std::function<void(::grpc::Status)> done) {
          stub.async()->Query(context, req, resp, std::move(done));
        };
    // Asked for on each attempt, so that after a reconnect the next one uses the new channel. The
    // other unary operations do the same.
    std::shared_ptr<::grpc::Channel> channel = channel_->current();
    auto call = storage_unary(std::move(channel), *held, std::move(request), std::move(start));
    auto reply = co_await std::move(call);
    if (!reply) {
      co_return std::unexpected(unary_error(StatusRules{"query"}, std::move(reply.error())));
    }
    io::GrowableBuffer codes(static_cast<std::size_t>(reply->results_size()));
    for (int i = 0; i < reply->results_size(); ++i) {
      // Each result is cut to its low byte, in the server's order: 3 stays 3, and 257 becomes 1.
      codes.data()[i] = static_cast<std::uint8_t>(reply->results(i) & 0xff);
    }
    co_return io::SharedBytes(std::move(codes));
  };
  auto call = storage_call<io::SharedBytes>(session, std::move(attempt));
  co_return co_await std::move(call);
}

StorageCall<VerifyResult> GrpcStorage::verify_fragment(std::uint32_t session, base::Address address, bool heal) {
  auto attempt = [this, address, heal](std::shared_ptr<const CallSession> held) -> StorageCall<VerifyResult> {
    if (debug_on()) {
      base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "Verify fragment: {}", base::fmt_address(address));
    }
    wire::VerifyRequest request;
    set_address(request.mutable_address(), address);
    request.set_heal(heal);
    UnaryStart<wire::VerifyRequest, wire::VerifyResponse> start =
        [](wire::StorageService::Stub& stub, ::grpc::ClientContext* context, const wire::VerifyRequest* req,
           wire::VerifyResponse* resp, std::function<void(::grpc::Status)> done) {
          stub.async()->Verify(context, req, resp, std::move(done));
        };
    std::shared_ptr<::grpc::Channel> channel = channel_->current();
    auto call = storage_unary(std::move(channel), *held, std::move(request), std::move(start));
    auto reply = co_await std::move(call);
    if (!reply) {
      co_return std::unexpected(unary_error(StatusRules{"verify", true, true}, std::move(reply.error())));
    }
    VerifyResult out;
    out.corrupted = reply->corrupted();
    const auto low = static_cast<std::uint8_t>(reply->healed() & 0xff);
    // Folds the low byte into three values: 0 and 1 are kept and anything else becomes 2. So 7
    // gives 2, while 256, whose low byte is 0, gives 0.
    out.healed = low <= 1 ? low : 2;
    co_return out;
  };
  auto call = storage_call<VerifyResult>(session, std::move(attempt));
  co_return co_await std::move(call);
}

// Narrows verify_fragment's answer for callers that want a yes or no on healing. healed is
// assigned only for 0 (false) and 1 (true); for 2 it keeps its initial value.
StorageCall<RemoteVerifyAnswer> GrpcStorage::verify(std::uint32_t session, base::Address address, bool heal) {
  auto result = co_await verify_fragment(session, address, heal);
  if (!result) {
    co_return std::unexpected(std::move(result.error()));
  }
  RemoteVerifyAnswer answer;
  answer.corrupted = result->corrupted;
  if (result->healed <= 1) {
    answer.healed = result->healed == 1;
  }
  co_return answer;
}

StorageCall<base::Hash> GrpcStorage::mutable_load(std::uint32_t session, base::Hash key,
                                                  std::uint32_t key_partition) {
  auto attempt = [this, key, key_partition](std::shared_ptr<const CallSession> held) -> StorageCall<base::Hash> {
    if (debug_on()) {
      base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "gRPC mutable_load: {}", base::fmt_hex(key.bytes));
    }
    wire::MutableLoadRequest request;
    request.set_key(bytes_of(key));
    request.set_key_partition(key_partition);
    UnaryStart<wire::MutableLoadRequest, wire::MutableLoadResponse> start =
        [](wire::StorageService::Stub& stub, ::grpc::ClientContext* context, const wire::MutableLoadRequest* req,
           wire::MutableLoadResponse* resp, std::function<void(::grpc::Status)> done) {
          stub.async()->MutableLoad(context, req, resp, std::move(done));
        };
    std::shared_ptr<::grpc::Channel> channel = channel_->current();
    auto call = storage_unary(std::move(channel), *held, std::move(request), std::move(start));
    auto reply = co_await std::move(call);
    if (!reply) {
      // Here a missing key is reported as not found, which lets the caller tell it from a failure.
      // mutable_store and mutable_cas leave that flag off, so the same code becomes an Internal
      // error there.
      co_return std::unexpected(unary_error(StatusRules{"mutable_load", true, true}, std::move(reply.error())));
    }
    co_return base::Hash{leading_bytes<32>(reply->value())};
  };
  auto call = storage_call<base::Hash>(session, std::move(attempt));
  co_return co_await std::move(call);
}

StorageCall<void> GrpcStorage::mutable_store(std::uint32_t session, base::Hash key, base::Hash value,
                                             std::uint32_t key_partition) {
  auto attempt = [this, key, value, key_partition](std::shared_ptr<const CallSession> held) -> StorageCall<void> {
    if (debug_on()) {
      base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "gRPC mutable_store: {}", base::fmt_hex(key.bytes));
    }
    wire::MutableStoreRequest request;
    request.set_key(bytes_of(key));
    request.set_value(bytes_of(value));
    request.set_key_partition(key_partition);
    UnaryStart<wire::MutableStoreRequest, wire::MutableStoreResponse> start =
        [](wire::StorageService::Stub& stub, ::grpc::ClientContext* context, const wire::MutableStoreRequest* req,
           wire::MutableStoreResponse* resp, std::function<void(::grpc::Status)> done) {
          stub.async()->MutableStore(context, req, resp, std::move(done));
        };
    std::shared_ptr<::grpc::Channel> channel = channel_->current();
    auto call = storage_unary(std::move(channel), *held, std::move(request), std::move(start));
    auto reply = co_await std::move(call);
    if (!reply) {
      co_return std::unexpected(unary_error(StatusRules{"mutable_store", false, true}, std::move(reply.error())));
    }
    // The reply's content is not looked at: an OK status alone counts as stored.
    co_return std::expected<void, TransportError>{};
  };
  auto call = storage_call<void>(session, std::move(attempt));
  co_return co_await std::move(call);
}

StorageCall<base::Hash> GrpcStorage::mutable_cas(std::uint32_t session, base::Hash key, base::Hash expected,
                                                 base::Hash replacement, std::uint32_t key_partition) {
  auto attempt = [this, key, expected, replacement,
                  key_partition](std::shared_ptr<const CallSession> held) -> StorageCall<base::Hash> {
    if (debug_on()) {
      base::kestrine_log(LogLevel::Debug, STORAGE_LOG_TARGET, "gRPC mutable_cas: {}", base::fmt_hex(key.bytes));
    }
    wire::MutableCompareAndSwapRequest request;
    request.set_key(bytes_of(key));
    request.set_expected_value(bytes_of(expected));
    request.set_new_value(bytes_of(replacement));
    request.set_key_partition(key_partition);
    UnaryStart<wire::MutableCompareAndSwapRequest, wire::MutableCompareAndSwapResponse> start =
        [](wire::StorageService::Stub& stub, ::grpc::ClientContext* context,
           const wire::MutableCompareAndSwapRequest* req, wire::MutableCompareAndSwapResponse* resp,
           std::function<void(::grpc::Status)> done) {
          stub.async()->MutableCompareAndSwap(context, req, resp, std::move(done));
        };
    std::shared_ptr<::grpc::Channel> channel = channel_->current();
    auto call = storage_unary(std::move(channel), *held, std::move(request), std::move(start));
    auto reply = co_await std::move(call);
    if (!reply) {
      co_return std::unexpected(unary_error(StatusRules{"mutable_cas", false, true}, std::move(reply.error())));
    }
    // Returns the value the server reports as current, without comparing it with expected. Whether
    // the swap took place is not signalled separately, so the caller has to judge it from this
    // value.
    co_return base::Hash{leading_bytes<32>(reply->current_value())};
  };
  auto call = storage_call<base::Hash>(session, std::move(attempt));
  co_return co_await std::move(call);
}

}  // namespace kestrine::transport::grpc

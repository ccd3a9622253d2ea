/*
 * Answers storage calls from maps in memory, with knobs that make the answers fail, wait, arrive
 * out of order or come back damaged. Service methods, knobs and live streams share one State
 * behind one mutex. A streamed request is recorded, then checked against the knobs, then answered
 * from State, and its reply goes through a queue that a stream drains one write at a time. A
 * stream registers itself in State when it opens and removes and deletes itself when gRPC is done
 * with it. Where both locks are needed, State's mutex comes before the stream's own. Unary methods
 * do their whole work under State's mutex.
 */
#include "tests/fakes/kestrine_remote/fake_storage_service.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <set>

namespace vellumo::tests::fakes {

namespace wire = kestrine::storage::v1;

namespace {

// Names the partition a call works in by the raw bytes of its header; gRPC has already decoded the
// base64 of a "-bin" key. A call without the header falls into the partition of 16 zero bytes, so
// such calls share their data with each other.
std::string partition_of(const ::grpc::CallbackServerContext* context) {
  const auto& metadata = context->client_metadata();
  auto found = metadata.find("kestrine-partition-bin");
  if (found == metadata.end()) {
    return std::string(16, '\0');
  }
  // The value is not null-terminated and may hold zero bytes, so its length has to come from
  // size().
  return std::string(found->second.data(), found->second.size());
}

// Copies the headers into owned strings, since the context's views end with the call while the
// record is read by tests later. A multimap keeps repeated keys.
std::multimap<std::string, std::string> metadata_copy(const ::grpc::CallbackServerContext* context) {
  std::multimap<std::string, std::string> out;
  for (const auto& [key, value] : context->client_metadata()) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

// Map key for an address: hash and context joined without a separator. Two addresses stay distinct
// as long as their hashes have one length; answer_get_resolved later takes the first 32 bytes back
// out as the hash.
std::string address_key(const wire::Address& address) { return address.hash() + address.context(); }

// A raw message's bytes, gathered (requests are small).
std::string gathered(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  // Bytes that cannot be dumped give an empty string, not an error, so a caller cannot tell them
  // from an empty message.
  if (!buffer.Dump(&slices).ok()) {
    return out;
  }
  for (const ::grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

// Overloaded for raw buffers and parsed messages, so that the stream template records a request
// the same way whichever kind it reads.
std::string serialized(const ::grpc::ByteBuffer& buffer) { return gathered(buffer); }
std::string serialized(const google::protobuf::Message& message) { return message.SerializeAsString(); }

::grpc::ByteBuffer buffer_of(const google::protobuf::Message& message) {
  ::grpc::Slice slice(message.SerializeAsString());
  return ::grpc::ByteBuffer(&slice, 1);
}

// Called by gRPC when the slice's last reference goes. It deletes the heap-held pointer, not the
// payload itself, which lives on while the fragment map or another reply still shares it.
void release_payload(void* owner) { delete static_cast<std::shared_ptr<const void>*>(owner); }

// `head` serialized, then the payload field over `payload`'s bytes as a slice
// that holds `owner` alive until gRPC has sent it: the payload is not copied.
// An empty payload is left out, as the proto's own encoding does.
::grpc::ByteBuffer buffer_with_payload(const wire::GetResponse& head, std::shared_ptr<const void> owner,
                                       std::string_view payload) {
  // The head must not have its payload set, or the field would be encoded twice. Appending the
  // payload after the other fields is valid because protobuf parsers accept fields in whatever
  // order they come.
  std::string bytes = head.SerializeAsString();
  if (payload.empty()) {
    ::grpc::Slice slice(bytes);
    return ::grpc::ByteBuffer(&slice, 1);
  }
  constexpr char kPayloadTag = (3 << 3) | 2;  // field 3, length-delimited
  bytes.push_back(kPayloadTag);
  // Writes the length as a protobuf varint, seven bits a byte with the lowest first, the high bit
  // meaning that more follow. A length of 300 gives 0xAC (44 | 0x80), then 300 >> 7 = 2 as 0x02; a
  // length of 127 or less takes one byte.
  for (std::uint64_t length = payload.size();; length >>= 7) {
    if (length < 0x80) {
      bytes.push_back(static_cast<char>(length));
      break;
    }
    bytes.push_back(static_cast<char>((length & 0x7F) | 0x80));
  }
  // The slice's destroy callback gets just a void*, so the shared pointer is put on the heap and
  // its address passed along. From here the slice owns it, and release_payload is what frees it.
  auto* held = new std::shared_ptr<const void>(std::move(owner));
  ::grpc::Slice slices[2] = {
      ::grpc::Slice(bytes),
      ::grpc::Slice(const_cast<char*>(payload.data()), payload.size(), &release_payload, held),
  };
  return ::grpc::ByteBuffer(slices, 2);
}

// A status to put on replies in place of the real answer. `remaining` counts down to 0, at which
// point the entry is spent; a negative value is never counted down and so fails without limit.
struct ItemFailure {
  int code = 0;
  std::string message;
  int remaining = -1;
};

// How a stream set to break ends: once `requests` of them have been read, it finishes with this
// code, message and details.
struct StreamEnd {
  std::size_t requests = 0;
  int code = 0;
  std::string message;
  std::string details;
};

}  // namespace

// A live stream, as the state sees it (to release its held replies).
class HeldReplies {
 public:
  virtual ~HeldReplies() = default;
  // Called both with State's mutex held (release_held) and without it (a stream reaching its hold
  // count), so an implementation must not take that mutex.
  virtual void flush_held() = 0;
  // Adds the stream's figures when it serves `method` (called under the
  // state's lock, which is always taken before a stream's own).
  virtual void add_write_queue(std::string_view method, FakeStorageService::WriteQueueStats& total) const = 0;
};

namespace {

// Adds field by field, so the figures of ended and live streams can be summed in whatever order
// they are met.
void add_stats(FakeStorageService::WriteQueueStats& total, const FakeStorageService::WriteQueueStats& more) {
  total.replies += more.replies;
  total.queued_ahead += more.queued_ahead;
  total.writes += more.writes;
  total.writing += more.writing;
}

}  // namespace

// Held by shared pointer from the service and from each stream, so a stream can still record its
// end after the service object is gone. The helpers item_failure, take_stream_end, hold_count,
// find and unary_failure expect the caller to hold `mutex`; the answer_ methods lock it
// themselves. The mutex is not recursive, so calling an answer_ method with it held would
// deadlock.
struct FakeStorageService::State {
  mutable std::mutex mutex;
  // partition → address bytes → fragment and payload
  // Shared, so that an answer copies a payload outside the lock.
  std::map<std::string, std::map<std::string, std::shared_ptr<const Stored>>> fragments;
  // Asked for a fragment the map lacks (called under the lock; what it gives is kept).
  std::function<std::optional<Stored>(const std::string&, const std::string&)> fallback;
  // partition → key bytes + context bytes → address bytes
  std::map<std::string, std::map<std::string, std::string>> resolved;
  // Partition → key → value, for the Mutable methods. Kept apart from the fragments, so
  // stored_count does not see these.
  std::map<std::string, std::map<std::string, std::string>> mutables;
  // Requests of the stream methods in the order they were read, across streams; unary calls are
  // counted in `unary` and leave nothing here.
  std::vector<Request> requests;
  // Streams opened by method name. std::less<> lets the getters look up a string_view without
  // building a string.
  std::map<std::string, std::size_t, std::less<>> streams;
  // Headers of the latest call of each method; a later call replaces them.
  std::map<std::string, std::multimap<std::string, std::string>, std::less<>> metadata;
  std::map<std::string, std::size_t, std::less<>> unary;
  // Source of stream numbers, shared by the stream methods: the first stream opened is 1. A
  // recorded request carries its stream's number, which tells apart requests of parallel streams.
  std::uint64_t stream_counter = 0;
  // This map and the two after it are keyed by method name, or by "*" for methods without an entry
  // that applies.
  std::map<std::string, ItemFailure> item_failures;
  std::map<std::string, std::size_t> hold_counts;
  std::map<std::string, StreamEnd> stream_ends;
  bool strip_address = false;
  bool strip_fragment = false;
  bool short_payload = false;
  // Length of the hash a GetResolved reply carries; values other than 32 make it malformed on
  // purpose.
  std::size_t resolved_length = 32;
  // One failure for the unary methods together: whichever of them is called next uses up one of
  // the remaining times.
  int unary_fail_code = 0;
  std::string unary_fail_message;
  int unary_fail_remaining = 0;
  // When set, Query answers exactly these codes, however many addresses were asked for.
  std::optional<std::vector<int>> query_codes;
  int verify_healed = 0;
  bool verify_corrupted = false;
  // Streams now open, not owned. Each adds itself in its constructor and leaves in OnDone before
  // deleting itself, both under `mutex`, so a pointer found here under the lock is valid.
  std::set<HeldReplies*> live;
  // Turned off, it stops just the growth of `requests`; stream counts, metadata and write figures
  // go on.
  bool recording = true;
  // Of the streams that have ended; live ones report their own.
  std::map<std::string, WriteQueueStats, std::less<>> write_queues;

  // The item status a knob puts on the next reply of the method, if any.
  std::optional<wire::ItemStatus> item_failure(const std::string& method) {
    // The method's own entry is tried before "*". A spent entry is passed over, not matched: with
    // "Put" failing twice and "*" without limit, two Put replies get the first status and later
    // ones get that of "*".
    for (const std::string& key : {method, std::string("*")}) {
      auto found = item_failures.find(key);
      if (found == item_failures.end() || found->second.remaining == 0) {
        continue;
      }
      if (found->second.remaining > 0) {
        --found->second.remaining;
      }
      wire::ItemStatus status;
      status.set_code(found->second.code);
      status.set_message(found->second.message);
      return status;
    }
    return std::nullopt;
  }

  // Takes the entry out as it hands it over, so one setting breaks one stream. An entry for the
  // method goes before "*", which then stays for a later stream.
  std::optional<StreamEnd> take_stream_end(const std::string& method) {
    for (const std::string& key : {method, std::string("*")}) {
      auto found = stream_ends.find(key);
      if (found != stream_ends.end()) {
        StreamEnd end = std::move(found->second);
        stream_ends.erase(found);
        return end;
      }
    }
    return std::nullopt;
  }

  // An entry for the method wins even when it is 0, so a method can be exempted from a hold set on
  // "*". The result 0 means that replies are not held.
  std::size_t hold_count(const std::string& method) const {
    auto found = hold_counts.find(method);
    if (found == hold_counts.end()) {
      found = hold_counts.find("*");
    }
    return found == hold_counts.end() ? 0 : found->second;
  }

  // Looks in the map, then asks the fallback and keeps what it gives, so the fallback is asked
  // once per address it can supply but again for each miss. It runs under State's mutex and must
  // not call back into the service. Null means that neither has the fragment.
  std::shared_ptr<const Stored> find(const std::string& partition, const std::string& address) {
    auto in = fragments.find(partition);
    if (in != fragments.end()) {
      auto found = in->second.find(address);
      if (found != in->second.end()) return found->second;
    }
    if (!fallback) return nullptr;
    std::optional<Stored> given = fallback(partition, address);
    if (!given) return nullptr;
    auto kept = std::make_shared<const Stored>(std::move(*given));
    fragments[partition][address] = kept;
    return kept;
  }

  // --- the answers of the stream methods (each takes the lock itself)

  // A Get reply without its payload, and the payload it carries (null: none)
  // and whether it goes out one byte short.
  struct GetAnswer {
    // The reply is filled except for its payload, so a caller can choose between copying the bytes
    // in and sending them by reference.
    wire::GetResponse reply;
    std::shared_ptr<const Stored> payload;
    bool cut = false;
  };

  // Does the lookup under the lock and hands the payload out as a shared pointer. Stored values
  // are const and are replaced, not changed, so the caller can read the bytes after the lock is
  // gone, even if a Put overwrites the address meanwhile.
  GetAnswer answer_get_head(const std::string& partition, const wire::Address& request, bool with_payload) {
    std::unique_lock lock(mutex);
    GetAnswer answer;
    wire::GetResponse& reply = answer.reply;
    if (!strip_address) {
      *reply.mutable_address() = request;
    }
    std::shared_ptr<const Stored> stored = find(partition, address_key(request));
    if (stored == nullptr) {
      reply.mutable_status()->set_code(5);
      reply.mutable_status()->set_message("not found");
      return answer;
    }
    if (!strip_fragment) {
      *reply.mutable_fragment() = stored->fragment;
    }
    // Passed along with the answer so that the caller, working without the lock, uses the knob as
    // it was at the lookup.
    answer.cut = short_payload;
    if (with_payload) {
      answer.payload = std::move(stored);
    }
    return answer;
  }

  // The variant for replies sent as parsed messages: it copies the payload into the reply, after
  // answer_get_head has let the lock go.
  wire::GetResponse answer_get(const std::string& partition, const wire::Address& request, bool with_payload) {
    GetAnswer answer = answer_get_head(partition, request, with_payload);
    if (answer.payload != nullptr) {
      std::string payload = answer.payload->payload;
      // An empty payload has no byte to lose and goes out as it is; pop_back on it would be
      // undefined.
      if (answer.cut && !payload.empty()) {
        payload.pop_back();
      }
      answer.reply.set_payload(std::move(payload));
    }
    return std::move(answer.reply);
  }

  // Moves the payload out of the request, which is why the parameter is not const. That is
  // harmless to the record, since the stream serializes the request before it asks for an answer.
  wire::PutResponse answer_put(const std::string& partition, wire::PutRequest& request) {
    auto stored = std::make_shared<Stored>();
    stored->fragment = request.fragment();
    stored->payload = std::move(*request.mutable_payload());
    std::lock_guard lock(mutex);
    // An address already present gets the new fragment. Replies still sending the old one keep it
    // alive through their own pointers.
    fragments[partition][address_key(request.address())] = std::move(stored);
    wire::PutResponse reply;
    *reply.mutable_address() = request.address();
    return reply;
  }

  // Copies within the store: the source partition comes from the request, the target partition
  // from the call's header. No payload bytes are copied, as both entries share one Stored.
  wire::CopyResponse answer_copy(const std::string& partition, const wire::CopyRequest& request) {
    std::lock_guard lock(mutex);
    wire::CopyResponse reply;
    reply.set_source_repository_id(request.source_repository_id());
    *reply.mutable_source_address() = request.source_address();
    std::shared_ptr<const Stored> stored = find(request.source_repository_id(), address_key(request.source_address()));
    if (stored == nullptr) {
      reply.mutable_status()->set_code(5);
      reply.mutable_status()->set_message("source not found");
      return reply;
    }
    // The hash stays and just the context changes, so the copy is found under source hash + target
    // context.
    fragments[partition][request.source_address().hash() + request.target_context()] = stored;
    return reply;
  }

  // Resolves in two steps, key → address → fragment, within the caller's partition. An unknown key
  // and a key whose fragment is missing get the same "key not found", so a client cannot tell them
  // apart.
  wire::GetResolvedResponse answer_get_resolved(const std::string& partition, const wire::GetResolvedRequest& request) {
    std::lock_guard lock(mutex);
    wire::GetResolvedResponse reply;
    reply.set_request_id(request.request_id());
    const std::string key = address_key(request.key_address());
    auto in = resolved.find(partition);
    std::shared_ptr<const Stored> stored;
    std::string address;
    if (in != resolved.end()) {
      auto found = in->second.find(key);
      if (found != in->second.end()) {
        address = found->second;
        stored = find(partition, address);
      }
    }
    if (stored == nullptr) {
      reply.mutable_status()->set_code(5);
      reply.mutable_status()->set_message("key not found");
      return reply;
    }
    // The address is hash then context, so its first 32 bytes are the hash. Resizing then bends it
    // to the knob: 32 leaves it whole, 20 cuts off 12 bytes, 40 adds 8 zero bytes.
    std::string hash = address.substr(0, 32);
    hash.resize(resolved_length, '\0');
    reply.set_resolved(std::move(hash));
    if (!strip_fragment) {
      *reply.mutable_fragment() = stored->fragment;
    }
    std::string payload = stored->payload;
    if (short_payload && !payload.empty()) {
      payload.pop_back();
    }
    reply.set_payload(std::move(payload));
    return reply;
  }

  // Stores the fragment under its address and then points the key at that address, in one locked
  // step, so a reader cannot find the key without its fragment.
  wire::PutResolvedResponse answer_put_resolved(const std::string& partition,
                                                const wire::PutResolvedRequest& request) {
    std::lock_guard lock(mutex);
    const std::string address = address_key(request.address());
    fragments[partition][address] = std::make_shared<const Stored>(Stored{request.fragment(), request.payload()});
    // The key is joined with the address's context, matching the hash + context of the key address
    // that answer_get_resolved looks up. Both sides must build it the same way or lookups miss.
    resolved[partition][request.key() + request.address().context()] = address;
    wire::PutResolvedResponse reply;
    reply.set_request_id(request.request_id());
    return reply;
  }

  // First step of each unary method, with State's mutex held. It counts the call and keeps its
  // headers before looking at the knob, so refused calls show up in the records too.
  std::optional<::grpc::Status> unary_failure(const char* method, const ::grpc::CallbackServerContext* context) {
    ++unary[method];
    metadata[method] = metadata_copy(context);
    if (unary_fail_remaining > 0) {
      --unary_fail_remaining;
      return ::grpc::Status(static_cast<::grpc::StatusCode>(unary_fail_code), unary_fail_message);
    }
    return std::nullopt;
  }
};

namespace {

// One server stream: requests read in order, each answered by `answer` (or
// by a knob), the replies written one at a time.
template <class Req, class Resp>
class FakeStream final : public ::grpc::ServerBidiReactor<Req, Resp>, public HeldReplies {
 public:
  using State = FakeStorageService::State;
  // The request is the stream's own read buffer: an answer may take its bytes.
  using Answer = std::function<Resp(State&, const std::string& partition, Req&)>;
  // Puts the item status into a reply of this kind.
  using WithStatus = std::function<Resp(const Req&, wire::ItemStatus)>;

  FakeStream(std::shared_ptr<State> state, ::grpc::CallbackServerContext* context, std::string method,
             Answer answer, WithStatus with_status)
      : state_(std::move(state)), method_(std::move(method)), answer_(std::move(answer)),
        with_status_(std::move(with_status)), partition_(partition_of(context)) {
    {
      // Registers the stream and takes its knobs in one locked step, before the first read is
      // asked for, so OnReadDone finds the number and the planned end in place. The end is fixed
      // here: setting one later does not touch a stream already open.
      std::lock_guard lock(state_->mutex);
      number_ = ++state_->stream_counter;
      ++state_->streams[method_];
      state_->metadata[method_] = metadata_copy(context);
      end_ = state_->take_stream_end(method_);
      state_->live.insert(this);
    }
    this->StartSendInitialMetadata();
    this->StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    // A failed read means that the client has closed its side or the call is broken. Queued
    // replies are still written before the OK status; replies still held do not delay the end.
    if (!ok) {
      finish_when_written(::grpc::Status::OK);
      return;
    }
    std::optional<Resp> reply;
    bool end_now = false;
    bool hold_request = false;
    std::size_t hold = 0;
    {
      std::lock_guard lock(state_->mutex);
      // Recorded before anything is answered, as an answer may move bytes out of the request.
      if (state_->recording) {
        state_->requests.push_back(
            FakeStorageService::Request{method_, number_, partition_, serialized(request_)});
      }
      ++received_;
      // A stream set to end consumes no item failures, so those stay for other streams.
      if (end_) {
        // Nothing is answered on a stream set to end.
        end_now = received_ >= end_->requests;
        if (!end_now) {
          hold_request = true;
        }
      } else if (auto failure = state_->item_failure(method_)) {
        // Runs under State's mutex, so a WithStatus function must build its reply from its
        // arguments and not lock State.
        reply.emplace(with_status_(request_, std::move(*failure)));
      }
      hold = state_->hold_count(method_);
    }
    if (!reply && !end_now && !hold_request) {
      reply.emplace(answer_(*state_, partition_, request_));  // takes the state's lock itself
    }
    if (end_now) {
      finish_when_written(::grpc::Status(static_cast<::grpc::StatusCode>(end_->code), end_->message, end_->details));
      return;
    }
    if (hold_request) {
      read_next();
      return;
    }
    bool flush = false;
    {
      std::lock_guard lock(mutex_);
      // A positive count holds the reply back instead of queueing it. With 3, two replies wait and
      // the third sets off the flush.
      if (hold > 0) {
        held_.push_back(std::move(*reply));
        flush = held_.size() >= hold;
      } else {
        ++write_queue_.replies;
        // Counts the replies already in the queue, the one being written included. A client that
        // reads slowly makes this sum grow.
        write_queue_.queued_ahead += outgoing_.size();
        outgoing_.push_back(std::move(*reply));
      }
    }
    if (flush) {
      flush_held();
    } else {
      write_next();
    }
    // Comes last because the next read overwrites request_, which recording and answering have
    // used up to here. It also keeps one read outstanding at a time, as gRPC demands.
    read_next();
  }

  void flush_held() override {
    {
      std::lock_guard lock(mutex_);
      // Taken from the back, so held replies leave in reverse: answers to requests 1, 2, 3 go out
      // as 3, 2, 1. A client must therefore match replies by their content, not by their order.
      while (!held_.empty()) {
        outgoing_.push_back(std::move(held_.back()));
        held_.pop_back();
      }
    }
    write_next();
  }

  // A stream is finished only once its headers are out, so that the client
  // always sees an accepted call end.
  void OnSendInitialMetadataDone(bool) override {
    std::optional<::grpc::Status> finish;
    {
      std::lock_guard lock(mutex_);
      metadata_sent_ = true;
      // Picks up an end that was decided before the headers were out. If a write is running,
      // OnWriteDone does it instead; `finished_` makes sure that one of them calls Finish.
      if (finish_ && !writing_ && !finished_) {
        finished_ = true;
        finish = *finish_;
      }
    }
    if (finish) {
      this->Finish(*finish);
    }
  }

  void OnWriteDone(bool ok) override {
    std::optional<::grpc::Status> finish;
    {
      std::lock_guard lock(mutex_);
      ++write_queue_.writes;
      write_queue_.writing +=
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - write_started_);
      writing_ = false;
      // The reply may be dropped only now, since gRPC used the object in the queue until the write
      // completed.
      outgoing_.pop_front();
      // After a failed write the call is broken, so what is queued is thrown away. That leaves the
      // queue empty and lets a pending finish go ahead.
      if (!ok) {
        outgoing_.clear();
      }
      if (outgoing_.empty() && finish_ && !finished_ && metadata_sent_) {
        finished_ = true;
        finish = *finish_;
      }
    }
    if (finish) {
      this->Finish(*finish);
      return;
    }
    write_next();
  }

  void add_write_queue(std::string_view method, FakeStorageService::WriteQueueStats& total) const override {
    if (method != method_) {
      return;
    }
    // Locks the stream's mutex while the caller holds State's, the same order as in OnDone; the
    // reverse order somewhere else could deadlock.
    std::lock_guard lock(mutex_);
    add_stats(total, write_queue_);
  }

  // A cancelled call fails its outstanding read, whose completion finishes it:
  // finishing here could race a read being started.
  void OnCancel() override {}

  void OnDone() override {
    {
      // Leaving `live` and adding the figures to the totals happen under one lock, so
      // write_queue_stats counts a stream once, as live or as ended. The block closes before the
      // delete because it still holds a mutex that is a member.
      std::lock_guard lock(state_->mutex);
      state_->live.erase(this);
      std::lock_guard own(mutex_);
      add_stats(state_->write_queues[method_], write_queue_);
    }
    delete this;
  }

 private:
  // Starts no read once an end is decided. The check covers streams that got their final status
  // while a request was being answered.
  void read_next() {
    {
      std::lock_guard lock(mutex_);
      if (finish_ || finished_) {
        return;
      }
    }
    this->StartRead(&request_);
  }

  void write_next() {
    const Resp* next = nullptr;
    {
      std::lock_guard lock(mutex_);
      // gRPC allows one outstanding write per stream. The flag is tested and set under the lock,
      // so a read and a write completing on different threads cannot both start one.
      if (writing_ || outgoing_.empty() || finished_) {
        return;
      }
      writing_ = true;
      // The pointer stays good while more replies are queued, because push_back on a deque does
      // not move its elements.
      next = &outgoing_.front();
      write_started_ = std::chrono::steady_clock::now();
    }
    this->StartWrite(next);
  }

  // Settles the final status; the first one wins and later ones are ignored. If the headers are
  // out and no write is running it finishes here, otherwise the completion of either does it.
  void finish_when_written(::grpc::Status status) {
    bool now = false;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || finish_) {
        return;
      }
      finish_ = status;
      if (!writing_ && metadata_sent_) {
        outgoing_.clear();
        held_.clear();
        finished_ = true;
        now = true;
      }
    }
    if (now) {
      this->Finish(status);
    }
  }

  std::shared_ptr<State> state_;
  const std::string method_;
  Answer answer_;
  WithStatus with_status_;
  const std::string partition_;
  std::uint64_t number_ = 0;
  std::size_t received_ = 0;
  std::optional<StreamEnd> end_;
  // The one read buffer, reused for each request in turn.
  Req request_;
  mutable std::mutex mutex_;
  std::deque<Resp> outgoing_;  // the front is being written while `writing_`
  // Replies waiting for the hold count or for release_held; not yet counted as queued.
  std::vector<Resp> held_;
  bool writing_ = false;
  std::chrono::steady_clock::time_point write_started_;
  FakeStorageService::WriteQueueStats write_queue_;
  bool metadata_sent_ = false;
  // Set once the end is decided: reading stops, while queued replies may still go out. `finished_`
  // follows when Finish is claimed, which must happen exactly once per call.
  std::optional<::grpc::Status> finish_;
  bool finished_ = false;
};

template <class Req, class Resp>
FakeStream<Req, Resp>* make_stream(std::shared_ptr<FakeStorageService::State> state,
                                   ::grpc::CallbackServerContext* context, std::string method,
                                   typename FakeStream<Req, Resp>::Answer answer,
                                   typename FakeStream<Req, Resp>::WithStatus with_status) {
  // Nobody else frees this: the stream deletes itself in OnDone, which gRPC calls once the call is
  // over.
  return new FakeStream<Req, Resp>(std::move(state), context, std::move(method), std::move(answer),
                                   std::move(with_status));
}

::grpc::ServerUnaryReactor* finish_unary(::grpc::CallbackServerContext* context, ::grpc::Status status) {
  // The context owns the default reactor, so there is nothing to free. The response has to be
  // filled in before this call, as Finish sends it.
  auto* reactor = context->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

}  // namespace

FakeStorageService::FakeStorageService() : state_(std::make_shared<State>()) {}
// Builds a service over an existing state, which it then shares with the others holding it:
// fragments, knobs and records alike.
FakeStorageService::FakeStorageService(std::shared_ptr<State> state) : state_(std::move(state)) {}
FakeStorageService::~FakeStorageService() = default;

// The function runs with State's mutex held, so calling this service from inside it would
// deadlock. Fragments it gave earlier stay after it is replaced.
void FakeStorageService::set_fallback(
    std::function<std::optional<Stored>(const std::string& partition, const std::string& address_bytes)> fallback) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(fallback);
}

// Puts a fragment in place without a call, so it leaves no trace in the records. The address must
// be hash bytes followed by context bytes, as the lookups build it.
void FakeStorageService::store(std::string partition, std::string address_bytes, Stored stored) {
  std::lock_guard lock(state_->mutex);
  state_->fragments[std::move(partition)][std::move(address_bytes)] = std::make_shared<const Stored>(std::move(stored));
}

// Returns a copy, so the caller needs no lock afterwards. It looks up as a Get does: a miss asks
// the fallback, and what that gives is kept and then counted by stored_count.
std::optional<FakeStorageService::Stored> FakeStorageService::stored(const std::string& partition,
                                                                     const std::string& address_bytes) const {
  std::lock_guard lock(state_->mutex);
  std::shared_ptr<const Stored> found = state_->find(partition, address_bytes);
  return found ? std::optional<Stored>(*found) : std::nullopt;
}

// Counts addresses over all partitions. A fragment copied to a second address counts twice though
// its payload is shared, and what the fallback could still give is not counted.
std::size_t FakeStorageService::stored_count() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& [partition, entries] : state_->fragments) n += entries.size();
  return n;
}

// Replaces an earlier setting for the same name, its remaining count included. A negative `times`
// fails without limit, and 0 switches the entry off.
void FakeStorageService::fail_items(std::string method, int code, std::string message, int times) {
  std::lock_guard lock(state_->mutex);
  state_->item_failures[std::move(method)] = ItemFailure{code, std::move(message), times};
}

// Applies to requests read from now on. Replies already held stay held until a later one reaches
// the count or release_held is called.
void FakeStorageService::hold_replies(std::string method, std::size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->hold_counts[std::move(method)] = count;
}

void FakeStorageService::release_held() {
  std::vector<HeldReplies*> live;
  std::lock_guard lock(state_->mutex);
  // The counts are cleared first, so requests that read them from now on are answered directly.
  state_->hold_counts.clear();
  // State's mutex is held for the whole loop: a stream needs it in OnDone before it can delete
  // itself, so none of these pointers can go stale here.
  for (HeldReplies* stream : state_->live) stream->flush_held();
}

// Waits for the next stream of that method to open. A second call before then replaces the first,
// so breaks cannot be queued up.
void FakeStorageService::end_next_stream(std::string method, std::size_t requests, int code, std::string message,
                                         std::string details) {
  std::lock_guard lock(state_->mutex);
  state_->stream_ends[std::move(method)] = StreamEnd{requests, code, std::move(message), std::move(details)};
}

void FakeStorageService::set_strip_address(bool strip) {
  std::lock_guard lock(state_->mutex);
  state_->strip_address = strip;
}
void FakeStorageService::set_strip_fragment(bool strip) {
  std::lock_guard lock(state_->mutex);
  state_->strip_fragment = strip;
}
void FakeStorageService::set_short_payload(bool short_payload) {
  std::lock_guard lock(state_->mutex);
  state_->short_payload = short_payload;
}
void FakeStorageService::set_resolved_length(std::size_t length) {
  std::lock_guard lock(state_->mutex);
  state_->resolved_length = length;
}
// Covers the next `times` unary calls counted together: with 2, a Query and then a Verify fail and
// the third call works.
void FakeStorageService::fail_unary(int code, std::string message, int times) {
  std::lock_guard lock(state_->mutex);
  state_->unary_fail_code = code;
  state_->unary_fail_message = std::move(message);
  state_->unary_fail_remaining = times;
}

// Adds the totals of ended streams to the figures of live ones, all under one lock, so a stream
// closing meanwhile is neither missed nor counted twice.
FakeStorageService::WriteQueueStats FakeStorageService::write_queue_stats(std::string_view method) const {
  std::lock_guard lock(state_->mutex);
  WriteQueueStats total;
  auto found = state_->write_queues.find(method);
  if (found != state_->write_queues.end()) {
    total = found->second;
  }
  for (const HeldReplies* stream : state_->live) {
    stream->add_write_queue(method, total);
  }
  return total;
}

void FakeStorageService::set_recording(bool record) {
  std::lock_guard lock(state_->mutex);
  state_->recording = record;
}
void FakeStorageService::set_query_codes(std::optional<std::vector<int>> codes) {
  std::lock_guard lock(state_->mutex);
  state_->query_codes = std::move(codes);
}
void FakeStorageService::set_verify_reply(int healed, bool corrupted) {
  std::lock_guard lock(state_->mutex);
  state_->verify_healed = healed;
  state_->verify_corrupted = corrupted;
}

// An empty name selects the requests of all methods. The copies keep their order of arrival.
std::vector<FakeStorageService::Request> FakeStorageService::requests(std::string_view method) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Request> out;
  for (const auto& request : state_->requests) {
    if (method.empty() || request.method == method) out.push_back(request);
  }
  return out;
}

std::size_t FakeStorageService::request_count(std::string_view method) const { return requests(method).size(); }

std::size_t FakeStorageService::streams_opened(std::string_view method) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->streams.find(method);
  return found == state_->streams.end() ? 0 : found->second;
}

// Headers of the latest call only; empty when the method was not called.
std::multimap<std::string, std::string> FakeStorageService::metadata_of(std::string_view method) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->metadata.find(method);
  return found == state_->metadata.end() ? std::multimap<std::string, std::string>{} : found->second;
}

// Includes calls that the fail_unary knob refused.
std::size_t FakeStorageService::unary_calls(std::string_view method) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->unary.find(method);
  return found == state_->unary.end() ? 0 : found->second;
}

// --- the stream methods

::grpc::ServerBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>* FakeStorageService::Get(
    ::grpc::CallbackServerContext* context) {
  // Works on raw buffers where the other stream methods use parsed messages, so that a large
  // payload can be sent as a slice of the stored string instead of being copied into a message.
  return make_stream<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
      state_, context, "Get",
      [](State& state, const std::string& partition, ::grpc::ByteBuffer& request) {
        wire::Address address;
        // An unreadable request gets an item status in its reply, and the stream goes on with the
        // next one.
        if (!address.ParseFromString(gathered(request))) {
          wire::GetResponse reply;
          reply.mutable_status()->set_code(3);
          reply.mutable_status()->set_message("unreadable address");
          return buffer_of(reply);
        }
        State::GetAnswer answer = state.answer_get_head(partition, address, true);
        if (answer.payload == nullptr) {
          return buffer_of(answer.reply);
        }
        std::string_view payload = answer.payload->payload;
        if (answer.cut && !payload.empty()) {
          // Shortens the view only; the stored payload is shared and stays whole.
          payload.remove_suffix(1);
        }
        // The view stays valid although the pointer is moved from, because the moved pointer keeps
        // the same Stored alive until the slice is released.
        return buffer_with_payload(answer.reply, std::move(answer.payload), payload);
      },
      [](const ::grpc::ByteBuffer& request, wire::ItemStatus status) {
        wire::GetResponse reply;
        // A forced failure still names the address asked for, even with strip_address set, so the
        // client can match it to its request.
        reply.mutable_address()->ParseFromString(gathered(request));
        *reply.mutable_status() = std::move(status);
        return buffer_of(reply);
      });
}

::grpc::ServerBidiReactor<wire::Address, wire::GetResponse>* FakeStorageService::GetMetadata(
    ::grpc::CallbackServerContext* context) {
  return make_stream<wire::Address, wire::GetResponse>(
      state_, context, "GetMetadata",
      [](State& state, const std::string& partition, wire::Address& request) {
        return state.answer_get(partition, request, state.short_payload);
      },
      [](const wire::Address& request, wire::ItemStatus status) {
        wire::GetResponse reply;
        *reply.mutable_address() = request;
        *reply.mutable_status() = std::move(status);
        return reply;
      });
}

::grpc::ServerBidiReactor<wire::PutRequest, wire::PutResponse>* FakeStorageService::Put(
    ::grpc::CallbackServerContext* context) {
  // Forced failures are built without calling answer_put, so a refused Put stores nothing.
  return make_stream<wire::PutRequest, wire::PutResponse>(
      state_, context, "Put",
      [](State& state, const std::string& partition, wire::PutRequest& request) {
        return state.answer_put(partition, request);
      },
      [](const wire::PutRequest& request, wire::ItemStatus status) {
        wire::PutResponse reply;
        *reply.mutable_address() = request.address();
        *reply.mutable_status() = std::move(status);
        return reply;
      });
}

::grpc::ServerBidiReactor<wire::CopyRequest, wire::CopyResponse>* FakeStorageService::Copy(
    ::grpc::CallbackServerContext* context) {
  return make_stream<wire::CopyRequest, wire::CopyResponse>(
      state_, context, "Copy",
      [](State& state, const std::string& partition, wire::CopyRequest& request) {
        return state.answer_copy(partition, request);
      },
      [](const wire::CopyRequest& request, wire::ItemStatus status) {
        wire::CopyResponse reply;
        *reply.mutable_source_address() = request.source_address();
        *reply.mutable_status() = std::move(status);
        return reply;
      });
}

::grpc::ServerBidiReactor<wire::GetResolvedRequest, wire::GetResolvedResponse>* FakeStorageService::GetResolved(
    ::grpc::CallbackServerContext* context) {
  // Replies are matched by request id here, so the id is echoed in a forced failure too.
  return make_stream<wire::GetResolvedRequest, wire::GetResolvedResponse>(
      state_, context, "GetResolved",
      [](State& state, const std::string& partition, wire::GetResolvedRequest& request) {
        return state.answer_get_resolved(partition, request);
      },
      [](const wire::GetResolvedRequest& request, wire::ItemStatus status) {
        wire::GetResolvedResponse reply;
        reply.set_request_id(request.request_id());
        *reply.mutable_status() = std::move(status);
        return reply;
      });
}

::grpc::ServerBidiReactor<wire::PutResolvedRequest, wire::PutResolvedResponse>* FakeStorageService::PutResolved(
    ::grpc::CallbackServerContext* context) {
  return make_stream<wire::PutResolvedRequest, wire::PutResolvedResponse>(
      state_, context, "PutResolved",
      [](State& state, const std::string& partition, wire::PutResolvedRequest& request) {
        return state.answer_put_resolved(partition, request);
      },
      [](const wire::PutResolvedRequest& request, wire::ItemStatus status) {
        wire::PutResolvedResponse reply;
        reply.set_request_id(request.request_id());
        *reply.mutable_status() = std::move(status);
        return reply;
      });
}

// --- the unary methods

::grpc::ServerUnaryReactor* FakeStorageService::Query(::grpc::CallbackServerContext* context,
                                                      const wire::QueryRequest* request,
                                                      wire::QueryResponse* response) {
  // Held to the end, because unary_failure and find both rely on the caller's lock.
  std::lock_guard lock(state_->mutex);
  if (auto failed = state_->unary_failure("Query", context)) {
    return finish_unary(context, *failed);
  }
  if (state_->query_codes) {
    for (int code : *state_->query_codes) response->add_results(code);
  } else {
    const std::string partition = partition_of(context);
    for (const auto& address : request->addresses()) {
      // One result per address in the order asked: three addresses with the second missing give 0,
      // 5, 0. The fallback is asked as well, so what it can supply counts as present.
      response->add_results(state_->find(partition, address_key(address)) ? 0 : 5);
    }
  }
  return finish_unary(context, ::grpc::Status::OK);
}

::grpc::ServerUnaryReactor* FakeStorageService::Verify(::grpc::CallbackServerContext* context,
                                                       const wire::VerifyRequest*, wire::VerifyResponse* response) {
  std::lock_guard lock(state_->mutex);
  if (auto failed = state_->unary_failure("Verify", context)) {
    return finish_unary(context, *failed);
  }
  // The request is not looked at: the result is whatever set_verify_reply last set, by default
  // nothing healed and nothing corrupted.
  response->set_healed(state_->verify_healed);
  response->set_corrupted(state_->verify_corrupted);
  return finish_unary(context, ::grpc::Status::OK);
}

::grpc::ServerUnaryReactor* FakeStorageService::MutableLoad(::grpc::CallbackServerContext* context,
                                                            const wire::MutableLoadRequest* request,
                                                            wire::MutableLoadResponse* response) {
  std::lock_guard lock(state_->mutex);
  if (auto failed = state_->unary_failure("MutableLoad", context)) {
    return finish_unary(context, *failed);
  }
  auto& values = state_->mutables[partition_of(context)];
  auto found = values.find(request->key());
  // A missing key is still an OK answer with the value left unset, not an error.
  if (found != values.end()) {
    response->set_value(found->second);
  }
  return finish_unary(context, ::grpc::Status::OK);
}

::grpc::ServerUnaryReactor* FakeStorageService::MutableStore(::grpc::CallbackServerContext* context,
                                                             const wire::MutableStoreRequest* request,
                                                             wire::MutableStoreResponse*) {
  std::lock_guard lock(state_->mutex);
  if (auto failed = state_->unary_failure("MutableStore", context)) {
    return finish_unary(context, *failed);
  }
  // Overwrites without looking at the old value; MutableCompareAndSwap is the one that checks.
  state_->mutables[partition_of(context)][request->key()] = request->value();
  return finish_unary(context, ::grpc::Status::OK);
}

::grpc::ServerUnaryReactor* FakeStorageService::MutableCompareAndSwap(
    ::grpc::CallbackServerContext* context, const wire::MutableCompareAndSwapRequest* request,
    wire::MutableCompareAndSwapResponse* response) {
  std::lock_guard lock(state_->mutex);
  if (auto failed = state_->unary_failure("MutableCompareAndSwap", context)) {
    return finish_unary(context, *failed);
  }
  auto& values = state_->mutables[partition_of(context)];
  // A key that was never stored counts as 32 zero bytes, so a client creates it by expecting just
  // that. `contains` comes first so that a failed swap does not add an empty entry, which a later
  // call would read as the current value.
  std::string current = values.contains(request->key()) ? values[request->key()] : std::string(32, '\0');
  if (current == request->expected_value()) {
    values[request->key()] = request->new_value();
  }
  // This is the value from before the swap. The client knows it won when this equals what it
  // expected; otherwise it has the value to try again with.
  response->set_current_value(std::move(current));
  return finish_unary(context, ::grpc::Status::OK);
}

}  // namespace vellumo::tests::fakes

// The fake remote's storage service: fragments in memory by partition (the
// "kestrine-partition-bin" of each call), the six streams answering as
// requests arrive (or held and answered in reverse order), the unary calls,
// every stream and every request recorded, and knobs for the faults the
// client must survive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kestrine/proto/storage.grpc.pb.h"

namespace vellumo::tests::fakes {

namespace fake_storage_detail {
using Service = kestrine::storage::v1::StorageService;
// Every method a callback; Get takes and gives raw bytes, so that a reply
// hands the stored payload to gRPC without copying it.
using ServiceBase = Service::WithRawCallbackMethod_Get<Service::WithCallbackMethod_GetMetadata<
    Service::WithCallbackMethod_Put<Service::WithCallbackMethod_Copy<Service::WithCallbackMethod_GetResolved<
        Service::WithCallbackMethod_PutResolved<Service::WithCallbackMethod_Query<Service::WithCallbackMethod_Verify<
            Service::WithCallbackMethod_MutableLoad<Service::WithCallbackMethod_MutableStore<
                Service::WithCallbackMethod_MutableCompareAndSwap<Service::Service>>>>>>>>>>>;
}  // namespace fake_storage_detail

class FakeStorageService final : public fake_storage_detail::ServiceBase {
 public:
  // The stream methods, as their gRPC names ("Get", "GetMetadata", "Put",
  // "Copy", "GetResolved", "PutResolved").
  struct Request {
    std::string method;
    std::uint64_t stream = 0;  // 1, 2, … in the order the streams opened
    std::string partition;
    std::string message;  // serialized as received
  };
  struct Stored {
    kestrine::storage::v1::Fragment fragment;
    std::string payload;
  };

  struct State;
  FakeStorageService();
  // Another service over the same state (a restarted server's).
  explicit FakeStorageService(std::shared_ptr<State> state);
  ~FakeStorageService() override;
  const std::shared_ptr<State>& shared_state() const { return state_; }

  // --- state
  void store(std::string partition, std::string address_bytes, Stored stored);
  std::optional<Stored> stored(const std::string& partition, const std::string& address_bytes) const;
  std::size_t stored_count() const;
  // Asked (under the service's lock) for a fragment it does not hold; what it
  // gives is kept and answered. It must not call back into the service.
  void set_fallback(
      std::function<std::optional<Stored>(const std::string& partition, const std::string& address_bytes)> fallback);

  // --- knobs (each applies to the method named, "*" for every stream method)
  // Replies carry this item status (and nothing else): the next `times`
  // requests, or every one when `times` is negative.
  void fail_items(std::string method, int code, std::string message, int times = -1);
  // Replies of the method are held; once `count` are held (or `release_held`
  // runs) they go out in reverse order.
  void hold_replies(std::string method, std::size_t count);
  void release_held();
  // The next stream of the method ends with this status (code 0: a clean end)
  // once it has received `requests` requests, none of them answered.
  void end_next_stream(std::string method, std::size_t requests, int code, std::string message = {},
                       std::string details = {});
  // Get replies leave out their address / their fragment.
  void set_strip_address(bool strip);
  void set_strip_fragment(bool strip);
  // Get and resolved-get payloads one byte short; resolved hashes of this length.
  void set_short_payload(bool short_payload);
  void set_resolved_length(std::size_t length);
  // The reply of every unary call: this status instead of an answer.
  void fail_unary(int code, std::string message, int times = 1);
  // What Query answers for each asked address (default: 0 held, 5 missing).
  void set_query_codes(std::optional<std::vector<int>> codes);
  void set_verify_reply(int healed, bool corrupted);

  // Requests are recorded (default); off for throughput runs.
  void set_recording(bool record);

  // How a method's replies waited for their turn to be written, over all its
  // streams so far. A stream writes one reply at a time: many
  // replies queued ahead of each one mean that the writing sets the pace of
  // the stream, not its client.
  struct WriteQueueStats {
    std::size_t replies = 0;      // replies queued for writing
    std::size_t queued_ahead = 0; // summed over them: replies queued before each
    std::size_t writes = 0;
    std::chrono::nanoseconds writing{0};  // summed: a write started until done
  };
  WriteQueueStats write_queue_stats(std::string_view method) const;

  // --- records
  std::vector<Request> requests(std::string_view method = {}) const;
  std::size_t request_count(std::string_view method) const;
  std::size_t streams_opened(std::string_view method) const;
  // The metadata of the last stream (or unary call) of the method.
  std::multimap<std::string, std::string> metadata_of(std::string_view method) const;
  std::size_t unary_calls(std::string_view method) const;

  // An `Address` in, a `GetResponse` out, as bytes.
  ::grpc::ServerBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>* Get(
      ::grpc::CallbackServerContext* context) override;
  ::grpc::ServerBidiReactor<kestrine::storage::v1::Address, kestrine::storage::v1::GetResponse>* GetMetadata(
      ::grpc::CallbackServerContext* context) override;
  ::grpc::ServerBidiReactor<kestrine::storage::v1::PutRequest, kestrine::storage::v1::PutResponse>* Put(
      ::grpc::CallbackServerContext* context) override;
  ::grpc::ServerBidiReactor<kestrine::storage::v1::CopyRequest, kestrine::storage::v1::CopyResponse>* Copy(
      ::grpc::CallbackServerContext* context) override;
  ::grpc::ServerBidiReactor<kestrine::storage::v1::GetResolvedRequest, kestrine::storage::v1::GetResolvedResponse>*
  GetResolved(::grpc::CallbackServerContext* context) override;
  ::grpc::ServerBidiReactor<kestrine::storage::v1::PutResolvedRequest, kestrine::storage::v1::PutResolvedResponse>*
  PutResolved(::grpc::CallbackServerContext* context) override;
  ::grpc::ServerUnaryReactor* Query(::grpc::CallbackServerContext* context,
                                    const kestrine::storage::v1::QueryRequest* request,
                                    kestrine::storage::v1::QueryResponse* response) override;
  ::grpc::ServerUnaryReactor* Verify(::grpc::CallbackServerContext* context,
                                     const kestrine::storage::v1::VerifyRequest* request,
                                     kestrine::storage::v1::VerifyResponse* response) override;
  ::grpc::ServerUnaryReactor* MutableLoad(::grpc::CallbackServerContext* context,
                                          const kestrine::storage::v1::MutableLoadRequest* request,
                                          kestrine::storage::v1::MutableLoadResponse* response) override;
  ::grpc::ServerUnaryReactor* MutableStore(::grpc::CallbackServerContext* context,
                                           const kestrine::storage::v1::MutableStoreRequest* request,
                                           kestrine::storage::v1::MutableStoreResponse* response) override;
  ::grpc::ServerUnaryReactor* MutableCompareAndSwap(
      ::grpc::CallbackServerContext* context, const kestrine::storage::v1::MutableCompareAndSwapRequest* request,
      kestrine::storage::v1::MutableCompareAndSwapResponse* response) override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellumo::tests::fakes

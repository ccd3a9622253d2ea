// The revision service: branches of the repository on the server (create,
// look up, delete, list, push), pages of revision history and branch
// metadata hashes. Every operation runs under the service discipline and
// logs its start once per attempt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/proto/revision.pb.h"
#include "kestrine/transport/grpc/service_connection.h"

namespace kestrine::transport {

inline constexpr std::string_view REVISION_LOG_TARGET = "kestrine_transport::grpc::revision_client";
inline constexpr std::string_view REVISION_LIST_STRATEGY_HEADER = "x-kestrine-revision-list-strategy";

using BranchId = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

struct BranchPoint {
  BranchId branch{};
  Hash32 revision{};
  friend bool operator==(const BranchPoint&, const BranchPoint&) = default;
};
// "BranchPoint { branch: <32 hex>, revision: <64 hex> }"
std::string branch_point_debug(const BranchPoint& point);

struct RemoteBranch {
  BranchId id{};
  Hash32 latest{};
  Hash32 metadata{};
  bool deleted = false;
  friend bool operator==(const RemoteBranch&, const RemoteBranch&) = default;
};

struct RemoteBranchEntry {
  BranchId id{};
  std::string name;
  std::string category;
  std::string creator;
  std::uint64_t created = 0;
  Hash32 latest{};
  std::vector<BranchPoint> stack;
  friend bool operator==(const RemoteBranchEntry&, const RemoteBranchEntry&) = default;
};

struct BranchPushOutcome {
  Hash32 revision{};
  std::uint64_t revision_number = 0;
  bool fast_forward_merged = false;
  std::optional<std::string> message;
  friend bool operator==(const BranchPushOutcome&, const BranchPushOutcome&) = default;
};

struct BranchNumberQuery {
  BranchId branch{};
  std::uint64_t number = 0;
};
struct SignatureQuery {
  Hash32 signature{};
};
using RevisionListQuery = std::variant<BranchNumberQuery, SignatureQuery>;

struct RemoteRevision {
  std::uint64_t number = 0;
  Hash32 signature{};
  Hash32 metadata{};
  std::string state;
  friend bool operator==(const RemoteRevision&, const RemoteRevision&) = default;
};

struct RevisionPage {
  std::vector<RemoteRevision> items;
  Hash32 signature_forward{};
  Hash32 signature_backward{};
  friend bool operator==(const RevisionPage&, const RevisionPage&) = default;
};

// `applied`: the server reports the hash asked for.
struct MetadataSetOutcome {
  bool applied = false;
  Hash32 metadata{};
  friend bool operator==(const MetadataSetOutcome&, const MetadataSetOutcome&) = default;
};

// Wire conversions: bytes shorter than the record's field read as all zero,
// longer ones as their leading bytes.
BranchPoint branch_point_from_proto(const kestrine::revision::v1::BranchPoint& point);
RemoteBranchEntry branch_entry_from_proto(const kestrine::revision::v1::Branch& branch);
RemoteRevision remote_revision_from_proto(const kestrine::revision::v1::RevisionItem& item);
kestrine::revision::v1::BranchGetRequest branch_get_request(const std::optional<BranchId>& id,
                                                            const std::optional<std::string>& name);
kestrine::revision::v1::RevisionListRequest revision_list_request(const RevisionListQuery& query);
// The strategy header's value as logged: "unknown" when it holds a byte that
// is neither printable ASCII nor a tab.
std::string strategy_text(std::string_view value);

class RevisionClient final : public grpc::AuthorizedConnection {
 public:
  using grpc::AuthorizedConnection::AuthorizedConnection;
};

template <class T>
using RevisionCall = boost::asio::awaitable<TransportOutcome<T>>;

// The latest revision of the created branch.
RevisionCall<Hash32> branch_create(RevisionClient& client, BranchId id, std::string name, std::string category,
                                   std::string creator, std::vector<BranchPoint> stack);
RevisionCall<void> branch_delete(RevisionClient& client, BranchId id);
// By id when one is given (the name then only shows in the log), else by name.
RevisionCall<RemoteBranch> branch_get(RevisionClient& client, std::optional<BranchId> id,
                                      std::optional<std::string> name);
RevisionCall<BranchPushOutcome> branch_push(RevisionClient& client, BranchId branch, Hash32 revision, bool first_flag,
                                            bool second_flag);
// The whole listing; a resend starts it over (nothing of a broken stream is kept).
RevisionCall<std::vector<RemoteBranchEntry>> branch_list(RevisionClient& client);
RevisionCall<RevisionPage> revision_list(RevisionClient& client, RevisionListQuery query);
RevisionCall<Hash32> branch_metadata_get(RevisionClient& client, BranchId id);
RevisionCall<MetadataSetOutcome> branch_metadata_set(RevisionClient& client, BranchId id, Hash32 expected,
                                                     Hash32 metadata);

}  // namespace kestrine::transport

// Node changes and diff streams. Every producer of differences (the state
// diff, the working-directory scan) reports each difference as one
// `NodeChange` and hands it to one consumer through a bounded `DiffStream`
// of 1000 records: a producer that gets ahead waits at its next send, and
// when the stream ends the consumer learns whether the producer succeeded.
// `publish_node_change` is the one hand-over onto a stream: it completes the
// change's flags from the node and expands an added or deleted directory into
// its descendants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/channel.h"
#include "common/async/one_shot.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::stream {

using error_set::LibraryErrorKind;
template <class T>
using StreamResult = std::expected<T, LibraryErrorKind>;

// ---------------------------------------------------------------------------
// The change record.

enum class NodeChangeAction : std::uint16_t { Keep = 0, Add = 1, Delete = 2, Move = 3, Copy = 4, Graft = 5 };

// Qualifiers of a change (multi-bit named values).
namespace change_flags {
inline constexpr std::uint16_t None = 0x0;
inline constexpr std::uint16_t Modify = 0x1;
inline constexpr std::uint16_t Merge = 0x2;
inline constexpr std::uint16_t Conflict = 0x6;
inline constexpr std::uint16_t ConflictResolved = 0xE;
inline constexpr std::uint16_t ConflictAutomerged = 0x16;
inline constexpr std::uint16_t ConflictMine = 0x26;
inline constexpr std::uint16_t ConflictTheirs = 0x46;
inline constexpr std::uint16_t Staged = 0x80;
inline constexpr std::uint16_t Dirty = 0x100;
// The working file already holds what the change leads to (a restore stopped
// after writing it): a realize stages it as it stages a written one, and
// leaves the disk alone.
inline constexpr std::uint16_t Done = 0x200;
}  // namespace change_flags

// The names of the set named values, joined by " | "; 0 prints "None".
std::string change_flags_text(std::uint16_t flags);

// The change flags a node's own flags imply.
std::uint16_t node_change_kind(const node::Node& node);

struct ObservedNotExist {};
struct ObservedDirectory {};
struct ObservedFile {
  std::optional<bool> executable;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};
using ObservedEntry = std::variant<ObservedNotExist, ObservedDirectory, ObservedFile>;

struct NodeMapping {
  std::shared_ptr<repository::RepositoryContext> repository;
  repository::StateHandle state;
  paths::RepoPath path;
  std::uint32_t node = node::NO_NODE;
};

struct NodeChangeState {
  NodeMapping mapping;
  std::optional<ObservedEntry> observed;
  std::uint16_t flags = 0;
  base::Address address;
  std::uint16_t mode = 0;
};

struct NodeChange {
  NodeChangeAction action = NodeChangeAction::Keep;
  std::uint16_t flags = change_flags::None;
  NodeChangeState from;
  NodeChangeState to;
};

// The side of a path that has no node: the side's repository and state, the
// path, node 0xFFFFFFFF, nothing observed, zero address, flags and mode.
NodeChangeState absent_change_state(const NodeChangeState& side, paths::RepoPath path);

// ---------------------------------------------------------------------------
// Streams.

inline constexpr std::size_t DIFF_STREAM_CAPACITY = 1000;

namespace detail {
struct StreamShared;
struct ProducerOutcome {
  // The producer's own result, or how it ended abnormally.
  std::optional<StreamResult<void>> result;
  std::string failure;
};
}  // namespace detail

// The sending end: every copy counts as one producer; the stream ends for the
// consumer once every copy is gone and the queue is empty.
class DiffSender {
 public:
  explicit DiffSender(std::shared_ptr<detail::StreamShared> shared);
  DiffSender(const DiffSender& other);
  DiffSender(DiffSender&& other) noexcept;
  DiffSender& operator=(const DiffSender& other);
  DiffSender& operator=(DiffSender&& other) noexcept;
  ~DiffSender();

  // Waits while the stream is full; "Diff receiver dropped" once the consumer
  // has let go (the record is dropped).
  boost::asio::awaitable<StreamResult<void>> send(NodeChange change) const;

 private:
  void release();
  std::shared_ptr<detail::StreamShared> shared_;
};

using DiffProducer = std::function<boost::asio::awaitable<StreamResult<void>>(DiffSender)>;

class DiffStream {
 public:
  // Creates the channel and starts the producer at once on the runtime the
  // caller runs in (the library's main runtime outside any), inside the
  // caller's execution context when it has one.
  static DiffStream create(std::size_t capacity, DiffProducer producer);
  // A stream over a channel whose sending end the caller keeps (no task).
  static std::pair<DiffStream, DiffSender> without_task(std::size_t capacity);

  DiffStream(DiffStream&&) noexcept;
  DiffStream& operator=(DiffStream&&) noexcept;
  DiffStream(const DiffStream&) = delete;
  DiffStream& operator=(const DiffStream&) = delete;
  // Releases the receiving end; a running producer is not cancelled and stops
  // at its next send.
  ~DiffStream();

  // The next record; none once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<NodeChange>> next();
  // The consuming operations leave the stream released. They are members, not
  // functions taking the stream by value: the caller keeps the stream alive
  // across the wait (a coroutine's by-value class parameter is not safe with g++ 12).
  //
  // Every record in arrival order, then the producer's outcome.
  boost::asio::awaitable<StreamResult<std::vector<NodeChange>>> collect();
  // Reads and drops the rest, then the producer's outcome.
  boost::asio::awaitable<StreamResult<void>> finish();
  // Gives the stream up and waits for the producer to stop; its outcome is dropped.
  boost::asio::awaitable<void> close();

  using Task = vellumo::common::async::OneShotReceiver<detail::ProducerOutcome>;
  // Waits for the producer task (the handle is consumed). No task: success; a
  // finished task: its own result; a task that ended abnormally or was
  // cancelled: Internal "Diff task failed".
  static boost::asio::awaitable<StreamResult<void>> join(std::optional<Task>& task);

 private:
  DiffStream(std::shared_ptr<detail::StreamShared> shared, std::optional<Task> task);
  void release_receiver();
  std::shared_ptr<detail::StreamShared> shared_;
  std::optional<Task> task_;
};

// ---------------------------------------------------------------------------
// The hand-over.

// Which side of a pair `read_side_node` reads.
enum class SideSelector : std::uint8_t { Left = 0, Right = 1, None = 2 };

// The node that one side of a pair names: the right side's for Right, the
// left side's otherwise, read from its block as stored (no liveness check: a
// free slot gives its record); none when the side has no state or the block
// cannot be loaded. None selects no side and gives an all-zero node. Never
// fails.
boost::asio::awaitable<std::optional<node::Node>> read_side_node(const NodeChangeState& left,
                                                                 const NodeChangeState& right, SideSelector selector);

// Sends one change with its flags completed from the node (to's node when it
// has one, else from's; for a deletion from's), and for an added or deleted
// directory one change per descendant the path rules admit, depth first, each
// directory before its contents. A change whose node cannot be read sends
// nothing.
boost::asio::awaitable<StreamResult<void>> publish_node_change(NodeChangeState from, NodeChangeState to,
                                                               filter::FilterVerdict verdict, const DiffSender& sender,
                                                               std::uint16_t base_flags, std::uint8_t rule_options,
                                                               NodeChangeAction action);

// The same without a path-rule verdict (a zero verdict is used).
boost::asio::awaitable<StreamResult<void>> publish_node_change_owned(NodeChangeState from, NodeChangeState to,
                                                                     const DiffSender& sender, std::uint16_t base_flags,
                                                                     std::uint8_t rule_options,
                                                                     NodeChangeAction action);

inline constexpr std::string_view DIFF_LOG_TARGET = "kestrine_revision::state::diff";

}  // namespace kestrine::revision::stream

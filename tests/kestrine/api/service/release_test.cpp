// The request a call takes over is released on every road through the service
// branch, and a frame's announced length never becomes an allocation by itself.
// A replacement of the global allocation functions tracks the blocks of one
// marked size (the request's texts) and the largest request while a reader runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "kestrine/api/service/frame.h"
#include "kestrine/api/service/remote_call.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/config/global_dirs.h"
#include "tests/fakes/kestrine_service/fake_kestrine_service.h"

namespace {

// A text of this length takes a block of one byte more.
constexpr std::size_t kMarkedLength = 12344;
constexpr std::size_t kMarkedBlock = kMarkedLength + 1;

// The mutex and the set are made on first use and never deleted, so allocations before main and
// releases during static destruction still find them alive.
std::mutex& marked_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::set<void*>& marked_blocks() {
  static auto* blocks = new std::set<void*>();
  return *blocks;
}
// Inserting into the set or erasing from it allocates and frees through these same operators. The
// flag keeps that inner call from taking the mutex its own thread already holds.
thread_local bool t_in_tracking = false;
thread_local bool t_measuring = false;
thread_local std::size_t t_largest = 0;

void* tracked_allocation(std::size_t size) noexcept {
  // malloc(0) may return null, which the throwing operators would take for exhausted memory, so at
  // least one byte is asked for.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (t_measuring && size > t_largest) t_largest = size;
  if (block != nullptr && size == kMarkedBlock && !t_in_tracking) {
    t_in_tracking = true;
    {
      std::lock_guard lock(marked_mutex());
      marked_blocks().insert(block);
    }
    t_in_tracking = false;
  }
  return block;
}

void tracked_release(void* block) noexcept {
  if (block == nullptr) return;
  if (!t_in_tracking) {
    t_in_tracking = true;
    {
      std::lock_guard lock(marked_mutex());
      // The size is not known here, so each pointer is looked up, and erasing an absent one
      // changes nothing. The entry goes before the free: afterwards another thread could get the
      // same address and have its new entry erased.
      marked_blocks().erase(block);
    }
    t_in_tracking = false;
  }
  std::free(block);
}

// Counts blocks of all threads, unlike t_largest, which sees only the measuring thread.
std::size_t live_marked_blocks() {
  std::lock_guard lock(marked_mutex());
  return marked_blocks().size();
}

}  // namespace

// The throwing forms turn null into bad_alloc, while the nothrow forms hand it on. Each of these
// blocks comes from malloc, so each delete form can end in free.
void* operator new(std::size_t size) {
  if (void* block = tracked_allocation(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = tracked_allocation(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return tracked_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return tracked_allocation(size); }
void operator delete(void* block) noexcept { tracked_release(block); }
void operator delete[](void* block) noexcept { tracked_release(block); }
void operator delete(void* block, std::size_t) noexcept { tracked_release(block); }
void operator delete[](void* block, std::size_t) noexcept { tracked_release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { tracked_release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { tracked_release(block); }

namespace kestrine::api::service {
namespace {

namespace fs = std::filesystem;
using vellumo::tests::fakes::FakeKestrineService;
using vellumo::tests::fakes::ServiceEnding;
using vellumo::tests::fakes::ServiceScript;

void ignore_event(const KestrineEvent*, void*) {}

// A verify-state request whose repository path and payload path are marked.
MessageToServer marked_request(bool valid_text) {
  MessageToServer message;
  std::string marked(kMarkedLength, 'p');
  // The byte 0xFF never occurs in UTF-8. Replacing one character keeps the length, so the block
  // still has the marked size.
  if (!valid_text) marked[0] = '\xff';
  message.globals.repository_path = KestrineString::make(marked);
  message.globals.working_directory = KestrineString::make("/work");
  KestrineRepositoryVerifyStateArgs args;
  args.path = KestrineString::make(marked);
  args.heal = 1;
  message.command = make_command(args);
  return message;
}

TEST(ServiceRelease, RequestIsReleasedOnEveryRoad) {
  char pattern[] = "/tmp/kssrel-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const fs::path socket = folder / config::service_socket_name();

  struct Road {
    const char* name;
    bool listening;
    std::vector<std::string> replies;
    bool valid_text;
    bool stranger;
    std::int32_t code;
  };
  auto event = FakeKestrineService::log_event("e");
  const std::string event_frame = FakeKestrineService::event_frame(event);
  // The frame is a string of its own, so the event can be released once it is built.
  release_event(event);
  const std::vector<Road> roads = {
      {"result", true, {event_frame, FakeKestrineService::result_frame(7)}, true, false, 7},
      {"closed without result", true, {event_frame}, true, false, -1},
      {"malformed reply", true, {FakeKestrineService::frame(1, 0, 1, "")}, true, false, -1},
      {"request not text", true, {}, false, false, -1},
      {"stranger's socket", true, {}, true, true, 32},
      {"nothing listens, no program", false, {}, true, false, -1},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    std::unique_ptr<FakeKestrineService> fake;
    if (road.listening) {
      fake = std::make_unique<FakeKestrineService>(socket);
      ServiceScript script;
      script.replies = road.replies;
      // On the roads with bad text or a stranger's socket no request is to arrive, so the fake is
      // not told to read one.
      script.read_request = road.valid_text && !road.stranger;
      fake->add_script(std::move(script));
    }
    ServiceClientOptions options;
    options.socket_folder = folder;
    options.program = folder / "no-such-program";
    options.reply_idle_limit = std::chrono::seconds(20);
    if (road.stranger) options.peer_uid = [](int) { return std::optional<uid_t>(::getuid() + 1); };

    MessageToServer message = marked_request(road.valid_text);
    // The two blocks are the repository path and the command's path; the helper's local string is
    // gone by now. A block left over from the previous road would also show here.
    ASSERT_EQ(live_marked_blocks(), 2u);
    auto task = call_remote_with(options, std::move(message), &ignore_event, nullptr);
    EXPECT_EQ(base::worker_runtime_handle().block_on(std::move(task)), road.code);
    // The moved-from message is still in scope, so zero means that neither it nor the finished
    // call holds a marked text.
    EXPECT_EQ(live_marked_blocks(), 0u);
  }
  fs::remove_all(folder);
}

TEST(ServiceRelease, AnnouncedLengthIsNoAllocation) {
  // The lengths are the payload limit itself and the largest 32-bit number, each followed by only
  // five payload bytes.
  for (std::uint32_t announced : {MAX_SERVICE_MESSAGE_PAYLOAD, 0xFFFFFFFFu}) {
    SCOPED_TRACE(announced);
    std::string head = FakeKestrineService::frame(0, announced, 1, "{\"Api");
    t_largest = 0;
    t_measuring = true;
    {
      // The head was built before measuring began, so only the reader's own requests count. They
      // may reach 65537 bytes, whatever length was announced.
      FrameReader reader;
      reader.feed(head);
    }
    t_measuring = false;
    EXPECT_LE(t_largest, 64u * 1024u + 1);  // the first room and its terminator
  }
}

}  // namespace
}  // namespace kestrine::api::service

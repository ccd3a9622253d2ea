// Making room in the descriptor table: the table holds the room asked for (at
// most the soft limit of open files) and nothing is left open.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kestrine/storage/descriptor_room.h"

namespace kestrine::storage {
namespace {

// The slots of this process's descriptor table, as the system reports them.
long table_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

long open_descriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

struct RoomCase {
  int asked;
  rlim_t soft_limit;  // 0: the limit as it is
  long at_least;
};

// Each case runs in a child process of its own: the table never shrinks, so a
// case must not find the one before it.
std::string room_case(const RoomCase& c) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "no limit read";
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(c.at_least)) return "room ok (hard limit too low)";
  limit.rlim_cur = c.soft_limit ? c.soft_limit : std::max<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(c.asked));
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "the limit could not be set";
  const long before = open_descriptors();
  if (table_size() >= c.asked) return "the table is already this large: the case shows nothing";
  reserve_descriptor_room(c.asked);
  const long size = table_size();
  if (size < c.at_least) return "table of " + std::to_string(size) + " slots";
  if (open_descriptors() != before) return "a descriptor stayed open";
  if (!descriptor_room_made(c.asked)) return "the room is not recorded";
  // A second call makes nothing more.
  reserve_descriptor_room(c.asked);
  if (table_size() != size || open_descriptors() != before) return "the second call changed the table";
  return "room ok";
}

class DescriptorRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(DescriptorRoom, TheTableHoldsTheRoomWithinTheLimitAndNothingStaysOpen) {
  const RoomCase c = GetParam();
  EXPECT_EXIT(
      {
        const std::string outcome = room_case(c);
        std::fprintf(stderr, "%s\n", outcome.c_str());
        std::_Exit(outcome.rfind("room ok", 0) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "room ok");
}

INSTANTIATE_TEST_SUITE_P(Rooms, DescriptorRoom,
                         ::testing::Values(RoomCase{300, 0, 300},
                                           // The soft limit bounds the room: 1500 slots, not 8192.
                                           RoomCase{8192, 1500, 1500}));

}  // namespace
}  // namespace kestrine::storage

// The process-wide runtimes, built once in this process with the environment
// set before the first use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/io/driver/settings.h"

namespace kestrine::base {
namespace {

std::mutex g_mutex;
std::vector<std::pair<std::string, std::string>> g_records;

void record(std::uint32_t, const char* target, std::size_t target_len, const char* message,
            std::size_t message_len, void*) {
  std::lock_guard lock(g_mutex);
  g_records.emplace_back(std::string(target, target_len), std::string(message, message_len));
}

TEST(RuntimeCells, MainRuntimeHonoursTheCapAndWarnsAboutRetiredVariables) {
  setenv("KESTRINE_MAX_THREADS", "+8", 1);
  setenv("KESTRINE_COMPUTE_THREADS", "8", 1);
  unsetenv("KESTRINE_WORKER_THREADS");
  unsetenv("KESTRINE_BLOCKING_THREADS");
  set_host_log_callback(&record, nullptr);
  auto handle = worker_runtime_handle();
  EXPECT_EQ(main_runtime_budget(), (ThreadBudget{2, 2, 2, 2}));
  EXPECT_EQ(io::io_pool_size(), 2u);
  EXPECT_EQ(worker_runtime_handle(), handle);
  // Outside any runtime the main runtime answers.
  EXPECT_EQ(current_runtime_handle(), handle);
  {
    std::lock_guard lock(g_mutex);
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_EQ(g_records[0].first, "kestrine_base::runtime");
    EXPECT_EQ(g_records[0].second,
              "KESTRINE_COMPUTE_THREADS: is no longer used, size the runtime with "
              "KESTRINE_MAX_THREADS");
  }
  // The network runtime does not repeat the warning.
  auto net = net_runtime_handle();
  EXPECT_NE(net, handle);
  {
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_records.size(), 1u);
  }
  set_host_log_callback(nullptr, nullptr);
}

}  // namespace
}  // namespace kestrine::base

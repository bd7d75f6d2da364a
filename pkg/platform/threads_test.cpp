#include "pkg/platform/threads.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Whether `address` lies in a mapping of this process.
bool mapped(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) == 2 && from <= at &&
        at < to)
      return true;
  }
  return false;
}

// Touches `bytes` of the calling thread's stack.
__attribute__((noinline)) int useStack(std::size_t bytes) {
  char* buf = static_cast<char*>(__builtin_alloca(bytes));
  std::memset(buf, 1, bytes);
  int sum = 0;
  for (std::size_t i = 0; i < bytes; i += 4096) sum += buf[i];
  return sum;
}

// Every task runs at once, each on a thread of its own with a stack of the
// usual size; Join waits for all of them and gives their stacks back.
TEST(ThreadGroup, RunsEveryTaskAtOnceOnItsOwnStackAndJoinFreesTheStacks) {
  constexpr int kTasks = 64;
  std::atomic<int> arrived{0}, all_met{0}, deep{0};
  std::vector<pthread_t> ids(kTasks);
  std::vector<const void*> stacks(kTasks);
  {
    ThreadGroup group;
    for (int i = 0; i < kTasks; ++i) {
      std::function<void()> task = [&, i] {
        ids[i] = pthread_self();
        int local = 0;
        stacks[i] = &local;
        ++arrived;
        // Until every task has arrived: they only meet if they run at once.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (arrived.load() < kTasks && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
        if (arrived.load() == kTasks) ++all_met;
        if (useStack(std::size_t{1} << 20) > 0) ++deep;
      };
      ASSERT_TRUE(group.Start(task));
      EXPECT_FALSE(task) << "the task was moved to its thread";
    }
    group.Join();
    EXPECT_EQ(all_met.load(), kTasks);
    EXPECT_EQ(deep.load(), kTasks);
    group.Join();  // again: nothing left to do
  }
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_FALSE(pthread_equal(ids[i], pthread_self()));
    for (int j = 0; j < i; ++j) EXPECT_FALSE(pthread_equal(ids[i], ids[j])) << i << " " << j;
    EXPECT_FALSE(mapped(stacks[i])) << "the stack of task " << i << " is still mapped";
  }
}

}  // namespace
}  // namespace platform

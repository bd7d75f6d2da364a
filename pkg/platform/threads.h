#pragma once
// Many short-lived threads at once, each on a stack this group maps and
// unmaps itself. The C library frees the unused part of a stack it made
// when the thread ends (an madvise that interrupts every CPU the process
// runs on) and unmaps stacks beyond its small cache; with one thread per
// node and thousands of nodes, that was a quarter of the command's own
// CPU. Here a thread's end costs nothing: the stacks go once every thread
// of the group has been joined.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace platform {

class ThreadGroup {
 public:
  // Reads the C library's default stack size once, for every thread.
  ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Join().
  ~ThreadGroup();

  // Runs `task` (moved from) on a new thread with a stack as large as the
  // C library's default, under a guard page, and the caller's signal mask.
  // False when no thread, stack or memory could be had: nothing started,
  // `task` left to the caller. What `task` throws ends the process, as on
  // any thread.
  bool Start(std::function<void()>& task);

  // Waits for every started thread and frees their stacks. Idempotent.
  void Join();

 private:
  struct Thread {
    pthread_t id{};
    void* stack = nullptr;  // its guard page first
    std::function<void()>* task = nullptr;
  };
  std::size_t page_;
  std::size_t stack_size_;  // whole pages, without the guard page
  std::vector<Thread> threads_;
};

}  // namespace platform

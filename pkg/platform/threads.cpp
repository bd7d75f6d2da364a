#include "pkg/platform/threads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace platform {
namespace {

constexpr std::size_t kFallbackStack = std::size_t{8} << 20;

// The size the C library gives a thread's stack by default, whole pages.
std::size_t defaultStackSize(std::size_t page) {
  std::size_t size = 0;
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) == 0) {
    pthread_attr_getstacksize(&defaults, &size);
    pthread_attr_destroy(&defaults);
  }
  if (size == 0) size = kFallbackStack;
  return (size + page - 1) / page * page;
}

// noexcept: an exception the task lets out ends the process here.
void* threadMain(void* task) noexcept {
  (*static_cast<std::function<void()>*>(task))();
  return nullptr;
}

}  // namespace

ThreadGroup::ThreadGroup()
    : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
      stack_size_(defaultStackSize(page_)) {}

ThreadGroup::~ThreadGroup() { Join(); }

bool ThreadGroup::Start(std::function<void()>& task) {
  const std::size_t bytes = stack_size_ + page_;  // with the guard page
  Thread t;
  try {
    // Doubling: a reserve of one more each time would copy the list at every start.
    if (threads_.size() == threads_.capacity())
      threads_.reserve(std::max<std::size_t>(64, 2 * threads_.size()));
    t.task = new std::function<void()>();
  } catch (const std::bad_alloc&) {
    return false;
  }
  t.stack = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  bool started = false;
  if (t.stack != MAP_FAILED && mprotect(t.stack, page_, PROT_NONE) == 0) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      t.task->swap(task);
      if (pthread_attr_setstack(&attr, static_cast<char*>(t.stack) + page_, stack_size_) == 0 &&
          pthread_create(&t.id, &attr, threadMain, t.task) == 0) {
        started = true;
      } else {
        t.task->swap(task);
      }
      pthread_attr_destroy(&attr);
    }
  }
  if (!started) {
    if (t.stack != MAP_FAILED) munmap(t.stack, bytes);
    delete t.task;
    return false;
  }
  threads_.push_back(t);  // room reserved above
  return true;
}

void ThreadGroup::Join() {
  for (Thread& t : threads_) {
    pthread_join(t.id, nullptr);
    delete t.task;
  }
  // Joined: no thread touches its stack any more. Stacks mapped one after
  // another mostly lie side by side, and each run of them is unmapped at
  // once: one call and one TLB flush for many threads, not one per thread.
  std::sort(threads_.begin(), threads_.end(),
            [](const Thread& a, const Thread& b) { return a.stack < b.stack; });
  const std::size_t bytes = stack_size_ + page_;
  for (std::size_t i = 0, j = 0; i < threads_.size(); i = j) {
    char* const first = static_cast<char*>(threads_[i].stack);
    for (j = i + 1; j < threads_.size() && threads_[j].stack == first + (j - i) * bytes;) ++j;
    munmap(first, (j - i) * bytes);
  }
  threads_.clear();
}

}  // namespace platform

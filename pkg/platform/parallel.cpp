#include "pkg/platform/parallel.h"

#include <exception>
#include <thread>
#include <vector>

namespace platform {

void RunShared(std::size_t threads, const std::function<void()>& share) {
  std::vector<std::thread> others;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      if (others.empty()) others.reserve(threads - 1);
      others.emplace_back(share);
    } catch (const std::exception&) {
      break;  // no thread to be had: the others take its part
    }
  }
  share();
  for (std::thread& thread : others) thread.join();
}

}  // namespace platform

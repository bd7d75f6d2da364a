#include "pkg/platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace platform {

void ForEachShared(std::size_t count, std::size_t threads,
                   const std::function<void(std::size_t)>& work) {
  threads = std::min(threads, std::max<std::size_t>(1, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  const auto share = [&] {
    for (std::size_t k = next++; k < count; k = next++) work(k);
  };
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

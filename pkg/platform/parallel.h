#pragma once
// Sharing one piece of CPU-bound work out over a few threads for as long
// as it lasts: the threads start, take their parts and are joined before
// the call returns, so nothing outlives it.

#include <cstddef>
#include <functional>

namespace platform {

// Runs `work(k)` for every k in [0, count), each once, on the calling
// thread and up to `threads` - 1 others at once (no more than the CPUs),
// and returns once all are done. A thread that cannot be had is not an
// error: the others take its part. `work` throws nothing.
void ForEachShared(std::size_t count, std::size_t threads,
                   const std::function<void(std::size_t)>& work);

}  // namespace platform

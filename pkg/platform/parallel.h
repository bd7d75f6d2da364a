#pragma once
// Sharing one piece of CPU-bound work out over a few threads for as long
// as it lasts: the threads start, take their parts and are joined before
// the call returns, so nothing outlives it.

#include <cstddef>
#include <functional>

namespace platform {

// Runs `share` on the calling thread and on up to `threads` - 1 others at
// once, and returns once every one has returned. A thread that cannot be
// had is not an error: the others take its part (`share` takes parts
// until none is left, e.g. from an atomic counter). `share` throws nothing.
void RunShared(std::size_t threads, const std::function<void()>& share);

}  // namespace platform

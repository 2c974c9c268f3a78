#pragma once
// Runs the chunks of one synthesis on a bounded set of threads.
#include <atomic>
#include <cstddef>
#include <functional>

namespace vornic::KokoroSynthesizer {

// Calls work(i, cancelled) for every i in [0, count) on at most `width` threads (the caller's
// own thread when one is enough), each thread with the caller's synthesis context. The first
// error sets `cancelled`, no further index starts, every thread is joined and the error is
// rethrown.
void runChunksConcurrently(size_t count, size_t width,
                           const std::function<void(size_t index, const std::atomic<bool>& cancelled)>& work);

}  // namespace vornic::KokoroSynthesizer

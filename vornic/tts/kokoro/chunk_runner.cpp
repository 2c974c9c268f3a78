#include "vornic/tts/kokoro/chunk_runner.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "vornic/tts/kokoro/synthesizer_context.h"

namespace vornic::KokoroSynthesizer {

void runChunksConcurrently(size_t count, size_t width,
                           const std::function<void(size_t, const std::atomic<bool>&)>& work) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  std::atomic<bool> cancelled{false};
  std::exception_ptr firstError;
  std::mutex errorMutex;

  auto drain = [&] {
    while (!cancelled.load()) {
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        work(i, cancelled);
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!firstError) firstError = std::current_exception();
        cancelled.store(true);
      }
    }
  };

  const size_t threads = std::clamp<size_t>(width, 1, count);
  if (threads == 1) {
    drain();
  } else {
    const Context context = currentContext();
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t)
      workers.emplace_back([&, context] {
        ContextScope scope(context);
        drain();
      });
    drain();
  }
  if (firstError) std::rethrow_exception(firstError);
}

}  // namespace vornic::KokoroSynthesizer

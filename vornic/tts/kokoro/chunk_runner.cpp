#include "vornic/tts/kokoro/chunk_runner.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "vornic/ml/model_configuration.h"
#include "vornic/tts/kokoro/synthesizer_context.h"

namespace vornic::KokoroSynthesizer {
namespace {

std::mutex observerMutex;
std::function<void(size_t, bool)> chunkObserver;

void observeChunk(size_t index, bool running) {
  std::lock_guard lock(observerMutex);
  if (chunkObserver) chunkObserver(index, running);
}

// Processors this process may run on (taskset and cpusets narrow it).
int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// One thread and its queue. The thread is started on first use and lives for the process.
class Lane {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    if (!thread_) thread_.emplace([this] { loop(); });
  }
  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();  // never throws: a batch's job keeps its own errors
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::optional<std::thread> thread_;
};

// Never destroyed: lane threads may still be parked when the process exits.
Lane* lanes() {
  static Lane* all = new Lane[kChunkLaneCount];
  return all;
}

// What one runChunks call waits for.
struct Batch {
  std::mutex mutex;
  std::condition_variable done;
  size_t remaining = 0;
  bool cancelled = false;
  std::exception_ptr firstError;
};

}  // namespace

std::vector<size_t> chunkLanes(const std::vector<ModelNames::TTS::Variant>& variants) {
  const std::set<ModelNames::TTS::Variant> distinct(variants.begin(), variants.end());
  const bool sideBySide = distinct.size() > 1 && usableProcessors() >= 2 * inferenceThreadCount();
  std::vector<size_t> result;
  result.reserve(variants.size());
  for (auto v : variants) result.push_back(sideBySide && v == ModelNames::TTS::Variant::fifteenSecond ? 1 : 0);
  return result;
}

void runChunks(const std::vector<size_t>& laneOf, const std::function<void(size_t)>& work) {
  if (laneOf.empty()) return;
  auto laneFor = [](size_t lane) -> Lane& { return lanes()[std::min(lane, kChunkLaneCount - 1)]; };
  // Every thread needed exists before any job is queued, so a failed start leaves nothing behind.
  for (size_t lane : laneOf) laneFor(lane).start();

  const Context context = currentContext();
  Batch batch;
  batch.remaining = laneOf.size();
  auto job = [&batch, &work, &context](size_t i) {
    bool skip;
    {
      std::lock_guard lock(batch.mutex);
      skip = batch.cancelled;
    }
    if (!skip) {
      try {
        ContextScope scope(context);
        // A model loaded since this lane started may have set another thread count.
        followInferenceThreadCount();
        observeChunk(i, true);
        work(i);
        observeChunk(i, false);
      } catch (...) {
        observeChunk(i, false);
        std::lock_guard lock(batch.mutex);
        if (!batch.firstError) batch.firstError = std::current_exception();
        batch.cancelled = true;
      }
    }
    std::lock_guard lock(batch.mutex);
    // The caller returns as soon as the count reaches zero: notify under the lock.
    if (--batch.remaining == 0) batch.done.notify_all();
  };
  size_t queued = 0;
  try {
    for (; queued < laneOf.size(); ++queued) laneFor(laneOf[queued]).push([job, queued] { job(queued); });
  } catch (...) {
    // The queued chunks refer to this frame: stop them and wait for them before leaving.
    std::unique_lock lock(batch.mutex);
    if (!batch.firstError) batch.firstError = std::current_exception();
    batch.cancelled = true;
    batch.remaining -= laneOf.size() - queued;
  }
  std::unique_lock lock(batch.mutex);
  batch.done.wait(lock, [&] { return batch.remaining == 0; });
  if (batch.firstError) std::rethrow_exception(batch.firstError);
}

void setChunkObserverForTesting(std::function<void(size_t, bool)> observer) {
  std::lock_guard lock(observerMutex);
  chunkObserver = std::move(observer);
}

}  // namespace vornic::KokoroSynthesizer

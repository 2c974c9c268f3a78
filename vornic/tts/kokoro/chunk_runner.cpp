#include "vornic/tts/kokoro/chunk_runner.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "vornic/ml/model_configuration.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic::KokoroSynthesizer {
namespace {

// Never destroyed: a lane may still be finishing a chunk while exit destroys static objects.
struct ChunkObserver {
  std::mutex mutex;
  std::function<void(size_t, bool)> function;
};
ChunkObserver& chunkObserver() {
  static auto* observer = new ChunkObserver;
  return *observer;
}

void observeChunk(size_t index, bool running) {
  ChunkObserver& observer = chunkObserver();
  std::lock_guard lock(observer.mutex);
  if (observer.function) observer.function(index, running);
}

// Processors this process may run on (taskset and cpusets narrow it).
int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// What one runChunks call shares with the lanes running its chunks.
struct Batch {
  const std::function<void(size_t)>* work = nullptr;
  Context context;
  std::mutex mutex;
  std::condition_variable done;
  size_t remaining = 0;
  bool cancelled = false;
  std::exception_ptr firstError;
};

void runChunk(Batch& batch, size_t i, const std::atomic<bool>& exiting) {
  bool skip;
  {
    std::lock_guard lock(batch.mutex);
    skip = batch.cancelled;
  }
  if (!skip) {
    try {
      ContextScope scope(batch.context);
      // A model loaded since this lane started may have set another thread count.
      followInferenceThreadCount();
      observeChunk(i, true);
      (*batch.work)(i);
      observeChunk(i, false);
    } catch (...) {
      observeChunk(i, false);
      std::lock_guard lock(batch.mutex);
      if (!batch.firstError) batch.firstError = std::current_exception();
      batch.cancelled = true;
    }
  }
  // Once exit has begun the caller stays asleep: it would run on among objects being destroyed.
  if (exiting) return;
  std::lock_guard lock(batch.mutex);
  // The caller returns as soon as the count reaches zero: notify under the lock.
  if (--batch.remaining == 0) batch.done.notify_all();
}

// The chunks one call runs on one lane, in index order.
struct Turn {
  Batch* batch;
  std::vector<size_t> chunks;
  size_t next = 0;
};

// One thread, started on first use, serving the calls queued on it in turn: one chunk of a call,
// then one of the next, so a short call never waits for all of a long one.
class Lane {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    if (!thread_) thread_.emplace([this] { loop(); });
  }
  // Takes the one turn in `turn`; never throws.
  void push(std::list<Turn>& turn) noexcept {
    {
      std::lock_guard lock(mutex_);
      turns_.splice(turns_.end(), turn);
    }
    wake_.notify_one();
  }
  // Starts no chunk any more and waits for the running one, unless it is the caller's own.
  void stopForExit() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    if (thread_ && thread_->get_id() != std::this_thread::get_id()) idle_.wait(lock, [&] { return !running_; });
  }

 private:
  void loop() {
    std::list<Turn> current;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!current.empty() && current.front().next < current.front().chunks.size())
          turns_.splice(turns_.end(), current);  // behind the calls that came meanwhile
        current.clear();
        running_ = false;
        idle_.notify_all();
        wake_.wait(lock, [&] { return !stopped_ && !turns_.empty(); });
        current.splice(current.begin(), turns_, turns_.begin());
        running_ = true;
      }
      // The turn belongs to the lane; its call may return as soon as its last chunk is counted.
      Turn& turn = current.front();
      const size_t index = turn.chunks[turn.next++];
      runChunk(*turn.batch, index, stopped_);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::list<Turn> turns_;
  bool running_ = false;
  std::atomic<bool> stopped_{false};
  std::optional<std::thread> thread_;
};

// The lanes of one process. A forked child inherits its parent's lanes without their threads
// (and perhaps with their locks held), so it makes its own and never touches the inherited ones.
struct LaneSet {
  pid_t owner = getpid();
  std::atomic<bool> exiting{false};
  Lane lanes[kChunkLaneCount];
};

std::atomic<LaneSet*> currentLanes{nullptr};
std::atomic<bool> exitHookRegistered{false};

// Exit destroys static objects that running chunks use (the logger, the runtime's own): no
// chunk starts once exit has begun, and exit waits for the running ones.
void stopLanesAtExit() {
  LaneSet* set = currentLanes.load();
  if (!set || set->owner != getpid()) return;
  set->exiting = true;
  for (Lane& lane : set->lanes) lane.stopForExit();
}

LaneSet& lanesOfThisProcess() {
  const pid_t self = getpid();
  LaneSet* set = currentLanes.load();
  while (!set || set->owner != self) {
    auto* fresh = new LaneSet;
    if (currentLanes.compare_exchange_strong(set, fresh)) {
      set = fresh;  // the inherited set, if any, is left as it is: never destroyed
      break;
    }
    delete fresh;
  }
  // Registered after what the first synthesis has set up, so exit runs it before destroying that.
  // A forked child inherits the registration.
  if (!exitHookRegistered.exchange(true)) std::atexit(stopLanesAtExit);
  return *set;
}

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
  LaneSet& set = lanesOfThisProcess();
  if (set.exiting) throw TTSError::processingFailed("Synthesis not started: the process is exiting");

  Batch batch;
  batch.work = &work;
  batch.context = currentContext();
  batch.remaining = laneOf.size();
  // Every thread and every turn exists before any chunk is queued, so a failure leaves nothing
  // queued.
  std::list<Turn> turns[kChunkLaneCount];
  for (size_t i = 0; i < laneOf.size(); ++i) {
    const size_t lane = std::min(laneOf[i], kChunkLaneCount - 1);
    if (turns[lane].empty()) {
      set.lanes[lane].start();
      turns[lane].push_back({&batch, {}, 0});
    }
    turns[lane].front().chunks.push_back(i);
  }
  for (size_t lane = 0; lane < kChunkLaneCount; ++lane)
    if (!turns[lane].empty()) set.lanes[lane].push(turns[lane]);

  std::unique_lock lock(batch.mutex);
  batch.done.wait(lock, [&] { return batch.remaining == 0; });
  if (batch.firstError) std::rethrow_exception(batch.firstError);
}

void setChunkObserverForTesting(std::function<void(size_t, bool)> observer) {
  ChunkObserver& o = chunkObserver();
  std::lock_guard lock(o.mutex);
  o.function = std::move(observer);
}

}  // namespace vornic::KokoroSynthesizer

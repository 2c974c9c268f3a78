#include "vornic/tts/kokoro/chunk_runner.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "vornic/core/exit_rule.h"
#include "vornic/ml/model_configuration.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic::KokoroSynthesizer {
namespace {

// Never destroyed: a lane may still be finishing a chunk while exit destroys static objects.
// The function is shared, not copied, under the lock, and the one replaced ends after it: a
// copy or the end of the caller's closure runs the caller's code.
struct ChunkObserver {
  std::mutex mutex;
  std::shared_ptr<const std::function<void(size_t, bool)>> function;
};
ChunkObserver& chunkObserver() {
  static auto* observer = new ChunkObserver;
  return *observer;
}

void observeChunk(size_t index, bool running) {
  ChunkObserver& observer = chunkObserver();
  std::shared_ptr<const std::function<void(size_t, bool)>> function;
  {
    std::lock_guard lock(observer.mutex);
    function = observer.function;
  }
  // Called with no lock held: it may log, or end the process.
  if (function) (*function)(index, running);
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
  uint64_t caller = 0;  // the caller's model work, which the lanes serve
  Context context;
  std::mutex mutex;
  std::condition_variable done;
  // Chunks neither run nor given up. The caller may return, and the batch go, once it is 0.
  size_t remaining = 0;
  // The call has failed: with firstError, or, when that is empty, because the process exits.
  bool cancelled = false;
  std::exception_ptr firstError;
};

[[noreturn]] void throwExiting() { throwKokoroExiting(); }

// Marks the call failed unless it has failed already (the first error is the one reported).
// Holds batch.mutex.
void failLocked(Batch& batch, std::exception_ptr error) {
  if (batch.cancelled) return;
  batch.cancelled = true;
  batch.firstError = std::move(error);
}

// Gives up `chunks` chunks of the call, failing it with `error` (none: the process exits).
// The batch may be gone once this returns.
void giveUp(Batch& batch, size_t chunks, std::exception_ptr error) {
  std::lock_guard lock(batch.mutex);
  failLocked(batch, std::move(error));
  batch.remaining -= chunks;
  // The caller returns as soon as it sees the count at zero: notify under the lock.
  batch.done.notify_all();
}

std::exception_ptr runChunk(Batch& batch, size_t i) {
  {
    std::lock_guard lock(batch.mutex);
    if (batch.cancelled) return nullptr;
  }
  try {
    // Exit waits for the chunk; exit called from inside it waits neither for it nor its caller.
    ExitRule::Serving serving(batch.caller);
    ContextScope scope(batch.context);
    // A model loaded since this lane started may have set another thread count.
    followInferenceThreadCount();
    observeChunk(i, true);
    (*batch.work)(i);
    observeChunk(i, false);
    return nullptr;
  } catch (...) {
    observeChunk(i, false);
    return std::current_exception();
  }
}

// The chunks one call runs on one lane, in index order.
struct Turn {
  Batch* batch;
  std::vector<size_t> chunks;
  size_t next = 0;

  size_t left() const { return chunks.size() - next; }
};

// One thread, started on first use, serving the calls queued on it in turn: one chunk of a call,
// then one of the next, so a short call never waits for all of a long one. Lock order: a lane's
// mutex, then a batch's.
class Lane {
 public:
  explicit Lane(const std::atomic<bool>& stopping) : stopping_(stopping) {}

  void start() {
    std::lock_guard lock(mutex_);
    if (!thread_) thread_.emplace([this] { loop(); });
  }
  // Queues the one turn in `turn`, or fails its call at once when the lanes are stopping.
  void push(std::list<Turn>& turn) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        giveUp(*turn.front().batch, turn.front().left(), nullptr);
        return;
      }
      turns_.splice(turns_.end(), turn);
    }
    wake_.notify_one();
  }
  // Takes the queued turns of a call that has failed out of line. Its turn in the middle of a
  // chunk is dropped by the lane when that chunk ends.
  void withdraw(Batch& batch) {
    size_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      turns_.remove_if([&](const Turn& turn) {
        if (turn.batch != &batch) return false;
        dropped += turn.left();
        return true;
      });
    }
    if (dropped) giveUp(batch, dropped, nullptr);
  }
  // Called once the lanes are stopping: the callers of the queued turns fail at once. Exit
  // waits for a running chunk, whose caller then fails or has its result; a chunk that called
  // exit never ends, and its caller is left waiting, as exit does not wait for it.
  void stopForExit() {
    std::lock_guard lock(mutex_);
    for (Turn& turn : turns_) giveUp(*turn.batch, turn.left(), nullptr);
    turns_.clear();
  }

 private:
  void loop() {
    for (;;) {
      Turn* turn;
      size_t index;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !stopping_ && !turns_.empty(); });
        current_.splice(current_.begin(), turns_, turns_.begin());
        turn = &current_.front();
        index = turn->chunks[turn->next++];
      }
      std::exception_ptr error = runChunk(*turn->batch, index);
      std::lock_guard lock(mutex_);
      finishChunk(std::move(error));
    }
  }

  // Counts the chunk just run. The rest of its turn goes back in line behind the calls that came
  // meanwhile, or is given up when its call has failed or the lanes are stopping (the call then
  // fails: those chunks never run). Holds mutex_.
  void finishChunk(std::exception_ptr error) {
    Turn& turn = current_.front();
    bool again = false;
    {
      std::lock_guard lock(turn.batch->mutex);
      Batch& batch = *turn.batch;
      if (error) failLocked(batch, std::move(error));
      if (stopping_ && turn.left() > 0) failLocked(batch, nullptr);
      again = turn.left() > 0 && !batch.cancelled;
      batch.remaining -= again ? 1 : 1 + turn.left();
      if (batch.remaining == 0 || batch.cancelled) batch.done.notify_all();
    }
    // The turn belongs to the lane; unless it goes back in line its call may be gone by now.
    if (again)
      turns_.splice(turns_.end(), current_);
    else
      current_.clear();
  }

  const std::atomic<bool>& stopping_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<Turn> turns_;
  std::list<Turn> current_;  // the turn whose chunk runs
  std::optional<std::thread> thread_;
};

}  // namespace

// The lanes of one process. A forked child inherits its parent's lanes without their threads
// (and perhaps with their locks held), so it makes its own and never touches the inherited ones.
struct LaneSet {
  static_assert(kChunkLaneCount == 2);
  pid_t owner = getpid();
  // Set once, as exit begins: no chunk starts any more.
  std::atomic<bool> stopping{false};
  Lane lanes[kChunkLaneCount]{Lane(stopping), Lane(stopping)};
};

namespace {

std::atomic<LaneSet*> currentLanes{nullptr};

// As exit begins: no chunk starts any more and every caller waiting for the lanes fails. Exit
// then waits for the running chunks and for every synthesis under way.
void stopLanesAtExit() {
  LaneSet* set = currentLanes.load();
  if (!set || set->owner != getpid()) return;
  set->stopping = true;
  for (Lane& lane : set->lanes) lane.stopForExit();
}

LaneSet& lanesOfThisProcess() {
  const pid_t self = getpid();
  LaneSet* set = currentLanes.load();
  while (!set || set->owner != self) {
    auto* fresh = new LaneSet;
    if (currentLanes.compare_exchange_strong(set, fresh)) {
      set = fresh;  // the inherited set, if any, is left as it is: never destroyed
      ExitRule::onExit(stopLanesAtExit);
      break;
    }
    delete fresh;
  }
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

SynthesisInProgress::SynthesisInProgress() : work_(throwExiting) { lanesOfThisProcess(); }

void throwIfExiting() {
  if (ExitSignal::endsWaitsOnThisThread()) throwExiting();
}

void runChunks(const std::vector<size_t>& laneOf, const std::function<void(size_t)>& work) {
  if (laneOf.empty()) return;
  LaneSet& set = lanesOfThisProcess();
  if (set.stopping) throwExiting();

  Batch batch;
  batch.work = &work;
  batch.caller = ExitRule::currentWork();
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
  bool withdrawn = false;
  for (;;) {
    batch.done.wait(lock, [&] { return batch.remaining == 0 || (batch.cancelled && !withdrawn); });
    if (batch.remaining == 0) break;
    // A failed call's chunks leave the lines at once: its error waits only for chunks running.
    withdrawn = true;
    lock.unlock();
    for (Lane& lane : set.lanes) lane.withdraw(batch);
    lock.lock();
  }
  if (batch.firstError) std::rethrow_exception(batch.firstError);
  if (batch.cancelled) throwExiting();
}

void setChunkObserverForTesting(std::function<void(size_t, bool)> observer) {
  std::shared_ptr<const std::function<void(size_t, bool)>> replaced;
  if (observer) replaced = std::make_shared<const std::function<void(size_t, bool)>>(std::move(observer));
  ChunkObserver& o = chunkObserver();
  std::lock_guard lock(o.mutex);
  o.function.swap(replaced);
}

}  // namespace vornic::KokoroSynthesizer

#include "vornic/core/exit_rule.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace vornic::ExitRule {

namespace detail {

// Work under way: a ModelWork or a Serving scope, and the thread that holds it.
struct Entry {
  uint64_t id;
  std::thread::id thread;
};

// The work of one process. A forked child inherits its parent's registry with entries of
// threads it does not have (and perhaps its lock held), so it makes its own and never touches
// the inherited one. Never destroyed: work may still end while exit destroys static objects.
struct Registry {
  pid_t owner = ::getpid();
  std::mutex mutex;
  std::condition_variable ended;
  std::atomic<bool> begun{false};  // set under mutex
  std::vector<Entry> entries;
  std::vector<void (*)()> hooks;
};

}  // namespace detail

namespace {
using detail::Link;
using detail::Entry;
using detail::Registry;

std::atomic<Registry*> currentRegistry{nullptr};
std::atomic<uint64_t> nextId{1};
// The process whose exit has done its work: later runs of the handler return at once.
std::atomic<pid_t> exitRanIn{0};

Registry& registry() {
  const pid_t self = ::getpid();
  Registry* r = currentRegistry.load(std::memory_order_acquire);
  while (!r || r->owner != self) {
    auto* fresh = new Registry;
    if (currentRegistry.compare_exchange_strong(r, fresh)) return *fresh;  // the inherited one is left
    delete fresh;
  }
  return *r;
}

// The calling thread's work, innermost first, as chains through the scopes on its stack. Plain
// pointers: nothing of them is destroyed when the thread's exit steps run.
thread_local const Link* workOfThisThread = nullptr;     // held ModelWork
thread_local const Link* servedByThisThread = nullptr;   // work served, and the Serving scopes

bool excludedFor(const Entry& e, std::thread::id self) {
  if (e.thread == self) return true;
  for (const Link* l = servedByThisThread; l; l = l->outer)
    if (l->id == e.id) return true;
  return false;
}

void addEntry(Registry& r, uint64_t id) {
  std::lock_guard lock(r.mutex);
  r.entries.push_back({id, std::this_thread::get_id()});
}

void removeEntry(Registry* r, uint64_t id) {
  // Made in the parent of a forked child: that registry is not this process's.
  if (r->owner != ::getpid()) return;
  std::lock_guard lock(r->mutex);
  auto it = std::find_if(r->entries.begin(), r->entries.end(), [&](const Entry& e) { return e.id == id; });
  if (it != r->entries.end()) r->entries.erase(it);
  // Exit may go on as soon as the entry is gone: notify under the lock.
  if (r->begun.load()) r->ended.notify_all();
}

void handler() { runAtExit(); }

std::atomic<bool> registeredOnce{false};
void registerHandlerOnce() {
  if (!registeredOnce.exchange(true)) std::atexit(handler);
}

// A thread's first exit step. On the main thread (exit from it, a return from main included),
// and on a thread that calls exit from inside work, this runs before any exit handler and any
// static destructor, so nothing the work uses, whenever it was built, is destroyed first.
struct ExitStep {
  bool mainThread = false;
  bool armed = false;
  ~ExitStep() {
    if (mainThread || (armed && (workOfThisThread || servedByThisThread))) runAtExit();
  }
};
thread_local ExitStep exitStep;

void armThisThread() {
  exitStep.armed = true;
  registerHandlerOnce();
}

// Made as the library loads, on the main thread of a program linked with it.
[[maybe_unused]] const bool mainThreadWatched = [] {
  if (::syscall(SYS_gettid) != ::getpid()) return false;
  exitStep.mainThread = true;
  return true;
}();

}  // namespace

bool hasBegun() { return registry().begun.load(); }

ModelWork::ModelWork(ThrowExiting throwExiting) : throwExiting_(throwExiting), id_(nextId++) {
  armThisThread();
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (!r.begun.load()) {
      r.entries.push_back({id_, std::this_thread::get_id()});
      link_ = {id_, workOfThisThread};
      workOfThisThread = &link_;
      registry_ = &r;
      return;
    }
  }
  throwExiting_();
  std::abort();  // an engine's throwExiting always throws
}

ModelWork::~ModelWork() {
  workOfThisThread = link_.outer;
  removeEntry(registry_, id_);
}

void ModelWork::step() const {
  if (registry_->begun.load()) throwExiting_();
}

void ModelWork::rethrowAtExit() const {
  if (registry_->begun.load()) throwExiting_();
  throw;
}

uint64_t currentWork() { return workOfThisThread ? workOfThisThread->id : 0; }

Serving::Serving(uint64_t work) : work_(work), own_(nextId++) {
  armThisThread();
  Registry& r = registry();
  addEntry(r, own_);
  registry_ = &r;
  // Exit from this thread passes over both its own scope and the work it serves.
  served_ = {work_, servedByThisThread};
  ownLink_ = {own_, &served_};
  servedByThisThread = &ownLink_;
}

Serving::~Serving() {
  servedByThisThread = served_.outer;
  removeEntry(registry_, own_);
}

void onExit(void (*hook)()) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hooks.push_back(hook);
}

void runtimeGrew() { std::atexit(handler); }

void runAtExit() {
  const pid_t self = ::getpid();
  if (exitRanIn.exchange(self) == self) return;
  Registry& r = registry();
  std::vector<void (*)()> hooks;
  {
    std::lock_guard lock(r.mutex);
    r.begun = true;
    hooks = r.hooks;
  }
  // Exit never waits on the network: the downloads and waits of work under way end now.
  ExitSignal::begin();
  for (auto hook : hooks) hook();
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(r.mutex);
  r.ended.wait(lock, [&] {
    return std::all_of(r.entries.begin(), r.entries.end(), [&](const Entry& e) { return excludedFor(e, me); });
  });
}

}  // namespace vornic::ExitRule

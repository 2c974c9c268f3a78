#include "vornic/core/exit_rule.h"

#include <dlfcn.h>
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

// A thread exit does not wait for: one in caller code, or one that stopped for good (a second
// exit, caller code left after exit began). Its work made before `since`, and the work of others
// it was serving then, are not waited for.
struct Excused {
  uint64_t token;
  std::thread::id thread;
  uint64_t since;
  std::vector<uint64_t> served;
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
  std::vector<Excused> excused;
  std::vector<void (*)()> hooks;
  // The kernel id of the thread whose exit came first (0: none yet).
  std::atomic<pid_t> exitingThread{0};
};

}  // namespace detail

namespace {
using detail::Link;
using detail::Entry;
using detail::Excused;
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

// The work of others this thread serves, outermost last.
std::vector<uint64_t> servedWork() {
  std::vector<uint64_t> served;
  for (const Link* l = servedByThisThread; l; l = l->outer) served.push_back(l->id);
  return served;
}

// Whether exit, run on `self` serving `selfServed`, goes on without waiting for `e`.
bool excludedFor(const Registry& r, const Entry& e, std::thread::id self, const std::vector<uint64_t>& selfServed) {
  if (e.thread == self) return true;
  if (std::find(selfServed.begin(), selfServed.end(), e.id) != selfServed.end()) return true;
  for (const Excused& x : r.excused) {
    if (x.thread == e.thread && e.id < x.since) return true;
    if (std::find(x.served.begin(), x.served.end(), e.id) != x.served.end()) return true;
  }
  return false;
}

// Records the calling thread as excused; the caller holds the registry's lock.
uint64_t excuseThisThreadLocked(Registry& r, uint64_t since) {
  const uint64_t token = nextId++;
  r.excused.push_back({token, std::this_thread::get_id(), since, servedWork()});
  // Exit may be waiting for this thread's work.
  if (r.begun.load()) r.ended.notify_all();
  return token;
}

// What exit leaves running but must never come back: the process ends around it.
[[noreturn]] void sleepUntilTheProcessEnds() {
  for (;;) ::pause();
}

pid_t kernelThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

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

// Exit reached without passing the library's exit (an exit inside the C library): a second exit
// still finds this one under way.
void handler() {
  pid_t none = 0;
  registry().exitingThread.compare_exchange_strong(none, kernelThreadId());
  runAtExit();
}

}  // namespace

// Entered by every exit of the process: the first does exit's work and goes on to end the
// process; a second, on another thread while the first is under way, must not run exit handlers
// and destructors beside it, so it waits for the first to end the process.
void detail::enterExit() {
  Registry& r = registry();
  const pid_t self = kernelThreadId();
  pid_t first = 0;
  if (r.exitingThread.compare_exchange_strong(first, self) || first == self) {
    runAtExit();
    return;
  }
  {
    std::lock_guard lock(r.mutex);
    excuseThisThreadLocked(r, UINT64_MAX);
  }
  sleepUntilTheProcessEnds();
}

namespace {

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
    if (mainThread || (armed && (workOfThisThread || servedByThisThread))) detail::enterExit();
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
  throw ExitingError();  // an engine's throwExiting always throws
}

ModelWork::~ModelWork() {
  workOfThisThread = link_.outer;
  removeEntry(registry_, id_);
}

void ModelWork::step() const {
  if (!registry_->begun.load()) return;
  throwExiting_();
  throw ExitingError();
}

void ModelWork::rethrowAtExit() const {
  if (registry_->begun.load()) {
    throwExiting_();
    throw ExitingError();
  }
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

CallerCode::CallerCode() {
  // A thread that holds no work is not waited for anyway.
  if (!workOfThisThread && !servedByThisThread) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = excuseThisThreadLocked(r, nextId.load());
  registry_ = &r;
}

CallerCode::~CallerCode() {
  if (!registry_ || registry_->owner != ::getpid()) return;
  {
    std::lock_guard lock(registry_->mutex);
    // Back in the toolkit once exit began: what the work goes on to use may be being destroyed.
    // The thread stays excused and goes no further; but for the exiting thread itself, which
    // runs caller code as exit destroys the program's objects and must go on to end the process.
    if (!registry_->begun.load() || registry_->exitingThread.load() == kernelThreadId()) {
      auto& excused = registry_->excused;
      excused.erase(std::find_if(excused.begin(), excused.end(), [&](const detail::Excused& x) { return x.token == id_; }));
      return;
    }
  }
  sleepUntilTheProcessEnds();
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
  const std::vector<uint64_t> served = servedWork();
  std::unique_lock lock(r.mutex);
  r.ended.wait(lock, [&] {
    return std::all_of(r.entries.begin(), r.entries.end(),
                       [&](const Entry& e) { return excludedFor(r, e, me, served); });
  });
}

}  // namespace vornic::ExitRule

// In front of the C library's exit: exit's work runs before any exit handler or destructor,
// whichever thread calls exit and whatever the model runtime registered since the rule's handler
// (a load still under way registers more). The program and every library it loads reach this
// exit first, as the toolkit's core library comes before the C library among a program's.
namespace {
using ExitFunction = void (*)(int);
ExitFunction cLibraryExit() {
  static const auto next = reinterpret_cast<ExitFunction>(::dlsym(RTLD_NEXT, "exit"));
  return next;
}
// Looked up as the library loads, not during exit.
[[maybe_unused]] const ExitFunction cLibraryExitAtLoad = cLibraryExit();
}  // namespace

extern "C" __attribute__((visibility("default"), noreturn)) void exit(int status) noexcept {
  vornic::ExitRule::detail::enterExit();
  if (const ExitFunction next = cLibraryExit()) next(status);
  std::_Exit(status);
}

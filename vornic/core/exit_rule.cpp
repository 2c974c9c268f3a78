#include "vornic/core/exit_rule.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornic::ExitRule {

namespace detail {

// Work under way: a ModelWork (with its engine's exiting error) or a Serving scope (none), and
// the thread that holds it.
struct Entry {
  uint64_t id;
  std::thread::id thread;
  pid_t kernelThread;
  ThrowExiting throwExiting;
};

// A thread exit may leave behind: one in caller code, which exit waits for a short time only, or
// one stopped for good (a second exit, caller code left after exit stopped waiting), which exit
// never waits for. Once exit no longer waits for it, its work made before `since`, and the work of
// others it was serving then, are not waited for either.
struct Excused {
  uint64_t token;
  std::thread::id thread;
  uint64_t since;
  std::vector<uint64_t> served;
  bool forGood;
  // The thread's owner let it be (it was in caller code as its owner ended it): once back, it
  // goes no further, as what it would go on to use is gone.
  bool letBe = false;
};

// The work of one process. A forked child inherits its parent's registry with entries of
// threads it does not have (and perhaps its lock held), so it makes its own and never touches
// the inherited one. Never destroyed: work may still end while exit destroys static objects.
struct Registry {
  pid_t owner = ::getpid();
  std::mutex mutex;
  std::condition_variable ended;
  std::atomic<bool> begun{false};  // set under mutex
  // Exit waits no longer for threads in caller code (set under mutex): one that comes back now
  // goes no further.
  std::atomic<bool> stoppedWaiting{false};
  std::vector<Entry> entries;
  std::vector<Excused> excused;
  std::vector<void (*)()> hooks;
  // The kernel id of the thread whose exit came first (0: none yet).
  std::atomic<pid_t> exitingThread{0};
  // What exit ends the process with, and when it began (steady clock), once it has begun.
  std::atomic<int> status{1};
  std::atomic<std::chrono::steady_clock::rep> began{0};
};

}  // namespace detail

namespace {
using detail::Link;
using detail::Entry;
using detail::Excused;
using detail::Registry;
using Clock = std::chrono::steady_clock;

std::atomic<Registry*> currentRegistry{nullptr};
std::atomic<uint64_t> nextId{1};
// The process whose exit has done its work: later runs of the handler return at once.
std::atomic<pid_t> exitRanIn{0};

// Long enough for caller code that does not wait for the exiting thread to come back (a log
// observer, a progress handler) on a loaded machine; short enough not to hold up an exit whose
// caller code waits for the exiting thread. Longer than any single step of an engine on models of
// the real size: past it, the work exit waits for is not going to end.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlower = 4;  // sanitizer builds run every step several times slower
#else
constexpr int kSlower = 1;
#endif
std::atomic<int64_t> callerCodeWaitMs{1000 * kSlower};
std::atomic<int64_t> workWaitMs{120000 * kSlower};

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

pid_t kernelThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool stoppedForGood(const Registry& r, std::thread::id thread) {
  return std::any_of(r.excused.begin(), r.excused.end(),
                     [&](const Excused& x) { return x.forGood && x.thread == thread; });
}

// What exit, run on `self` serving `selfServed`, still waits for: whether it waits for `e`.
// `callersToo`: exit still waits for threads in caller code.
bool waitsFor(const Registry& r, const Entry& e, std::thread::id self, const std::vector<uint64_t>& selfServed,
              bool callersToo) {
  if (e.thread == self) return false;
  if (std::find(selfServed.begin(), selfServed.end(), e.id) != selfServed.end()) return false;
  for (const Excused& x : r.excused) {
    if (callersToo && !x.forGood) continue;
    if (x.thread == e.thread && e.id < x.since) return false;
    if (std::find(x.served.begin(), x.served.end(), e.id) != x.served.end()) return false;
  }
  return true;
}

// A thread in caller code that exit still waits for, while it does.
bool callerCodeUnderWay(const Registry& r, std::thread::id self) {
  return std::any_of(r.excused.begin(), r.excused.end(), [&](const Excused& x) {
    return !x.forGood && x.thread != self && !stoppedForGood(r, x.thread);
  });
}

// Records the calling thread as stopped for good; the caller holds the registry's lock.
void stopThisThreadForGoodLocked(Registry& r) {
  r.excused.push_back({nextId++, std::this_thread::get_id(), UINT64_MAX, servedWork(), true, false});
  // Exit may be waiting for this thread's work.
  if (r.begun.load()) r.ended.notify_all();
}

// What exit leaves running but must never come back: the process ends around it.
[[noreturn]] void sleepUntilTheProcessEnds() {
  for (;;) ::pause();
}

void addEntry(Registry& r, uint64_t id, ThrowExiting throwExiting) {
  std::lock_guard lock(r.mutex);
  r.entries.push_back({id, std::this_thread::get_id(), kernelThreadId(), throwExiting});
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

// Exit reached without passing the library's exit or main's return (an exit inside the C
// library): a second exit still finds this one under way. Its status is not known here.
void handler() {
  pid_t none = 0;
  registry().exitingThread.compare_exchange_strong(none, kernelThreadId());
  runAtExit();
}

// ---- Running out of time ----

void writeAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string threadName(pid_t kernelThread) {
  const std::string path = "/proc/self/task/" + std::to_string(kernelThread) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char name[64] = {};
  const ssize_t n = ::read(fd, name, sizeof name - 1);
  ::close(fd);
  std::string text(name, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The engine whose work an entry is, from its own exiting error ("Transcription failed: the
// process is exiting" names "Transcription failed").
std::string describe(const Entry& e) {
  std::string what = "a toolkit thread serving model work";
  if (e.throwExiting) {
    what = "model work";
    try {
      e.throwExiting();
    } catch (const std::exception& error) {
      what = error.what();
      const std::string tail = ": the process is exiting";
      if (what.size() > tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
        what.resize(what.size() - tail.size());
      what = "model work (" + what + ")";
    } catch (...) {
    }
  }
  const std::string name = threadName(e.kernelThread);
  return what + " on thread " + std::to_string(e.kernelThread) + (name.empty() ? "" : " \"" + name + "\"");
}

// Whatever can be written out without waiting for a thread that may never let go of it.
void flushWhatCanBeFlushed() {
  for (FILE* stream : {stdout, stderr}) {
    if (::ftrylockfile(stream) != 0) continue;
    ::fflush_unlocked(stream);
    ::funlockfile(stream);
  }
}

[[noreturn]] void endProcessNow(const Registry& r, const std::string& waitedFor) {
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(workWaitMs.load()));
  flushWhatCanBeFlushed();
  writeAll("Vornic: exit waited " + std::to_string(waited.count()) + " s for " + waitedFor +
           ", which has not ended; the process ends now with status " + std::to_string(r.status.load()) + "\n");
  ::_exit(r.status.load());
}

Clock::time_point exitBegan(const Registry& r) { return Clock::time_point(Clock::duration(r.began.load())); }

}  // namespace

// Entered by every exit of the process: the first does exit's work and goes on to end the
// process; a second, on another thread while the first is under way, must not run exit handlers
// and destructors beside it, so it waits for the first to end the process.
void detail::enterExit(int status) {
  Registry& r = registry();
  const pid_t self = kernelThreadId();
  pid_t first = 0;
  if (r.exitingThread.compare_exchange_strong(first, self) || first == self) {
    runAtExit(status);
    return;
  }
  {
    std::lock_guard lock(r.mutex);
    stopThisThreadForGoodLocked(r);
  }
  sleepUntilTheProcessEnds();
}

namespace {

std::atomic<bool> registeredOnce{false};
void registerHandlerOnce() {
  if (!registeredOnce.exchange(true)) std::atexit(handler);
}

// A thread's first exit step. On the main thread of a program whose main the library did not
// start (it was loaded later), and on a thread that calls exit from inside work, this runs before
// any exit handler and any static destructor, so nothing the work uses, whenever it was built, is
// destroyed first.
struct ExitStep {
  bool mainThread = false;
  bool armed = false;
  ~ExitStep() {
    if (mainThread || (armed && (workOfThisThread || servedByThisThread))) detail::enterExit(1);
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
      r.entries.push_back({id_, std::this_thread::get_id(), kernelThreadId(), throwExiting_});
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
  addEntry(r, own_, nullptr);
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
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = nextId++;
  r.excused.push_back({id_, std::this_thread::get_id(), id_, servedWork(), false, false});
  registry_ = &r;
  // Exit, once it stopped waiting for caller code, no longer waits for this thread's work.
  if (r.begun.load()) r.ended.notify_all();
}

CallerCode::~CallerCode() {
  if (!registry_ || registry_->owner != ::getpid()) return;
  Registry& r = *registry_;
  {
    std::lock_guard lock(r.mutex);
    auto& excused = r.excused;
    const auto own = std::find_if(excused.begin(), excused.end(), [&](const Excused& x) { return x.token == id_; });
    const bool letBe = std::any_of(excused.begin(), excused.end(), [&](const Excused& x) {
      return x.letBe && x.thread == std::this_thread::get_id();
    });
    // Goes no further: a thread whose owner let it be, and, once exit stopped waiting for it, a
    // thread that holds or serves work, which exit no longer waits for and whose work goes on to
    // use what may be being destroyed. Any other goes on: back while exit still waits for it, its
    // work ends at its next step; holding none, it is not exit's to stop. The exiting thread itself
    // runs caller code as exit destroys the program's objects, and must go on to end the process.
    const bool holdsWork = workOfThisThread || servedByThisThread;
    const bool stop = letBe || (r.stoppedWaiting.load() && holdsWork);
    if (!stop || r.exitingThread.load() == kernelThreadId()) {
      if (own != excused.end()) excused.erase(own);
      if (r.begun.load()) r.ended.notify_all();
      return;
    }
    if (own != excused.end()) {
      own->forGood = true;
    } else {
      stopThisThreadForGoodLocked(r);
    }
    r.ended.notify_all();
  }
  sleepUntilTheProcessEnds();
}

bool letBeIfInCallerCode(std::thread::id thread) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  bool found = false;
  for (Excused& x : r.excused) {
    if (x.thread != thread) continue;
    x.letBe = true;
    found = true;
  }
  return found;
}

void onExit(void (*hook)()) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hooks.push_back(hook);
}

void runtimeGrew() { registerHandlerOnce(); }

Waits waits() {
  return {std::chrono::milliseconds(callerCodeWaitMs.load()), std::chrono::milliseconds(workWaitMs.load())};
}

void setWaits(Waits waits) {
  callerCodeWaitMs = waits.callerCodeWait.count();
  workWaitMs = waits.workWait.count();
}

void runAtExit(int status) {
  const pid_t self = ::getpid();
  if (exitRanIn.exchange(self) == self) return;
  Registry& r = registry();
  std::vector<void (*)()> hooks;
  const Clock::time_point start = Clock::now();
  {
    std::lock_guard lock(r.mutex);
    r.status = status;
    r.began = start.time_since_epoch().count();
    r.begun = true;
    hooks = r.hooks;
  }
  // Exit never waits on the network: the downloads and waits of work under way end now.
  ExitSignal::begin();
  for (auto hook : hooks) hook();
  const std::thread::id me = std::this_thread::get_id();
  const std::vector<uint64_t> served = servedWork();
  const Waits limits = waits();
  std::unique_lock lock(r.mutex);
  for (;;) {
    const Clock::time_point now = Clock::now();
    // From here on a thread back from caller code goes no further.
    if (!r.stoppedWaiting.load() && now >= start + limits.callerCodeWait) r.stoppedWaiting = true;
    const bool callersToo = !r.stoppedWaiting.load();
    std::vector<Entry> pending;
    for (const Entry& e : r.entries)
      if (waitsFor(r, e, me, served, callersToo)) pending.push_back(e);
    if (pending.empty() && !(callersToo && callerCodeUnderWay(r, me))) break;
    if (now >= start + limits.workWait) {
      lock.unlock();
      std::string waitedFor;
      for (const Entry& e : pending) waitedFor += (waitedFor.empty() ? "" : ", ") + describe(e);
      endProcessNow(r, waitedFor.empty() ? "caller code" : waitedFor);
    }
    Clock::time_point until = start + limits.workWait;
    if (callersToo) until = std::min(until, start + limits.callerCodeWait);
    r.ended.wait_until(lock, until);
  }
  r.stoppedWaiting = true;
}

void endProcessIfExitRanOutOfTime(const char* what) {
  Registry& r = registry();
  if (!r.begun.load()) return;
  if (Clock::now() < exitBegan(r) + std::chrono::milliseconds(workWaitMs.load())) return;
  endProcessNow(r, what);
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

// A return from main reaches the C library's exit from inside the C library, past the one above.
// So the library starts main itself, in front of the C library's start, and does exit's work as
// main returns, with main's status, before the C library's exit runs anything.
using MainFunction = int (*)(int, char**, char**);
MainFunction programMain = nullptr;
int startedMain(int argc, char** argv, char** envp) {
  const int status = programMain(argc, argv, envp);
  vornic::ExitRule::detail::enterExit(status);
  return status;
}
using StartFunction = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);
}  // namespace

extern "C" __attribute__((visibility("default"), noreturn)) void exit(int status) noexcept {
  vornic::ExitRule::detail::enterExit(status);
  if (const ExitFunction next = cLibraryExit()) next(status);
  std::_Exit(status);
}

extern "C" __attribute__((visibility("default"))) int __libc_start_main(MainFunction main, int argc, char** argv,
                                                                        void (*init)(), void (*fini)(),
                                                                        void (*rtldFini)(), void* stackEnd) {
  const auto next = reinterpret_cast<StartFunction>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  programMain = main;
  return next(startedMain, argc, argv, init, fini, rtldFini, stackEnd);
}

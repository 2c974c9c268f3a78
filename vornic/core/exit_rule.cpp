#include "vornic/core/exit_rule.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <pthread.h>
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

// The C library's list of open streams and its lock (glibc).
extern "C" void* _IO_list_all;
extern "C" void _IO_list_lock();
extern "C" void _IO_list_unlock();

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

// A thread that has run caller code in this process, while it lives (a record is reused once its
// thread has ended). Its own lock, not the rule's, guards the scope it is in, so caller code costs
// no more than that outside exit.
struct ThreadRecord {
  Registry* registry = nullptr;
  std::thread::id thread;
  std::mutex mutex;
  // Guarded by mutex. While depth > 0 the thread is in caller code: its work made before `since`,
  // and the work of others in `served` (a chain on its stack, which stays put while it is in
  // there), are what exit stops waiting for once it stops waiting for caller code.
  int depth = 0;
  uint64_t since = 0;
  const Link* served = nullptr;
  // When the innermost scope began: exit's short wait for this thread counts from here.
  std::chrono::steady_clock::time_point enteredAt{};
  // Exit went on without the work of this thread (its wait ran out while it was in there): back,
  // it must not go on to use what exit may be destroying, so it fails at its next step.
  bool passedOver = false;
  // Its owner let it be while it was in caller code: it ends itself once back.
  bool letBe = false;
  // Guarded by the registry's lock: the thread has ended and the record may be reused.
  bool free = false;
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
  // Threads that have run caller code; their records are never destroyed.
  std::vector<ThreadRecord*> threads;
  // Work exit no longer waits for: held or served by a thread that stayed in caller code past its
  // wait, or by a thread that ended itself.
  std::vector<uint64_t> abandoned;
  std::vector<void (*)()> hooks;
  std::vector<void (*)()> afterWorkHooks;
  // The kernel id of the thread whose exit came first (0: none yet).
  std::atomic<pid_t> exitingThread{0};
  // What exit ends the process with, once it has begun.
  std::atomic<int> status{1};
};

}  // namespace detail

namespace {
using detail::Link;
using detail::Entry;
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

// This process's id and the calling thread's kernel id, kept rather than asked of the kernel on
// every scope; a forked child's forking thread learns its new ones as the child starts.
std::atomic<pid_t> thisProcess{0};
pid_t currentProcess() {
  pid_t self = thisProcess.load(std::memory_order_relaxed);
  if (self == 0) {
    self = ::getpid();
    thisProcess.store(self, std::memory_order_relaxed);
  }
  return self;
}
thread_local pid_t thisKernelThread = 0;
pid_t kernelThreadId() {
  if (thisKernelThread == 0) thisKernelThread = static_cast<pid_t>(::syscall(SYS_gettid));
  return thisKernelThread;
}
[[maybe_unused]] const int forkWatched = ::pthread_atfork(nullptr, nullptr, [] {
  thisProcess = ::getpid();
  thisKernelThread = 0;
});

Registry& registry() {
  const pid_t self = currentProcess();
  Registry* r = currentRegistry.load(std::memory_order_acquire);
  while (!r || r->owner != self) {
    auto* fresh = new Registry;
    fresh->owner = self;
    if (currentRegistry.compare_exchange_strong(r, fresh)) return *fresh;  // the inherited one is left
    delete fresh;
  }
  return *r;
}

// The calling thread's work, innermost first, as chains through the scopes on its stack. Plain
// pointers: nothing of them is destroyed when the thread's exit steps run.
thread_local const Link* workOfThisThread = nullptr;     // held ModelWork
thread_local const Link* servedByThisThread = nullptr;   // work served, and the Serving scopes

std::vector<uint64_t> idsOf(const Link* chain) {
  std::vector<uint64_t> ids;
  for (const Link* l = chain; l; l = l->outer) ids.push_back(l->id);
  return ids;
}

bool contains(const std::vector<uint64_t>& ids, uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// ---- Threads in caller code ----

using detail::ThreadRecord;

// The record of the calling thread in this process; its key hands it back for reuse as the thread
// ends (a thread that ends itself hands it back first).
thread_local ThreadRecord* recordOfThisThread = nullptr;
void recordEnded(void* record);
pthread_key_t recordKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    ::pthread_key_create(&k, recordEnded);
    return k;
  }();
  return key;
}

void recordEnded(void* p) {
  auto* record = static_cast<ThreadRecord*>(p);
  if (recordOfThisThread == record) recordOfThisThread = nullptr;
  Registry& r = *record->registry;
  if (r.owner != currentProcess()) return;  // the parent's, in a forked child
  std::lock_guard lock(r.mutex);
  record->free = true;
}

ThreadRecord& recordOf(Registry& r) {
  ThreadRecord* record = recordOfThisThread;
  if (record && record->registry == &r) return *record;
  {
    std::lock_guard lock(r.mutex);
    const auto reusable = std::find_if(r.threads.begin(), r.threads.end(), [](const ThreadRecord* t) { return t->free; });
    if (reusable != r.threads.end()) {
      record = *reusable;
    } else {
      record = new ThreadRecord;
      record->registry = &r;
      r.threads.push_back(record);
    }
    record->free = false;
    record->thread = std::this_thread::get_id();
    std::lock_guard own(record->mutex);
    record->depth = 0;
    record->since = 0;
    record->served = nullptr;
    record->passedOver = false;
    record->letBe = false;
  }
  recordOfThisThread = record;
  ::pthread_setspecific(recordKey(), record);
  return *record;
}

// Exit's short wait for the work of threads in caller code, counted for each thread from its own
// entry: the work of one that has been in there for `wait` is no longer waited for, and the
// thread is marked so. Returns when the next such wait runs out. The caller holds the registry's
// lock; `self` is the exiting thread.
Clock::time_point passOverCallerCode(Registry& r, std::thread::id self, Clock::time_point now, Clock::duration wait) {
  Clock::time_point next = Clock::time_point::max();
  for (ThreadRecord* record : r.threads) {
    if (record->free || record->thread == self) continue;
    std::lock_guard own(record->mutex);
    if (record->depth == 0) continue;
    // Its work made before it went in, and the work it serves (a chain on its stack, which stays
    // put while it is in there).
    std::vector<uint64_t> ids = idsOf(record->served);
    for (const Entry& e : r.entries)
      if (e.thread == record->thread && e.id < record->since) ids.push_back(e.id);
    std::erase_if(ids, [&](uint64_t id) { return contains(r.abandoned, id); });
    if (ids.empty()) continue;  // nothing of it is waited for
    if (now < record->enteredAt + wait) {
      next = std::min(next, record->enteredAt + wait);
      continue;
    }
    r.abandoned.insert(r.abandoned.end(), ids.begin(), ids.end());
    record->passedOver = true;
  }
  return next;
}

// Whether exit, run on `self` serving `selfServed`, still waits for `e`.
bool waitsFor(const Registry& r, const Entry& e, std::thread::id self, const std::vector<uint64_t>& selfServed) {
  return e.thread != self && !contains(selfServed, e.id) && !contains(r.abandoned, e.id);
}

// Set on a thread that exit went on without while it was in caller code, until its work has
// ended: it fails at its next step, and runs no model meanwhile.
thread_local bool exitWentOnWithoutThisThread = false;

// The process in which this thread of the program's came back from caller code after exit went on
// without it: kept for the thread's life, as the work it unwinds from ends on its way out.
thread_local pid_t leftBehindIn = 0;

// Set on the thread that runs exit's work: exit goes on with it.
thread_local bool thisThreadExits = false;

// Set by a thread for itself: what lets its owner know it has ended.
thread_local void (*endMark)(void*) = nullptr;
thread_local void* endMarkState = nullptr;

// Ends the calling thread, where it can neither return nor unwind: a second exit (exit never
// returns), and a toolkit thread let be by its owner, back from the caller's code with nothing of
// the program's left on its stack (what it would go on to use went with its owner). It keeps
// nobody waiting: its work is no longer waited for, and it ends as the kernel ends a thread, and a
// join of it returns. (ThreadSanitizer's join waits for a thread end it never sees, so such a join
// is not run in that lane.)
[[noreturn]] void endThisThread(Registry& r) {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [&](const Entry& e) { return e.thread == self; });
    for (uint64_t id : idsOf(servedByThisThread)) r.abandoned.push_back(id);
    if (ThreadRecord* record = recordOfThisThread; record && record->registry == &r) record->free = true;
    r.ended.notify_all();
  }
  if (endMark) endMark(endMarkState);
  for (;;) ::syscall(SYS_exit, 0);
}

void addEntry(Registry& r, uint64_t id, ThrowExiting throwExiting) {
  std::lock_guard lock(r.mutex);
  r.entries.push_back({id, std::this_thread::get_id(), kernelThreadId(), throwExiting});
}

void removeEntry(Registry* r, uint64_t id) {
  // Made in the parent of a forked child: that registry is not this process's.
  if (r->owner != currentProcess()) return;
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

// Whatever the program's streams hold that can be written out without waiting for a thread that
// may never let go of them. The list of streams is read under the C library's own lock for it, so
// that no stream closed meanwhile is read; a stuck thread may hold that lock (inside fopen or
// fclose), so another thread takes it, and after a short wait without it only the standard
// streams, which are never freed, are written out. Each stream is skipped while a thread holds it.
void flushWhatCanBeFlushed() {
  struct ListHeld {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool done = false;
  };
  auto* list = new ListHeld;  // left: its thread may never get the lock
  bool held = false;
  try {
    std::thread([list] {
      ::_IO_list_lock();
      std::unique_lock lock(list->mutex);
      list->held = true;
      list->changed.notify_all();
      list->changed.wait(lock, [list] { return list->done; });
      ::_IO_list_unlock();
    }).detach();
    std::unique_lock lock(list->mutex);
    held = list->changed.wait_for(lock, std::chrono::milliseconds(200), [list] { return list->held; });
  } catch (const std::exception&) {
  }
  const auto flush = [](FILE* stream) {
    if (::ftrylockfile(stream) != 0) return;
    ::fflush_unlocked(stream);
    ::funlockfile(stream);
  };
  if (held) {
    for (FILE* stream = reinterpret_cast<FILE*>(_IO_list_all); stream; stream = stream->_chain) flush(stream);
    std::lock_guard lock(list->mutex);
    list->done = true;
    list->changed.notify_all();
  } else {
    flush(stdout);
    flush(stderr);
  }
}

[[noreturn]] void endProcessNow(const Registry& r, const std::string& waitedFor) {
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(workWaitMs.load()));
  flushWhatCanBeFlushed();
  writeAll("Vornic: exit waited " + std::to_string(waited.count()) + " s for " + waitedFor +
           ", which has not ended; the process ends now with status " + std::to_string(r.status.load()) + "\n");
  ::_exit(r.status.load());
}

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
  // Exit does not wait for the work this thread holds, and a join of it returns.
  endThisThread(r);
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
      link_ = {id_, workOfThisThread, throwExiting_};
      workOfThisThread = &link_;
      registry_ = &r;
      return;
    }
  }
  throwExiting_();
  throw ExitingError();  // an engine's throwExiting always throws
}

// The thread's work has all ended: nothing of it is left to fail.
static void noteWorkLeft() {
  if (!workOfThisThread && !servedByThisThread) exitWentOnWithoutThisThread = false;
}

ModelWork::~ModelWork() {
  workOfThisThread = link_.outer;
  noteWorkLeft();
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
  noteWorkLeft();
  removeEntry(registry_, own_);
}

bool leftBehind() { return leftBehindIn != 0 && leftBehindIn == currentProcess(); }

void failIfExitWentOn() {
  if (!exitWentOnWithoutThisThread) return;
  for (const Link* l = workOfThisThread; l; l = l->outer)
    if (l->throwExiting) {
      l->throwExiting();
      break;
    }
  throw ExitingError();
}

CallerCode::CallerCode() {
  Registry& r = registry();
  ThreadRecord& record = recordOf(r);
  record_ = &record;
  {
    std::lock_guard own(record.mutex);
    outerSince_ = record.since;
    outerServed_ = record.served;
    outerEnteredAt_ = record.enteredAt;
    record.since = nextId++;
    record.served = servedByThisThread;
    record.enteredAt = Clock::now();
    ++record.depth;
  }
  // Exit's wait for this thread's work runs out from now. Seen after the record's lock: exit, had it
  // looked at the record before, had begun by then.
  if (r.begun.load()) {
    std::lock_guard lock(r.mutex);
    r.ended.notify_all();
  }
}

CallerCode::~CallerCode() {
  if (!left_) end();
}

void CallerCode::leave() {
  left_ = true;
  if (!end()) return;
  for (const Link* l = workOfThisThread; l; l = l->outer)
    if (l->throwExiting) {
      l->throwExiting();
      break;
    }
  throw ExitingError();
}

bool CallerCode::end() {
  ThreadRecord& record = *record_;
  Registry& r = *record.registry;
  if (r.owner != currentProcess()) return false;  // entered in the parent of a forked child
  bool endHere = false;
  bool wentOn = false;
  {
    std::lock_guard own(record.mutex);
    --record.depth;
    record.since = outerSince_;
    record.served = outerServed_;
    record.enteredAt = outerEnteredAt_;
    // A toolkit thread (one that marks its end for its owner) is let be by its owner instead.
    const bool toolkitThread = endMark != nullptr;
    // Exit waited for the work of a thread of the program's and went on without it (its wait ran
    // out while it was in there): what the code that ran the caller's uses may be destroyed from
    // then on, so it fails here, at once. Work exit never waited for runs on as in any program.
    wentOn = !toolkitThread && r.begun.load() && !thisThreadExits && r.exitingThread.load() != kernelThreadId() &&
             record.passedOver;
    // A toolkit thread exit went on without goes on to its next step and fails there, running
    // no model meanwhile; one its owner let be ends itself instead once back from the caller's
    // code, as what it would go on to use went with its owner.
    if (record.passedOver) exitWentOnWithoutThisThread = true;
    if (wentOn) leftBehindIn = r.owner;
    if (record.depth == 0) record.passedOver = false;
    endHere = record.letBe && record.depth == 0 && r.exitingThread.load() != kernelThreadId();
  }
  if (endHere) endThisThread(r);
  if (r.begun.load()) {
    std::lock_guard lock(r.mutex);
    r.ended.notify_all();
  }
  return wentOn;
}

bool letBeIfInCallerCode(std::thread::id thread) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (ThreadRecord* record : r.threads) {
    if (record->free || record->thread != thread) continue;
    std::lock_guard own(record->mutex);
    if (record->depth == 0) return false;
    record->letBe = true;
    return true;
  }
  return false;
}

void detail::setEndMark(void (*mark)(void*), void* state) {
  endMark = mark;
  endMarkState = state;
}

void onExit(void (*hook)()) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hooks.push_back(hook);
}

void onExitAfterWork(void (*hook)()) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.afterWorkHooks.push_back(hook);
}

bool exitsOnThisThread() { return thisThreadExits && exitRanIn.load() == currentProcess(); }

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
  thisThreadExits = true;
  std::vector<void (*)()> hooks;
  const Clock::time_point start = Clock::now();
  {
    std::lock_guard lock(r.mutex);
    r.status = status;
    r.begun = true;
    hooks = r.hooks;
  }
  // Exit never waits on the network: the downloads and waits of work under way end now.
  ExitSignal::begin();
  for (auto hook : hooks) hook();
  const std::thread::id me = std::this_thread::get_id();
  const std::vector<uint64_t> served = idsOf(servedByThisThread);
  const Waits limits = waits();
  std::unique_lock lock(r.mutex);
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point nextPassOver = passOverCallerCode(r, me, now, limits.callerCodeWait);
    std::vector<Entry> pending;
    for (const Entry& e : r.entries)
      if (waitsFor(r, e, me, served)) pending.push_back(e);
    if (pending.empty()) break;
    if (now >= start + limits.workWait) {
      lock.unlock();
      std::string waitedFor;
      for (const Entry& e : pending) waitedFor += (waitedFor.empty() ? "" : ", ") + describe(e);
      endProcessNow(r, waitedFor);
    }
    r.ended.wait_until(lock, std::min(start + limits.workWait, nextPassOver));
  }
  const std::vector<void (*)()> afterWork = r.afterWorkHooks;
  lock.unlock();
  for (auto hook : afterWork) hook();
}

void endProcessIfExitRanOutOfTime(const char* what, Clock::time_point waitBegan) {
  Registry& r = registry();
  if (!r.begun.load()) return;
  if (Clock::now() < waitBegan + std::chrono::milliseconds(workWaitMs.load())) return;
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

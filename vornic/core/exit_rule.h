#pragma once
// The toolkit's one rule for exit, used by every engine.
//
// Exit destroys static objects (the model runtime's, the standard library's, libcurl's) that
// model work uses. So every public call that runs model work holds a ModelWork for its whole
// length, and every toolkit thread that runs part of such a call (a synthesis lane, a session's
// worker) holds a Serving scope while it does. Then, once exit begins:
//   - no new model work starts: making a ModelWork throws the engine's own exiting error;
//   - work under way ends at its next step (a window, a chunk, a generation step): step()
//     throws that error, and the waits of that work on the network end at once (ExitSignal);
//   - exit waits for every ModelWork to end, by its error or its result, before anything is
//     destroyed; what such work uses that the toolkit owns is never destroyed.
// Exit never waits for the thread that called it, nor for work that thread runs for another
// (exit from a callback, a log observer or a lane), and does its work once per process however
// many times its handler runs.
//
// Caller code run inside work or on a toolkit thread (a callback, a progress handler, a log
// observer) runs in a CallerCode scope. It may be waiting for the exiting thread itself, so exit
// waits only a short time (callerCodeWait, from each thread's own entry) for the work of a thread
// in caller code. Back while exit still waits for it, the thread goes on and its work ends at its
// next step with the exiting error; back after exit waited for its work and went on without it, it
// fails at once, touching nothing of the engine exit may have destroyed. A thread whose work exit
// never waited for runs on as in any program. The toolkit never ends nor parks a thread of the
// program's. Exit's waits are
// bounded: when what one waits for has not ended within
// workWait of the start of that wait, it writes one line naming it to standard error and ends the
// process at once with exit's status. The program's own exit handlers and destructors are never
// timed nor cut.
//
// Exit's work runs first thing in exit(), on whichever thread calls it (the library puts itself
// in front of the C library's exit), and as main returns (the library starts main itself); a
// second exit while the first is under way leaves the process to the first. Where exit
// was reached some other way, an exit handler does it. A second exit, which can neither return nor
// unwind, ends its own thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "vornic/core/error.h"
#include "vornic/core/exit_signal.h"
#include "vornic/core/timed_lock.h"

namespace vornic::ExitRule {

// Throws an engine's own "the process is exiting" error.
using ThrowExiting = void (*)();

// Thrown in place of an engine's exiting error by a ThrowExiting that returned.
class ExitingError : public Error {
 public:
  ExitingError() : Error("Model work failed: the process is exiting") {}
};

namespace detail {
struct Registry;
struct ThreadRecord;
// Where every exit of the process begins, with the status it ends the process with when known.
void enterExit(int status);
// One scope in the chain of a thread's scopes, innermost first.
struct Link {
  uint64_t id;
  const Link* outer;
  ThrowExiting throwExiting = nullptr;  // a ModelWork's; none for served work
};
}  // namespace detail

// Exit has begun in this process.
bool hasBegun();

// Held by a public call that runs model work, for the whole call. Nests on one thread.
class ModelWork {
 public:
  // Throws through throwExiting when exit has begun: no new work starts.
  explicit ModelWork(ThrowExiting throwExiting);
  ~ModelWork();
  ModelWork(const ModelWork&) = delete;
  ModelWork& operator=(const ModelWork&) = delete;

  // Called at each step of the work: throws the exiting error once exit has begun.
  void step() const;

  // Runs the work's steps; a step that fails once exit has begun (a download exit cut short, a
  // wait it ended, a step() of a callee) fails the call with the exiting error.
  template <class Steps>
  decltype(auto) run(Steps&& steps) const {
    try {
      return std::forward<Steps>(steps)();
    } catch (...) {
      rethrowAtExit();
    }
  }

  // Names this work for a toolkit thread that runs part of it (Serving).
  uint64_t id() const { return id_; }

 private:
  [[noreturn]] void rethrowAtExit() const;

  ThrowExiting throwExiting_;
  uint64_t id_;
  detail::Registry* registry_ = nullptr;
  detail::Link link_{};
  ExitSignal::WaitedOnAtExit waitedOn_;
};

// Takes the lock of an object whose calls run model work. Its holder may call user code with it
// held (a log observer, a progress callback) that calls exit and so never lets go: a wait for the
// lock ends at exit with the work's exiting error rather than keeping exit waiting for ever.
template <class TimedMutex>
std::unique_lock<TimedMutex> lockFor(TimedMutex& mutex, const ModelWork& work) {
  std::unique_lock lock(mutex, std::defer_lock);
  while (!TimedLock::tryFor(lock, std::chrono::milliseconds(20))) work.step();
  return lock;
}

// The innermost ModelWork of the calling thread (0: none), for handing to a Serving scope.
uint64_t currentWork();

// Held by a toolkit thread while it runs part of another thread's ModelWork (`work`, 0 for
// none: the thread then works for nobody else). Exit waits for this thread to leave the scope;
// and exit called from this thread (by a callback or log observer inside the part) waits
// neither for itself nor for `work`, whose caller waits for this thread.
class Serving {
 public:
  explicit Serving(uint64_t work);
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  uint64_t work_;
  uint64_t own_;
  detail::Registry* registry_ = nullptr;
  detail::Link served_{};
  detail::Link ownLink_{};
  ExitSignal::WaitedOnAtExit waitedOn_;
};

// Called once as exit begins, before exit waits, on the exiting thread: an engine fails the
// callers that wait for its own threads to take up their work (those threads take no more).
// Runs with no lock of the rule held.
void onExit(void (*hook)());

// Called once exit's wait for model work is over, on the exiting thread, before exit goes on to
// the program's exit handlers and destructors: what the work logged as it ended is handed over.
// Runs with no lock of the rule held.
void onExitAfterWork(void (*hook)());

// Whether exit's work runs on the calling thread: exit has begun there, and the program's exit
// handlers and destructors run on it next.
bool exitsOnThisThread();

// Called by the model runtime after it may have built objects of its own that exit destroys (a
// model's load, its first prediction): makes sure exit's handler is registered, for an exit that
// reaches neither the library's exit nor a return from main.
void runtimeGrew();

// Held while the toolkit runs caller code: a callback, a progress handler, a log observer, on any
// thread. The caller code may be waiting for the exiting thread, so exit waits for the work of a
// thread in there only callerCodeWait from that thread's own entry, and then neither for the work
// it holds nor for the work it serves; a thread in there that holds no work is not waited for at
// all. A thread that comes back while exit still waits for it goes on, and its work ends at its
// next step. A thread of the program's that comes back after exit waited for its work and went on
// without it (its wait ran out) fails at once as the scope is left (leave(), which callerCode()
// calls): the code that ran the caller's may be in an engine exit has destroyed since, so none of
// it may go on; what its way out still runs must use only what the call itself keeps alive (a
// state block it shares with its engine). A thread whose work exit never waited for (it holds
// none) goes on as in any program: a call whose object exit may have destroyed meanwhile learns
// that from state the call itself holds. A toolkit thread its owner let be (letBeIfInCallerCode)
// ends itself once back from the outermost scope instead, as what it would go on to use went with
// its owner; a join of it returns. Work started inside the scope is waited for as any other. Nests.
// Cheap outside exit: a lock of the thread's own, a clock read, and no allocation but the thread's
// first.
class CallerCode {
 public:
  CallerCode();
  // Leaves the scope if leave() did not (a destructor cannot fail the call).
  ~CallerCode();
  CallerCode(const CallerCode&) = delete;
  CallerCode& operator=(const CallerCode&) = delete;

  // Leaves the scope, once the caller's code has returned. On a thread of the program's that exit
  // went on without meanwhile, throws the innermost work's exiting error (ExitingError when none
  // has one), so that the toolkit's code after the caller's does not go on.
  void leave();

 private:
  // Whether exit went on without this thread while it was in there.
  bool end();

  bool left_ = false;
  detail::ThreadRecord* record_ = nullptr;
  // The enclosing scope's, restored as this one ends.
  uint64_t outerSince_ = 0;
  const detail::Link* outerServed_ = nullptr;
  std::chrono::steady_clock::time_point outerEnteredAt_{};
};

// Whether this thread came back from caller code after exit went on without it (for the rest of
// its life: the work it unwinds from ends on its way out): the toolkit's catch blocks that would go
// on to use their engine rethrow at once on it, touching nothing, as exit may have destroyed that
// engine.
bool leftBehind();

// Called before a model runs (a load, a prediction): throws the innermost work's exiting error on
// a thread that exit went on without while it was in caller code, so that it runs no model while
// exit destroys what models use. Otherwise returns.
void failIfExitWentOn();

// For an object ending a thread it owns once exit has begun: whether `thread` is in caller code.
// Such a thread may never come back (it may be waiting for the exiting thread), so the object lets
// it be instead of waiting; it is marked so, and ends itself once back, as what it would go on to
// use goes with its owner.
bool letBeIfInCallerCode(std::thread::id thread);

// Runs caller code in a CallerCode scope, and leaves it as the call returns: fails at once with
// the exiting error on a thread that exit went on without meanwhile (CallerCode::leave()).
template <class Call>
decltype(auto) callerCode(Call&& call) {
  using Result = std::invoke_result_t<Call>;
  CallerCode scope;
  if constexpr (std::is_void_v<Result>) {
    std::forward<Call>(call)();
    scope.leave();
  } else if constexpr (std::is_reference_v<Result>) {
    Result result = std::forward<Call>(call)();
    scope.leave();
    return std::forward<Result>(result);
  } else {
    Result result = std::forward<Call>(call)();
    scope.leave();
    return result;
  }
}

// How long exit waits: for the work of threads in caller code, and, in each of its waits, for
// what that wait waits for to end before it ends the process without waiting further.
struct Waits {
  std::chrono::milliseconds callerCodeWait;
  std::chrono::milliseconds workWait;
};
Waits waits();
// Tests shorten them.
void setWaits(Waits waits);

// Exit's work; what the handlers call, with the status the process will end with when known
// (a bound on exit that runs out ends the process with it). Public for tests.
void runAtExit(int status = 1);

// For a toolkit wait at exit that began at `waitBegan` (an object ending its thread): once exit has
// begun and that wait has lasted workWait, ends the process at once with exit's status, after a
// line on standard error naming `what` it was still waiting for. Otherwise returns.
void endProcessIfExitRanOutOfTime(const char* what, std::chrono::steady_clock::time_point waitBegan);

namespace detail {
// Run by a thread that ends itself (stopped by exit) just before it ends: `mark` lets an owner
// waiting to join it know it has ended. Set by the thread for itself.
void setEndMark(void (*mark)(void*), void* state);
}  // namespace detail

}  // namespace vornic::ExitRule

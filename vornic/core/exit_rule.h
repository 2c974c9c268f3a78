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
// Caller code run inside work (a callback, a progress handler, a log observer) runs in a
// CallerCode scope: exit does not wait for a thread that is in caller code, which may be waiting
// for the exiting thread itself; and such a thread that comes back into the toolkit after exit
// began goes no further (it sleeps until the process ends).
//
// Exit's work runs first thing in exit(), on whichever thread calls it (the library puts itself
// in front of the C library's exit), and in a return from main at the main thread's first exit
// step; a second exit while the first is under way waits for the first to end the process.
// Where exit was reached some other way, an exit handler does it, registered as the first work
// begins and again each time the model runtime has built more of its own objects
// (runtimeGrew()).
#include <chrono>
#include <cstdint>
#include <mutex>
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
// Where every exit of the process begins.
void enterExit();
// One scope in the chain of a thread's scopes, innermost first.
struct Link {
  uint64_t id;
  const Link* outer;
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

// Called by the model runtime after it may have built objects of its own that exit destroys (a
// model's load, its first prediction): exit's handler is registered again, to run before them.
void runtimeGrew();

// Held while the toolkit runs caller code inside work or a toolkit thread: a callback, a progress
// handler, a log observer. Exit does not wait for the thread while it is in there, nor for the
// work it holds or serves (the caller code may be waiting for the exiting thread). Leaving the
// scope once exit has begun does not return: the thread sleeps until the process ends, as what
// its work would go on to use may be being destroyed. Work started inside the scope is waited for
// as any other. Nests.
class CallerCode {
 public:
  CallerCode();
  ~CallerCode();
  CallerCode(const CallerCode&) = delete;
  CallerCode& operator=(const CallerCode&) = delete;

 private:
  detail::Registry* registry_ = nullptr;  // null: the thread held no work, nothing to record
  uint64_t id_ = 0;
};

// Runs caller code in a CallerCode scope.
template <class Call>
decltype(auto) callerCode(Call&& call) {
  const CallerCode scope;
  return std::forward<Call>(call)();
}

// Exit's work; what the handlers call. Public for tests.
void runAtExit();

}  // namespace vornic::ExitRule

#pragma once
// Splits the partial text of a live transcript into committed text, which no longer changes,
// and ghost text, which the next partial text replaces. Text is committed through the last
// punctuation mark of a partial text, on an end of utterance, by hand, and (when enabled)
// after a quiet time without new partial text.
//
// Thread safety: operations may be called from any thread and run one at a time. The update
// callback is called after the layer has released itself, so it may call back into it, and
// receives the updates one at a time in the order they were made (a quiet-time commit never
// arrives after a newer partial text). An operation returns once its update has been handed
// over, except one called from inside the callback: its update follows the one being handed.
// The quiet-time timer never waits for another thread's hand-over: its commit is queued and
// handed over by the thread already delivering, so a callback may cancel the timer at any
// moment without waiting for itself. Whichever thread hands an update over, an exception the
// callback throws for it reaches the operation that made it; one thrown for a quiet-time
// commit, or for an update made inside the callback on the timer's thread, is logged.
// Exit (vornic/core/exit_rule.h): once it begins the timer commits nothing more, and an
// operation called from work that exit waits for stops waiting for a hand-over on another
// thread (whose callback may have ended the process).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "vornic/core/app_logger.h"
#include "vornic/core/lifetime.h"
#include "vornic/core/owned_thread.h"

namespace vornic {

struct CommitReason {
  enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
  Kind kind = Kind::manualCommit;
  // The mark (UTF-8) that caused a punctuation commit; empty for the other kinds.
  std::string mark;

  static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
  static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
  static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
  static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
  bool operator==(const CommitReason&) const = default;
};

struct CommitLayerUpdate {
  std::string committedText;
  std::string ghostText;
  // Committed text directly followed by ghost text (no separator added).
  std::string totalText;
  // Absent for a partial text without a mark and for reset().
  std::optional<CommitReason> lastCommitReason;
  std::chrono::system_clock::time_point timestamp;
};

class PunctuationCommitLayer {
 public:
  using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;
  // Waits out the quiet time, returning early once stop is requested. Tests pass a manual clock.
  using QuietTimeWait = std::function<void(std::chrono::nanoseconds duration, std::stop_token stop)>;

  // debounceTimeout in seconds; throws std::invalid_argument when it is negative, not finite or
  // longer than 64 bits of nanoseconds hold. Marks are Unicode code points.
  PunctuationCommitLayer(double debounceTimeout, std::set<char32_t> punctuationMarks, bool commitOnTimeout,
                         QuietTimeWait wait = {});
  // Stops and joins the quiet-time timer.
  ~PunctuationCommitLayer();
  PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
  PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

  // Commits through the last mark of the text (plus the white space after it, or one space);
  // without a mark the whole text becomes ghost text and the quiet-time timer starts.
  CommitLayerUpdate processPartialText(const std::string& text);
  CommitLayerUpdate processEOU();
  CommitLayerUpdate manualCommit();
  void reset();
  void setUpdateCallback(UpdateCallback callback);

  double debounceTimeout() const { return debounceTimeout_; }
  bool commitOnTimeout() const { return commitOnTimeout_; }

 private:
  CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason) const;
  // Appends the ghost text to the committed text, with one space between when needed.
  void joinGhostTextLocked();
  CommitLayerUpdate commitLocked(CommitReason reason);
  // Stops the running timer; the returned thread is joined by its destructor, outside the lock.
  ExitRule::OwnedThread takeTimerLocked();
  void startDebounceTimerLocked();
  void runTimer(std::stop_token stop, std::chrono::nanoseconds timeout, bool commitOnTimeout);
  // Queues the update for the callback in the order of making; called with the lock held.
  uint64_t enqueueLocked(const CommitLayerUpdate& update, bool byTimer = false);
  // Hands the queued updates to the callback in order, up to and including `sequence`, then
  // throws what the callback threw for that update (or, after it, for one made inside the
  // callback on this thread).
  void deliver(uint64_t sequence);
  // Makes this thread the one handing over and empties the queue; the lock is held on entry
  // and on return. Returns what the callback threw for an update made inside it; nothing, with
  // the lock not held, when exit destroyed the layer while the callback ran (nothing of it may be
  // touched then).
  std::optional<std::exception_ptr> handOverLocked(std::unique_lock<std::mutex>& lock);

  // Who learns what the callback throws for an update.
  enum class Maker {
    // An operation waiting in deliver() for it.
    caller,
    // An operation called from inside the callback, which has returned: the deliverer.
    callback,
    // The quiet-time timer: logged.
    timer,
  };
  struct Pending {
    CommitLayerUpdate update;
    // The callback of the moment the update was made. Shared, not copied: a copy or the end of
    // the caller's closure runs the caller's code, which must not happen under the lock.
    std::shared_ptr<const UpdateCallback> callback;
    Maker maker;
  };

  const double debounceTimeout_;
  const std::set<char32_t> punctuationMarks_;
  const bool commitOnTimeout_;
  QuietTimeWait wait_;

  // Whether the layer is still alive, for a thread back from the callback: a layer that lives for
  // the program may be destroyed by exit meanwhile (exit never waits for it: it runs no model).
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();

  mutable std::mutex mutex_;
  std::string committedText_;
  std::string ghostText_;
  std::chrono::system_clock::time_point lastUpdateTime_;
  ExitRule::OwnedThread debounceTask_;
  // A timer cancelled while it hands over is joined later: its own callback may have cancelled
  // it, and a callback may never return (it may end the process).
  ExitRule::OwnedThread retiredTimer_;
  // Replaced under the lock; the one replaced is let go after it (see Pending).
  std::shared_ptr<const UpdateCallback> updateCallback_;
  AppLogger logger_{"PunctuationCommitLayer"};
  // Updates made and not yet handed to the callback.
  std::deque<Pending> pending_;
  // What the callback threw for an awaited update another thread handed over, by sequence.
  std::map<uint64_t, std::exception_ptr> failures_;
  uint64_t made_ = 0;
  uint64_t delivered_ = 0;
  bool delivering_ = false;
  std::thread::id deliverer_;
  std::condition_variable_any deliveredChanged_;
};

}  // namespace vornic

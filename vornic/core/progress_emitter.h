#pragma once
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "vornic/core/async_stream.h"

namespace vornic {

// Feeds a caller-visible stream of progress fractions in [0, 1] for long transcriptions.
// A session starts with 0.0 and finishes with 1.0 (or an error). Operations are serialised.
class ProgressEmitter {
 public:
  ProgressEmitter() = default;

  // The current stream, starting one (and yielding 0.0) when there is none.
  AsyncStream<double> ensureSession();
  // Clamped to [0, 1]; dropped while no session is active.
  void report(double progress);
  // Yields 1.0 and ends the stream; nothing when no session is active.
  void finishSession();
  // Ends the stream with the error, whether or not a session is active.
  void failSession(std::exception_ptr error);
  // finishSession() (no error) or failSession() in two steps, for a caller that holds a lock of
  // its own: the session is let go at once (reports no longer reach it, and the next
  // ensureSession() starts a new stream), and the returned call ends its stream. Ending it runs
  // the stream's termination handler, the caller's code: make the call once that lock is let go.
  [[nodiscard]] std::function<void()> endSessionLater(std::exception_ptr error);

 private:
  AsyncStream<double> startSessionLocked();
  // Lets the session go and hands back the end of its stream.
  std::function<void()> letGo(std::exception_ptr error, bool finishing);

  std::mutex mutex_;
  std::optional<AsyncStream<double>::Continuation> continuation_;
  std::optional<AsyncStream<double>> streamStorage_;
  bool isActive_ = false;
};

}  // namespace vornic

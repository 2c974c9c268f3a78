#include "vornic/core/progress_emitter.h"

#include <algorithm>

namespace vornic {

AsyncStream<double> ProgressEmitter::startSessionLocked() {
  if (streamStorage_) return *streamStorage_;
  auto [stream, continuation] = AsyncStream<double>::makeStream();
  continuation_ = continuation;
  streamStorage_ = stream;
  isActive_ = true;
  continuation.yield(0.0);
  return stream;
}

AsyncStream<double> ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  return startSessionLocked();
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  if (!isActive_ || !continuation_) return;
  continuation_->yield(std::clamp(progress, 0.0, 1.0));
}

// The stream ends with no lock held: ending it runs its termination handler, user code.
void ProgressEmitter::finishSession() { letGo(nullptr, true)(); }

void ProgressEmitter::failSession(std::exception_ptr error) { letGo(error, false)(); }

std::function<void()> ProgressEmitter::endSessionLater(std::exception_ptr error) { return letGo(error, !error); }

std::function<void()> ProgressEmitter::letGo(std::exception_ptr error, bool finishing) {
  std::optional<AsyncStream<double>::Continuation> ending;
  // The emitter's copy of the stream leaves with the end: when the caller kept none, dropping
  // the last copy ends the stream too, and runs its termination handler.
  std::optional<AsyncStream<double>> stream;
  {
    std::lock_guard lock(mutex_);
    // Finishing ends only an active session; a failure ends whatever stream there is.
    if (finishing && !isActive_) return [] {};
    ending.swap(continuation_);
    stream.swap(streamStorage_);
    isActive_ = false;
    if (ending && finishing) ending->yield(1.0);
  }
  return [ending = std::move(ending), stream = std::move(stream), error]() mutable {
    if (ending) ending->finish(error);
    stream.reset();
  };
}

}  // namespace vornic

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
void ProgressEmitter::finishSession() {
  std::optional<AsyncStream<double>::Continuation> ending;
  {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    ending.swap(continuation_);
    streamStorage_.reset();
    isActive_ = false;
    if (ending) ending->yield(1.0);
  }
  if (ending) ending->finish();
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::optional<AsyncStream<double>::Continuation> ending;
  {
    std::lock_guard lock(mutex_);
    ending.swap(continuation_);
    streamStorage_.reset();
    isActive_ = false;
  }
  if (ending) ending->finish(error);
}

}  // namespace vornic

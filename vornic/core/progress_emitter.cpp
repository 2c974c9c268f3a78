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

void ProgressEmitter::finishSession() {
  std::lock_guard lock(mutex_);
  if (!isActive_) return;
  if (continuation_) {
    continuation_->yield(1.0);
    continuation_->finish();
  }
  continuation_.reset();
  streamStorage_.reset();
  isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (continuation_) continuation_->finish(error);
  continuation_.reset();
  streamStorage_.reset();
  isActive_ = false;
}

}  // namespace vornic

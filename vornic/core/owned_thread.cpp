#include "vornic/core/owned_thread.h"

#include <chrono>
#include <optional>

#include "vornic/core/exit_rule.h"

namespace vornic::ExitRule {

void OwnedThread::markEndedOnStop(Ended* ended) {
  detail::setEndMark([](void* state) { static_cast<Ended*>(state)->mark(); }, ended);
}

bool OwnedThread::end() {
  if (!thread_.joinable()) return true;
  if (process_ != ::getpid()) {
    // A forked child's copy: its thread is the parent's, to neither join nor detach here. Kept
    // unjoined for the process's life.
    static_cast<void>(new std::jthread(std::move(thread_)));
    return false;
  }
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return false;
  }
  {
    std::unique_lock lock(ended_->mutex);
    // The bound counts this wait only, from its own start once exit has begun.
    std::optional<std::chrono::steady_clock::time_point> waitBegan;
    // Checked again and again: the thread may go into caller code at any moment while it ends.
    while (!ended_->ended) {
      if (hasBegun()) {
        if (!waitBegan) waitBegan = std::chrono::steady_clock::now();
        if (letBeIfInCallerCode(thread_.get_id())) {
          lock.unlock();
          thread_.detach();
          return false;
        }
        endProcessIfExitRanOutOfTime("a toolkit thread to end", *waitBegan);
      }
      ended_->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  // Past its body: only the thread's own end remains.
  thread_.join();
  return true;
}

bool OwnedThread::hasEnded() const {
  if (!ended_) return true;
  std::lock_guard lock(ended_->mutex);
  return ended_->ended;
}

}  // namespace vornic::ExitRule

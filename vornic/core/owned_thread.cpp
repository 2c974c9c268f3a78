#include "vornic/core/owned_thread.h"

#include <chrono>

#include "vornic/core/exit_rule.h"

namespace vornic::ExitRule {

bool OwnedThread::end() {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return false;
  }
  {
    std::unique_lock lock(ended_->mutex);
    // Checked again and again: the thread may go into caller code at any moment while it ends.
    while (!ended_->ended) {
      if (hasBegun()) {
        if (letBeIfInCallerCode(thread_.get_id())) {
          lock.unlock();
          thread_.detach();
          return false;
        }
        endProcessIfExitRanOutOfTime("a toolkit thread to end");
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

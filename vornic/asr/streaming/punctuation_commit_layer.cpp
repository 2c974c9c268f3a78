#include "vornic/asr/streaming/punctuation_commit_layer.h"

#include <cmath>
#include <condition_variable>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vornic/core/error.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/exit_signal.h"

namespace vornic {

namespace {

struct CodePoint {
  char32_t value;
  size_t begin;  // byte offset
  size_t end;
};

// UTF-8 to code points with their byte ranges; a malformed byte stands for itself.
std::vector<CodePoint> codePoints(const std::string& text) {
  std::vector<CodePoint> out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + length > text.size()) length = 1;
    char32_t value = length == 1 ? b : (b & (0xFF >> (length + 1)));
    bool valid = true;
    for (size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      value = (value << 6) | (c & 0x3F);
    }
    if (!valid) {
      length = 1;
      value = b;
    }
    out.push_back({value, i, i + length});
    i += length;
  }
  return out;
}

// Unicode white space, line breaks included.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool endsWithWhiteSpace(const std::string& text) {
  auto points = codePoints(text);
  return !points.empty() && isWhiteSpace(points.back().value);
}

std::string totalText(const std::string& committed, const std::string& ghost) {
  if (ghost.empty()) return committed;
  if (committed.empty()) return ghost;
  return committed + ghost;
}

void sleepUntilStopped(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
}

}  // namespace

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<char32_t> punctuationMarks,
                                               bool commitOnTimeout, QuietTimeWait wait)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      wait_(wait ? std::move(wait) : QuietTimeWait(sleepUntilStopped)),
      lastUpdateTime_(std::chrono::system_clock::now()) {
  // 2^63 nanoseconds is the first value the timer cannot count.
  if (!std::isfinite(debounceTimeout) || debounceTimeout < 0 || debounceTimeout * 1e9 >= 0x1p63)
    throw std::invalid_argument("debounceTimeout must be a finite, non-negative number of seconds");
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
  lifetime_->end();
  ExitRule::OwnedThread timer, retired;
  {
    std::lock_guard lock(mutex_);
    timer = std::move(debounceTask_);
    retired = std::move(retiredTimer_);
  }
  // A static layer is destroyed by exit, which a quiet-time callback may have called on the
  // timer's own thread, or which may find the timer inside the callback: such a timer is let be.
  timer.end();
  retired.end();
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
  std::shared_ptr<const UpdateCallback> replaced;
  if (callback) replaced = std::make_shared<const UpdateCallback>(std::move(callback));
  {
    std::lock_guard lock(mutex_);
    updateCallback_.swap(replaced);
  }
  // The callback replaced ends here, after the lock: its captured state is the caller's, and
  // its end may wait for a thread that waits for this layer.
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdate(std::optional<CommitReason> reason) const {
  return {committedText_, ghostText_, totalText(committedText_, ghostText_), std::move(reason),
          std::chrono::system_clock::now()};
}

uint64_t PunctuationCommitLayer::enqueueLocked(const CommitLayerUpdate& update, bool byTimer) {
  const bool insideCallback = delivering_ && deliverer_ == std::this_thread::get_id();
  const Maker maker = insideCallback ? Maker::callback : byTimer ? Maker::timer : Maker::caller;
  pending_.push_back({update, updateCallback_, maker});
  return ++made_;
}

std::optional<std::exception_ptr> PunctuationCommitLayer::handOverLocked(std::unique_lock<std::mutex>& lock) {
  const std::shared_ptr<Lifetime> lifetime = lifetime_;
  delivering_ = true;
  deliverer_ = std::this_thread::get_id();
  std::exception_ptr unclaimed;
  while (!pending_.empty()) {
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    std::exception_ptr error;
    try {
      if (next.callback) ExitRule::callerCode([&] { (*next.callback)(next.update); });
    } catch (...) {
      // Back from the callback after exit went on without this thread: the layer may be
      // destroyed, and nothing of it is touched.
      if (ExitRule::leftBehind()) throw;
      error = std::current_exception();
    }
    // Let go before the lock is taken again: it may be the callback's last owner.
    next.callback.reset();
    // Exit may have destroyed the layer while the callback ran; from here on its destructor waits
    // for this thread to let go of the lock.
    std::unique_lock alive = lifetime->touch();
    if (!alive) return std::nullopt;
    // Logged before the lock is taken again: a log observer is the caller's code, and may hold
    // this thread up (at exit, for ever) while other operations would wait for the lock.
    if (error && next.maker == Maker::callback && unclaimed)
      logger_.error("Update callback failed: " + describe(error));
    else if (error && next.maker == Maker::timer)
      logger_.error("Update callback failed on the quiet-time timer: " + describe(error));
    else if (error && next.maker == Maker::callback)
      unclaimed = error;
    lock.lock();
    alive.unlock();
    const uint64_t delivered = ++delivered_;
    if (error && next.maker == Maker::caller) failures_.emplace(delivered, error);
    deliveredChanged_.notify_all();
  }
  delivering_ = false;
  deliverer_ = {};
  deliveredChanged_.notify_all();
  return unclaimed;
}

void PunctuationCommitLayer::deliver(uint64_t sequence) {
  std::unique_lock lock(mutex_);
  // Called from the callback itself: the update follows the one being handed over.
  if (delivering_ && deliverer_ == std::this_thread::get_id()) return;
  // The thread handing over may end the process from inside the callback. An operation called
  // from work that exit waits for (an engine's callback) then stops waiting for it.
  if (!deliveredChanged_.wait(lock, ExitSignal::tokenForThisThread(),
                              [&] { return delivered_ >= sequence || !delivering_; }))
    return;
  // Thrown for updates made inside the callback here, whose makers have returned.
  std::exception_ptr unclaimed;
  if (delivered_ < sequence) {
    const auto handedOver = handOverLocked(lock);
    if (!handedOver) return;
    unclaimed = *handedOver;
  }
  std::exception_ptr own;
  if (auto it = failures_.find(sequence); it != failures_.end()) {
    own = it->second;
    failures_.erase(it);
  }
  lock.unlock();
  if (own && unclaimed) logger_.error("Update callback failed: " + describe(unclaimed));
  if (own) std::rethrow_exception(own);
  if (unclaimed) std::rethrow_exception(unclaimed);
}

ExitRule::OwnedThread PunctuationCommitLayer::takeTimerLocked() {
  ExitRule::OwnedThread timer = std::move(debounceTask_);
  timer.request_stop();
  if (timer.joinable() && delivering_ && deliverer_ == timer.get_id()) {
    // Cancelled while it hands over (from its own callback, or on another thread): it ends by
    // itself; join it later, as the callback may not return at all (it may end the process).
    // One retired earlier has already handed over (only one thread hands over at a time), so
    // joining it is quick.
    return std::exchange(retiredTimer_, std::move(timer));
  }
  return timer;
}

void PunctuationCommitLayer::startDebounceTimerLocked() {
  const auto timeout = std::chrono::nanoseconds(static_cast<int64_t>(debounceTimeout_ * 1e9));
  debounceTask_ = ExitRule::OwnedThread(
      [this, timeout, commit = commitOnTimeout_](std::stop_token stop) { runTimer(std::move(stop), timeout, commit); });
}

void PunctuationCommitLayer::runTimer(std::stop_token stop, std::chrono::nanoseconds timeout, bool commitOnTimeout) {
  wait_(timeout, stop);
  // Once exit has begun nothing more is committed on the timer's own.
  if (stop.stop_requested() || !commitOnTimeout || ExitRule::hasBegun()) return;
  // Exit waits for the hand-over, but not while the timer is in the callback (caller code).
  const ExitRule::Serving serving(0);
  std::exception_ptr unclaimed;
  {
    std::unique_lock lock(mutex_);
    // Cancelled while waiting for the lock.
    if (stop.stop_requested() || ghostText_.empty() || ExitRule::hasBegun()) return;
    enqueueLocked(commitLocked(CommitReason::debounceTimeout()), true);
    // Another thread is handing updates over and takes this one in turn. The timer never
    // waits for it: that thread may be inside the callback, about to cancel and join it.
    if (delivering_) return;
    const auto handedOver = handOverLocked(lock);
    if (!handedOver) return;
    unclaimed = *handedOver;
  }
  // Nobody waits for a quiet-time commit: an exception here would end the process.
  if (unclaimed)
    logger_.error("Update callback failed on the quiet-time timer: " + describe(unclaimed));
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
  CommitLayerUpdate update;
  uint64_t sequence;
  ExitRule::OwnedThread cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = takeTimerLocked();
    lastUpdateTime_ = std::chrono::system_clock::now();
    const auto points = codePoints(text);
    size_t markIndex = points.size();
    for (size_t i = points.size(); i-- > 0;) {
      if (punctuationMarks_.count(points[i].value)) {
        markIndex = i;
        break;
      }
    }
    if (markIndex < points.size()) {
      const size_t after = points[markIndex].end;
      size_t h = markIndex + 1;
      while (h < points.size() && isWhiteSpace(points[h].value)) ++h;
      const size_t ghostStart = h < points.size() ? points[h].begin : text.size();
      std::string separator = text.substr(after, ghostStart - after);
      if (separator.empty()) separator.push_back(' ');
      committedText_ += text.substr(0, after) + separator;
      ghostText_ = text.substr(ghostStart);
      update = makeUpdate(CommitReason::punctuation(text.substr(points[markIndex].begin, after - points[markIndex].begin)));
    } else {
      ghostText_ = text;
      startDebounceTimerLocked();
      update = makeUpdate(std::nullopt);
    }
    sequence = enqueueLocked(update);
  }
  deliver(sequence);
  return update;
}

void PunctuationCommitLayer::joinGhostTextLocked() {
  if (!committedText_.empty() && !endsWithWhiteSpace(committedText_)) committedText_ += " ";
  committedText_ += ghostText_;
  ghostText_.clear();
}

CommitLayerUpdate PunctuationCommitLayer::commitLocked(CommitReason reason) {
  if (!ghostText_.empty()) joinGhostTextLocked();
  return makeUpdate(std::move(reason));
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
  CommitLayerUpdate update;
  uint64_t sequence;
  ExitRule::OwnedThread cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = takeTimerLocked();
    lastUpdateTime_ = std::chrono::system_clock::now();
    update = commitLocked(CommitReason::endOfUtterance());
    sequence = enqueueLocked(update);
  }
  deliver(sequence);
  return update;
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
  CommitLayerUpdate update;
  uint64_t sequence;
  ExitRule::OwnedThread cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = takeTimerLocked();
    lastUpdateTime_ = std::chrono::system_clock::now();
    update = commitLocked(CommitReason::manualCommit());
    sequence = enqueueLocked(update);
  }
  deliver(sequence);
  return update;
}

void PunctuationCommitLayer::reset() {
  CommitLayerUpdate update;
  uint64_t sequence;
  ExitRule::OwnedThread cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = takeTimerLocked();
    committedText_.clear();
    ghostText_.clear();
    lastUpdateTime_ = std::chrono::system_clock::now();
    sequence = enqueueLocked(makeUpdate(std::nullopt));
  }
  deliver(sequence);
}

}  // namespace vornic

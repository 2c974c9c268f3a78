#pragma once
// A closable, unbounded, blocking channel: the producer yields values and finishes (optionally
// with an error); the single consumer blocks in next() until a value arrives or the stream ends.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vornic {

template <typename T>
class AsyncStream {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> buffer;
    bool finished = false;
    std::exception_ptr error;
    std::function<void()> onTermination;
  };

 public:
  class Continuation {
   public:
    Continuation() = default;
    explicit Continuation(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    // Returns false when the stream has already ended and the value was dropped.
    bool yield(T value) const {
      if (!shared_) return false;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->finished) return false;
        shared_->buffer.push_back(std::move(value));
      }
      shared_->cv.notify_all();
      return true;
    }
    void finish(std::exception_ptr error = nullptr) const {
      if (!shared_) return;
      std::function<void()> onTermination;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->finished) return;
        shared_->finished = true;
        shared_->error = error;
        onTermination = std::move(shared_->onTermination);
      }
      shared_->cv.notify_all();
      if (onTermination) onTermination();
    }
    bool isFinished() const {
      if (!shared_) return true;
      std::lock_guard lock(shared_->mutex);
      return shared_->finished;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  AsyncStream() : shared_(std::make_shared<Shared>()) {}

  // A new stream with its feeding end.
  static std::pair<AsyncStream, Continuation> makeStream() {
    AsyncStream stream;
    return {stream, Continuation(stream.shared_)};
  }

  // Next value; nullopt when the stream finished normally; rethrows the finishing error.
  std::optional<T> next() const {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] { return ready(); });
    return takeLocked();
  }

  // Like next(), but gives up after the timeout (nullopt, stream not ended).
  template <typename Rep, typename Period>
  std::optional<T> next(std::chrono::duration<Rep, Period> timeout, bool* timedOut) const {
    std::unique_lock lock(shared_->mutex);
    bool ready = shared_->cv.wait_for(lock, timeout, [&] { return this->ready(); });
    if (timedOut) *timedOut = !ready;
    if (!ready) return std::nullopt;
    return takeLocked();
  }

  // Called once when the producer finishes the stream.
  void setOnTermination(std::function<void()> handler) const {
    std::lock_guard lock(shared_->mutex);
    shared_->onTermination = std::move(handler);
  }

  bool sameStream(const AsyncStream& other) const { return shared_ == other.shared_; }

 private:
  bool ready() const { return !shared_->buffer.empty() || shared_->finished; }
  // With the lock held and ready(): the next value, the end, or the finishing error.
  std::optional<T> takeLocked() const {
    if (!shared_->buffer.empty()) {
      T value = std::move(shared_->buffer.front());
      shared_->buffer.pop_front();
      return value;
    }
    if (shared_->error) std::rethrow_exception(shared_->error);
    return std::nullopt;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace vornic

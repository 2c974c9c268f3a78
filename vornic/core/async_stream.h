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
#include <thread>

#include "vornic/core/exit_rule.h"
#include "vornic/core/owned_thread.h"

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

    // Ends the stream once, from either side; runs the termination handler, and lets go of the
    // values dropped, outside the lock.
    void end(std::exception_ptr e, bool dropBuffered) {
      std::function<void()> handler;
      std::deque<T> dropped;
      {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
        error = e;
        if (dropBuffered) dropped.swap(buffer);
        handler = std::move(onTermination);
      }
      cv.notify_all();
      // The caller's code, maybe run inside work: exit does not wait for it.
      if (handler) ExitRule::callerCode(handler);
    }
  };

  // The consumer's side: when the last copy of the stream goes away, the stream ends and the
  // worker (if any) is stopped and joined.
  struct Reader {
    std::shared_ptr<Shared> shared;
    std::mutex workerMutex;
    ExitRule::OwnedThread worker;
    explicit Reader(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    // A worker that let go of the last copy itself is already on its way out; once exit has
    // begun (a stream destroyed with the program), one in the caller's code may be waiting for
    // the exiting thread: both are let be.
    ~Reader() {
      // A destructor cannot fail: a thread back from the termination handler after exit went on
      // without it goes on here with what the reader itself holds.
      try {
        shared->end(nullptr, true);
      } catch (...) {
      }
      worker.end();
    }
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
      if (shared_) shared_->end(error, false);
    }
    bool isFinished() const {
      if (!shared_) return true;
      std::lock_guard lock(shared_->mutex);
      return shared_->finished;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  AsyncStream() : shared_(std::make_shared<Shared>()), reader_(std::make_shared<Reader>(shared_)) {}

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

  // Called once when the stream ends: the producer finished it or the consumer stopped.
  // The handler replaced ends after the lock is let go: its captured state is the caller's.
  void setOnTermination(std::function<void()> handler) const {
    std::lock_guard lock(shared_->mutex);
    shared_->onTermination.swap(handler);
  }

  // The consumer stops reading: the stream ends normally, buffered values are dropped, and the
  // worker is asked to stop (it is joined when the last copy of the stream goes away).
  void cancel() const {
    shared_->end(nullptr, true);
    std::lock_guard lock(reader_->workerMutex);
    if (reader_->worker.joinable()) reader_->worker.request_stop();
  }

  // Hands the thread that produces the stream to the stream, which stops and joins it when the
  // last copy of the stream is gone.
  void adoptWorker(ExitRule::OwnedThread worker) const {
    std::lock_guard lock(reader_->workerMutex);
    reader_->worker = std::move(worker);
  }

  bool isFinished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->finished;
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
  std::shared_ptr<Reader> reader_;
};

}  // namespace vornic

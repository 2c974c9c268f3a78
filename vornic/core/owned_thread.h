#pragma once
// A thread owned by an object that may live for the whole program, and so be destroyed by exit
// (a live recogniser, a stream, a session, a commit layer kept in a static).
//
// Ending it joins the thread, except:
//   - from the thread itself (the owner dropped by its own thread, or exit called there): it is
//     on its way out, and is let be;
//   - once exit has begun, a thread the exit rule counts as in caller code (a log observer, a
//     callback): it may be waiting for the exiting thread, so it is let be, and ends itself when
//     it comes back;
//   - in a forked child: the thread stayed in the parent.
// A thread let be must not use its owner afterwards; what it goes on to use is its own.
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace vornic::ExitRule {

class OwnedThread {
 public:
  OwnedThread() = default;

  // Runs body(std::stop_token) on a new thread.
  template <class Body>
  explicit OwnedThread(Body&& body)
      : ended_(std::make_shared<Ended>()),
        process_(::getpid()),
        thread_([ended = ended_, body = std::forward<Body>(body)](std::stop_token stop) mutable {
          // A thread that exit stops ends itself without coming back here: it marks its end then.
          markEndedOnStop(ended.get());
          {
            // Destroyed before the end is marked: what it holds may be the owner's.
            auto run = std::move(body);
            run(std::move(stop));
          }
          ended->mark();
        }) {}

  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
      end();
      ended_ = std::move(other.ended_);
      process_ = other.process_;
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~OwnedThread() { end(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }
  bool request_stop() noexcept { return thread_.request_stop(); }
  std::stop_source get_stop_source() noexcept { return thread_.get_stop_source(); }

  // Asks the thread to stop and ends it as above. True when it was joined (or there was none).
  bool end();

  // Whether the thread has run its body to the end (an ending it then would not wait).
  bool hasEnded() const;

  // Lets the thread go on alone.
  void detach() { thread_.detach(); }

 private:
  struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    void mark() {
      std::lock_guard lock(mutex);
      ended = true;
      cv.notify_all();
    }
  };
  static void markEndedOnStop(Ended* ended);
  std::shared_ptr<Ended> ended_;
  pid_t process_ = 0;  // where the thread runs
  std::jthread thread_;
};

}  // namespace vornic::ExitRule

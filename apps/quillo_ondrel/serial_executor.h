#pragma once
// One long-lived thread that runs submitted work in order; callers wait for their result.
// The recogniser runs here: its work is serialised anyway, and keeping it on one thread keeps
// the inference runtime's per-thread worker pool alive between requests instead of building
// and tearing one down for every connection thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace vornic::quillo {

class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Runs `work` on the executor's thread and returns its result, or rethrows its exception.
  template <typename Fn>
  auto run(Fn&& work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::forward<Fn>(work));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

 private:
  void post(std::function<void()> job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace vornic::quillo

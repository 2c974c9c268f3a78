#include "vornic/core/app_logger.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "vornic/core/exit_rule.h"

namespace vornic {

// Never destroyed, as the loggers: a logger made while exit runs still reads it.
std::string& AppLogger::defaultSubsystem = *new std::string("com.tessaro");

namespace {
std::atomic<int> gSystemLogLevel{static_cast<int>(AppLogger::Level::info)};
std::once_flag gOpenLogOnce;

// A line on its way to the observer.
struct QueuedLine {
  std::string subsystem;
  std::string category;
  AppLogger::Level level;
  std::string message;
  uint64_t droppedBefore = 0;  // lines dropped since the last one that got through
};

// The observer, the lines queued for it and the logging thread that hands them over. One per
// process, made on first use and never destroyed: the logging thread may still be in the observer
// (let go by exit) while exit destroys static objects, and touches nothing else. A forked child
// makes its own, with the parent's observer and no lines, and starts its own thread.
struct LogState {
  std::mutex mutex;
  std::condition_variable linesCame;
  std::condition_variable lineHanded;
  std::deque<QueuedLine> lines;
  uint64_t queued = 0;  // lines ever queued
  uint64_t handed = 0;  // lines whose observer call has returned (or that had none)
  uint64_t dropped = 0;  // lines dropped since the last one queued (the queue was full)
  std::chrono::steady_clock::time_point lastHanded{};
  // Exit found the observer stuck: nobody waits for it until it hands over a line again.
  bool letGo = false;
  bool threadStarted = false;
  bool exitWaitsForIt = false;  // exit's hand-over of the queued lines is registered
  std::shared_ptr<AppLogger::Observer> observer;
  // The observer being called now, if any.
  const AppLogger::Observer* inCall = nullptr;
  // The parent's, in a forked child: left as it was, kept reachable.
  LogState* inherited = nullptr;
};
// Made on first use: a logger may be used while other libraries' static objects are made.
std::atomic<LogState*> gState{nullptr};
LogState& state() {
  LogState* s = gState.load();
  if (s) return *s;
  auto* fresh = new LogState;
  if (gState.compare_exchange_strong(s, fresh)) return *fresh;
  delete fresh;
  return *s;
}
std::atomic<bool> gHasObserver{false};

// Set on the logging thread: what it logs itself (in the observer) is not handed back to it, and
// it never waits for itself.
thread_local bool onLoggingThread = false;

// A child forked while another thread held the state's lock would find it held for ever: the lock
// is taken around fork, and the child goes on with a state of its own (the parent's lines and
// logging thread are not its). The child's one thread took the inherited lock, and lets it go: it
// goes on into the caller's code.
[[maybe_unused]] const int forkWatched = ::pthread_atfork(
    [] { state().mutex.lock(); },
    [] { state().mutex.unlock(); },
    [] {
      LogState* inherited = &state();
      inherited->mutex.unlock();  // no other thread is left to touch it
      auto* fresh = new LogState;
      fresh->observer = inherited->observer;
      fresh->inherited = inherited;
      gState.store(fresh);
      onLoggingThread = false;
    });

bool exitHasBegun() { return ExitRule::hasBegun(); }

// Waits under `lock` until `done` holds. Once exit has begun the observer may be waiting for the
// exiting thread: it is let go when no line has been handed over for exit's short wait for caller
// code (never while it still takes lines), and one that takes lines for longer than exit's bound
// ends the process, as every wait of exit's does.
template <class Done>
void waitForHandOver(LogState& s, std::unique_lock<std::mutex>& lock, Done done) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  while (!done()) {
    if (exitHasBegun()) {
      if (s.letGo) return;
      const ExitRule::Waits waits = ExitRule::waits();
      const Clock::time_point now = Clock::now();
      if (now >= std::max(s.lastHanded, began) + waits.callerCodeWait) {
        s.letGo = true;
        return;
      }
      ExitRule::endProcessIfExitRanOutOfTime("the log observer, still taking the lines logged before exit", began);
    }
    s.lineHanded.wait_for(lock, std::chrono::milliseconds(20));
  }
}

// What the observer is told of the lines dropped ahead of `line`.
QueuedLine droppedNote(const QueuedLine& line) {
  return {line.subsystem, "AppLogger", AppLogger::Level::warning,
          std::to_string(line.droppedBefore) + " log lines were dropped: the observer was " +
              std::to_string(AppLogger::observerQueueLimit) + " lines behind"};
}

// Hands the line to the observer as caller code: exit does not wait for this thread (it holds no
// work), and an observer's failure is its own.
void handOver(const AppLogger::Observer& observer, const QueuedLine& line) {
  try {
    const ExitRule::CallerCode callerCode;
    observer(line.level, line.subsystem, line.category, line.message);
  } catch (...) {
  }
}

[[noreturn]] void loggingThread(LogState* s) {
  onLoggingThread = true;
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->linesCame.wait(lock, [s] { return !s->lines.empty(); });
    QueuedLine line = std::move(s->lines.front());
    s->lines.pop_front();
    std::shared_ptr<AppLogger::Observer> observer = s->observer;
    s->inCall = observer.get();
    lock.unlock();
    if (observer && line.droppedBefore > 0) handOver(*observer, droppedNote(line));
    if (observer) handOver(*observer, line);
    // A replaced observer whose last call this was is destroyed here, with no lock held.
    observer.reset();
    lock.lock();
    s->inCall = nullptr;
    ++s->handed;
    s->lastHanded = std::chrono::steady_clock::now();
    s->letGo = false;
    s->lineHanded.notify_all();
  }
}

// Once exit's wait for model work is over: the lines queued by then (those of the work as it
// ended) go to the observer before exit goes on to destroy the program's objects.
void handOverQueuedLinesAtExit() {
  if (onLoggingThread) return;  // exit called from the observer: nobody else hands them over
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  // An observer let go while work exit waited for held it up may take lines again now it ended:
  // it gets a short wait of its own.
  s.letGo = false;
  const uint64_t target = s.queued;
  waitForHandOver(s, lock, [&] { return s.handed >= target || !s.threadStarted; });
}

// Started by the first line queued in the process. Called with the state's lock held.
void startLoggingThread(LogState& s) {
  if (s.threadStarted) return;
  // No signal of the program's is handled on it: it runs only the observer.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread thread(loggingThread, &s);
    ::pthread_setname_np(thread.native_handle(), "vornic-log");
    thread.detach();
    s.threadStarted = true;
  } catch (const std::system_error&) {
    // No thread for now: the lines wait, and the next line tries again.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

int syslogPriority(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug: return LOG_DEBUG;
    case AppLogger::Level::info: return LOG_INFO;
    case AppLogger::Level::notice: return LOG_NOTICE;
    // warning and error share one type, as in the platform log they stand in for.
    case AppLogger::Level::warning:
    case AppLogger::Level::error: return LOG_ERR;
    case AppLogger::Level::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}
}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<Level>(raw);
}

std::string_view AppLogger::levelWord(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
  }
  return "INFO";
}

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem), category_(std::move(category)) {}
AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

AppLogger AppLogger::systemLogOnly(std::string subsystem, std::string category) {
  AppLogger logger(std::move(subsystem), std::move(category));
  logger.echoToConsole_ = false;
  return logger;
}

void AppLogger::setSystemLogLevel(Level level) { gSystemLogLevel.store(static_cast<int>(level)); }
bool AppLogger::isSystemLogEnabled(Level level) { return static_cast<int>(level) >= gSystemLogLevel.load(); }

AppLogger::Observer AppLogger::setObserver(Observer observer) {
  LogState& s = state();
  auto fresh = observer ? std::make_shared<Observer>(std::move(observer)) : nullptr;
  std::shared_ptr<Observer> previous;
  {
    std::unique_lock lock(s.mutex);
    // The lines logged before this call go to the observer they were logged under.
    if (!onLoggingThread) {
      const uint64_t target = s.queued;
      waitForHandOver(s, lock, [&] { return s.handed >= target || !s.threadStarted; });
    }
    previous = std::exchange(s.observer, fresh);
    gHasObserver.store(static_cast<bool>(fresh));
    // A call of it under way on the logging thread ends before this returns, unless this is that
    // call, or exit let it go.
    if (previous && !onLoggingThread) waitForHandOver(s, lock, [&] { return s.inCall != previous.get(); });
  }
  if (!previous) return {};
  // Nobody else holds it any more: handed over whole. Otherwise (this is called from inside it, or
  // exit let a call of it be) a copy, and the logging thread destroys it once its call is over.
  if (previous.use_count() == 1) return std::move(*previous);
  return *previous;
}

void AppLogger::flush() {
  if (onLoggingThread) return;
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  const uint64_t target = s.queued;
  waitForHandOver(s, lock, [&] { return s.handed >= target || !s.threadStarted; });
}

void AppLogger::say(Level level, std::string_view message) const {
  if (isSystemLogEnabled(level)) {
    std::call_once(gOpenLogOnce, [] { openlog("Vornic", LOG_PID, LOG_USER); });
    std::string entry = "[" + subsystem_ + ":" + category_ + "] ";
    entry.append(message);
    syslog(syslogPriority(level), "%s", entry.c_str());
  }
  if (level >= Level::warning && echoToConsole_) logToConsoleSynchronously(level, category_, message);
  if (!gHasObserver.load(std::memory_order_relaxed) || onLoggingThread) return;
  LogState& s = state();
  // Exit goes on to destroy the program's objects (the host's sink among them) on this thread.
  const bool handNow = ExitRule::exitsOnThisThread();
  bool registerExitWait = false;
  {
    std::unique_lock lock(s.mutex);
    registerExitWait = !std::exchange(s.exitWaitsForIt, true);
    // A line handed over now may go beyond the bound: its wait keeps the queue from growing.
    if (s.lines.size() >= observerQueueLimit && !(handNow && !s.letGo)) {
      ++s.dropped;
    } else {
      s.lines.push_back({subsystem_, category_, level, std::string(message), std::exchange(s.dropped, 0)});
      const uint64_t mine = ++s.queued;
      startLoggingThread(s);
      s.linesCame.notify_one();
      if (handNow) waitForHandOver(s, lock, [&] { return s.handed >= mine || !s.threadStarted; });
    }
  }
  // Registered once per process, outside the state's lock.
  if (registerExitWait) ExitRule::onExitAfterWork(handOverQueuedLinesAtExit);
}

std::string AppLogger::consoleLine(Level level, std::string_view category, std::string_view message) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  std::string line;
  line.reserve(message.size() + category.size() + 48);
  line.append("[").append(stamp).append("] [").append(levelWord(level)).append("] [Vornic.");
  line.append(category).append("] ").append(message).append("\n");
  return line;
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) {
  std::string line = consoleLine(level, category, message);
  // One write call, so concurrent lines do not interleave inside a line.
  ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  if (written < 0) {
    std::string failure = std::string("Failed to write to stderr: ") + std::strerror(errno) + "\n";
    std::fwrite(failure.data(), 1, failure.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace vornic

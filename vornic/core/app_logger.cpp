#include "vornic/core/app_logger.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vornic/core/exit_rule.h"

namespace vornic {

// Never destroyed, as the loggers: a logger made while exit runs still reads it.
std::string& AppLogger::defaultSubsystem = *new std::string("com.tessaro");

namespace {
std::atomic<int> gSystemLogLevel{static_cast<int>(AppLogger::Level::info)};
std::once_flag gOpenLogOnce;
std::atomic<bool> gHasObserver{false};

// One observer and the calls of it under way. Calls run with no lock held, so an observer may
// log, be slow or call exit without holding up anyone else's logging.
struct ObserverRecord {
  AppLogger::Observer function;
  size_t callsUnderWay = 0;  // guarded by Observers::mutex
};
struct Observers {
  std::mutex mutex;
  std::condition_variable callEnded;
  std::shared_ptr<ObserverRecord> current;
};
Observers& observers() {
  static auto* o = new Observers;  // never destroyed, as the loggers
  return *o;
}
// The observer this thread is calling, if any: a message the observer itself logs is not handed
// to it again (an observer that logs would otherwise call itself without end).
thread_local const ObserverRecord* observerOnThisThread = nullptr;

void callObserver(AppLogger::Level level, const std::string& subsystem, const std::string& category,
                  std::string_view message) {
  if (observerOnThisThread) return;
  Observers& o = observers();
  std::shared_ptr<ObserverRecord> record;
  {
    std::lock_guard lock(o.mutex);
    if (!o.current || !o.current->function) return;
    record = o.current;
    ++record->callsUnderWay;
  }
  observerOnThisThread = record.get();
  // The observer is the caller's code: exit does not wait for it (it may wait for the exiting
  // thread). Ended after the call is counted as ended, as this thread's work may end back here.
  const ExitRule::CallerCode callerCode;
  struct EndCall {
    Observers& o;
    ObserverRecord& record;
    ~EndCall() {
      observerOnThisThread = nullptr;
      std::lock_guard lock(o.mutex);
      --record.callsUnderWay;
      o.callEnded.notify_all();
    }
  } endCall{o, *record};
  record->function(level, subsystem, category, message);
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
  Observers& o = observers();
  auto fresh = std::make_shared<ObserverRecord>();
  fresh->function = std::move(observer);
  const bool any = static_cast<bool>(fresh->function);
  std::unique_lock lock(o.mutex);
  std::shared_ptr<ObserverRecord> previous = std::exchange(o.current, std::move(fresh));
  gHasObserver.store(any);
  if (!previous) return {};
  // Once this returns the previous observer runs no more, but for a call of it on this thread
  // (an observer that replaces itself), which goes on; so its function is handed back as a copy.
  // Once exit has begun, calls held up in the observer may never end (they may wait for the
  // exiting thread): none is waited for, and their threads' work fails once they return.
  const size_t ownCall = observerOnThisThread == previous.get() ? 1 : 0;
  static const bool wakesAtExit = [] {
    ExitRule::onExit([] {
      Observers& o = observers();
      std::lock_guard lock(o.mutex);
      o.callEnded.notify_all();
    });
    return true;
  }();
  (void)wakesAtExit;
  o.callEnded.wait(lock, [&] { return previous->callsUnderWay <= ownCall || ExitRule::hasBegun(); });
  return previous->function;
}

namespace {
struct HeldLine {
  AppLogger logger;
  AppLogger::Level level;
  std::string message;
};
// The lines are touched only while a HeldBack lives: a thread that never holds any back keeps no
// list of its own to destroy.
thread_local int heldDepth = 0;
thread_local std::vector<HeldLine> heldLines;
}  // namespace

AppLogger::HeldBack::HeldBack() { ++heldDepth; }

AppLogger::HeldBack::~HeldBack() {
  if (--heldDepth > 0) return;
  const std::vector<HeldLine> lines = std::exchange(heldLines, {});
  for (const HeldLine& line : lines) {
    // An observer's failure cannot leave a destructor; the lines after it still go out.
    try {
      line.logger.log(line.level, line.message);
    } catch (...) {
    }
  }
}

void AppLogger::say(Level level, std::string_view message) const {
  if (heldDepth > 0) {
    heldLines.push_back({*this, level, std::string(message)});
    return;
  }
  log(level, message);
}

void AppLogger::log(Level level, std::string_view message) const {
  if (gHasObserver.load(std::memory_order_relaxed)) callObserver(level, subsystem_, category_, message);
  if (isSystemLogEnabled(level)) {
    std::call_once(gOpenLogOnce, [] { openlog("Vornic", LOG_PID, LOG_USER); });
    std::string entry = "[" + subsystem_ + ":" + category_ + "] ";
    entry.append(message);
    syslog(syslogPriority(level), "%s", entry.c_str());
  }
  if (level >= Level::warning && echoToConsole_) logToConsoleSynchronously(level, category_, message);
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

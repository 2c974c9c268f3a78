#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornic {

// The toolkit's one logger. Messages go to the system log (syslog) at once, on the thread that
// logs; warnings and worse are also written at once to standard error as one line:
//   [HH:mm:ss.SSS] [WARN] [Vornic.<category>] <message>
// An observer (setObserver) sees them later, on the toolkit's own logging thread.
// A component's static logger is made on first use and never destroyed
// (`static const auto* log = new AppLogger(...)`): work that exit waits for may still log while
// exit destroys static objects.
class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // 0..5 map to a level; anything else is absent.
  static std::optional<Level> levelFromRawValue(int raw);
  static std::string_view levelWord(Level level);

  // Read once when a logger is created without an explicit subsystem. Not locked: a host
  // changes it at start-up, before components create their loggers.
  static std::string& defaultSubsystem;

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);
  // A logger that never writes to standard error, whatever the level: for components whose
  // output must stay out of a host's terminal. The system log and the observer still see it.
  static AppLogger systemLogOnly(std::string subsystem, std::string category);

  bool echoesToConsole() const { return echoToConsole_; }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void debug(std::string_view message) const { say(Level::debug, message); }
  void info(std::string_view message) const { say(Level::info, message); }
  void notice(std::string_view message) const { say(Level::notice, message); }
  void warning(std::string_view message) const { say(Level::warning, message); }
  void error(std::string_view message) const { say(Level::error, message); }
  void fault(std::string_view message) const { say(Level::fault, message); }

  // Lowest level the system log takes; below it nothing is sent there. Default: info.
  static void setSystemLogLevel(Level level);
  static bool isSystemLogEnabled(Level level);

  // Sees every message, whatever its level: for a host that keeps its own log (the service's log
  // file) and for tests that check what a component logs. As a reader of a system log, it sees the
  // lines later, on a logging thread of the toolkit's own, one at a time in the order they were
  // logged, never on the thread that logs: a log call only queues the line for it, so no thread
  // that logs (an engine's, under its lock) ever waits for the observer. A message the observer
  // logs itself is not handed back to it. The lines logged before this call go to the observer it
  // replaces. Returns that observer, which runs no more once this returns (but for the call of it
  // that makes this call, from inside the observer, or one exit let go); an empty function
  // removes it. At most observerQueueLimit lines wait for the observer: lines beyond them are
  // dropped and counted, and the count goes to the observer, as a warning of its own, just before
  // the next line that gets through.
  //
  // At exit, every line logged before exit goes on to the program's exit handlers and destructors
  // reaches the observer first: once exit's wait for model work is over, the lines queued by then
  // are handed over, and from then on a log call on the exiting thread returns only once its line
  // has been (a static object's destructor that logs, before the host's sink is destroyed). The
  // observer may be waiting for the exiting thread, so every wait for it at exit (these, flush()
  // and this call) lets it go when it is stuck: no line handed over for exit's short wait for
  // caller code. Nobody waits for it at exit from then on, until it hands over a line again or
  // exit's wait for model work ends (work exit waited for may have held it up). An observer that
  // keeps taking lines is waited for, as all of exit's waits, up to exit's bound.
  static constexpr size_t observerQueueLimit = 10000;
  using Observer = std::function<void(Level level, const std::string& subsystem, const std::string& category,
                                      std::string_view message)>;
  static Observer setObserver(Observer observer);

  // Returns once every line logged before it has been handed to the observer (its call has
  // returned): for tests that check what a component logs, and a host that wants its log written
  // out. Returns at once on the logging thread (from inside the observer); once exit has begun it
  // lets a stuck observer go, as above.
  static void flush();

  // The exact standard-error line for a message (without writing it); exposed for tests.
  static std::string consoleLine(Level level, std::string_view category, std::string_view message);

 private:
  // Writes the message to the system log (and to standard error for a warning or worse) at once,
  // and queues it for the observer (on the exiting thread, hands it over).
  void say(Level level, std::string_view message) const;
  static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message);

  std::string subsystem_;
  std::string category_;
  bool echoToConsole_ = true;
};

}  // namespace vornic

#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornic {

// The toolkit's one logger. Messages go to the system log (syslog); warnings and worse are
// also written at once to standard error as one line:
//   [HH:mm:ss.SSS] [WARN] [Vornic.<category>] <message>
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

  // While one lives on a thread, what that thread logs (through any logger) is kept, and logged
  // in order as the outermost one ends. Made before a lock that others may wait for (so that it
  // ends after the lock is let go), it lets out what is said under the lock once nobody waits
  // for it: the observer is the caller's code, which may hold this thread up (waiting for a
  // thread that is exiting) while cleanup(), a getter or a destructor that exit runs waits for
  // the lock with nothing to end its wait.
  // Never held across caller code of the toolkit's own making (a callback, a stream's end): one
  // that never comes back (it calls exit) would keep every later line of its thread.
  class HeldBack {
   public:
    HeldBack();
    ~HeldBack();
    HeldBack(const HeldBack&) = delete;
    HeldBack& operator=(const HeldBack&) = delete;

    // Ends it now and hands back the call that logs what it kept (nothing while an outer one
    // lives): for a thread that must run caller code first (a stream's end), so that neither
    // waits for the other's caller code and that code's own lines are not held back.
    [[nodiscard]] std::function<void()> letOutLater();

   private:
    template <class Lines>
    static void letOut(const Lines& lines);

    bool ended_ = false;
  };

  // Lowest level the system log takes; below it nothing is sent there. Default: info.
  static void setSystemLogLevel(Level level);
  static bool isSystemLogEnabled(Level level);

  // Sees every message, whatever its level, after it was logged: for a host that keeps its own
  // log (the service's log file) and for tests that check what a component logs. It is called
  // on the logging thread with no lock held, so it may be called on several threads at once; a
  // message it logs itself is not handed back to it. Returns the observer it replaces, which
  // runs no more once this returns (but for a call of it on this thread); an empty function
  // removes it.
  using Observer = std::function<void(Level level, const std::string& subsystem, const std::string& category,
                                      std::string_view message)>;
  static Observer setObserver(Observer observer);

  // The exact standard-error line for a message (without writing it); exposed for tests.
  static std::string consoleLine(Level level, std::string_view category, std::string_view message);

 private:
  // Keeps the message while a HeldBack lives on this thread; logs it otherwise.
  void say(Level level, std::string_view message) const;
  void log(Level level, std::string_view message) const;
  static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message);

  std::string subsystem_;
  std::string category_;
  bool echoToConsole_ = true;
};

}  // namespace vornic

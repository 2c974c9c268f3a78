/*
 * Tests the service's listening socket, its log file and line format, and its accept loop against
 * real sockets, files and processes. The accept loop runs on a thread of its own, or in a forked
 * child, and ends through a stop token before its listening descriptor is closed. What the service
 * logs is captured and checked beside the replies. Tests that need a second user skip unless run
 * as root, and changes of uid or descriptor limit happen in a forked child, whose exit code tells
 * which step failed.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/quillo_ondrel/request.h"
#include "apps/quillo_ondrel/service_log.h"
#include "apps/quillo_ondrel/socket_server.h"
#include "tests/service/log_capture.h"
#include "tests/service/socket_client.h"
#include "tests/support/temp_dir.h"

namespace vornic::quillo {
namespace {

using vornic::testing::LogCapture;
using vornic::testing::readFile;
using vornic::testing::TempDir;
using vornic::testing::writeFile;

// The expected log texts below spell this number out, so they must change along with it.
constexpr uid_t kNobody = 65534;

mode_t modeOf(const std::string& path) {
  // lstat does not follow a symbolic link, so the S_ISREG checks below can tell a link from a
  // regular file.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Sets the process umask for one test.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(ServiceSocketTest, ListensOnAPrivateSocketReplacingAStaleFile) {
  // Under this mask bind alone would create the socket as 0700 (0777 without 077), so the 0600
  // expected below has to be set by listenOn itself.
  ScopedUmask mask(077);
  TempDir dir("quillo-sock");
  const std::string path = dir / "s.sock";
  // bind fails on an existing path of any kind, so a plain file serves as the leftover.
  writeFile(path, "left by a killed process");
  removeStaleSocket(path);
  ListenResult r = listenOn(path);
  ASSERT_EQ(r.exitStatus, 0) << r.message;
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 07777, 0600u);
  int client = vornic::testing::connectUnix(path);
  EXPECT_GE(client, 0);
  ::close(client);
  ::close(r.fd);
}

TEST(ServiceSocketTest, BindFailuresExitWithStatusFour) {
  TempDir dir("quillo-sock");
  ListenResult missingFolder = listenOn((dir / "no/such/folder.sock").string());
  EXPECT_EQ(missingFolder.exitStatus, 4);
  EXPECT_EQ(missingFolder.message, "bind errno=2");

  // Still served by a live socket: no removal was done, so the bind fails.
  const std::string path = dir / "busy.sock";
  ListenResult first = listenOn(path);
  ASSERT_EQ(first.exitStatus, 0);
  ListenResult second = listenOn(path);
  EXPECT_EQ(second.exitStatus, 4);
  // On Linux 98 is EADDRINUSE: bind refuses a path that exists, whether or not anyone listens
  // there.
  EXPECT_EQ(second.message, "bind errno=98");
  ::close(first.fd);
}

TEST(ServiceSocketTest, AnotherUsersFileAtTheSocketPathIsNeverRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create another user's file";
  LogCapture log;
  TempDir dir("quillo-sock");
  const std::string path = dir / "theirs.sock";
  writeFile(path, "theirs");
  // Root could delete this file, so only an ownership check in removeStaleSocket can keep it in
  // place.
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  removeStaleSocket(path);
  EXPECT_EQ(readFile(path), "theirs");
  EXPECT_TRUE(log.contains("belongs to uid 65534, not removed"));
  EXPECT_EQ(listenOn(path).exitStatus, 4);
}

TEST(ServiceLogFileTest, StartsEmptyAndPrivateEvenIfItWasWider) {
  TempDir dir("quillo-log");
  const std::string path = dir / "service.log";
  writeFile(path, "previous run\n");
  ::chmod(path.c_str(), 0666);
  // The mode passed to open applies only to a file it creates, so opening the existing 0666 file
  // would not be enough to reach the 0600 expected below.
  int fd = openServiceLog(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(modeOf(path) & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(modeOf(path)));
  ::close(fd);
}

TEST(ServiceLogFileTest, ALinkAtThePathIsReplacedNotFollowed) {
  TempDir dir("quillo-log");
  const std::string target = dir / "precious";
  writeFile(target, "keep me");
  const std::string path = dir / "service.log";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  int fd = openServiceLog(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(S_ISREG(modeOf(path)));
  // Written through the returned descriptor to show where it leads: had the link been followed,
  // the line would land in the target.
  ASSERT_EQ(::write(fd, "line\n", 5), 5);
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_EQ(readFile(path), "line\n");
  ::close(fd);
}

TEST(ServiceLogFileTest, AnotherUsersLogIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create another user's file";
  TempDir dir("quillo-log");
  const std::string path = dir / "service.log";
  writeFile(path, "theirs\n");
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(openServiceLog(path), -1);
  EXPECT_EQ(readFile(path), "theirs\n");
}

TEST(ServiceLogTest, LineFormatIsUtcWithZeroOffset) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  // Months count from 0, so 2 is March. timegm reads the fields as UTC whatever the local time
  // zone is.
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  // The 999 ms show that the fraction is dropped: rounding would print second 10 instead of 09.
  auto when = std::chrono::system_clock::from_time_t(timegm(&t)) + std::chrono::milliseconds(999);
  EXPECT_EQ(formatLogLine(when, "hello"), "[2025-03-07 14:05:09 +0000] hello\n");
}

TEST(ServiceLogTest, MessageIsCutAtItsFirstNul) {
  LogCapture log;
  // The length 12 covers "before" (6), the null and "after" (5). Without it the string would
  // already end at the null and the test would prove nothing.
  LOG(std::string("before\0after", 12));
  EXPECT_TRUE(log.contains("] before\n"));
  EXPECT_FALSE(log.contains("after"));
}

// The toolkit's warnings reached standard error only, never the service's log file.
TEST(ServiceLogTest, ToolkitWarningsAndErrorsReachTheLogFileButNotItsChatter) {
  LogCapture log;
  const auto previous = forwardToolkitLog();
  const AppLogger toolkit("Test", "Loader");
  toolkit.info("loaded quietly");
  toolkit.warning("model folder missing");
  toolkit.error("download failed");
  // Puts the earlier observer back so that later tests do not forward; the error logged next shows
  // that forwarding has stopped.
  AppLogger::setObserver(previous);
  toolkit.error("after the service stopped forwarding");
  EXPECT_TRUE(log.contains("] Vornic.Loader WARN: model folder missing\n")) << log.text();
  EXPECT_TRUE(log.contains("] Vornic.Loader ERROR: download failed\n")) << log.text();
  EXPECT_FALSE(log.contains("loaded quietly"));
  EXPECT_FALSE(log.contains("stopped forwarding"));
}

// Before: a line feed in a message forged a whole log line, time stamp and all, and terminal
// escape sequences reached the log as they were.
TEST(ServiceLogTest, ControlCharactersAreEscapedSoOneMessageIsOneLine) {
  const auto when = std::chrono::system_clock::from_time_t(0);
  struct Case {
    std::string message;
    std::string written;
  };
  // The third case sits on the borders: 0x1f and 0x7f are escaped, while space (0x20) and tilde
  // (0x7e) stay. Tab is the one control character below 0x20 expected to pass, and a backslash
  // already in the message is not doubled.
  const std::vector<Case> cases = {
      {"a\nb\rc", "a\\nb\\rc"},
      {"\x1b[0mbold\x07", "\\x1b[0mbold\\x07"},
      {"\x01\x1f \x7e\x7f", "\\x01\\x1f ~\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"tab\tkept", "tab\tkept"},
      {"caf\u00e9 \xc2\x85 \xff \\n", "caf\u00e9 \xc2\x85 \xff \\n"},  // only C0 and DEL are touched
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLogLine(when, c.message), "[1970-01-01 00:00:00 +0000] " + c.written + "\n") << c.message;
  }
  LogCapture log;
  LOG("own\n[1970-01-01 00:00:00 +0000] forged\r");
  // The leading "[date time +0000] " takes 28 characters; skipping them leaves out the current
  // time, which the test cannot predict.
  EXPECT_EQ(log.text().substr(28), "own\\n[1970-01-01 00:00:00 +0000] forged\\r\n");
}

// Before: a toolkit warning holding a line feed wrote a second, forged line into the log file.
TEST(ServiceLogTest, AForwardedToolkitWarningIsOneEscapedLine) {
  LogCapture log;
  const auto previous = forwardToolkitLog();
  AppLogger("Test", "Loader").warning("missing\n[2025-03-07 14:05:09 +0000] === quillo-ondrel boot ===\x1b[0m");
  AppLogger::setObserver(previous);
  const std::string text = log.text();
  // The one line feed allowed is the one that ends the log line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(log.contains(
      "] Vornic.Loader WARN: missing\\n[2025-03-07 14:05:09 +0000] === quillo-ondrel boot ===\\x1b[0m\n"))
      << text;
}

TEST(ServiceAcceptTest, APeerOfAnotherUserIsClosedWithoutAReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  LogCapture log;
  // The folder is widened to 0755 below because the other user must pass through it to reach the
  // socket.
  TempDir dir("quillo-sock");
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = dir / "s.sock";
  ListenResult r = listenOn(path);
  ASSERT_EQ(r.exitStatus, 0);
  // Widened by hand, as a careless admin might: the peer check must still refuse.
  ::chmod(path.c_str(), 0666);

  std::atomic<int> handled{0};
  std::jthread server([&](std::stop_token stop) {
    acceptLoop(
        r.fd,
        [&](int fd, std::string request) {
          ++handled;
          handle(fd, request, "v",
                 Operations{[](auto&, auto&) { return std::string("served"); },
                            [](auto&, auto&) { return std::string(); }, [](auto&, auto&) { return std::string(); }});
        },
        stop);
  });

  // Only the forking thread exists in the child, so the accept loop goes on in the parent alone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group changes first: once setuid has given up root, setgid to another group would be
    // refused.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    int fd = vornic::testing::connectUnix(path);
    if (fd < 0) ::_exit(11);
    vornic::testing::writeAll(fd, "/a.wav");
    ::shutdown(fd, SHUT_WR);
    // A plain close and a reset both read as an empty reply, so either counts as a refusal.
    std::string reply = vornic::testing::readToEnd(fd);
    ::_exit(reply.empty() ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The service's own user is still served afterwards.
  EXPECT_EQ(vornic::testing::roundTrip(path, "/a.wav"), "served");
  server.request_stop();
  server.join();
  ::close(r.fd);
  // Read after the join, so the count is final. One call means that the refused peer never reached
  // the handler, only the request from the service's own user.
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(log.contains("refused peer uid=65534"));
}

// An accept loop on a private socket whose handler records each request and replies "ok".
class LoopOnPrivateSocket {
 public:
  explicit LoopOnPrivateSocket(ConnectionLimits limits = {}) {
    ListenResult r = listenOn(path);
    EXPECT_EQ(r.exitStatus, 0) << r.message;
    fd_ = r.fd;
    server_ = std::jthread([this, limits](std::stop_token stop) {
      acceptLoop(
          fd_,
          [this](int fd, std::string request) {
            {
              // Recorded before the reply goes out, so a client that has read "ok" finds its
              // request in requests(). The lock is needed because the test thread reads the list
              // while the loop may still run.
              std::lock_guard lock(mutex_);
              requests_.push_back(request);
            }
            sendAll(fd, "ok");
            ::close(fd);
          },
          stop, limits);
    });
  }
  ~LoopOnPrivateSocket() {
    // The loop must have ended before fd_ is closed, or it could go on using a descriptor number
    // that has since been given to something else.
    server_.request_stop();
    server_.join();
    ::close(fd_);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Members are built in the order of declaration, so dir has to stand before path, which is made
  // from it.
  TempDir dir{"quillo-sock"};
  const std::string path = dir / "s.sock";

 private:
  int fd_ = -1;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread server_;
};

// Sends `bytes` (the service may stop reading part-way) and half-closes; returns the reply.
std::string sendAndRead(const std::string& path, const std::string& bytes) {
  int fd = vornic::testing::connectUnix(path);
  EXPECT_GE(fd, 0);
  // Writing on a second thread lets the reply be read while bytes are still going out. The join
  // before the return keeps fd and the referenced bytes valid for the writer.
  std::thread writer([fd, &bytes] {
    vornic::testing::writeAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
  });
  std::string reply = vornic::testing::readToEnd(fd);
  writer.join();
  ::close(fd);
  return reply;
}

TEST(ServiceAcceptTest, RequestsAreReadToTheirEndOrJustPastTheLimit) {
  LoopOnPrivateSocket loop;
  const std::string exact(kRequestSoftLimitBytes, 'a');
  std::string over;
  // Running numbers instead of one repeated letter let the prefix comparison below notice a chunk
  // that was lost, doubled or out of order.
  for (size_t i = 0; over.size() < 4 * kRequestSoftLimitBytes; ++i) over += std::to_string(i) + ",";

  EXPECT_EQ(sendAndRead(loop.path, exact), "ok");
  EXPECT_EQ(sendAndRead(loop.path, over), "ok");
  EXPECT_EQ(sendAndRead(loop.path, ""), "");  // nothing sent: closed without a reply

  auto requests = loop.requests();
  // Three connections but two requests: the empty one never reaches the handler.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], exact);
  // The size is checked between reads, so a request over the limit may exceed it by up to one
  // receive chunk before reading stops.
  EXPECT_GT(requests[1].size(), kRequestSoftLimitBytes);
  EXPECT_LE(requests[1].size(), kRequestSoftLimitBytes + kReceiveChunkBytes);
  EXPECT_EQ(requests[1], over.substr(0, requests[1].size()));
}

// True only for an orderly close, where recv returns 0. Silence until the time-out, waiting data
// (1) and an error (-1) all give false; a time-out of 0 just looks at the present state.
bool closedByPeer(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Before: every connection held a thread that blocked in its read, and about 1,020 silent ones
// used up the descriptors, so a valid request waited behind them.
TEST(ServiceAcceptTest, SilentConnectionsAreClosedIdlestFirstSoARequestIsStillServed) {
  LogCapture log;
  ConnectionLimits limits;
  limits.maxWaiting = 4;
  LoopOnPrivateSocket loop(limits);
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(vornic::testing::connectUnix(loop.path));
    ASSERT_GE(silent.back(), 0);
  }
  EXPECT_EQ(vornic::testing::roundTrip(loop.path, "/a.wav"), "ok");

  // Room for four: the request took one, so the seven oldest were closed and the three newest
  // still wait.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(closedByPeer(silent[i], 5000)) << i;
  for (int i = 7; i < 10; ++i) EXPECT_FALSE(closedByPeer(silent[i], 0)) << i;
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(log.contains("closed the connection idle longest (too many waiting, 3 still waiting)"));
  EXPECT_EQ(loop.requests(), std::vector<std::string>{"/a.wav"});
}

TEST(ServiceAcceptTest, WaitingConnectionsKeepAReserveOfDescriptors) {
  struct Case {
    rlim_t limit;
    size_t waiting;
  };
  // The expected values fit a reserve of one eighth of the limit, but at least 64: 1024 - 128 =
  // 896, 20000 - 2500 = 17500, 100 - 64 = 36. A limit of 60 is smaller than that reserve and still
  // has to give 8.
  for (const Case& c : std::vector<Case>{{1024, 896}, {20000, 17500}, {100, 36}, {60, 8}}) {
    EXPECT_EQ(waitingConnectionsFor(c.limit), c.waiting) << c.limit;
  }
}

// Before: an accept that failed went straight back to accept, so running out of descriptors
// spun a core and flooded the log.
TEST(ServiceAcceptTest, AcceptErrorsBackOffInsteadOfSpinning) {
  TempDir dir("quillo-sock");
  const std::string path = dir / "s.sock";
  const std::string logPath = dir / "log";
  // The child keeps the lowered descriptor limit and the redirected log away from the other tests;
  // its log comes back through the file.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    setLogFD(logFd);
    ListenResult r = listenOn(path);
    if (r.exitStatus != 0) ::_exit(10);
    int client = vornic::testing::connectUnix(path);  // waits in the backlog
    if (client < 0) ::_exit(11);
    // The timer thread starts before the descriptors run out: thread start-up (and the
    // sanitizers' own checks) may need a descriptor.
    std::stop_source stop;
    std::atomic<bool> timerRunning{false};
    std::thread timer([&] {
      timerRunning = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    while (!timerRunning) std::this_thread::yield();
    // No descriptor left for accept to return, once the loop has taken the two it watches with.
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(12);
    // open returns the lowest free number, so this fills the table up to the limit. Closing the
    // last two opened then leaves exactly the two that the loop needs for itself.
    int last = -1;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) last = fd;
    ::close(last);
    ::close(last - 1);
    // The client stays in the backlog because accept has no descriptor for it, so the listening
    // socket stays ready and a loop without a pause would retry at once until the timer stops it.
    acceptLoop(r.fd, [](int fd, std::string) { ::close(fd); }, stop.get_token());
    timer.join();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string log = readFile(logPath);
  size_t errors = 0;
  // On Linux 24 is EMFILE, the error for a process that has used up its descriptors.
  for (size_t at = log.find("accept err=24\n"); at != std::string::npos; at = log.find("accept err=24\n", at + 1)) ++errors;
  // At least one error proves that the shortage was reached. At most 20 in about 300 ms means some
  // 15 ms or more between tries, where a spinning loop would log far more.
  EXPECT_GE(errors, 1u);
  EXPECT_LE(errors, 20u);
}

}  // namespace
}  // namespace vornic::quillo

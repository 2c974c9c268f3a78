#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

constexpr uid_t kNobody = 65534;

mode_t modeOf(const std::string& path) {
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
  ScopedUmask mask(077);
  TempDir dir("quillo-sock");
  const std::string path = dir / "s.sock";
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
  EXPECT_EQ(second.message, "bind errno=98");
  ::close(first.fd);
}

TEST(ServiceSocketTest, AnotherUsersFileAtTheSocketPathIsNeverRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create another user's file";
  LogCapture log;
  TempDir dir("quillo-sock");
  const std::string path = dir / "theirs.sock";
  writeFile(path, "theirs");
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
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  auto when = std::chrono::system_clock::from_time_t(timegm(&t)) + std::chrono::milliseconds(999);
  EXPECT_EQ(formatLogLine(when, "hello"), "[2025-03-07 14:05:09 +0000] hello\n");
}

TEST(ServiceLogTest, MessageIsCutAtItsFirstNul) {
  LogCapture log;
  LOG(std::string("before\0after", 12));
  EXPECT_TRUE(log.contains("] before\n"));
  EXPECT_FALSE(log.contains("after"));
}

TEST(ServiceAcceptTest, APeerOfAnotherUserIsClosedWithoutAReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  LogCapture log;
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
        [&](int fd) {
          ++handled;
          handle(fd, "v", Operations{[](auto&, auto&) { return std::string("served"); },
                                     [](auto&, auto&) { return std::string(); },
                                     [](auto&, auto&) { return std::string(); }});
        },
        stop);
  });

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    int fd = vornic::testing::connectUnix(path);
    if (fd < 0) ::_exit(11);
    vornic::testing::writeAll(fd, "/a.wav");
    ::shutdown(fd, SHUT_WR);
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
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(log.contains("refused peer uid=65534"));
}

// Before: an accept that failed went straight back to accept, so running out of descriptors
// spun a core and flooded the log.
TEST(ServiceAcceptTest, AcceptErrorsBackOffInsteadOfSpinning) {
  TempDir dir("quillo-sock");
  const std::string path = dir / "s.sock";
  const std::string logPath = dir / "log";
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
    // No descriptor left for accept to return.
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(12);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    acceptLoop(r.fd, [](int fd) { ::close(fd); }, stop.get_token());
    timer.join();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string log = readFile(logPath);
  size_t errors = 0;
  for (size_t at = log.find("accept err=24\n"); at != std::string::npos; at = log.find("accept err=24\n", at + 1)) ++errors;
  EXPECT_GE(errors, 1u);
  EXPECT_LE(errors, 20u);
}

}  // namespace
}  // namespace vornic::quillo

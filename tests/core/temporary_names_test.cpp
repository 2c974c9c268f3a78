#include "vornic/core/temporary_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/private_temporary_file.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(PrivateTemporaryFile, AnUnnamedFileAppearsOnlyWhenMovedIntoPlace) {
  for (const auto naming :
       {PrivateTemporaryFile::Naming::unnamedWhenPossible, PrivateTemporaryFile::Naming::temporaryName}) {
    SCOPED_TRACE(static_cast<int>(naming));
    testing::TempDir dir;
    const fs::path target = dir / "model.bin";
    {
      PrivateTemporaryFile dropped = PrivateTemporaryFile::unnamedBeside(target, 0600, naming);
      dropped.write("abc", 3);
      const auto names = namesIn(dir.path());
      if (naming == PrivateTemporaryFile::Naming::unnamedWhenPossible) {
        EXPECT_TRUE(names.empty());
      } else {
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names.begin()->rfind(".model.bin.partial-", 0), 0u);
      }
    }
    EXPECT_TRUE(namesIn(dir.path()).empty()) << "a file that is not moved leaves nothing";

    testing::writeFile(target, "old");
    PrivateTemporaryFile file = PrivateTemporaryFile::unnamedBeside(target, 0600, naming);
    file.write("new", 3);
    file.moveTo(target);
    EXPECT_EQ(testing::readFile(target), "new");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"model.bin"});
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(TemporaryNames, LeftoversAreRemovedOnlyOnceTheirMakerIsGone) {
  testing::TempDir dir;
  const fs::path folder = dir.path();
  const auto make = [&](const std::string& name) { testing::writeFile(folder / name, "x"); };

  // A process that ended: its suffix names no running process. A folder it made under a claim
  // keeps its lock file, unlocked, once it is gone.
  const std::string dead = testing::runInChild([&] {
    TemporaryNames::Claim claim = TemporaryNames::Claim::make(folder, ".repo.partial-");
    fs::create_directories(claim.path() / "inside");
    return claim.path().filename().string().substr(std::string(".repo.partial-").size());
  });
  ASSERT_EQ(std::count(dead.begin(), dead.end(), '-'), 4) << dead;
  ASSERT_TRUE(fs::exists(folder / (".repo.partial-" + dead + ".lock")));
  make(".a.bin.partial-" + dead);
  fs::create_directories(folder / "sub");
  make("sub/.b.bin.partial-" + dead);
  make(".l.partial-" + dead + ".lock");  // a lock file whose entry is gone
  fs::create_directories(folder / (".m.partial-" + dead));  // a folder without its lock file
  const std::string own = TemporaryNames::uniqueSuffix();
  const std::string ownPid = own.substr(0, own.find('-'));
  const std::string deadPid = dead.substr(0, dead.find('-'));
  // Another host's: its process id says nothing here (this process's own id, running), only
  // its lock does.
  std::string otherHost = own;
  const size_t host = otherHost.find('-', otherHost.find('-') + 1) + 1;
  otherHost.replace(host, 16, otherHost.compare(host, 16, "0123456789abcdef") == 0 ? "fedcba9876543210" : "0123456789abcdef");
  make(".j.bin.partial-" + otherHost);
  make(".k.bin.partial-" + otherHost + "0");  // locked below
  // The older form with a start time: a file always held its lock through a writable
  // descriptor, so this process under an older start time (an earlier process that had the
  // same id) is gone; a folder of that form may have had no lock, so it stays.
  const std::string reused = ownPid + "-1-00c0ffee-0";
  make(".c.bin.partial-" + reused);
  fs::create_directories(folder / (".n.partial-" + reused));
  // The oldest form, with the id alone, may have had no lock at all: it stays, dead id or not.
  make(".d.bin.partial-" + deadPid + "-00c0ffee-0");
  make(".e.bin.partial-" + ownPid + "-00c0ffee-0");
  // This process's own, names not of the form, and one whose lock is held though its name says
  // its maker is gone (as for a maker in another pid namespace).
  make(".f.bin.partial-" + own);
  make(".g.bin.partial-12");
  make("notes.partial-" + dead + "x");
  make(".h.bin.partial-" + dead + "-1");
  make(".i.bin.partial-" + deadPid + "-1-00c0ffee-0");
  const std::vector<fs::path> locked = {folder / (".i.bin.partial-" + deadPid + "-1-00c0ffee-0"),
                                        folder / (".k.bin.partial-" + otherHost + "0")};
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(release[1]);
    for (const auto& path : locked) (void)::flock(::open(path.c_str(), O_RDWR), LOCK_EX);
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  const auto heldElsewhere = [&] {
    for (const auto& path : locked) {
      const int fd = ::open(path.c_str(), O_RDWR);
      const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      if (!held) return false;
    }
    return true;
  };
  ASSERT_TRUE(testing::eventually(heldElsewhere, std::chrono::seconds(60)));

  TemporaryNames::removeAbandoned(folder, ".partial-", /*recursive=*/false);
  const std::set<std::string> kept = {".m.partial-" + dead,
                                      ".k.bin.partial-" + otherHost + "0",
                                      ".n.partial-" + reused,
                                      ".d.bin.partial-" + deadPid + "-00c0ffee-0",
                                      ".e.bin.partial-" + ownPid + "-00c0ffee-0",
                                      ".f.bin.partial-" + own,
                                      ".g.bin.partial-12",
                                      "notes.partial-" + dead + "x",
                                      ".h.bin.partial-" + dead + "-1",
                                      ".i.bin.partial-" + deadPid + "-1-00c0ffee-0",
                                      "sub"};
  EXPECT_EQ(namesIn(folder), kept);
  EXPECT_TRUE(fs::exists(folder / "sub" / (".b.bin.partial-" + dead))) << "only with recursive";
  TemporaryNames::removeAbandoned(folder, ".partial-", /*recursive=*/true);
  EXPECT_TRUE(fs::is_empty(folder / "sub"));

  ::close(release[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
}

// A claimed name is locked from before its entry exists until after the entry is gone, and a
// sweep of any process keeps it meanwhile.
TEST(TemporaryNames, AClaimedFolderIsKeptWhileItsClaimLives) {
  testing::TempDir dir;
  {
    TemporaryNames::Claim claim = TemporaryNames::Claim::make(dir.path(), ".copy.partial-");
    fs::create_directory(claim.path());
    EXPECT_EQ(testing::runInChild([&] {
                TemporaryNames::removeAbandoned(dir.path(), ".partial-", false);
                return std::to_string(namesIn(dir.path()).size());
              }),
              "2");
    fs::remove(claim.path());
  }
  EXPECT_TRUE(namesIn(dir.path()).empty()) << "the lock file goes with its claim";
}

}  // namespace
}  // namespace vornic

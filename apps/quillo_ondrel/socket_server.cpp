#include "apps/quillo_ondrel/socket_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

#include "apps/quillo_ondrel/service_log.h"

namespace vornic::quillo {

void removeStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (st.st_uid != ::geteuid()) {
    LOG("socket path " + path + " belongs to uid " + std::to_string(st.st_uid) + ", not removed");
    return;
  }
  if (S_ISDIR(st.st_mode)) return;
  ::unlink(path.c_str());  // a failure shows up as a bind error next
}

ListenResult listenOn(const std::string& path, int backlog) {
  ListenResult result;
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    result.exitStatus = 3;
    result.message = "socket() failed";
    return result;
  }

  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // NUL included, at most one byte fewer than the field holds.
  const size_t n = std::min(path.size() + 1, sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path, path.c_str(), n);
  const socklen_t size = sizeof addr;

  if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
    result.exitStatus = 4;
    result.message = "bind errno=" + std::to_string(errno);
    ::close(sock);
    return result;
  }

  // The umask already made the file private; this settles it at 0600. Only a socket of ours is
  // touched, so a path swapped for a link is never followed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) {
    ::chmod(path.c_str(), 0600);
  }

  if (::listen(sock, backlog) != 0) {
    result.exitStatus = 4;
    result.message = "listen errno=" + std::to_string(errno);
    ::close(sock);
    return result;
  }
  result.fd = sock;
  return result;
}

std::optional<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

bool sendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// One thread per connection; finished threads are joined on the next accept so none is left
// detached and the list does not grow.
class ConnectionThreads {
 public:
  void start(std::function<void()> work) {
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([work = std::move(work), done] {
                          work();
                          done->store(true);
                        }),
                        done});
  }

  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Entry> threads_;
};

}  // namespace

void acceptLoop(int sock, const std::function<void(int)>& handler, std::stop_token stop) {
  std::stop_callback wake(stop, [sock] { ::shutdown(sock, SHUT_RDWR); });
  ConnectionThreads connections;
  const uid_t self = ::geteuid();
  while (!stop.stop_requested()) {
    int fd = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop.stop_requested()) break;
      const int err = errno;
      if (err == EINTR) continue;
      LOG("accept err=" + std::to_string(err));
      // Out of descriptors or memory: give running connections a moment to finish instead of
      // spinning on the same error.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto uid = peerUid(fd);
    if (!uid || *uid != self) {
      LOG("refused peer uid=" + (uid ? std::to_string(*uid) : std::string("unknown")));
      ::close(fd);
      continue;
    }
    connections.start([fd, &handler] { handler(fd); });
  }
}

}  // namespace vornic::quillo

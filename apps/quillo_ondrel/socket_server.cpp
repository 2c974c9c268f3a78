#include "apps/quillo_ondrel/socket_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <list>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "apps/quillo_ondrel/request.h"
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

rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return before;
  }
  return limit.rlim_cur;
}

size_t waitingConnectionsFor(rlim_t descriptorLimit) {
  // Answering a request needs a few descriptors of its own (audio file, language-model
  // connection, log), so waiting clients never get the last eighth.
  const rlim_t reserve = std::max<rlim_t>(64, descriptorLimit / 8);
  if (descriptorLimit == RLIM_INFINITY || descriptorLimit > (rlim_t{1} << 30)) return size_t{1} << 20;
  return descriptorLimit > reserve + 8 ? static_cast<size_t>(descriptorLimit - reserve) : 8;
}

namespace {

// One thread per request being answered; finished threads are joined on the next start so none
// is left detached and the list does not grow.
class ConnectionThreads {
 public:
  // Throws std::system_error when no thread can be started.
  void start(std::function<void()> work) {
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([work = std::move(work), done] {
      work();
      done->store(true);
    });
    threads_.push_back({std::move(thread), done});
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

// Connections still sending their request, ordered from the one idle longest to the one that
// sent last.
class WaitingConnections {
 public:
  struct Waiting {
    int fd;
    std::string bytes;
  };

  bool contains(int fd) const { return index_.count(fd) != 0; }
  size_t size() const { return index_.size(); }
  size_t bufferedBytes() const { return bufferedBytes_; }

  void add(int fd) {
    order_.push_back({fd, {}});
    index_[fd] = std::prev(order_.end());
  }

  // Appends received bytes and marks the connection as the most recently active. Returns its
  // request so far.
  const std::string& append(int fd, const char* data, size_t n) {
    auto it = index_.at(fd);
    it->bytes.append(data, n);
    bufferedBytes_ += n;
    order_.splice(order_.end(), order_, it);
    return it->bytes;
  }

  Waiting take(int fd) {
    auto it = index_.at(fd);
    Waiting w = std::move(*it);
    bufferedBytes_ -= w.bytes.size();
    order_.erase(it);
    index_.erase(fd);
    return w;
  }

  std::optional<int> idlest() const {
    if (order_.empty()) return std::nullopt;
    return order_.front().fd;
  }

  std::vector<int> all() const {
    std::vector<int> fds;
    for (const auto& w : order_) fds.push_back(w.fd);
    return fds;
  }

 private:
  std::list<Waiting> order_;
  std::unordered_map<int, std::list<Waiting>::iterator> index_;
  size_t bufferedBytes_ = 0;
};

void setBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

class AcceptLoop {
 public:
  AcceptLoop(int sock, const RequestHandler& handler, ConnectionLimits limits)
      : sock_(sock), handler_(handler), limits_(limits), self_(::geteuid()), buffer_(kReceiveChunkBytes) {
    if (limits_.maxWaiting == 0) {
      rlimit nofile{};
      limits_.maxWaiting =
          waitingConnectionsFor(::getrlimit(RLIMIT_NOFILE, &nofile) == 0 ? nofile.rlim_cur : rlim_t{1024});
    }
  }

  void run(std::stop_token stop) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) {
      LOG("accept loop cannot start: errno=" + std::to_string(errno));
      return;
    }
    std::stop_callback onStop(stop, [this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    });
    ::fcntl(sock_, F_SETFL, ::fcntl(sock_, F_GETFL) | O_NONBLOCK);
    watch(wake_);
    watch(sock_);

    epoll_event events[64];
    while (!stop.stop_requested()) {
      const int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0) {
        if (errno != EINTR) pause("epoll err=" + std::to_string(errno));
        continue;
      }
      for (int i = 0; i < n && !stop.stop_requested(); ++i) {
        const int fd = events[i].data.fd;
        if (fd == sock_) {
          acceptReady();
        } else if (fd != wake_) {
          readFrom(fd);
        }
      }
    }
  }

  ~AcceptLoop() {
    for (int fd : waiting_.all()) ::close(fd);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    // The workers are joined as they go out of scope.
  }

 private:
  bool watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void pause(const std::string& why) {
    LOG(why);
    std::this_thread::sleep_for(limits_.backoff);
  }

  // Frees a descriptor and a place by closing the connection that has been idle longest.
  bool evictIdlest(const char* why) {
    auto fd = waiting_.idlest();
    if (!fd) return false;
    waiting_.take(*fd);
    LOG(std::string("closed the connection idle longest (") + why + ", " + std::to_string(waiting_.size()) +
        " still waiting)");
    ::close(*fd);  // also leaves the epoll set
    return true;
  }

  void acceptReady() {
    // A bounded batch, so that waiting connections are read in between.
    for (int batch = 0; batch < 64; ++batch) {
      const int fd = ::accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EINTR || err == ECONNABORTED) continue;
        if ((err == EMFILE || err == ENFILE) && evictIdlest("out of descriptors")) continue;
        // Out of descriptors or memory with nothing to give back: let running requests finish
        // instead of spinning on the same error.
        pause("accept err=" + std::to_string(err));
        return;
      }
      auto uid = peerUid(fd);
      if (!uid || *uid != self_) {
        LOG("refused peer uid=" + (uid ? std::to_string(*uid) : std::string("unknown")));
        ::close(fd);
        continue;
      }
      if (waiting_.size() >= limits_.maxWaiting) evictIdlest("too many waiting");
      if (!watch(fd)) {
        LOG("connection dropped: cannot watch it, errno=" + std::to_string(errno));
        ::close(fd);
        continue;
      }
      waiting_.add(fd);
    }
  }

  void readFrom(int fd) {
    if (!waiting_.contains(fd)) return;  // closed or handed over earlier in this batch
    const ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n > 0) {
      const size_t size = waiting_.append(fd, buffer_.data(), static_cast<size_t>(n)).size();
      if (size <= kRequestSoftLimitBytes) {
        while (waiting_.bufferedBytes() > limits_.maxBufferedBytes && waiting_.idlest() != fd) {
          evictIdlest("too many bytes waiting");
        }
        return;
      }
    }
    // The end of the stream, an error, or a request past the limit: it is complete.
    WaitingConnections::Waiting done = waiting_.take(fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    if (done.bytes.empty()) {
      ::close(fd);
      return;
    }
    setBlocking(fd);
    try {
      workers_.start([fd, request = std::move(done.bytes), this]() mutable { handler_(fd, std::move(request)); });
    } catch (const std::exception& e) {
      LOG(std::string("connection refused: no thread to serve it (") + e.what() + ")");
      ::close(fd);
      std::this_thread::sleep_for(limits_.backoff);
    }
  }

  int sock_;
  const RequestHandler& handler_;
  ConnectionLimits limits_;
  uid_t self_;
  std::vector<char> buffer_;
  int epoll_ = -1;
  int wake_ = -1;
  WaitingConnections waiting_;
  ConnectionThreads workers_;  // last: joined before the rest goes
};

}  // namespace

void ConnectionLimits::validate() const {
  if (maxBufferedBytes < 1) throw std::invalid_argument("ConnectionLimits.maxBufferedBytes must be at least 1");
  if (backoff.count() < 0) throw std::invalid_argument("ConnectionLimits.backoff must not be negative");
}

std::string ConnectionLimits::describe() const {
  return "maxWaiting=" + (maxWaiting == 0 ? std::string("auto") : std::to_string(maxWaiting)) +
         " maxBufferedBytes=" + std::to_string(maxBufferedBytes) + " backoffMs=" + std::to_string(backoff.count());
}

void acceptLoop(int sock, const RequestHandler& handler, std::stop_token stop, ConnectionLimits limits) {
  limits.validate();
  AcceptLoop loop(sock, handler, limits);
  loop.run(std::move(stop));
}

}  // namespace vornic::quillo

#pragma once
// The service's Unix-domain socket: private creation, peer checks, full replies and the
// accept loop.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vornic::quillo {

// Removes a file left at the socket path by an earlier run. A path owned by another user is
// left alone (the bind that follows then fails); folders are never removed.
void removeStaleSocket(const std::string& path);

struct ListenResult {
  int fd = -1;
  int exitStatus = 0;  // 0 on success, 3 when no socket, 4 when it cannot be bound or listened on
  std::string message;  // the log text of a failure
};

// Creates the socket, binds it to `path` (private: the caller's umask must be 077), makes
// the file 0600 and listens with the given backlog.
ListenResult listenOn(const std::string& path, int backlog = 5);

// The connected peer's user id, when the kernel can tell it.
std::optional<uid_t> peerUid(int fd);

// Sends every byte (continuing after partial sends) without raising SIGPIPE. False when the
// peer went away or another error stopped it.
bool sendAll(int fd, std::string_view bytes);

// Raises the soft limit on open descriptors to the hard limit, so that many waiting clients do
// not starve accept. Returns the soft limit now in force.
rlim_t raiseDescriptorLimit();

// Receives one complete request (never empty) on its own thread; owns and closes `fd`.
using RequestHandler = std::function<void(int fd, std::string request)>;

struct ConnectionLimits {
  // Connections still sending their request. 0: the descriptor limit less a reserve for the
  // work of the requests being answered.
  size_t maxWaiting = 0;
  // Request bytes held for connections still sending.
  size_t maxBufferedBytes = 64 * 1024 * 1024;
  // Pause after a failure that would otherwise repeat at once (no descriptor, no thread).
  std::chrono::milliseconds backoff{50};

  // Throws std::invalid_argument naming the field: some bytes must be allowed, and the pause
  // must not be negative.
  void validate() const;
  // One line for logs: "maxWaiting=auto maxBufferedBytes=67108864 backoffMs=50".
  std::string describe() const;
};

// How many connections may wait for their request under a descriptor limit.
size_t waitingConnectionsFor(rlim_t descriptorLimit);

// Accepts connections until a stop is requested. Requests are read on this thread, from every
// connection at once without blocking, so a client that never ends its request holds a
// descriptor but no thread and stops nobody else. A request ends with the client's stream or
// after the read that takes it past kRequestSoftLimitBytes; it is then handed to `handler` on
// a thread of its own. A connection that sent nothing is closed without a reply. A peer of
// another user is closed unread. When descriptors run short or too many connections wait, the
// one that has been idle longest is closed; when no thread can be started for a request, that
// connection is closed. Both are logged.
void acceptLoop(int sock, const RequestHandler& handler, std::stop_token stop = {}, ConnectionLimits limits = {});

}  // namespace vornic::quillo

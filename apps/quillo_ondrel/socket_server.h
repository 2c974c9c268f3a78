#pragma once
// The service's Unix-domain socket: private creation, peer checks, full replies and the
// accept loop.
#include <sys/types.h>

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

// Accepts connections until a stop is requested (which shuts the listening socket down). Each
// connection of the service's own user is handed to `handler` on its own thread, which owns
// and closes it; a peer of another user is closed without a reply. Accept errors are logged
// and followed by a short pause.
void acceptLoop(int sock, const std::function<void(int)>& handler, std::stop_token stop = {});

}  // namespace vornic::quillo

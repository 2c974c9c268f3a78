#pragma once
// A minimal client of the service socket, as a front end would use it.
#include <string>

namespace vornic::testing {

// Connects to a Unix socket; -1 on failure.
int connectUnix(const std::string& path);
// Writes every byte (no SIGPIPE); false on failure.
bool writeAll(int fd, const std::string& bytes);
// Reads until the end of the stream.
std::string readToEnd(int fd);
// Connects, sends the request, half-closes and reads the whole reply. Throws when it cannot
// connect.
std::string roundTrip(const std::string& path, const std::string& request);

}  // namespace vornic::testing

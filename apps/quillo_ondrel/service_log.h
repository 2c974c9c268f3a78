#pragma once
// The service's own log: one line per message, to standard error and to the log file.
#include <chrono>
#include <string>
#include <string_view>

#include "vornic/core/app_logger.h"

namespace vornic::quillo {

// "[2025-03-07 14:05:09 +0000] message\n", the time in UTC. The message's control characters
// (C0 but tab, and DEL) are escaped, line feed and carriage return as \n and \r, the others as
// \x1b and the like, so one message is always one line; every other byte is kept.
std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Writes the line to standard error and appends it to the log file, one write each. Never
// fails; the message is cut at its first NUL.
void LOG(std::string_view message);

// The descriptor LOG appends to (-1: standard error only). Set once at start-up.
void setLogFD(int fd);
int logFD();

// From now on the toolkit's warnings and errors (AppLogger, which already writes them to
// standard error) are appended to the log file too, as "Vornic.<category> WARN: message",
// formatted as the service's own lines. Returns the observer it replaced.
AppLogger::Observer forwardToolkitLog();

// Creates `path` afresh as an empty private file (0600) and opens it for appending. A file of
// ours already there is replaced; a symbolic link is never followed; a file of another user is
// left alone and refused. Returns -1 when the log cannot be had.
int openServiceLog(const std::string& path);

}  // namespace vornic::quillo

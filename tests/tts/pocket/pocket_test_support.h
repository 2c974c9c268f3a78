#pragma once
// Hand-built SentencePiece model files for the flow-matching engine's tests.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vornic::testing {

inline void appendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// One piece message: text (field 1) and score (field 2, fixed 32-bit).
inline std::string pieceMessage(const std::string& text, float score) {
  std::string message;
  appendVarint(message, (1 << 3) | 2);
  appendVarint(message, text.size());
  message += text;
  appendVarint(message, (2 << 3) | 5);
  uint32_t raw;
  std::memcpy(&raw, &score, 4);
  for (int i = 0; i < 4; ++i) message += static_cast<char>((raw >> (8 * i)) & 0xff);
  return message;
}

// A model file whose pieces are the given (text, score) pairs, in order.
inline std::string modelBytes(const std::vector<std::pair<std::string, float>>& pieces) {
  std::string model;
  for (const auto& [text, score] : pieces) {
    std::string message = pieceMessage(text, score);
    appendVarint(model, (1 << 3) | 2);
    appendVarint(model, message.size());
    model += message;
  }
  return model;
}

inline const std::string kMarker = "\xE2\x96\x81";  // U+2581

// Runs `body` in a child process whose address space may grow by at most `extraBytes`, and
// returns the message of what it threw ("(no error)" when nothing). Reading or allocating a
// huge file there fails instead of taking the machine's memory.
inline std::string messageWithMemoryCap(size_t extraBytes, const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string message = "(no error)";
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extraBytes;
    const rlimit cap{limit, limit};
    if (setrlimit(RLIMIT_AS, &cap) != 0) message = "(no limit)";
    try {
      body();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "(unknown exception)";
    }
    size_t written = 0;
    while (written < message.size()) {
      const ssize_t n = write(fds[1], message.data() + written, message.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "(child died)";
  return message;
}

// A sparse file of `bytes` bytes: large on paper, nothing on disk.
inline void writeSparseFile(const std::string& path, uint64_t bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  if (truncate(path.c_str(), static_cast<off_t>(bytes)) != 0) throw std::runtime_error("truncate failed: " + path);
}

}  // namespace vornic::testing

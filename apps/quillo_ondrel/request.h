#pragma once
// One request per connection: reading it, parsing it, answering it.
#include <cstddef>
#include <functional>
#include <string>

namespace vornic::quillo {

// Requests are received up to this many bytes at a time; reading stops after the receive that
// takes the request past kRequestSoftLimitBytes.
inline constexpr size_t kReceiveChunkBytes = 65536;
inline constexpr size_t kRequestSoftLimitBytes = 262144;

struct Request {
  enum class Op { transcribe, speak, talkback };
  Op op = Op::transcribe;
  std::string text;
  std::string voice;
  std::string wav;
  std::string prior;
};

// A JSON object (trimmed text starting with "{") or, failing that, a bare audio path.
// Missing keys and keys that are not strings take their defaults.
Request parseRequest(const std::string& bytes, const std::string& defaultVoice);

// What the service does with a parsed request. Each returns the reply text and never throws.
struct Operations {
  std::function<std::string(const std::string& wav, const std::string& prior)> transcribe;
  std::function<std::string(const std::string& text, const std::string& voice)> speak;
  std::function<std::string(const std::string& text, const std::string& voice)> talkback;
};

std::string dispatch(const Request& request, const Operations& operations);

// Answers the request read from a connection and closes it. Nothing received: closed without
// a reply.
void handle(int fd, const std::string& request, const std::string& defaultVoice, const Operations& operations);

}  // namespace vornic::quillo

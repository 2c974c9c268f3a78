/*
 * Turns the bytes of one connection into a reply and closes the connection. handle parses them
 * into a Request, dispatch picks the matching operation, and the text it returns is sent back as
 * it is. Malformed input is not reported as such: it ends up as a transcribe request with whatever
 * path text could be made of it.
 */
#include "apps/quillo_ondrel/request.h"

#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>


#include "apps/quillo_ondrel/socket_server.h"
#include "apps/quillo_ondrel/text_utils.h"

namespace vornic::quillo {

namespace {
std::string stringMember(const nlohmann::json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}
}  // namespace

Request parseRequest(const std::string& bytes, const std::string& defaultVoice) {
  // Bytes that are not UTF-8 count as empty text and so become a transcribe request with an empty
  // path.
  const std::string text = isValidUtf8(bytes) ? trimWhitespace(bytes) : std::string();
  Request request;
  request.voice = defaultVoice;
  if (!text.empty() && text.front() == '{') {
    nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_object()) {
      // An unknown op matches neither name below and keeps the default, transcribe.
      const std::string op = stringMember(json, "op", "transcribe");
      if (op == "speak") {
        request.op = Request::Op::speak;
      } else if (op == "talkback") {
        request.op = Request::Op::talkback;
      }
      request.text = stringMember(json, "text", "");
      request.voice = stringMember(json, "voice", defaultVoice);
      request.wav = stringMember(json, "wav", "");
      request.prior = stringMember(json, "prior", "");
      return request;
    }
  }
  // Also reached by text that starts with a brace but does not parse, which is then taken whole as
  // a path.
  request.wav = text;
  return request;
}

std::string dispatch(const Request& request, const Operations& operations) {
  switch (request.op) {
    case Request::Op::speak:
      return operations.speak(request.text, request.voice);
    case Request::Op::talkback:
      return operations.talkback(request.text, request.voice);
    case Request::Op::transcribe:
      break;
  }
  return operations.transcribe(request.wav, request.prior);
}

void handle(int fd, const std::string& bytes, const std::string& defaultVoice, const Operations& operations) {
  if (bytes.empty()) {
    ::close(fd);
    return;
  }
  std::string reply;
  try {
    reply = dispatch(parseRequest(bytes, defaultVoice), operations);
  } catch (...) {
    // The operations never throw by contract; a stray failure must not end the process.
  }
  sendAll(fd, reply);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace vornic::quillo

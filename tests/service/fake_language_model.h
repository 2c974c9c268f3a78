#pragma once
// A stand-in for the local language-model server: answers POST /api/generate on 127.0.0.1,
// records every request body, and can answer late, badly or with a chosen body.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vornic::testing {

class FakeLanguageModel {
 public:
  // port 0 picks a free port.
  explicit FakeLanguageModel(int port = 0);
  ~FakeLanguageModel();

  int port() const { return port_; }
  std::string url() const;

  // The reply sent from now on (default: status 200, {"response":""}).
  void setReplyBody(std::string body, int status = 200);
  void replyWithResponse(const std::string& response);
  // Each reply waits this long first (released early when the server stops or on release()).
  void setDelay(std::chrono::milliseconds delay);
  // Ends the waits of replies delayed until now.
  void release();
  // From now on the reply body never ends: 64 KiB blocks as fast as the client takes them.
  void streamEndlessBody();
  // The next request only gets a body that never ends, one byte every 200 ms.
  void trickleNextReply();
  // From now on every reply is a redirect to `location`.
  void redirectTo(int status, std::string location);

  // Every request, POST or GET, in order of arrival (a GET's body is empty).
  std::vector<std::string> requestBodies() const;
  std::vector<std::string> requestContentTypes() const;

 private:
  bool stopped() const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  int released_ = 0;  // bumped by release()
  bool endless_ = false;
  bool trickleNext_ = false;
  std::string location_;
  std::string replyBody_ = "{\"response\":\"\"}";
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> bodies_;
  std::vector<std::string> contentTypes_;
};

}  // namespace vornic::testing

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
  // Each reply waits this long first (released early when the server stops).
  void setDelay(std::chrono::milliseconds delay);

  std::vector<std::string> requestBodies() const;
  std::vector<std::string> requestContentTypes() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::string replyBody_ = "{\"response\":\"\"}";
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> bodies_;
  std::vector<std::string> contentTypes_;
};

}  // namespace vornic::testing

#pragma once
// A stand-in for the outside speech server: answers POST /speak on 127.0.0.1 with a chosen
// status and body, records every request body, and can hold its replies until released.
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

class FakeSpeechServer {
 public:
  // port 0 picks a free port.
  explicit FakeSpeechServer(int port = 0);
  ~FakeSpeechServer();

  std::string url() const;
  void reply(int status, std::string body);
  // Replies wait from now on until release() (or until the server stops).
  void hold();
  void release();

  std::vector<std::string> requestBodies() const;
  // Requests that arrived and are waiting to be answered.
  int waiting() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  bool holding_ = false;
  int waiting_ = 0;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> bodies_;
};

// A 24 kHz mono 16-bit WAV of `samples` samples of value `value`.
std::string pcm16WavOf(int samples, short value);

}  // namespace vornic::testing

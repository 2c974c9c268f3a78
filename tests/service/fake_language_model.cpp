/*
 * Runs an HTTP server on its own thread that records each request and answers from settings the
 * test can change while it runs. Test calls and the handler share those settings under mutex_. A
 * request is recorded first, then normally waits out the delay, then gets a redirect, an unending
 * body or the fixed reply, in that order of precedence. The destructor ends the waits before it
 * stops the server and joins the thread.
 */
#include "tests/service/fake_language_model.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace vornic::testing {

FakeLanguageModel::FakeLanguageModel(int port) : server_(std::make_unique<httplib::Server>()) {
  auto answer = [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    bodies_.push_back(req.body);
    contentTypes_.push_back(req.get_header_value("Content-Type"));
    const bool trickle = std::exchange(trickleNext_, false);
    // Comparing with the count at arrival lets release() end only the waits already begun; a later
    // request starts from the new count and waits its full delay.
    const int released = released_;
    if (!trickle) stopping_.wait_for(lock, delay_, [this, released] { return stopped_ || released_ != released; });
    // Status, redirect and body are read after the wait, so a change made during the delay applies
    // to this reply.
    res.status = status_;
    if (!location_.empty()) {
      res.set_header("Location", location_);
      return;
    }
    if (trickle || endless_) {
      // The provider runs while the body is being sent, after the handler has returned and given
      // up its lock, so it takes mutex_ itself.
      res.set_chunked_content_provider("application/json", [this, trickle](size_t offset, httplib::DataSink& sink) {
        if (trickle) {
          std::unique_lock wait(mutex_);
          if (stopping_.wait_for(wait, std::chrono::milliseconds(200), [this] { return stopped_; })) return false;
          return sink.write(offset == 0 ? "{" : " ", 1);
        }
        static const std::string block(64 * 1024, ' ');
        return !stopped() && sink.write(block.data(), block.size());
      });
      return;
    }
    res.set_content(replyBody_, "application/json");
  };
  server_->Post("/api/generate", answer);
  server_->Get("/api/generate", answer);
  if (port == 0) {
    // Binding happens before the thread starts, so url() has the real port as soon as the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("fake language model cannot listen");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeLanguageModel::~FakeLanguageModel() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  thread_.join();
}

bool FakeLanguageModel::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void FakeLanguageModel::release() {
  {
    std::lock_guard lock(mutex_);
    ++released_;
  }
  stopping_.notify_all();
}

void FakeLanguageModel::streamEndlessBody() {
  std::lock_guard lock(mutex_);
  endless_ = true;
}

void FakeLanguageModel::trickleNextReply() {
  std::lock_guard lock(mutex_);
  trickleNext_ = true;
}

void FakeLanguageModel::redirectTo(int status, std::string location) {
  std::lock_guard lock(mutex_);
  // The status is shared with setReplyBody, so whichever of the two is called last decides it.
  status_ = status;
  location_ = std::move(location);
}

std::string FakeLanguageModel::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/generate"; }

void FakeLanguageModel::setReplyBody(std::string body, int status) {
  std::lock_guard lock(mutex_);
  replyBody_ = std::move(body);
  status_ = status;
}

void FakeLanguageModel::replyWithResponse(const std::string& response) {
  setReplyBody(nlohmann::json{{"response", response}, {"done", true}}.dump());
}

void FakeLanguageModel::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<std::string> FakeLanguageModel::requestBodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

std::vector<std::string> FakeLanguageModel::requestContentTypes() const {
  std::lock_guard lock(mutex_);
  return contentTypes_;
}

}  // namespace vornic::testing

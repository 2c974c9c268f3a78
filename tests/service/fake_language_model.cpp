#include "tests/service/fake_language_model.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace vornic::testing {

FakeLanguageModel::FakeLanguageModel(int port) : server_(std::make_unique<httplib::Server>()) {
  server_->Post("/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    bodies_.push_back(req.body);
    contentTypes_.push_back(req.get_header_value("Content-Type"));
    stopping_.wait_for(lock, delay_, [this] { return stopped_; });
    res.status = status_;
    res.set_content(replyBody_, "application/json");
  });
  if (port == 0) {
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

/*
 * Runs an HTTP server on its own thread that records each posted body and answers with a status
 * and body set by the test. After hold(), requests wait in the handler until release() or the
 * destructor wakes them, and waiting() tells how many are held. pcm16WavOf builds a WAV file in
 * memory, which can serve as such a body.
 */
#include "tests/service/fake_speech_server.h"

#include <httplib.h>

#include <cstdint>
#include <stdexcept>

namespace vornic::testing {

FakeSpeechServer::FakeSpeechServer(int port) : server_(std::make_unique<httplib::Server>()) {
  server_->Post("/speak", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    bodies_.push_back(req.body);
    // When nothing is held, the wait below returns without giving up the lock, so waiting() cannot
    // see this request counted.
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return stopped_ || !holding_; });
    --waiting_;
    res.status = status_;
    res.set_content(body_, "audio/wav");
  });
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("fake speech server cannot listen");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeSpeechServer::~FakeSpeechServer() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeSpeechServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/speak"; }

void FakeSpeechServer::reply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

void FakeSpeechServer::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeSpeechServer::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

std::vector<std::string> FakeSpeechServer::requestBodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

int FakeSpeechServer::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::string pcm16WavOf(int samples, short value) {
  auto put = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples) * 2;
  std::string wav = "RIFF";
  // The size field leaves out its own eight-byte header: 4 bytes for "WAVE", 24 for the format
  // chunk and 8 for the data header make 36. 100 samples give 200 data bytes and a value of 236.
  put(wav, 36 + dataBytes, 4);
  wav += "WAVEfmt ";
  put(wav, 16, 4);
  put(wav, 1, 2);
  put(wav, 1, 2);
  put(wav, 24000, 4);
  // Bytes per second: 24000 samples of two bytes each, for one channel.
  put(wav, 48000, 4);
  put(wav, 2, 2);
  put(wav, 16, 2);
  wav += "data";
  put(wav, dataBytes, 4);
  for (int i = 0; i < samples; ++i) put(wav, static_cast<std::uint16_t>(value), 2);
  return wav;
}

}  // namespace vornic::testing

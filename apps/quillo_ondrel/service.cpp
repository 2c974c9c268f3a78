/*
 * Owns the settings, the recogniser and the speech side, and ties them to the request handling
 * through a table of callbacks that capture this object and are passed on, with the default voice,
 * for each request.
 */
#include "apps/quillo_ondrel/service.h"

namespace vornic::quillo {

Service::Service(ServiceConfig config, Dictation dictation, Speech speech)
    : config_(std::move(config)), dictation_(std::move(dictation)), speech_(std::move(speech)) {
  operations_.transcribe = [this](const std::string& wav, const std::string& prior) {
    return dictation_.doTranscribe(wav, prior);
  };
  operations_.speak = [this](const std::string& text, const std::string& voice) { return speech_.speak(text, voice); };
  operations_.talkback = [this](const std::string& text, const std::string& voice) {
    return speech_.talkback(text, voice);
  };
}

void Service::handle(int fd, const std::string& request) const {
  quillo::handle(fd, request, config_.DEFAULT_VOICE, operations_);
}

}  // namespace vornic::quillo

#include "apps/quillo_ondrel/service.h"

namespace vornic::quillo {

Service::Service(ServiceConfig config, Dictation dictation)
    : config_(std::move(config)), dictation_(std::move(dictation)) {
  operations_.transcribe = [this](const std::string& wav, const std::string& prior) {
    return dictation_.doTranscribe(wav, prior);
  };
  // No speech engine is loaded yet: speech answers as it does while the voice is loading.
  operations_.speak = [](const std::string&, const std::string&) { return std::string(TTS_NOT_READY_REPLY); };
  // Without audio, talkback replies with the text alone (a reply with no tab has no audio).
  operations_.talkback = [](const std::string& text, const std::string&) { return text; };
}

void Service::handle(int fd, const std::string& request) const {
  quillo::handle(fd, request, config_.DEFAULT_VOICE, operations_);
}

}  // namespace vornic::quillo

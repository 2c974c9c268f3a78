#pragma once
// The service's request operations, put together from its settings and the recogniser.
#include <string>

#include "apps/quillo_ondrel/dictation.h"
#include "apps/quillo_ondrel/request.h"
#include "apps/quillo_ondrel/service_config.h"
#include "apps/quillo_ondrel/speech.h"

namespace vornic::quillo {

class Service {
 public:
  Service(ServiceConfig config, Dictation dictation, Speech speech);
  // The operations point back at this object.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const ServiceConfig& config() const { return config_; }
  const Operations& operations() const { return operations_; }
  const Speech& speech() const { return speech_; }

  // Answers one request read from a connection and closes it.
  void handle(int fd, const std::string& request) const;

 private:
  ServiceConfig config_;
  Dictation dictation_;
  Speech speech_;
  Operations operations_;
};

}  // namespace vornic::quillo

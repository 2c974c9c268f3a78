#pragma once
#include "apps/quillo_ondrel/cleanup.h"

namespace vornic::quillo {

// POSTs JSON over plain HTTP with a 20 s limit on the whole request and never through a
// proxy from the environment: the language model is on this machine.
LanguageModelPost httpLanguageModelPost(double timeoutSeconds = 20);

}  // namespace vornic::quillo

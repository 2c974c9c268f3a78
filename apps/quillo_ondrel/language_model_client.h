#pragma once
#include <cstddef>

#include "apps/quillo_ondrel/cleanup.h"

namespace vornic::quillo {

// The clean-up asks for at most 256 tokens; a reply this large is not a clean-up.
inline constexpr std::size_t kLanguageModelReplyLimitBytes = 1024 * 1024;

// POSTs JSON over plain HTTP to the fixed local address: 20 s for the whole request, never
// through a proxy from the environment, no redirect followed (a redirect is a failure) and a
// reply of at most kLanguageModelReplyLimitBytes.
LanguageModelPost httpLanguageModelPost(double timeoutSeconds = 20);

}  // namespace vornic::quillo

#pragma once
#include "vornic/core/exit_rule.h"

namespace vornic {

// A caller's handler (download progress, a chunk's progress) as the toolkit calls it inside
// work: as caller code, which exit does not wait for (it may be waiting for the exiting thread).
// Refers to `handler`, which must outlive the call it is handed to.
template <class Handler>
Handler asCallerCode(const Handler& handler) {
  if (!handler) return handler;
  return [&handler](const auto&... args) { ExitRule::callerCode([&] { handler(args...); }); };
}

}  // namespace vornic

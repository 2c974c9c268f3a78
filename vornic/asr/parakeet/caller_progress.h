#pragma once
// A caller's progress handler as the recognisers hand it to the hub: caller code, which exit waits
// for only a short time (it may be waiting for the exiting thread); once back, the call fails at
// its next step.
#include <utility>

#include "vornic/core/exit_rule.h"
#include "vornic/hub/download_utils.h"

namespace vornic {

inline DownloadUtils::ProgressHandler asCallerCode(DownloadUtils::ProgressHandler handler) {
  if (!handler) return {};
  return [handler = std::move(handler)](const DownloadUtils::DownloadProgress& progress) {
    ExitRule::callerCode([&] { handler(progress); });
  };
}

}  // namespace vornic

/*
 * Turns the fact that the process is exiting into the exception a caller sees, using plain
 * throwing functions that can be handed over first and called only if needed.
 */
#include "vornic/tts/pocket/pocket_tts_exit.h"

#include "vornic/tts/pocket/pocket_tts_constants.h"

namespace vornic::PocketTtsExit {

namespace {
constexpr const char* kSynthesisExiting = "Synthesis not started: the process is exiting";
[[noreturn]] void synthesisExiting() { throw PocketTTSError::processingFailed(kSynthesisExiting); }
[[noreturn]] void loadingExiting() {
  throw PocketTTSError::processingFailed("Model loading not started: the process is exiting");
}
[[noreturn]] void cloningExiting() {
  throw PocketTTSError::processingFailed("Voice cloning not started: the process is exiting");
}
}  // namespace

ExitRule::ThrowExiting exitingError(Work work) {
  switch (work) {
    case Work::loading:
      return loadingExiting;
    case Work::cloning:
      return cloningExiting;
    // Leaves the switch, so the return below serves synthesis and also a value outside the
    // enumeration.
    case Work::synthesis:
      break;
  }
  return synthesisExiting;
}

void step(Work work) {
  // The second pair of parentheses calls the chosen function, which throws.
  if (ExitRule::hasBegun()) exitingError(work)();
}

std::exception_ptr failureAtExit(std::exception_ptr error) {
  return ExitRule::hasBegun() ? std::make_exception_ptr(PocketTTSError::processingFailed(kSynthesisExiting)) : error;
}

}  // namespace vornic::PocketTtsExit

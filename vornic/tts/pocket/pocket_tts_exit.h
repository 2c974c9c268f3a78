#pragma once
// The toolkit's exit rule (vornic/core/exit_rule.h) as the flow-matching engine applies it.
//
// Each public call that runs model work (a synthesis, the set-up of a stream or a session, the
// models' load, a voice cloning) runs its steps through run(), holding one ModelWork. The
// threads of streams and sessions, which work for no waiting caller, hold an ExitRule::Serving
// scope (for no caller) while they generate, never while they wait for text. Every model step
// calls step(), so once exit has begun work under way ends at its next step, and exit waits for
// it before anything it uses is destroyed.
#include <exception>
#include <utility>

#include "vornic/core/exit_rule.h"

namespace vornic::PocketTtsExit {

// What a call does, for the message of its exiting error, PocketTTSError::processingFailed with
// "Synthesis not started: the process is exiting", "Model loading not started: the process is
// exiting" or "Voice cloning not started: the process is exiting" (the same whether the work had
// not started or was cut short).
enum class Work { synthesis, loading, cloning };

ExitRule::ThrowExiting exitingError(Work work);

// Runs a public call's steps holding its ModelWork: fails with the call's exiting error when
// exit has begun before it starts, and when a step fails once exit has begun.
template <class Steps>
decltype(auto) run(Work work, Steps&& steps) {
  const ExitRule::ModelWork modelWork(exitingError(work));
  return modelWork.run(std::forward<Steps>(steps));
}

// Called before each model step (a prediction, or the predictions of one frame): throws the
// exiting error of `work` once exit has begun.
void step(Work work = Work::synthesis);

// The error a stream's or a session's thread ends with: the synthesis exiting error once exit
// has begun, whatever failed; otherwise `error` itself.
std::exception_ptr failureAtExit(std::exception_ptr error);

}  // namespace vornic::PocketTtsExit

#include "vornic/core/exit_signal.h"

#include <atomic>

namespace vornic::ExitSignal {
namespace {

// Never destroyed: waits on it may still be ending while exit destroys static objects.
std::stop_source& exitSource() {
  static auto* source = new std::stop_source;
  return *source;
}

std::atomic<bool> exitBegun{false};
thread_local int waitedOnDepth = 0;

}  // namespace

void begin() {
  exitBegun = true;
  exitSource().request_stop();
}

bool endsWaitsOnThisThread() { return waitedOnDepth > 0 && exitBegun.load(); }

std::stop_token tokenForThisThread() { return waitedOnDepth > 0 ? exitSource().get_token() : std::stop_token(); }

WaitedOnAtExit::WaitedOnAtExit() { ++waitedOnDepth; }
WaitedOnAtExit::~WaitedOnAtExit() { --waitedOnDepth; }

}  // namespace vornic::ExitSignal

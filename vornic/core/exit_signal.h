#pragma once
// Exit and the work it waits for. A component whose calls exit waits for (a Kokoro synthesis)
// runs each call inside a WaitedOnAtExit scope and calls ExitSignal::begin() from its exit
// handler. From then on the waits of those calls that could last (a network transfer, another
// caller's download) end at once with their own "cancelled" errors, so exit never waits on the
// network. The same waits on other threads keep their time-outs: exit does not wait for them.
#include <stop_token>

namespace vornic::ExitSignal {

// Called once exit has begun; wakes the waits of every thread inside a WaitedOnAtExit scope.
void begin();

// Exit has begun and the calling thread runs work that exit waits for.
bool endsWaitsOnThisThread();

// For a wait of the calling thread: stopped once exit begins when the thread runs work that exit
// waits for; otherwise a token that never stops.
std::stop_token tokenForThisThread();

// Marks the calling thread, while it lives, as running work that exit waits for. Nests.
class WaitedOnAtExit {
 public:
  WaitedOnAtExit();
  ~WaitedOnAtExit();
  WaitedOnAtExit(const WaitedOnAtExit&) = delete;
  WaitedOnAtExit& operator=(const WaitedOnAtExit&) = delete;
};

}  // namespace vornic::ExitSignal

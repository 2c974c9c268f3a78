#pragma once
// What the model runtime runs a thread's model calls with: OpenMP keeps the thread count per
// thread, so a thread that forked, the threads a child starts and a fresh program's threads can
// each see a count of their own.
#include <filesystem>
#include <string>

namespace vornic::testing {

// The intra-op thread count of this thread's next model call.
int runtimeThreadCountHere();

// As a program sees it: the runtime's thread count on this thread and on a new one, read before
// any load, then after a load (a tiny model written to `folder`, the default configuration) and a
// prediction on each. "before a load: this thread N, a new thread N; after: ...".
std::string describeRuntimeThreadCounts(const std::filesystem::path& folder);

}  // namespace vornic::testing

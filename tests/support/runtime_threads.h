#pragma once
// What the model runtime runs a model call with: OpenMP keeps the thread count and the team of
// threads per thread, so the thread that forked, the threads a child starts and a fresh program's
// threads can each see counts of their own. A fixture model reads the count off its own call.
#include <filesystem>
#include <string>

namespace vornic::testing {

// The fixture operator (fixture_model.h) that returns, as an int32 tensor of shape [1], the number
// of threads in a parallel region of the runtime run there: the count the call runs with. It
// takes any tensor, so that it runs where a model's other work runs.
inline constexpr const char* kTeamSizeCall = "vornic_test.team_size";

// As a program sees it: the runtime's thread count on this thread and on a new one, read before
// any load, then the count of a model call on each after a load (a tiny model written to
// `folder`, the default configuration). "before a load: this thread N, a new thread N; after: ...".
std::string describeRuntimeThreadCounts(const std::filesystem::path& folder);

// A program's own OpenMP parallel region on this thread, of two threads: OpenMP keeps them as
// this thread's team. Returns the team's size.
int runOwnParallelRegion();

// The tensor runtime called directly on this thread, as a program that computes with it does,
// with two threads of its own: a matrix product and elementwise work. Returns the sum.
float useTensorRuntimeDirectly();

}  // namespace vornic::testing

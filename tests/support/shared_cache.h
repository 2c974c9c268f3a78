#pragma once
// What a child process started by a test needs to see the cache as a network file system
// shared between machines shows it (tests/support/shared_cache_shim.c): entries for
// ChildOptions::environment (guarded_child.h).
#include <string>
#include <vector>

namespace vornic::testing {

// No unnamed files and no exclusive lock through a read-only descriptor; with a `machine` name,
// the process also runs as if on that other machine (its own boot id, process ids unknown here).
std::vector<std::string> networkCacheEnvironment(const std::string& machine = "");

// Makes the child's first file created under a path holding `pathText` (parts between "*" in
// that order) wait, once `holdFile`
// exists, until the test removes `holdFile`.
std::vector<std::string> holdEnvironment(const std::string& pathText, const std::string& holdFile);

}  // namespace vornic::testing

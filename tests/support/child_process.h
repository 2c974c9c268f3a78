#pragma once
// Processes that die at a chosen moment, as a user's process is killed mid-download, and what
// such a death may leave behind in a folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vornic::testing {

// Runs `body` in a forked child and kills it (SIGKILL) as soon as `ready` holds in this process.
// Returns "" when it was killed that way, else what happened instead (the child ended first,
// or `ready` did not hold within `limit`).
std::string runAndKillWhen(const std::function<bool()>& ready, const std::function<void()>& body,
                           std::chrono::seconds limit = std::chrono::seconds(120));

// Runs `body` in a forked child and waits for it; returns what `body` returned, or a
// description of its failure or death.
std::string runInChild(const std::function<std::string()>& body,
                       std::chrono::seconds limit = std::chrono::seconds(120));

// The entries below `root` (links not followed) whose names begin with ".", relative to `root`.
std::vector<std::string> hiddenEntries(const std::filesystem::path& root);

}  // namespace vornic::testing

/*
 * Builds NAME=value entries that load the shim into a child process and choose its behaviour. Both
 * public functions start from the same preload entries and append their own settings.
 */
#include "tests/support/shared_cache.h"

#include <cstdlib>

namespace vornic::testing {

namespace {

std::vector<std::string> preload() {
  std::string value = std::string("LD_PRELOAD=") + VORNIC_SHARED_CACHE_SHIM;
  // The loader accepts a colon-separated list, so libraries already preloaded stay in effect
  // behind the shim.
  if (const char* others = std::getenv("LD_PRELOAD"); others && *others) value += std::string(":") + others;
  // A sanitized build's runtime wants to come first; the shim only forwards to it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {value, std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0"};
}

}  // namespace

std::vector<std::string> networkCacheEnvironment(const std::string& machine) {
  std::vector<std::string> entries = preload();
  entries.push_back("VORNIC_SHIM_NETWORK_LOCKS=1");
  // An empty name adds no entry, since the shim takes the variable's mere presence as another
  // machine.
  if (!machine.empty()) entries.push_back("VORNIC_SHIM_MACHINE=" + machine);
  return entries;
}

std::vector<std::string> holdEnvironment(const std::string& pathText, const std::string& holdFile) {
  std::vector<std::string> entries = preload();
  entries.push_back("VORNIC_SHIM_HOLD=" + pathText);
  entries.push_back("VORNIC_SHIM_HOLD_FILE=" + holdFile);
  return entries;
}

}  // namespace vornic::testing

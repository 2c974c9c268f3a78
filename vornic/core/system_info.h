#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "vornic/core/app_logger.h"

namespace vornic::SystemInfo {

// One line describing the host: "Linux <release>, arch=<machine>, chip=<cpu model>,
// cores=<online>/<configured>, mem=<physical memory>, rosetta=false".
std::string summary();
// Logs "Host environment: " + summary() at info level, once per process.
// Returns whether this call was the one that logged.
bool logOnce(const AppLogger& logger);
// Resident memory of this process, from /proc/self/status (absent when unreadable).
std::optional<uint64_t> currentResidentMemoryBytes();
std::optional<uint64_t> peakResidentMemoryBytes();

// Byte count in the memory style: multiples of 1024 ("512 bytes", "12 KB", "1.5 MB", "23.47 GB").
std::string formatMemoryBytes(uint64_t bytes);
// CPU model from cpuinfo text: "model name", then "Hardware"/"Model", then "UnknownChip".
std::string chipNameFromCpuInfo(const std::string& cpuinfo);

bool isAppleSilicon();
bool isIntelMac();

}  // namespace vornic::SystemInfo

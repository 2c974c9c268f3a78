#pragma once
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vornic {

// Stage timings an ASRResult may carry.
struct ASRPerformanceMetrics {
  double preprocessorTime = 0;
  double encoderTime = 0;
  double decoderTime = 0;
  double totalProcessingTime = 0;
  float rtfx = 0;
  float peakMemoryMB = 0;
  std::optional<float> gpuUtilization;

  // Eight lines, no final line feed.
  std::string summary() const;

  bool operator==(const ASRPerformanceMetrics&) const = default;
};

void to_json(nlohmann::json& j, const ASRPerformanceMetrics& m);
void from_json(const nlohmann::json& j, ASRPerformanceMetrics& m);
void from_json(const nlohmann::ordered_json& j, ASRPerformanceMetrics& m);

}  // namespace vornic

/*
 * Turns one set of stage timings into readable text, and into JSON and back. Writing leaves an
 * absent GPU figure out of the object, and reading takes a missing key or a null as absent, so an
 * unset optional survives the round trip. Every other key is required: reading throws without it.
 */
#include "vornic/core/asr_performance_metrics.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vornic/core/json_float.h"

namespace vornic {

std::string ASRPerformanceMetrics::summary() const {
  // A measured 0 prints as 0.0%; only an absent value prints as N/A.
  std::string gpu = gpuUtilization ? fmt::format("{:.1f}%", *gpuUtilization) : std::string("N/A");
  return fmt::format(
      "Performance Metrics:\n- Preprocessor: {:.3f}s\n- Encoder: {:.3f}s\n- Decoder: {:.3f}s\n- Total: {:.3f}s\n"
      "- RTFx: {:.1f}x real-time\n- Peak Memory: {:.1f} MB\n- GPU Utilization: {}",
      preprocessorTime, encoderTime, decoderTime, totalProcessingTime, rtfx, peakMemoryMB, gpu);
}

void to_json(nlohmann::json& j, const ASRPerformanceMetrics& m) {
  j = nlohmann::json::object();
  j["preprocessorTime"] = m.preprocessorTime;
  j["encoderTime"] = m.encoderTime;
  j["decoderTime"] = m.decoderTime;
  j["totalProcessingTime"] = m.totalProcessingTime;
  j["rtfx"] = m.rtfx;
  j["peakMemoryMB"] = m.peakMemoryMB;
  if (m.gpuUtilization) j["gpuUtilization"] = *m.gpuUtilization;
}

namespace {

// A template because nlohmann's json and ordered_json are distinct types. Fields are assigned in
// order, so a throw part way leaves the earlier ones already overwritten in m.
template <typename Json>
void metricsFromJson(const Json& j, ASRPerformanceMetrics& m) {
  m.preprocessorTime = j.at("preprocessorTime").template get<double>();
  m.encoderTime = j.at("encoderTime").template get<double>();
  m.decoderTime = j.at("decoderTime").template get<double>();
  m.totalProcessingTime = j.at("totalProcessingTime").template get<double>();
  m.rtfx = floatFromJson(j.at("rtfx"), "rtfx");
  m.peakMemoryMB = floatFromJson(j.at("peakMemoryMB"), "peakMemoryMB");
  if (auto it = j.find("gpuUtilization"); it != j.end() && !it->is_null()) {
    m.gpuUtilization = floatFromJson(*it, "gpuUtilization");
  } else {
    // Clears a value m may hold from earlier use.
    m.gpuUtilization.reset();
  }
}

}  // namespace

void from_json(const nlohmann::json& j, ASRPerformanceMetrics& m) { metricsFromJson(j, m); }
void from_json(const nlohmann::ordered_json& j, ASRPerformanceMetrics& m) { metricsFromJson(j, m); }

}  // namespace vornic

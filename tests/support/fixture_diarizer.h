#pragma once
// Fixture models of the chunked diarizer, with the real feature names and shapes, and
// synthetic recordings whose speakers and pauses are known exactly.
//
// Segmentation ("audio" [1, 1, 160000] -> "segments" [1, F, C]): frame f covers samples
// 270 f .. 270 f + 269 (0.016875 s, the real frame step); its class is the one whose level
// centre (0, 0.1, 0.2, ...) is nearest the frame's mean absolute level. So level 0.1 is local
// speaker 0, 0.2 speaker 1, 0.3 speaker 2, 0.4 speakers 0 and 1 together, silence none.
//
// Embedding ("waveform" [3, 160000], "mask" [3, F] -> "embedding" [3, 256]): the mean level of
// the frames the first mask row weights, rounded to hundredths, picks the axis of a unit
// vector (level 0.1 -> axis 10). Each level band is thus one voice with its own direction.
//
// Probe embedding: row 0 of "embedding" holds the first mask row's sum, the first and second
// waveform rows' sums and the second mask row's sum, then ones; it shows what the model saw.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vornic::testing {

inline constexpr int64_t kDiarizerFrames = 589;
inline constexpr int64_t kDiarizerFrameSamples = 270;

std::filesystem::path writeSegmentationFixture(const std::filesystem::path& folder, int64_t frames = kDiarizerFrames,
                                               int64_t classes = 7);
std::filesystem::path writeSpeakerEmbeddingFixture(const std::filesystem::path& folder,
                                                   int64_t frames = kDiarizerFrames);
std::filesystem::path writeProbeEmbeddingFixture(const std::filesystem::path& folder, int64_t frames = kDiarizerFrames);
// "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc" (speaker fixture) in a folder.
void writeDiarizerRepository(const std::filesystem::path& folder);

// One stretch of a synthetic recording: `frames` segmentation frames at a level (0 = silence).
struct LevelRun {
  double level;
  int64_t frames;
};
// A square wave of +-level per run, 270 samples per frame.
std::vector<float> levelRecording(const std::vector<LevelRun>& runs);

}  // namespace vornic::testing

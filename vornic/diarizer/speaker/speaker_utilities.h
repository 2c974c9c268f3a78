#pragma once
// Stateless functions on speaker embeddings and records: the cosine distance the speaker
// database rests on, quality checks, an assignment policy with presets, and history updates
// for callers who build their own assignment. None changes its arguments; none throws.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vornic/diarizer/speaker/speaker.h"

namespace vornic {

struct AssignmentConfig {
  float maxDistanceForAssignment;  // below this an embedding may join a speaker
  float maxDistanceForUpdate;      // up to this a joined embedding may also update it
  float minSpeakerDuration;        // seconds to update a speaker, and to create one
  float minSegmentDuration;        // seconds for an ordinary assignment

  static const AssignmentConfig desktop;
  static const AssignmentConfig mobile;
  static const AssignmentConfig current;  // the desktop values
  bool operator==(const AssignmentConfig&) const = default;
};

struct AssignmentDecision {
  bool shouldAssign;
  bool shouldUpdate;
  float confidence;  // 1 - distance
  std::string reason;
};

struct SpeakerCreationParams {
  // A missing name becomes "Speaker " + id.
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                        Date createdAt, Date updatedAt);
  std::string id;
  std::string name;
  float duration;
  std::vector<float> embedding;
  Date createdAt;
  Date updatedAt;
};

struct SpeakerCreationFailure {
  std::string reason;
};

using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration;
  bool shouldRecalculate;
};

struct ClosestSpeaker {
  std::shared_ptr<Speaker> speaker;  // null when none is closer than infinity
  float distance;
};

struct RawEmbeddingAddition {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate;
};

struct RawEmbeddingRemoval {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate;
};

struct MergedSpeakerHistory {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration;
  std::optional<std::vector<float>> newMainEmbedding;
};

namespace SpeakerUtilities {

// 0 (same direction) to 2 (opposite); +inf for empty, mismatched or zero-magnitude input.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
// Non-empty, magnitude strictly above minMagnitude, every value finite.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
// The first candidate at the strictly smallest finite distance.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<std::shared_ptr<Speaker>>& candidates);
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config);
std::shared_ptr<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                       const std::vector<float>& embedding, const AssignmentConfig& config);
// alpha is the weight of current.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current, const std::vector<float>& newEmbedding,
                                                  float alpha);
// Absent for an embedding that fails the quality check or a capacity below 1.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& to, const UUID& segmentId,
                                                    const std::vector<float>& embedding, Date timestamp,
                                                    std::int64_t maxCapacity);
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& from, const UUID& segmentId);
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            const UUID& segmentId, float alpha,
                                                            float minSegmentDuration);
// Joined histories; the newest maxCapacity entries, newest first, when there are more.
MergedSpeakerHistory mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                   const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                   std::int64_t maxCapacity);
// Normalised mean of the embeddings of the first one's length.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

// A Float as log lines show it: the shortest text that reads back the same, with a fractional
// part ("3.0", "0.84", "inf").
std::string floatText(float value);

}  // namespace SpeakerUtilities

}  // namespace vornic

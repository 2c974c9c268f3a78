/*
 * Compares voice embeddings by cosine distance and works out how a speaker is created, updated,
 * averaged or merged. Callers pass in the current values and get back a fresh result, a failure or
 * nothing, so storing the outcome is left to them. New speech passes a duration check and
 * validateEmbedding, is scaled to unit length, and then goes into a new Speaker or into a capped
 * history and a blended main embedding. Distances come from cosineDistance, which answers infinity
 * when two embeddings cannot be compared. The functions take no lock, so records handed to
 * findClosestSpeaker must not change during the call.
 */
#include "vornic/diarizer/speaker/speaker_utilities.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vornic/core/app_logger.h"
#include "vornic/core/app_logger.h"
#include "vornic/diarizer/core/vdsp_operations.h"

namespace vornic {

const AssignmentConfig AssignmentConfig::desktop{0.65f, 0.45f, 4.0f, 1.0f};
const AssignmentConfig AssignmentConfig::mobile{0.55f, 0.45f, 4.0f, 1.0f};
// Must stay below desktop: within one source file, dynamic initialisation runs in order of
// definition, and this copies the finished object.
const AssignmentConfig AssignmentConfig::current = AssignmentConfig::desktop;

// The fallback name reads the member id, because the parameter id_ has already been moved from.
// This relies on id being declared before name in the class, since members are initialised in
// declaration order. With id "7" and no name, the result is "Speaker 7".
SpeakerCreationParams::SpeakerCreationParams(std::string id_, std::optional<std::string> name_, float duration_,
                                             std::vector<float> embedding_, Date createdAt_, Date updatedAt_)
    : id(std::move(id_)),
      name(name_ ? std::move(*name_) : "Speaker " + id),
      duration(duration_),
      embedding(std::move(embedding_)),
      createdAt(createdAt_),
      updatedAt(updatedAt_) {}

namespace SpeakerUtilities {

namespace {
// Stands for "not comparable": it fails every strict less-than test, so such a candidate is never
// picked as closest.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The speaker database calls these inside its lock and holds their lines back until it is let go.
const AppLogger& logger() {
  // Never destroyed: work that exit waits for may still log while exit destroys static objects.
  static const auto* instance = new AppLogger("SpeakerUtilities");
  return *instance;
}

// Dot product plus the squared lengths of a and b, gathered in one pass because cosineDistance
// needs all three.
struct Sums {
  float dot, sa, sb;
};

// Eight independent lanes so the compiler can vectorise the three reductions.
Sums dotAndSquares(const float* a, const float* b, size_t n) {
  float dot[8] = {}, sa[8] = {}, sb[8] = {};
  size_t i = 0;
  // With 256 values this makes 32 rounds and leaves nothing over; with 10 values it makes one
  // round and the last loop adds the remaining two.
  for (; i + 8 <= n; i += 8) {
    for (size_t k = 0; k < 8; ++k) {
      dot[k] += a[i + k] * b[i + k];
      sa[k] += a[i + k] * a[i + k];
      sb[k] += b[i + k] * b[i + k];
    }
  }
  Sums s{0, 0, 0};
  for (size_t k = 0; k < 8; ++k) {
    s.dot += dot[k];
    s.sa += sa[k];
    s.sb += sb[k];
  }
  for (; i < n; ++i) {
    s.dot += a[i] * b[i];
    s.sa += a[i] * a[i];
    s.sb += b[i] * b[i];
  }
  return s;
}

float magnitude(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

// The entry to evict: the oldest by timestamp (the first of equals), wherever it sits.
std::vector<RawEmbedding>::iterator oldestEntry(std::vector<RawEmbedding>& list) {
  // Gives end() for an empty list, which must not be erased, so callers check for emptiness first.
  return std::min_element(list.begin(), list.end(),
                          [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp < b.timestamp; });
}

// Sorts only when something has to be dropped; a list that fits keeps its joined order. With
// capacity 50, 55 entries lose the five oldest, while 40 come back untouched.
std::vector<RawEmbedding> newestFirst(std::vector<RawEmbedding> joined, size_t capacity) {
  if (joined.size() > capacity) {
    // Stable, so among equal timestamps the entries that came first in the joined list survive the
    // cut.
    std::stable_sort(joined.begin(), joined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(capacity), joined.end());
  }
  return joined;
}
}  // namespace

std::string floatText(float value) {
  std::string text = fmt::format("{}", value);
  // Whole numbers get a decimal part, so 4 reads "4.0". The letter n in the search set keeps "nan"
  // and "inf" from becoming "nan.0" and "inf.0".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Runs from 0 for the same direction through 1 for perpendicular to 2 for opposite. Empty inputs,
// differing lengths or a zero vector give infinity instead.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) {
    logger().error(fmt::format("Invalid embeddings: a.count={}, b.count={}", a.size(), b.size()));
    return kInfinity;
  }
  const Sums s = dotAndSquares(a.data(), b.data(), a.size());
  // Written as a negated comparison so that NaN sums are turned away along with zero.
  if (!(s.sa > 0) || !(s.sb > 0)) {
    logger().warning("Zero magnitude embedding detected");
    return kInfinity;
  }
  float similarity;
  // Vectors already close to unit length skip the roots and the division. The small error can push
  // similarity past 1: two identical vectors with squared length 1.001 give 1.001, which the clamp
  // below turns into distance 0.
  if (std::fabs(s.sa - 1) <= 0.001f && std::fabs(s.sb - 1) <= 0.001f)
    similarity = s.dot;
  else
    similarity = s.dot / (std::sqrt(s.sa) * std::sqrt(s.sb));
  if (similarity <= -1) return 2.0f;
  return 1 - std::min(similarity, 1.0f);
}

bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  const float m = magnitude(embedding);
  // A NaN value makes the magnitude NaN and is rejected here as low magnitude. An infinite value
  // passes this test, so the loop below is still needed.
  if (!(m > minMagnitude)) {
    logger().warning("Low magnitude embedding: " + floatText(m));
    return false;
  }
  for (float x : embedding) {
    if (!std::isfinite(x)) {
      logger().error("Embedding contains NaN or Inf");
      return false;
    }
  }
  return true;
}

// The tests run in order and the first match decides. A distance below 0.2 is assigned however
// short the speech is; duration then affects only the second flag. Confidence is 1 - d and goes
// negative beyond distance 1, for example -0.4 at 1.4.
AssignmentDecision shouldAssignSpeaker(float d, float t, const AssignmentConfig& c) {
  const float confidence = 1 - d;
  if (d < 0.2f) return {true, t >= c.minSpeakerDuration, confidence, "Very high confidence match"};
  // The assignment limit is exclusive, while the update limit and both durations are inclusive.
  if (d < c.maxDistanceForAssignment && t >= c.minSegmentDuration)
    return {true, t >= c.minSpeakerDuration && d <= c.maxDistanceForUpdate, confidence,
            "Sufficient confidence and duration"};
  if (d < c.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
  // A NaN distance also ends here, since it fails each comparison above.
  return {false, false, confidence, "Distance too far"};
}

ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<std::shared_ptr<Speaker>>& candidates) {
  ClosestSpeaker best{nullptr, kInfinity};
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    const float d = cosineDistance(embedding, candidate->currentEmbedding);
    // Strict comparison keeps the earlier of two equally near candidates. If none is comparable,
    // the result stays a null speaker at infinite distance.
    if (d < best.distance) best = {candidate, d};
  }
  return best;
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config) {
  // The negated form also refuses a NaN duration.
  if (!(duration >= config.minSpeakerDuration))
    return SpeakerCreationFailure{"Duration " + floatText(duration) + " < minimum " + floatText(config.minSpeakerDuration)};
  if (!validateEmbedding(embedding, 0.1f)) return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
  // One clock reading serves both dates, so a new speaker starts with equal creation and update
  // times.
  const Date now = std::chrono::system_clock::now();
  return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

std::shared_ptr<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                       const std::vector<float>& embedding, const AssignmentConfig& config) {
  auto result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
    logger().error("Failed to create speaker: " + failure->reason);
    return nullptr;
  }
  const auto& p = std::get<SpeakerCreationParams>(result);
  return std::make_shared<Speaker>(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

// alpha is the weight of the current embedding. With alpha 0.9, current (1, 0) and new (0, 1), the
// blend (0.9, 0.1) is rescaled to about (0.994, 0.110).
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current, const std::vector<float>& newEmbedding,
                                                  float alpha) {
  if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, 0.1f)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  // Both sides are normalised before blending, so the weights depend on alpha alone and not on how
  // long either vector is.
  const auto c = VDSPOperations::l2Normalize(current);
  const auto n = VDSPOperations::l2Normalize(newEmbedding);
  std::vector<float> out(c.size());
  for (size_t i = 0; i < c.size(); ++i) out[i] = alpha * c[i] + (1 - alpha) * n[i];
  return VDSPOperations::l2Normalize(out);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& to, const UUID& segmentId,
                                                    const std::vector<float>& embedding, Date timestamp,
                                                    std::int64_t maxCapacity) {
  if (!validateEmbedding(embedding, 0.1f)) {
    logger().warning("Invalid embedding for segment " + segmentId.uuidString());
    return std::nullopt;
  }
  // A capacity of 0 leaves no room for the new entry (and there may be nothing to evict).
  if (maxCapacity < 1) {
    logger().warning(fmt::format("Invalid raw embedding capacity: {}", maxCapacity));
    return std::nullopt;
  }
  // Works on a copy, so the caller's history is untouched. At capacity 50, a full list loses one
  // entry before the new one is appended.
  std::vector<RawEmbedding> updated = to;
  // Down to one below the cap, oldest first by timestamp: a merged list is newest first.
  while (!updated.empty() && static_cast<std::int64_t>(updated.size()) >= maxCapacity)
    updated.erase(oldestEntry(updated));
  updated.emplace_back(segmentId, embedding, timestamp);
  // Set once the list holds at least three entries, the new one included.
  const bool recalc = updated.size() > 2;
  return RawEmbeddingAddition{std::move(updated), recalc};
}

// Takes out the first entry with this segment id. An unknown id returns the list as it was, with
// no removed entry and no recalculation; removing the last entry also asks for none, as nothing is
// left to average.
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& from, const UUID& segmentId) {
  auto it = std::find_if(from.begin(), from.end(), [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
  if (it == from.end()) return {from, std::nullopt, false};
  RawEmbedding removed = *it;
  std::vector<RawEmbedding> rest;
  rest.reserve(from.size() - 1);
  rest.insert(rest.end(), from.begin(), it);
  rest.insert(rest.end(), it + 1, from.end());
  const bool recalc = !rest.empty();
  return {std::move(rest), removed, recalc};
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            const UUID& segmentId, float alpha,
                                                            float minSegmentDuration) {
  // Checked before anything is computed, so a segment that is too short or invalid changes neither
  // history nor duration.
  if (!(segmentDuration >= minSegmentDuration) || !validateEmbedding(segmentEmbedding, 0.1f)) return std::nullopt;
  const auto n = VDSPOperations::l2Normalize(segmentEmbedding);
  auto added = addRawEmbedding(currentRawEmbeddings, segmentId, n, std::chrono::system_clock::now(), 50);
  if (!added) return std::nullopt;
  // The blended embedding is itself optional: if the current one is empty or differs in length,
  // that field is nothing while history and duration still advance.
  return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, n, alpha), std::move(added->updated),
                             currentDuration + segmentDuration, added->shouldRecalculate};
}

MergedSpeakerHistory mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                   const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                   std::int64_t maxCapacity) {
  std::vector<RawEmbedding> joined = speaker1Raw;
  joined.insert(joined.end(), speaker2Raw.begin(), speaker2Raw.end());
  // A negative capacity is raised to 0 first, because casting it to size_t would give a huge limit
  // and keep everything.
  joined = newestFirst(std::move(joined), static_cast<size_t>(std::max<std::int64_t>(maxCapacity, 0)));
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(joined.size());
  for (const auto& e : joined) embeddings.push_back(e.embedding);
  // Averages only the entries that survived the cut, whereas the durations are added in full. With
  // no entries left the mean is nothing.
  auto mean = averageEmbeddings(embeddings);
  return {std::move(joined), speaker1Duration + speaker2Duration, std::move(mean)};
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
  // The first embedding sets the expected length and others that differ are skipped. It always
  // matches itself, so the divisor is at least 1; lengths 256, 256 and 128 give a sum divided by
  // 2.
  const size_t d = embeddings.front().size();
  std::vector<float> sum(d, 0.0f);
  size_t used = 0;
  for (const auto& e : embeddings) {
    if (e.size() != d) continue;
    for (size_t i = 0; i < d; ++i) sum[i] += e[i];
    ++used;
  }
  for (float& x : sum) x /= static_cast<float>(used);
  return VDSPOperations::l2Normalize(sum);
}

}  // namespace SpeakerUtilities
}  // namespace vornic

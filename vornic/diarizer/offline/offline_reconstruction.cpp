/*
 * Builds speaker turns from the activities of each window's local speakers and the clusters those
 * speakers were assigned to. buildSegments lays the windows on one frame grid, averages where they
 * overlap, decides how many speakers talk in a frame and turns the strongest clusters into runs.
 * The runs go through mergeSegments and then sanitize, which calls excludeOverlaps when exclusive
 * segments are configured. buildSpeakerDatabase works separately, on segments that are already
 * built. The methods are const and carry nothing from one call to the next.
 */
#include "vornic/diarizer/offline/offline_reconstruction.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vornic {

namespace {

// A run of consecutive frames in which one cluster was chosen; scoreSum / frameCount becomes the
// segment's quality. end matters only for a run still open after the last frame.
struct Accumulator {
  double start;
  double end;
  double scoreSum;
  int frameCount;
};

float clamp01(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

void stableSortByStart(std::vector<TimedSpeakerSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
}

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
  const double fd = segmentation.frameDuration;
  // Written as !(fd > 0) so that a NaN duration is rejected too, before it is used as a divisor.
  if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(fd > 0)) return {};
  const auto windowStart = [&](int k) {
    return static_cast<size_t>(k) < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[k]
                                                                     : k * config_.segmentation.windowDurationSeconds;
  };
  double totalDuration = 0;
  for (int k = 0; k < segmentation.numChunks; ++k)
    totalDuration = std::max(totalDuration, windowStart(k) + segmentation.numFrames * fd);
  // The grid reaches the latest window end: a last window at 5 s with 20 frames of 0.5 s ends at
  // 15 s and gives 30 frames.
  const auto totalFrames = static_cast<size_t>(std::max(std::ceil(totalDuration / fd), 1.0));
  // At least one cluster column exists even without centroids, so cluster 0 can still produce
  // segments.
  const size_t S = std::max<size_t>(centroids.size(), 1);

  // Flat tables: frame g and cluster c share the slot g * S + c.
  std::vector<double> activationSum(totalFrames * S, 0.0), activationCount(totalFrames * S, 0.0);
  std::vector<double> activitySum(totalFrames, 0.0), coverage(totalFrames, 0.0);
  std::vector<double> strongest(S);
  for (int k = 0; k < segmentation.numChunks; ++k) {
    if (static_cast<size_t>(k) >= segmentation.speakerWeights.size()) continue;
    const auto& window = segmentation.speakerWeights[k];
    if (window.empty()) continue;
    // A window without cluster assignments gets -2 for its speakers. It still counts towards how
    // many people talk, but supports no cluster.
    const std::vector<int> clusters = static_cast<size_t>(k) < hardClusters.size()
                                          ? hardClusters[k]
                                          : std::vector<int>(static_cast<size_t>(segmentation.numSpeakers), -2);
    const double start = windowStart(k);
    for (size_t i = 0; i < window.size(); ++i) {
      const auto& activities = window[i];
      // Window offsets need not fall on the grid, so the nearest frame is taken: start 1.0, fd 0.5
      // and i = 3 give 2.5 / 0.5 = frame 5.
      const double position = std::round((start + fd * static_cast<double>(i)) / fd);
      const auto g = static_cast<size_t>(std::clamp(position, 0.0, static_cast<double>(totalFrames - 1)));
      std::fill(strongest.begin(), strongest.end(), 0.0);
      for (size_t j = 0; j < std::min(clusters.size(), activities.size()); ++j) {
        const int c = clusters[j];
        // Two local speakers of one window may share a cluster. The stronger one counts, so 0.9
        // and 0.4 give 0.9 and not 1.3.
        if (c >= 0 && static_cast<size_t>(c) < S) strongest[c] = std::max(strongest[c], static_cast<double>(activities[j]));
      }
      // The sum over local speakers estimates how many talk at once, whether or not they have a
      // cluster: 0.9 + 0.8 + 0.1 = 1.8.
      double frameSum = 0;
      for (float a : activities) frameSum += a;
      activitySum[g] += frameSum;
      coverage[g] += 1;
      for (size_t c = 0; c < S; ++c)
        if (strongest[c] > 0) {
          // Only windows where the cluster is active enter its mean. With 0.8 in one window and
          // nothing in an overlapping one, the activation stays 0.8.
          activationSum[g * S + c] += strongest[c];
          activationCount[g * S + c] += 1;
        }
    }
  }

  std::vector<double> activation(totalFrames * S, 0.0);
  for (size_t i = 0; i < activation.size(); ++i)
    if (activationCount[i] > 0) activation[i] = activationSum[i] / activationCount[i];

  // A frame can't have more speakers than a window can tell apart, nor more than there are
  // clusters.
  const int maxCount = std::min<int>(segmentation.numSpeakers, static_cast<int>(S));
  std::vector<int> speakerCount(totalFrames, 0);
  std::map<int, int> histogram;
  bool covered = false;
  for (size_t g = 0; g < totalFrames; ++g) {
    // A frame that no window covers keeps a count of 0, which ends the runs open at that point.
    if (!(coverage[g] > 0)) continue;
    covered = true;
    // Halves to even: a mean of 2.5 speakers counts as 2.
    const double rounded = std::nearbyint(activitySum[g] / coverage[g]);
    speakerCount[g] = static_cast<int>(std::clamp(rounded, 0.0, static_cast<double>(std::max(maxCount, 0))));
    ++histogram[speakerCount[g]];
  }
  if (covered) {
    std::string text;
    for (const auto& [count, frames] : histogram)
      text += (text.empty() ? "" : ", ") + std::to_string(count) + ":" + std::to_string(frames);
    logger_.debug("Speaker-count histogram " + text);
  }

  // Speaker names count from one, so cluster 0 becomes "S1". Without centroids the embedding stays
  // empty.
  const auto segmentFor = [&](int cluster, double start, double end, double quality) {
    std::vector<float> embedding;
    if (static_cast<size_t>(cluster) < centroids.size()) {
      embedding.assign(centroids[cluster].begin(), centroids[cluster].end());
    } else if (!centroids.empty()) {
      embedding.assign(centroids[0].size(), 0.0f);
    }
    return TimedSpeakerSegment("S" + std::to_string(cluster + 1), std::move(embedding), static_cast<float>(start),
                               static_cast<float>(end), clamp01(quality));
  };

  std::vector<TimedSpeakerSegment> segments;
  std::map<int, Accumulator> open;
  std::vector<size_t> order(S);
  for (size_t g = 0; g < totalFrames; ++g) {
    const double t = static_cast<double>(g) * fd;
    std::vector<int> chosen;
    if (speakerCount[g] >= 1) {
      std::iota(order.begin(), order.end(), 0);
      // order starts as 0, 1, 2 and the sort is stable, so equal activations go to the lower
      // cluster index.
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return activation[g * S + a] > activation[g * S + b]; });
      for (size_t i = 0; i < std::min<size_t>(static_cast<size_t>(speakerCount[g]), S); ++i)
        chosen.push_back(static_cast<int>(order[i]));
    }
    // Runs whose cluster was not chosen are closed at t, where this frame begins. With fd 0.5, a
    // cluster chosen in frames 4 to 6 runs from 2.0 to 3.5 and is closed at frame 7.
    for (auto it = open.begin(); it != open.end();) {
      if (std::find(chosen.begin(), chosen.end(), it->first) == chosen.end()) {
        if (it->second.start < t)
          segments.push_back(segmentFor(it->first, it->second.start, t, it->second.scoreSum / it->second.frameCount));
        it = open.erase(it);
      } else {
        ++it;
      }
    }
    for (int c : chosen) {
      const double a = activation[g * S + static_cast<size_t>(c)];
      auto it = open.find(c);
      if (it != open.end()) {
        it->second.end = t + fd;
        it->second.scoreSum += a;
        it->second.frameCount += 1;
      } else {
        open.emplace(c, Accumulator{t, t + fd, a, 1});
      }
    }
  }
  // Runs that last through the final frame were not closed in the loop and end at their stored
  // end.
  for (const auto& [c, run] : open)
    if (run.start < run.end) segments.push_back(segmentFor(c, run.start, run.end, run.scoreSum / run.frameCount));

  const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
  // Merging comes before the length filter, so pieces too short on their own can survive as one
  // turn: two neighbouring 0.3 s pieces with an allowed gap of 0.1 s become 0.7 s.
  return sanitize(mergeSegments(std::move(segments), gap));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
  if (segments.empty()) return {};
  stableSortByStart(segments);
  std::vector<TimedSpeakerSegment> merged;
  TimedSpeakerSegment current = segments[0];
  for (size_t i = 1; i < segments.size(); ++i) {
    const auto& s = segments[i];
    // Negative when the turns overlap, which also satisfies the threshold.
    const double gap = static_cast<double>(s.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
    if (s.speakerId == current.speakerId && gap <= gapThreshold) {
      const float d1 = current.endTimeSeconds - current.startTimeSeconds;
      const float d2 = s.endTimeSeconds - s.startTimeSeconds;
      const float total = d1 + d2;
      // Quality is weighted by duration: 3 s at 0.8 and 1 s at 0.4 give 2.8 / 4 = 0.7.
      const double quality = total > 0 ? (d1 * current.qualityScore + d2 * s.qualityScore) / total
                                       : (current.qualityScore + s.qualityScore) / 2.0;
      // The embedding of the earlier turn is kept. The max is needed because the later turn may
      // lie wholly inside the current one.
      current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                    std::max(current.endTimeSeconds, s.endTimeSeconds), clamp01(quality));
    } else {
      merged.push_back(current);
      current = s;
    }
  }
  merged.push_back(current);
  return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
  // excludeOverlaps depends on this order by start time.
  stableSortByStart(segments);
  const auto minimum = static_cast<float>(
      std::max(config_.embedding.minSegmentDurationSeconds, config_.segmentation.minDurationOn));
  std::vector<TimedSpeakerSegment> kept;
  for (auto& s : segments)
    if (s.endTimeSeconds - s.startTimeSeconds >= minimum) kept.push_back(std::move(s));
  return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// The earlier turn keeps the shared time and a later one is cut to begin where the last kept turn
// ends. Input must be sorted by start.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> kept;
  for (const auto& s : segments) {
    // The last kept turn also has the latest end, since each kept turn ends after its own start
    // and starts no earlier than the previous end.
    const float start = kept.empty() ? s.startTimeSeconds : std::max(s.startTimeSeconds, kept.back().endTimeSeconds);
    if (!(s.endTimeSeconds > start) || s.endTimeSeconds - start < minimum) continue;
    const float length = s.endTimeSeconds - s.startTimeSeconds;
    // Quality shrinks with the part that was cut: a turn from 2 s to 6 s cut to start at 3 s keeps
    // 3/4, so 0.8 becomes 0.6.
    const double share = length > 0 ? (s.endTimeSeconds - start) / length : 1.0;
    kept.emplace_back(s.speakerId, s.embedding, start, s.endTimeSeconds, clamp01(s.qualityScore * share));
  }
  return kept;
}

// The mean is per segment and not weighted by duration, so a short turn counts as much as a long
// one.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
  std::map<std::string, std::vector<float>> sums;
  std::map<std::string, int> counts;
  for (const auto& s : segments) {
    // The speaker's first embedding seeds the sum and fixes its length; extra values in later
    // embeddings are ignored.
    auto [it, inserted] = sums.try_emplace(s.speakerId, s.embedding);
    if (!inserted)
      for (size_t i = 0; i < std::min(it->second.size(), s.embedding.size()); ++i) it->second[i] += s.embedding[i];
    ++counts[s.speakerId];
  }
  for (auto& [id, sum] : sums) {
    // The count is at least 1, because an id enters both maps in the same pass.
    const float scale = 1.0f / static_cast<float>(counts[id]);
    for (float& v : sum) v *= scale;
  }
  return sums;
}

}  // namespace vornic

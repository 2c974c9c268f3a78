/*
 * Transcribes long audio by cutting it into overlapping windows, decoding each with a cleared
 * decoder state, and folding the token lists together from left to right. Window, overlap and
 * stride are whole encoder frames, so a frame number taken from a window's read position puts its
 * tokens on one common time line. The merge depends on that: tokens pair up when their ids are
 * equal and their times are close. It tries an unbroken run of pairs first, then a common
 * subsequence, and finally a plain cut in time. The merged list then becomes text, timings and
 * confidence.
 */
#include "vornic/asr/parakeet/chunk_processor.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/audio/finite_samples.h"
#include "vornic/core/asr_constants.h"

namespace vornic {

namespace {

constexpr int kModelSamples = AsrManager::windowSamples;
constexpr int kFrame = AsrManager::samplesPerFrame;
constexpr double kFrameSeconds = ASRConstants::secondsPerEncoderFrame;

// Rounds down to whole frames, so 238560 samples with 1280 per frame become 186 frames, or 238080
// samples.
int floorToFrame(int64_t samples) { return static_cast<int>(samples / kFrame * kFrame); }

}  // namespace

// The header only forward-declares AsrManager and so spells the limit out in numbers; this stops
// the build if the two drift apart.
static_assert(ChunkProcessor::maxMelContextSamples == kModelSamples - 160 - kFrame);

void ChunkProcessor::validate() const {
  if (melContextSamples < 0 || melContextSamples > maxMelContextSamples) {
    throw ASRError::processingFailed("melContextSamples must be between 0 and " +
                                     std::to_string(maxMelContextSamples) + ", not " +
                                     std::to_string(melContextSamples));
  }
  // The finite test is needed beside the sign test, because NaN compares false with 0 and would
  // pass.
  if (!std::isfinite(overlapSeconds) || overlapSeconds < 0) {
    throw ASRError::processingFailed("overlapSeconds must be a finite number of seconds, not negative");
  }
  if (totalSamples < 0) throw ASRError::processingFailed("totalSamples must not be negative");
}

// Context and new audio share one model window, so a larger context leaves less new audio. With
// 240000 model samples and the default context of 1280 this gives 238080; at the largest permitted
// context it is one frame.
int ChunkProcessor::windowSamples() const {
  return floorToFrame(std::max(kModelSamples - 160 - melContextSamples, kFrame));
}

// The overlap is capped at half a window, which keeps the stride positive however long an overlap
// is requested. The default 2 s is 32000 samples, exactly 25 frames of 1280.
int ChunkProcessor::overlapSamples() const {
  int64_t requested = static_cast<int64_t>(overlapSeconds * 16000.0);
  return floorToFrame(std::min<int64_t>(windowSamples() / 2, requested));
}

// At least one frame, so the loop in process() always moves forward. By default 238080 - 32000
// gives 206080 samples, or 161 frames.
int ChunkProcessor::strideSamples() const {
  int difference = windowSamples() - overlapSamples();
  return difference <= kFrame ? kFrame : floorToFrame(difference);
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const std::function<void(double)>& progressHandler) const {
  validate();
  auto models = manager.asrModels();
  int layers = models && models->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
  // Allocation failure is thrown to the caller as ASRError, never a process stop.
  TdtDecoderState state(layers);

  const int window = windowSamples();
  const int stride = strideSamples();
  std::vector<std::vector<TimedToken>> results;
  std::vector<float> buffer(kModelSamples);
  int64_t start = 0;
  bool first = true;
  while (start < totalSamples) {
    int64_t end = start + window;
    int64_t clampedEnd = std::min(end, totalSamples);
    if (start >= clampedEnd) break;
    // Windows are decoded independently: no last token, held token or time jump may leak from the
    // previous one, since the merge expects both windows to have decoded the overlap themselves.
    state.reset();
    // The first window has no audio before it, so it gets no context.
    int context = first ? 0 : melContextSamples;
    int64_t readStart = start - context;
    int count = static_cast<int>(clampedEnd - readStart);
    // The buffer is reused, so without this any sample the source leaves unwritten would be old
    // audio from the previous window. The count fits because window plus context stays at least
    // 160 samples below the model window.
    std::fill(buffer.begin(), buffer.begin() + count, 0.0f);
    sampleSource.copySamples(buffer.data(), readStart, count);
    // A file read window by window is checked as it is read.
    if (!allFinite(std::span<const float>(buffer.data(), static_cast<size_t>(count))))
      throw ASRError::invalidAudioData();
    // Reaching the end exactly also counts as last; another window would hold nothing but audio
    // already decoded.
    const bool isLast = end >= totalSamples;

    // With the defaults the second window starts at sample 206080 and is read from 204800. It
    // therefore passes one context frame and a global offset of 160, and its first new frame is
    // global frame 161.
    auto inference = manager.executeMLInferenceWithTimings(
        // Frames are counted from the window's first sample, context frame included, so that
        // the decoder's limit reaches the last frame of real audio.
        std::span<const float>(buffer.data(), static_cast<size_t>(count)), count, (count + kFrame - 1) / kFrame,
        state, context / kFrame, isLast, static_cast<int>(readStart / kFrame));
    const TdtHypothesis& hyp = inference.hypothesis;
    std::vector<TimedToken> tokens;
    if (!hyp.ySequence.empty() && inference.encoderSequenceLength != 0) {
      // Timestamps and confidences must match the tokens one for one, whereas durations are
      // optional and become 0 when their count differs.
      if (hyp.timestamps.size() != hyp.ySequence.size() || hyp.tokenConfidences.size() != hyp.ySequence.size())
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
      bool durationsAligned = hyp.tokenDurations.size() == hyp.ySequence.size();
      tokens.reserve(hyp.ySequence.size());
      for (size_t i = 0; i < hyp.ySequence.size(); ++i)
        tokens.push_back({hyp.ySequence[i], hyp.timestamps[i], hyp.tokenConfidences[i],
                          durationsAligned ? hyp.tokenDurations[i] : 0});
    }
    // A window without tokens is stored too; mergeChunks returns the other side when one is empty.
    results.push_back(std::move(tokens));
    if (isLast) break;
    if (progressHandler)
      progressHandler(std::clamp(static_cast<double>(clampedEnd) / static_cast<double>(totalSamples), 0.0, 1.0));
    start += stride;
    first = false;
  }

  std::vector<TimedToken> merged;
  if (!results.empty()) {
    merged = results.front();
    for (size_t i = 1; i < results.size(); ++i) merged = mergeChunks(merged, results[i]);
  }
  // A gap filled from the right window can hold tokens slightly earlier than the matched left
  // token before it. The sort must be stable, because several tokens may share a frame and their
  // order is the text.
  if (merged.size() > 1)
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });

  std::vector<int> ids, timestamps, durations;
  std::vector<float> confidences;
  ids.reserve(merged.size());
  timestamps.reserve(merged.size());
  durations.reserve(merged.size());
  confidences.reserve(merged.size());
  for (const auto& t : merged) {
    ids.push_back(t.token);
    timestamps.push_back(t.timestamp);
    confidences.push_back(t.confidence);
    durations.push_back(t.duration);
  }
  double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();

  ASRResult result;
  result.text = manager.convertTokensToText(ids);
  result.tokenTimings = manager.createTokenTimings(ids, timestamps, confidences, durations);
  bool blank = result.text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
  result.confidence = manager.calculateConfidence(static_cast<int>(ids.size()), blank, confidences);
  result.duration = static_cast<double>(totalSamples) / manager.config().sampleRate;
  result.processingTime = processingTime;
  return result;
}

// Joins two lists whose timestamps are already global. Lists that don't overlap in time are simply
// concatenated; otherwise the tokens near the seam are matched so that speech decoded twice
// appears once.
std::vector<ChunkProcessor::TimedToken> ChunkProcessor::mergeChunks(const std::vector<TimedToken>& left,
                                                                    const std::vector<TimedToken>& right) const {
  if (left.empty()) return right;
  if (right.empty()) return left;
  const double leftEnd = left.back().timestamp * kFrameSeconds + kFrameSeconds;
  const double rightStart = right.front().timestamp * kFrameSeconds;
  if (leftEnd <= rightStart) {
    std::vector<TimedToken> joined = left;
    joined.insert(joined.end(), right.begin(), right.end());
    return joined;
  }

  // Candidates are taken up to one overlap length beyond the seam on either side, and each keeps
  // its index in the full list for mergeUsingMatches.
  std::vector<IndexedToken> overlapLeft;
  for (size_t i = 0; i < left.size(); ++i) {
    double s = left[i].timestamp * kFrameSeconds;
    if (s + kFrameSeconds > rightStart - overlapSeconds)
      overlapLeft.push_back({static_cast<int>(i), left[i], s, s + kFrameSeconds});
  }
  std::vector<IndexedToken> overlapRight;
  for (size_t j = 0; j < right.size(); ++j) {
    double s = right[j].timestamp * kFrameSeconds;
    if (s < leftEnd + overlapSeconds) overlapRight.push_back({static_cast<int>(j), right[j], s, s + kFrameSeconds});
  }
  // If left ends at 15 s and right starts at 13 s, the cutoff is 14 s. With a 2 s overlap, paired
  // tokens must start less than 1 s apart.
  const double cutoff = (leftEnd + rightStart) / 2;
  const double tolerance = overlapSeconds / 2;

  if (overlapLeft.size() > 1 && overlapRight.size() > 1) {
    Pairs pairs = findBestContiguousPairs(overlapLeft, overlapRight, tolerance);
    // An unbroken run must cover about half the left candidates: 9 need 4 pairs, while 2 or 3 need
    // just one. A shorter run gives way to the subsequence search, which tolerates differing
    // tokens in between.
    size_t needed = overlapLeft.size() < 4 ? 1 : overlapLeft.size() / 2;
    if (pairs.size() < needed) pairs = findLongestCommonSubsequencePairs(overlapLeft, overlapRight, tolerance);
    if (!pairs.empty()) return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
  }

  // Without usable matches each side keeps its half. The strict and non-strict comparisons put a
  // token exactly on the cutoff in the right half only.
  std::vector<TimedToken> merged;
  for (const auto& t : left)
    if (t.timestamp * kFrameSeconds < cutoff) merged.push_back(t);
  for (const auto& t : right)
    if (t.timestamp * kFrameSeconds >= cutoff) merged.push_back(t);
  return merged;
}

namespace {

bool matches(const ChunkProcessor::IndexedToken& a, const ChunkProcessor::IndexedToken& b, double tolerance) {
  // The comparison is strict, so a zero overlap gives zero tolerance, nothing matches and
  // mergeChunks falls back to the cutoff.
  return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
}

}  // namespace

ChunkProcessor::Pairs ChunkProcessor::findBestContiguousPairs(const std::vector<IndexedToken>& overlapLeft,
                                                              const std::vector<IndexedToken>& overlapRight,
                                                              double tolerance) {
  Pairs best;
  const size_t m = overlapLeft.size();
  const size_t n = overlapRight.size();
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (!matches(overlapLeft[i], overlapRight[j], tolerance)) continue;
      size_t length = 0;
      while (i + length < m && j + length < n && matches(overlapLeft[i + length], overlapRight[j + length], tolerance))
        ++length;
      // Only a longer run replaces the best, so among equal runs the earliest in the left list
      // wins.
      if (length > best.size()) {
        best.clear();
        for (size_t k = 0; k < length; ++k) best.emplace_back(static_cast<int>(i + k), static_cast<int>(j + k));
      }
    }
  }
  return best;
}

ChunkProcessor::Pairs ChunkProcessor::findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& overlapLeft,
                                                                        const std::vector<IndexedToken>& overlapRight,
                                                                        double tolerance) {
  const size_t m = overlapLeft.size();
  const size_t n = overlapRight.size();
  // Cell (i, j) holds the longest match count for the first i left and first j right candidates;
  // row and column 0 stay zero as the empty case.
  std::vector<std::vector<int>> table(m + 1, std::vector<int>(n + 1, 0));
  for (size_t i = 1; i <= m; ++i)
    for (size_t j = 1; j <= n; ++j)
      table[i][j] = matches(overlapLeft[i - 1], overlapRight[j - 1], tolerance)
                        ? table[i - 1][j - 1] + 1
                        : std::max(table[i - 1][j], table[i][j - 1]);
  Pairs pairs;
  size_t i = m;
  size_t j = n;
  while (i > 0 && j > 0) {
    // The walk back must use the same match test as the fill, or it would leave the path the
    // counts describe.
    if (matches(overlapLeft[i - 1], overlapRight[j - 1], tolerance)) {
      pairs.emplace_back(static_cast<int>(i - 1), static_cast<int>(j - 1));
      --i;
      --j;
    } else if (table[i][j - 1] < table[i - 1][j]) {
      --i;
    } else {
      --j;
    }
  }
  // Pairs were collected from last to first, but mergeUsingMatches needs them ascending to compute
  // its gaps.
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

// Requires at least one pair. Left supplies everything before the first match and right everything
// after the last, so right's earlier tokens and left's later ones are dropped.
std::vector<ChunkProcessor::TimedToken> ChunkProcessor::mergeUsingMatches(const Pairs& matches,
                                                                          const std::vector<IndexedToken>& overlapLeft,
                                                                          const std::vector<IndexedToken>& overlapRight,
                                                                          const std::vector<TimedToken>& left,
                                                                          const std::vector<TimedToken>& right) {
  std::vector<int> a;
  std::vector<int> b;
  for (const auto& [l, r] : matches) {
    a.push_back(overlapLeft[static_cast<size_t>(l)].index);
    b.push_back(overlapRight[static_cast<size_t>(r)].index);
  }
  std::vector<TimedToken> merged(left.begin(), left.begin() + a.front());
  for (size_t k = 0; k < a.size(); ++k) {
    merged.push_back(left[static_cast<size_t>(a[k])]);
    if (k + 1 < a.size()) {
      int leftGap = a[k + 1] - a[k] - 1;
      int rightGap = b[k + 1] - b[k] - 1;
      // Between two matches the side with more tokens wins, and left wins ties. For left A B C D
      // and right B X Y D, matched on B and D, the gaps are 1 and 2, giving A B X Y D.
      if (leftGap >= rightGap) {
        merged.insert(merged.end(), left.begin() + a[k] + 1, left.begin() + a[k + 1]);
      } else {
        merged.insert(merged.end(), right.begin() + b[k] + 1, right.begin() + b[k + 1]);
      }
    }
  }
  merged.insert(merged.end(), right.begin() + b.back() + 1, right.end());
  return merged;
}

}  // namespace vornic

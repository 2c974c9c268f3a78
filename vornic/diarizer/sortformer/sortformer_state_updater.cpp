/*
 * Maintains the rolling memory of a diarizer stream as matching arrays of embeddings and speaker
 * probabilities. streamingUpdate is the entry point: it cuts the model's probabilities by
 * position, queues the chunk's new frames, and on overflow passes the oldest ones through
 * updateSilenceProfile into the speaker cache. When the cache outgrows its limit, compressSpkcache
 * scores its frames, boosts the best of each speaker and rebuilds it from the winners. The buffers
 * live in the caller's state object, so the steps must keep each length in line with its arrays.
 */
#include "vornic/diarizer/sortformer/sortformer_state_updater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace vornic {

namespace {
// Scores are natural logs, so adding kLn2 doubles the probability product behind a score and
// adding kStrongBoost multiplies it by four.
constexpr float kLn2 = 0.6931472f;
constexpr float kStrongBoost = 1.3862944f;  // 2 ln 2
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();
}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : logger_("SortformerStateUpdater"), config_(config) {}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
  std::vector<float> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
  return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int leftContext,
                                                              int rightContext) const {
  const int64_t n = config_.numSpeakers;
  const int64_t d = config_.preEncoderDims;
  // A constructed state holds preEncoderDims values here and cleanup() empties them, so the size
  // tells a live state from a spent one.
  if (static_cast<int64_t>(state.meanSilenceEmbedding.size()) < d)
    throw SortformerError::invalidState("the streaming state was cleaned up; make a new one");
  // S and Q are read before anything is appended, because preds describes the cache and FIFO as
  // they stood when the model ran.
  const int64_t S = state.spkcacheLength;
  const int64_t Q = state.fifoLength;
  const int64_t size = static_cast<int64_t>(preds.size());
  const int64_t lc = leftContext, rc = rightContext;

  if (Q > 0) {
    if (size < n * (S + Q))
      throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                     std::to_string(n * (S + Q)) + " > " + std::to_string(size));
    // The model rates the queued frames again on each call, so their stored probabilities are
    // replaced, not kept.
    state.fifoPreds = std::vector<float>(preds.begin() + n * S, preds.begin() + n * (S + Q));
  }

  const int64_t T = d > 0 ? static_cast<int64_t>(chunk.size()) / d : 0;
  // What remains of the chunk after both contexts is new. Zero new frames is accepted and adds
  // nothing; a negative count throws.
  const int64_t C = T - lc - rc;
  if (C < 0 || static_cast<int64_t>(chunk.size()) < (lc + C) * d)
    throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                   std::to_string((lc + std::max<int64_t>(C, 0) + rc) * d) + " > " +
                                                   std::to_string(chunk.size()));
  // Frame offsets into preds. With S = 10, Q = 5, lc = 1, C = 6 and rc = 7 they are 16, 22 and 29,
  // so confirmed covers frames 16 to 21 and tentative 22 to 28.
  const int64_t P0 = S + Q + lc, P1 = P0 + C, P2 = P1 + rc;
  if (size < n * P2) {
    if (size >= n * P1)
      throw SortformerError::insufficientPredsLength(
          "Not enough predictions for tentative predictions in streaming update: " + std::to_string(n * P2) + " > " +
          std::to_string(size));
    throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                   std::to_string(n * P1) + " > " + std::to_string(size));
  }
  StreamingUpdateResult result;
  result.numSpeakers = static_cast<int>(n);
  result.confirmed.assign(preds.begin() + n * P0, preds.begin() + n * P1);
  result.tentative.assign(preds.begin() + n * P1, preds.begin() + n * P2);

  // Only the new frames join the state. Both contexts are skipped, and the tentative probabilities
  // go to the caller without being stored.
  state.fifo.insert(state.fifo.end(), chunk.begin() + lc * d, chunk.begin() + (lc + C) * d);
  state.fifoLength = static_cast<int>(Q + C);
  if (!state.fifoPreds) state.fifoPreds.emplace();
  state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

  if (state.fifoLength > config_.fifoLen) {
    const int64_t fifoLength = state.fifoLength;
    // Pops at least a whole update period, so that compression does not run for each small
    // overflow, but never more than is queued. With fifoLen 40, a period of 30 and 46 frames
    // queued, max(30, 6) = 30 leave and 16 stay.
    const int64_t pop = std::min(fifoLength, std::max<int64_t>(config_.spkcacheUpdatePeriod, fifoLength - config_.fifoLen));
    std::vector<float> poppedEmbs(state.fifo.begin(), state.fifo.begin() + pop * d);
    std::vector<float> poppedPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + pop * n);
    // Profiling only the frames that leave the FIFO counts each one once, with the probabilities
    // from this call.
    updateSilenceProfile(state, poppedEmbs, poppedPreds, static_cast<int>(pop));
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * d);
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + pop * n);
    state.fifoLength = static_cast<int>(fifoLength - pop);

    state.spkcache.insert(state.spkcache.end(), poppedEmbs.begin(), poppedEmbs.end());
    state.spkcacheLength += static_cast<int>(pop);
    // Stored cache probabilities exist only after a first compression. From then on they must grow
    // together with the embeddings.
    if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
    if (state.spkcacheLength > config_.spkcacheLen) {
      if (!state.spkcachePreds) {
        std::vector<float> cachePreds;
        // The first S frames of preds are the cache before this append; with the popped frames
        // behind them, the rows line up with state.spkcache.
        if (S >= 1) cachePreds.assign(preds.begin(), preds.begin() + n * S);
        cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
        state.spkcachePreds = std::move(cachePreds);
      }
      compressSpkcache(state);
    }
  }
  return result;
}

// Folds near-silent frames into a running mean without keeping them. With a count of 3, a mean of
// 0.2 and a new value of 0.6, the mean becomes (0.2 * 3 + 0.6) / 4 = 0.3.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, int frameCount) const {
  const size_t n = static_cast<size_t>(config_.numSpeakers);
  const size_t d = static_cast<size_t>(config_.preEncoderDims);
  if (state.meanSilenceEmbedding.size() < d) return;
  for (size_t f = 0; f < static_cast<size_t>(frameCount); ++f) {
    float sum = 0;
    for (size_t s = 0; s < n; ++s) sum += preds[f * n + s];
    // Written as a negation so that a NaN sum is skipped too; it would otherwise stay in the mean.
    if (!(sum < config_.silenceThreshold)) continue;
    const float c = static_cast<float>(state.silenceFrameCount);
    for (size_t j = 0; j < d; ++j)
      state.meanSilenceEmbedding[j] = (state.meanSilenceEmbedding[j] * c + embs[f * d + j]) / (c + 1.0f);
    state.silenceFrameCount += 1;
  }
}

// Scores how clearly a speaker talks alone. The speaker's own log(1 - p) cancels out, leaving ln(2
// * p * product of (1 - p) over the others), which is positive when that product exceeds 0.5. A
// speaker at 0.9 with the others at 0 gets ln 1.8 = 0.59; with one other at 0.6 and a threshold of
// at most 0.4 it gets ln 0.72 = -0.33.
std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int frameCount) const {
  const size_t n = static_cast<size_t>(config_.numSpeakers);
  const float theta = config_.predScoreThreshold;
  const size_t count = static_cast<size_t>(frameCount) * n;
  std::vector<float> scores(count), b(count);
  for (size_t i = 0; i < count; ++i) {
    const float p = preds[i];
    // A threshold between 0 and 1 keeps both logarithms finite for probabilities of exactly 0 or
    // 1.
    const float a = std::log(std::min(std::max(p, theta), std::numeric_limits<float>::max()));
    b[i] = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - theta));
    scores[i] = a - b[i] + kLn2;
  }
  for (size_t f = 0; f < static_cast<size_t>(frameCount); ++f) {
    float sumB = 0;
    for (size_t s = 0; s < n; ++s) sumB += b[f * n + s];
    for (size_t s = 0; s < n; ++s) scores[f * n + s] += sumB;
  }
  return scores;
}

// Rules out pairs of frame and speaker by setting them to minus infinity, which later boosts
// cannot raise. Positive scores are counted first, in a pass of their own, since the second pass
// overwrites them. Overlapped speech with a score of 0 or less is dropped only for speakers who
// have minPosScores better frames; the others keep it so that they stay represented.
void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              int frameCount, int minPosScores) const {
  const size_t n = static_cast<size_t>(config_.numSpeakers);
  std::vector<int> positive(n, 0);
  for (size_t f = 0; f < static_cast<size_t>(frameCount); ++f)
    for (size_t s = 0; s < n; ++s)
      if (preds[f * n + s] > 0.5f && scores[f * n + s] > 0) ++positive[s];
  for (size_t f = 0; f < static_cast<size_t>(frameCount); ++f)
    for (size_t s = 0; s < n; ++s) {
      float& score = scores[f * n + s];
      if (preds[f * n + s] <= 0.5f)
        score = kNegInf;
      else if (score <= 0 && positive[s] >= minPosScores)
        score = kNegInf;
    }
}

// Raises the k best frames of each speaker separately, so a quiet speaker can compete in the later
// ranking across speakers. Ruled-out frames are not candidates, so fewer than k may be raised.
void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, int frameCount, int k,
                                             float scaleFactor) const {
  const size_t n = static_cast<size_t>(config_.numSpeakers);
  if (k < 1) return;
  std::vector<int> candidates;
  for (size_t s = 0; s < n; ++s) {
    candidates.clear();
    for (int f = 0; f < frameCount; ++f)
      if (scores[static_cast<size_t>(f) * n + s] != kNegInf) candidates.push_back(f);
    const size_t take = std::min(candidates.size(), static_cast<size_t>(k));
    // Largest first; on equal scores the earlier frame wins.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(take), candidates.end(),
                      [&](int a, int b) {
                        const float sa = scores[static_cast<size_t>(a) * n + s];
                        const float sb = scores[static_cast<size_t>(b) * n + s];
                        return sa > sb || (sa == sb && a < b);
                      });
    for (size_t i = 0; i < take; ++i) scores[static_cast<size_t>(candidates[i]) * n + s] += scaleFactor;
  }
}

// Ranks frames across all speakers and returns exactly k rows, grouped by speaker and in time
// order within each. A frame can win for two speakers and then appears twice.
SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(std::span<const float> scores, int frameCount,
                                                                    int k) const {
  TopK out;
  if (k < 1) return out;
  const int64_t n = config_.numSpeakers;
  const int64_t pairs = n * frameCount;
  // Speaker-major flat index s * frameCount + f.
  std::vector<int64_t> flat(static_cast<size_t>(pairs));
  std::iota(flat.begin(), flat.end(), 0);
  // Converts the speaker-major index to the frame-major layout of scores. With 10 frames, index 23
  // is speaker 2, frame 3.
  const auto scoreOf = [&](int64_t i) { return scores[static_cast<size_t>((i % frameCount) * n + i / frameCount)]; };
  const int64_t keep = std::min<int64_t>(k, pairs);
  std::partial_sort(flat.begin(), flat.begin() + keep, flat.end(), [&](int64_t a, int64_t b) {
    const float sa = scoreOf(a), sb = scoreOf(b);
    return sa > sb || (sa == sb && a < b);
  });
  // Rows without a usable score keep maxIndex, which must exceed any real flat index so that the
  // sort moves them to the end.
  std::vector<int64_t> entries(static_cast<size_t>(k), config_.maxIndex);
  for (int64_t i = 0; i < keep; ++i)
    if (scoreOf(flat[static_cast<size_t>(i)]) != kNegInf) entries[static_cast<size_t>(i)] = flat[static_cast<size_t>(i)];
  std::sort(entries.begin(), entries.end());
  const int s0 = config_.spkcacheSilFramesPerSpk;
  out.indices.resize(static_cast<size_t>(k));
  out.disabled.resize(static_cast<size_t>(k));
  for (size_t j = 0; j < entries.size(); ++j) {
    bool disabled = entries[j] == config_.maxIndex;
    int frame = 0;
    if (!disabled) {
      frame = static_cast<int>(entries[j] % frameCount);
      // The last s0 frames are the silence rows compressSpkcache appended; they have no embedding
      // in the cache, so they are flagged instead of indexed.
      disabled = frame >= frameCount - s0;
    }
    out.indices[j] = disabled ? 0 : frame;
    out.disabled[j] = disabled;
  }
  return out;
}

// The shares are truncated to whole frames: 188 cache rows, 4 speakers and 3 silence rows give 188
// / 4 - 3 = 44, and a rate of 0.75 then gives 33. perSpeaker only sizes the boosts and the
// minimum; the ranking does not enforce it as a cap.
SortformerStateUpdater::Quota SortformerStateUpdater::quota() const {
  const int n = config_.numSpeakers;
  Quota q;
  q.perSpeaker = (n > 0 ? config_.spkcacheLen / n : 0) - config_.spkcacheSilFramesPerSpk;
  q.strongBoost = static_cast<int>(config_.strongBoostRate * static_cast<float>(q.perSpeaker));
  q.weakBoost = static_cast<int>(config_.weakBoostRate * static_cast<float>(q.perSpeaker));
  q.minPositive = static_cast<int>(config_.minPosScoresRate * static_cast<float>(q.perSpeaker));
  return q;
}

// Rebuilds the cache with exactly spkcacheLen rows. Low scores must be disabled before boosting,
// so boosts go only to usable frames, and the silence rows are added last so that they take no
// boost.
void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
  if (!state.spkcachePreds) return;
  const int n = config_.numSpeakers;
  const int K = config_.spkcacheLen;
  const int L = state.spkcacheLength;
  const int s0 = config_.spkcacheSilFramesPerSpk;
  const size_t d = static_cast<size_t>(config_.preEncoderDims);
  const Quota qt = quota();
  const int strong = qt.strongBoost, weak = qt.weakBoost, minPositive = qt.minPositive;

  const auto& preds = *state.spkcachePreds;
  std::vector<float> scores = getLogPredScores(preds, L);
  disableLowScores(preds, scores, L, minPositive);
  // Favours the rows past the cache limit, which after an earlier compression are the newly
  // appended ones.
  for (size_t i = static_cast<size_t>(K) * n; i < static_cast<size_t>(L) * n; ++i) scores[i] += config_.scoresBoostLatest;
  if (n > 0 && L > 0) {
    // The strongly boosted frames still lead when the weak boost picks its own, so the boosts add
    // up on the frames both select.
    if (strong > 0) boostTopKScores(scores, L, std::min(L, strong), kStrongBoost);
    if (weak > 0) boostTopKScores(scores, L, std::min(L, weak), kLn2);
  }
  // Infinite scores win s0 rows for each speaker ahead of any real frame. As the last frames of
  // each speaker's block, they end up behind that speaker's speech.
  scores.insert(scores.end(), static_cast<size_t>(n) * s0, kPosInf);
  const TopK top = getTopKIndices(scores, L + s0, K);

  std::vector<float> cache;
  // Room for the next overflow, so appends while streaming do not reallocate.
  cache.reserve(static_cast<size_t>(K + config_.spkcacheUpdatePeriod) * d);
  cache.assign(static_cast<size_t>(K) * d, 0.0f);
  std::vector<float> cachePreds(static_cast<size_t>(K) * n, 0.0f);
  for (size_t j = 0; j < static_cast<size_t>(K); ++j) {
    if (top.disabled[j]) {
      // The probabilities of silence rows stay at the zeros they were filled with.
      std::copy_n(state.meanSilenceEmbedding.begin(), d, cache.begin() + static_cast<std::ptrdiff_t>(j * d));
    } else {
      const size_t t = static_cast<size_t>(top.indices[j]);
      std::copy_n(state.spkcache.begin() + static_cast<std::ptrdiff_t>(t * d), d,
                  cache.begin() + static_cast<std::ptrdiff_t>(j * d));
      std::copy_n(preds.begin() + static_cast<std::ptrdiff_t>(t * n), n,
                  cachePreds.begin() + static_cast<std::ptrdiff_t>(j * n));
    }
  }
  state.spkcache = std::move(cache);
  state.spkcacheLength = K;
  // Replaced last, because preds refers to this vector and the loop above still reads from it.
  state.spkcachePreds = std::move(cachePreds);
}

}  // namespace vornic

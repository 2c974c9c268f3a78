/*
 * Turns a decoder hypothesis, which is token ids with parallel frame timestamps, confidences and
 * optional durations, into an ASRResult, and cuts tokens that a chunk repeats from the one before
 * it. resultFromHypothesis makes the text first, because the confidence depends on whether that
 * text is blank. removeDuplicateTokenSequence works on ids alone and reports how many it cut from
 * the front, so that parallel lists can be cut alike.
 */
#include <algorithm>
#include <cmath>

#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/asr/parakeet/piece_vocabulary.h"
#include "vornic/core/asr_constants.h"
#include "vornic/core/character_sets.h"

namespace vornic {

namespace {

// Spaces and tabs (ASCII and the Unicode space separators) at both ends.
std::string trimSpaces(const std::string& text) {
  return CharacterSets::trim(text, CharacterSets::Set::spaceSeparatorOrTab);
}

// Two passes: the trim removes Unicode spaces at the ends, then the search accepts ASCII white
// space including line breaks. A no-break space followed by a newline is therefore blank, and so
// is empty text.
bool isBlankText(const std::string& text) {
  std::string t = trimSpaces(text);
  return t.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

std::string bracketed(std::span<const int> tokens) {
  std::string text = "[";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(tokens[i]);
  }
  return text + "]";
}
}  // namespace


std::string AsrManager::normalizedTimingToken(const std::string& piece) { return withWordMarksAsSpaces(piece); }

std::string AsrManager::convertTokensToText(const std::vector<int>& tokens) const {
  // Returns before the vocabulary is touched, so an empty list needs none.
  if (tokens.empty()) return {};
  return piecesToText(tokens, *vocabulary());
}

// The first three lists must have equal lengths; otherwise no timing can be matched to its token
// and the result is empty. Durations may be left out altogether.
std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokens,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
  if (tokens.empty() || timestamps.size() != tokens.size() || confidences.size() != tokens.size()) return {};
  const bool haveDurations = !tokenDurations.empty();
  size_t n = tokens.size();
  // A shorter duration list shortens the result: five tokens with three durations give three
  // timings.
  if (haveDurations) n = std::min(n, tokenDurations.size());
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Indices are sorted rather than the lists, which keeps each token with its own confidence and
  // duration. The stable sort leaves tokens of the same frame in decoding order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return timestamps[a] < timestamps[b]; });

  auto vocab = vocabulary();
  constexpr double frameSeconds = ASRConstants::secondsPerEncoderFrame;
  std::vector<TokenTiming> timings;
  timings.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    size_t i = order[k];
    double start = timestamps[i] * frameSeconds;
    int duration = haveDurations ? tokenDurations[i] : 0;
    double end;
    if (haveDurations && duration > 0) {
      end = start + std::max(duration * frameSeconds, frameSeconds);
    } else {
      // Without a duration the token lasts until the next one starts, and at least one frame.
      // Timestamps 10 and 13 give the first token frames 10 to 13 and the last 13 to 14; two
      // tokens both at 10 each get at least 10 to 11.
      end = start + frameSeconds;
      if (k + 1 < n) end = std::max(end, timestamps[order[k + 1]] * frameSeconds);
    }
    // Keeps each end at least a millisecond after its start.
    end = std::max(end, start + 0.001);
    auto it = vocab->find(tokens[i]);
    // An id the vocabulary lacks still gets an entry, such as "token_57", so timings and tokens
    // stay matched.
    std::string piece = it != vocab->end() ? it->second : "token_" + std::to_string(tokens[i]);
    timings.push_back(TokenTiming{normalizedTimingToken(piece), tokens[i], start, end, confidences[i]});
  }
  return timings;
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return ASRConstants::minConfidence;
  // The emptiness test also keeps the division below from a zero count. Confidences 0.5 and 0.75
  // give 0.625, then clamped to the allowed range.
  if (!tokenConfidences.empty() && tokenCount == static_cast<int>(tokenConfidences.size())) {
    float sum = 0;
    for (float c : tokenConfidences) sum += c;
    float mean = sum / static_cast<float>(tokenCount);
    return std::clamp(mean, ASRConstants::minConfidence, ASRConstants::maxConfidence);
  }
  logger_.warning("Expected token confidences but got none - this should not happen");
  return 0.5f;
}

// Returns what is left of `current` and how many tokens were cut from its front; the two add up to
// the size of `current`. The longest exact overlap is tried first, then a looser search.
std::pair<std::vector<int>, int> AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                         const std::vector<int>& current,
                                                                         int maxOverlap) const {
  std::vector<int> rest = current;
  int removed = 0;
  // One repeated punctuation token is enough to cut. Other tokens need a run of two, so {6, 7}
  // before {7, 8} changes nothing.
  if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
      ASRConstants::isPunctuationToken(current.front())) {
    rest.erase(rest.begin());
    removed = 1;
  }
  const int p = static_cast<int>(previous.size());
  const int r = static_cast<int>(rest.size());
  const int a = std::min(r, maxOverlap);
  const int n = std::min(a, std::min(p, 15));
  if (p < 2 || a < 2) return {rest, removed};

  // {1, 2, 3, 4} before {3, 4, 5}, with maxOverlap at least 2, matches at length 2 and leaves {5}
  // with 2 removed. Going from long to short prevents a short match from leaving part of a longer
  // repeat behind.
  for (int i = n; i >= 2; --i) {
    if (std::equal(previous.end() - i, previous.end(), rest.begin())) {
      logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(i) + ": " +
                    bracketed(std::span<const int>(rest.data(), static_cast<size_t>(i))));
      return {std::vector<int>(rest.begin() + i, rest.end()), removed + i};
    }
  }

  // Here the setting counts token positions in `rest` at which a match may start; 0 turns this
  // search off.
  const int searchFrames = config_.tdtConfig.boundarySearchFrames;
  const int o = std::min(p, 15);
  for (int length = n; length >= 2; --length) {
    // The match may lie anywhere in the last 15 previous tokens, and what precedes it in `rest` is
    // cut too. {1, 2, 3, 9} before {8, 2, 3, 4} matches {2, 3} at position 1, so 8 goes as well:
    // {4} remains and 3 are removed. Both loop bounds keep the compared ranges inside their lists.
    for (int k = p - o; k <= p - length; ++k) {
      for (int j = 0; j < searchFrames && j + length <= r; ++j) {
        if (std::equal(previous.begin() + k, previous.begin() + k + length, rest.begin() + j)) {
          logger_.debug("Found duplicate sequence length=" + std::to_string(length) + " at currStart=" +
                        std::to_string(j) + ": " +
                        bracketed(std::span<const int>(rest.data() + j, static_cast<size_t>(length))) +
                        " (boundarySearch=" + std::to_string(searchFrames) + ")");
          return {std::vector<int>(rest.begin() + j + length, rest.end()), removed + j + length};
        }
      }
    }
  }
  return {rest, removed};
}

ASRResult AsrManager::resultFromHypothesis(const TdtHypothesis& hypothesis, double duration,
                                           double processingTime) const {
  ASRResult result;
  result.text = convertTokensToText(hypothesis.ySequence);
  result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                           hypothesis.tokenDurations);
  // Blank text gets the minimum confidence, however sure the decoder was of its tokens.
  result.confidence = calculateConfidence(static_cast<int>(hypothesis.ySequence.size()), isBlankText(result.text),
                                          hypothesis.tokenConfidences);
  result.duration = duration;
  result.processingTime = processingTime;
  return result;
}

}  // namespace vornic

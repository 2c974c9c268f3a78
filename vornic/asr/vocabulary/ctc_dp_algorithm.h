#pragma once
// Alignment of a keyword (CTC token ids, -1 a wildcard) to a table of per-frame CTC
// log-probabilities, by dynamic programming over frames and keyword positions.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vornic {

// Frames in time order, each the natural-log probabilities indexed by token id.
using CtcLogProbTable = std::vector<std::vector<float>>;

// One alignment: its normalised score and frames [startFrame, endFrame) of the searched table.
// The start frame is the frame the keyword's first token was matched on.
struct CtcKeywordMatch {
  float score = 0;
  int startFrame = 0;
  int endFrame = 0;
  bool operator==(const CtcKeywordMatch&) const = default;
};

// Rows 0..frames (state after the first r frames), columns 0..tokens (first j tokens matched).
struct CtcDPTables {
  int frames = 0;
  int tokens = 0;
  std::vector<float> dp;           // best sum of matched log-probabilities
  std::vector<int32_t> backtrack;  // frame at which column j was entered on that path
  std::vector<int32_t> lastMatch;  // that frame + 1

  size_t index(int r, int j) const { return static_cast<size_t>(r) * static_cast<size_t>(tokens + 1) + j; }
  float dpAt(int r, int j) const { return dp[index(r, j)]; }
  int backtrackAt(int r, int j) const { return backtrack[index(r, j)]; }
  int lastMatchAt(int r, int j) const { return lastMatch[index(r, j)]; }
  // Follows the back-pointers from cell (r, tokens) down to column 1.
  int firstTokenFrame(int r) const;
};

// The same table stored piece by piece (all frames of piece 0, then of piece 1, ...), so that
// aligning many keywords streams through memory instead of jumping between frames. Every frame
// must have the same length.
struct CtcColumnTable {
  int frames = 0;
  int pieces = 0;
  std::vector<float> values;  // values[piece * frames + frame]

  // Empty when the frames differ in length.
  static std::optional<CtcColumnTable> from(const CtcLogProbTable& logProbs);
  const float* column(int piece) const { return values.data() + static_cast<size_t>(piece) * static_cast<size_t>(frames); }
};

namespace CtcDPAlgorithm {

// Needs at least one frame and one token.
CtcDPTables fillDPTable(std::span<const std::vector<float>> logProbs, const std::vector<int>& keywordTokens);
// Ids other than the wildcard.
int nonWildcardCount(const std::vector<int>& keywordTokens);
// The best alignment inside frames [searchStartFrame, searchEndFrame); -inf when the keyword is
// empty or the window is empty or shorter than the keyword.
CtcKeywordMatch ctcWordSpotConstrained(const CtcLogProbTable& logProbs, const std::vector<int>& keywordTokens,
                                       int searchStartFrame, int searchEndFrame);
// Matches over the whole table scoring at least minScore (at most one, ending at the table's
// end, since a best score never falls as frames are added).
std::vector<CtcKeywordMatch> ctcWordSpotMultiple(const CtcLogProbTable& logProbs, const std::vector<int>& keywordTokens,
                                                 float minScore, bool mergeOverlap);
// Same result from the piece-by-piece form.
std::vector<CtcKeywordMatch> ctcWordSpotMultiple(const CtcColumnTable& logProbs, const std::vector<int>& keywordTokens,
                                                 float minScore, bool mergeOverlap);

}  // namespace CtcDPAlgorithm

}  // namespace vornic

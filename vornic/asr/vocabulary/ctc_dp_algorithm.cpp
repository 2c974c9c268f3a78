/*
 * Finds where a keyword's token ids best fit a table of per-frame log-probabilities. The tables
 * have a row per frame and a column per token; each token takes a later frame than the one before
 * it, and skipped frames cost nothing. fillDPTable keeps the whole table, which firstTokenFrame
 * can walk back. The searches fill just the last column, through fillLastColumnWith, from either
 * table layout. ctcWordSpotConstrained then takes the best row of a window, while the
 * ctcWordSpotMultiple overloads hand the column to multipleFromColumn, which looks for peaks above
 * a threshold.
 */
#include "vornic/asr/vocabulary/ctc_dp_algorithm.h"

#include <algorithm>
#include <limits>

#include "vornic/asr/vocabulary/context_biasing_constants.h"

namespace vornic {

namespace {

// A finite floor for cells that no alignment has reached. Adding an ordinary log-probability to it
// rounds back to the same float, so an unreached cell keeps this exact value.
constexpr float kMostNegative = -std::numeric_limits<float>::max();

// Averages over the matched tokens, so that keywords of different lengths compare. A keyword made
// of wildcards alone has a count of 0 and keeps its raw sum, which avoids a division by zero.
float normalized(float raw, int nonWildcard) { return nonWildcard >= 1 ? raw / static_cast<float>(nonWildcard) : raw; }

}  // namespace

int CtcDPTables::firstTokenFrame(int r) const {
  int frame = 0;
  for (int j = tokens; j >= 1; --j) {
    frame = backtrackAt(r, j);
    // Row f is the state before frame f was read, so the entry frame is also the row in which to
    // look up the previous token. If column 3 was entered at frame 7, column 2 is read at row 7.
    r = frame;
  }
  return frame;
}

namespace CtcDPAlgorithm {

int nonWildcardCount(const std::vector<int>& keywordTokens) {
  return static_cast<int>(std::count_if(keywordTokens.begin(), keywordTokens.end(),
                                        [](int id) { return id != ContextBiasingConstants::wildcardTokenId; }));
}

CtcDPTables fillDPTable(std::span<const std::vector<float>> logProbs, const std::vector<int>& keywordTokens) {
  CtcDPTables t;
  t.frames = static_cast<int>(logProbs.size());
  t.tokens = static_cast<int>(keywordTokens.size());
  const size_t width = static_cast<size_t>(t.tokens) + 1;
  const size_t cells = (static_cast<size_t>(t.frames) + 1) * width;
  t.dp.assign(cells, kMostNegative);
  t.backtrack.assign(cells, 0);
  t.lastMatch.assign(cells, 0);
  // Column 0 means no token matched yet. Being 0 in every row, it lets the keyword begin at any
  // frame without paying for the frames before it; the rest of row 0 stays at the floor.
  for (int r = 0; r <= t.frames; ++r) t.dp[static_cast<size_t>(r) * width] = 0;

  const int n = t.tokens;
  for (int r = 1; r <= t.frames; ++r) {
    const int f = r - 1;
    const std::vector<float>& frame = logProbs[static_cast<size_t>(f)];
    const int frameLength = static_cast<int>(frame.size());
    const size_t prev = static_cast<size_t>(r - 1) * width;
    const size_t cur = static_cast<size_t>(r) * width;
    for (int j = 1; j <= n; ++j) {
      const int k = keywordTokens[static_cast<size_t>(j - 1)];
      const float diag = t.dp[prev + j - 1];
      const float stay = t.dp[prev + j];
      // A wildcard takes up a frame but adds nothing to the sum. On a tie it counts as entered
      // here, so it moves to the latest frame that costs the same.
      if (k == ContextBiasingConstants::wildcardTokenId) {
        const float best = diag <= stay ? stay : diag;
        t.dp[cur + j] = best;
        if (best == diag) {
          t.backtrack[cur + j] = f;
          t.lastMatch[cur + j] = f + 1;
        } else {
          t.backtrack[cur + j] = t.backtrack[prev + j];
          t.lastMatch[cur + j] = t.lastMatch[prev + j];
        }
      } else if (k >= 0 && k < frameLength) {
        // While log-probabilities are at most 0, e can exceed stay only if diag was the larger, so
        // an entry extends the previous token's path. For one token valued -2, -0.5, -1 over three
        // frames, the column reads -2, -0.5, -0.5: frame 1 replaces frame 0, and frame 2 changes
        // nothing.
        const float e = frame[static_cast<size_t>(k)] + std::max(diag, stay);
        // Strict, so a later frame that is only equally good leaves the earlier match in place.
        if (stay < e) {
          t.dp[cur + j] = e;
          t.backtrack[cur + j] = f;
          t.lastMatch[cur + j] = f + 1;
        } else {
          t.dp[cur + j] = stay;
          t.backtrack[cur + j] = t.backtrack[prev + j];
          t.lastMatch[cur + j] = t.lastMatch[prev + j];
        }
      }
      // Any other id matches nothing: the cell keeps its initial values.
    }
  }
  return t;
}

}  // namespace CtcDPAlgorithm

namespace {

// The keyword's last column for every row, from rows kept two at a time: the searches need
// nothing else, and three full tables per term cost more than the alignment itself. The start
// frame is carried forward, which gives what following the back-pointers would.
struct LastColumn {
  std::vector<float> dp;         // rows 0..frames
  std::vector<int32_t> start;    // first token's frame
  std::vector<int32_t> last;     // end (exclusive) of the last token
};

// piece(j, f) gives column j's keyword piece at frame f, or nullptr when it matches nothing there.
template <typename Piece>
LastColumn fillLastColumnWith(int frames, const std::vector<int>& keywordTokens, Piece piece) {
  const int n = static_cast<int>(keywordTokens.size());
  const size_t width = static_cast<size_t>(n) + 1;
  std::vector<float> prevDp(width, kMostNegative), curDp(width, kMostNegative);
  std::vector<int32_t> prevStart(width, 0), curStart(width, 0), prevLast(width, 0), curLast(width, 0);
  // Both rows need their column 0 set here, since the loop starts at column 1 and the swap uses
  // the two rows in turn.
  prevDp[0] = curDp[0] = 0;

  LastColumn column;
  column.dp.resize(static_cast<size_t>(frames) + 1);
  column.start.resize(static_cast<size_t>(frames) + 1);
  column.last.resize(static_cast<size_t>(frames) + 1);
  column.dp[0] = prevDp[static_cast<size_t>(n)];
  column.start[0] = 0;
  column.last[0] = 0;

  for (int r = 1; r <= frames; ++r) {
    const int f = r - 1;
    for (int j = 1; j <= n; ++j) {
      const int k = keywordTokens[static_cast<size_t>(j - 1)];
      const float diag = prevDp[static_cast<size_t>(j - 1)];
      const float stay = prevDp[static_cast<size_t>(j)];
      bool entered;
      float value;
      // Wildcards must be handled before piece is asked: their id gives nullptr, which would reset
      // the column as if nothing matched.
      if (k == ContextBiasingConstants::wildcardTokenId) {
        value = diag <= stay ? stay : diag;
        entered = value == diag;
      } else if (const float* p = piece(j, f)) {
        const float e = *p + std::max(diag, stay);
        entered = stay < e;
        value = entered ? e : stay;
      } else {
        // Written out because, after the swaps, the current row still holds values from two rows
        // earlier.
        curDp[static_cast<size_t>(j)] = kMostNegative;
        curStart[static_cast<size_t>(j)] = 0;
        curLast[static_cast<size_t>(j)] = 0;
        continue;
      }
      curDp[static_cast<size_t>(j)] = value;
      if (entered) {
        // Column 1 fixes the start; later columns inherit it from the diagonal cell they extend,
        // the one a back-pointer would lead to. prevStart[0] is just a filler 0, hence the
        // separate case for j == 1.
        curStart[static_cast<size_t>(j)] = j == 1 ? f : prevStart[static_cast<size_t>(j - 1)];
        curLast[static_cast<size_t>(j)] = f + 1;
      } else {
        curStart[static_cast<size_t>(j)] = prevStart[static_cast<size_t>(j)];
        curLast[static_cast<size_t>(j)] = prevLast[static_cast<size_t>(j)];
      }
    }
    column.dp[static_cast<size_t>(r)] = curDp[static_cast<size_t>(n)];
    column.start[static_cast<size_t>(r)] = curStart[static_cast<size_t>(n)];
    column.last[static_cast<size_t>(r)] = curLast[static_cast<size_t>(n)];
    std::swap(prevDp, curDp);
    std::swap(prevStart, curStart);
    std::swap(prevLast, curLast);
  }
  return column;
}

LastColumn fillLastColumn(std::span<const std::vector<float>> logProbs, const std::vector<int>& keywordTokens) {
  return fillLastColumnWith(static_cast<int>(logProbs.size()), keywordTokens, [&](int j, int f) -> const float* {
    const int k = keywordTokens[static_cast<size_t>(j - 1)];
    const auto& frame = logProbs[static_cast<size_t>(f)];
    // The bound is checked at each frame because rows of this layout may differ in length.
    return k >= 0 && static_cast<size_t>(k) < frame.size() ? frame.data() + k : nullptr;
  });
}

LastColumn fillLastColumn(const CtcColumnTable& table, const std::vector<int>& keywordTokens) {
  // Pointers into table.values, looked up once per token and indexed by the 1-based j, with slot 0
  // unused. An id outside the table stays nullptr and matches at no frame.
  std::vector<const float*> columns(keywordTokens.size() + 1, nullptr);
  for (size_t j = 1; j <= keywordTokens.size(); ++j) {
    const int k = keywordTokens[j - 1];
    if (k >= 0 && k < table.pieces) columns[j] = table.column(k);
  }
  return fillLastColumnWith(table.frames, keywordTokens, [&](int j, int f) -> const float* {
    const float* c = columns[static_cast<size_t>(j)];
    return c ? c + f : nullptr;
  });
}

std::vector<CtcKeywordMatch> multipleFromColumn(const LastColumn& t, int frames, const std::vector<int>& keywordTokens,
                                                float minScore, bool mergeOverlap);

}  // namespace

std::optional<CtcColumnTable> CtcColumnTable::from(const CtcLogProbTable& logProbs) {
  CtcColumnTable table;
  // Lengths are compared before values is sized, since one stride has to serve the whole table. An
  // empty input passes the check and gives a table of 0 frames and 0 pieces, not an empty
  // optional.
  table.frames = static_cast<int>(logProbs.size());
  table.pieces = logProbs.empty() ? 0 : static_cast<int>(logProbs.front().size());
  for (const auto& frame : logProbs)
    if (static_cast<int>(frame.size()) != table.pieces) return std::nullopt;
  table.values.resize(static_cast<size_t>(table.frames) * static_cast<size_t>(table.pieces));
  // Blocks of frames keep both sides of the copy in cache.
  constexpr int kBlock = 64;
  for (int f0 = 0; f0 < table.frames; f0 += kBlock) {
    const int f1 = std::min(table.frames, f0 + kBlock);
    for (int k = 0; k < table.pieces; ++k) {
      float* out = table.values.data() + static_cast<size_t>(k) * static_cast<size_t>(table.frames);
      for (int f = f0; f < f1; ++f) out[f] = logProbs[static_cast<size_t>(f)][static_cast<size_t>(k)];
    }
  }
  return table;
}

namespace CtcDPAlgorithm {

CtcKeywordMatch ctcWordSpotConstrained(const CtcLogProbTable& logProbs, const std::vector<int>& keywordTokens,
                                       int searchStartFrame, int searchEndFrame) {
  const int total = static_cast<int>(logProbs.size());
  const int start = std::max(searchStartFrame, 0);
  const int end = std::min(searchEndFrame, total);
  constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
  if (keywordTokens.empty() || end <= start) return {minusInfinity, start, start};
  const int window = end - start;
  const int n = static_cast<int>(keywordTokens.size());
  // Each token, wildcards included, needs a frame of its own: 4 tokens cannot fit into 3 frames.
  if (window < n) return {minusInfinity, start, start};

  const LastColumn t = fillLastColumn(
      std::span(logProbs).subspan(static_cast<size_t>(start), static_cast<size_t>(window)), keywordTokens);
  size_t bestRow = 0;
  float best = kMostNegative;
  // Rows below n cannot hold the whole keyword. The strict test keeps the first row that reaches
  // the best score. If no row rises above the floor, bestRow stays 0, and the result is a huge
  // negative but finite score on an empty range at start, unlike the -inf of the early returns.
  for (size_t r = static_cast<size_t>(n); r <= static_cast<size_t>(window); ++r) {
    if (t.dp[r] > best) {
      best = t.dp[r];
      bestRow = r;
    }
  }
  // The column counts frames from the window's first, so start is added back: frame 5 of a window
  // starting at 100 is frame 105 of logProbs.
  return {normalized(t.dp[bestRow], nonWildcardCount(keywordTokens)), start + t.start[bestRow], start + t.last[bestRow]};
}

std::vector<CtcKeywordMatch> ctcWordSpotMultiple(const CtcLogProbTable& logProbs,
                                                 const std::vector<int>& keywordTokens, float minScore,
                                                 bool mergeOverlap) {
  std::vector<CtcKeywordMatch> matches;
  const int frames = static_cast<int>(logProbs.size());
  const int n = static_cast<int>(keywordTokens.size());
  if (n == 0 || frames == 0 || frames < n) return matches;

  return multipleFromColumn(fillLastColumn(std::span(logProbs), keywordTokens), frames, keywordTokens, minScore,
                            mergeOverlap);
}

std::vector<CtcKeywordMatch> ctcWordSpotMultiple(const CtcColumnTable& logProbs, const std::vector<int>& keywordTokens,
                                                 float minScore, bool mergeOverlap) {
  const int frames = logProbs.frames;
  const int n = static_cast<int>(keywordTokens.size());
  if (n == 0 || frames == 0 || frames < n) return {};
  return multipleFromColumn(fillLastColumn(logProbs, keywordTokens), frames, keywordTokens, minScore, mergeOverlap);
}

}  // namespace CtcDPAlgorithm

namespace {

std::vector<CtcKeywordMatch> multipleFromColumn(const LastColumn& t, int frames, const std::vector<int>& keywordTokens,
                                                float minScore, bool mergeOverlap) {
  std::vector<CtcKeywordMatch> matches;
  const int n = static_cast<int>(keywordTokens.size());
  const int count = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
  // Rows outside n..frames score the floor, which lets the peak test look one row past either end
  // without reading outside the column.
  auto score = [&](int r) {
    return (r < n || r > frames) ? kMostNegative : normalized(t.dp[static_cast<size_t>(r)], count);
  };

  for (int r = n; r <= frames; ++r) {
    const float c = score(r);
    // Strict only towards the next row, so a plateau counts once, at its last row. With one token
    // and a column of -2, -0.5, -0.5, only row 3 passes, yet the match is frames [1, 2), because
    // start and last still describe the frame that was matched.
    if (score(r - 1) <= c && score(r + 1) < c && minScore <= c)
      matches.push_back({c, t.start[static_cast<size_t>(r)], t.last[static_cast<size_t>(r)]});
  }
  // With no peak accepted, the earliest best row is tried on its own. It must still reach
  // minScore, so the list can stay empty.
  if (matches.empty()) {
    int bestRow = 0;
    float best = kMostNegative;
    for (int r = n; r <= frames; ++r) {
      if (score(r) > best) {
        best = score(r);
        bestRow = r;
      }
    }
    const float c = normalized(t.dp[static_cast<size_t>(bestRow)], count);
    if (minScore <= c)
      matches.push_back({c, t.start[static_cast<size_t>(bestRow)], t.last[static_cast<size_t>(bestRow)]});
  }

  // Several matches need a score that drops between peaks, which the fill produces only where a
  // frame has no entry for one of the keyword's ids. Sorting by start lets one pass compare each
  // match with the last merged one.
  if (mergeOverlap && matches.size() > 1) {
    std::stable_sort(matches.begin(), matches.end(),
                     [](const CtcKeywordMatch& a, const CtcKeywordMatch& b) { return a.startFrame < b.startFrame; });
    std::vector<CtcKeywordMatch> merged;
    for (const auto& m : matches) {
      // As endFrame is exclusive, >= also joins ranges that merely touch, such as [3, 7) and [7,
      // 9).
      if (!merged.empty() && merged.back().endFrame >= m.startFrame) {
        CtcKeywordMatch& last = merged.back();
        const bool keepLast = last.score >= m.score;
        // The better score brings its own start along, while the end is the later of the two.
        // Score -1 on [3, 7) and -0.5 on [5, 9) become -0.5 on [5, 9); on equal scores the earlier
        // start stays.
        last = {keepLast ? last.score : m.score, keepLast ? last.startFrame : m.startFrame,
                std::max(last.endFrame, m.endFrame)};
      } else {
        merged.push_back(m);
      }
    }
    matches = std::move(merged);
  }
  return matches;
}

}  // namespace

}  // namespace vornic

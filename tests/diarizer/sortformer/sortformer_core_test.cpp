/*
 * Tests the streaming diarizer's parts separately: configuration, feature chunking, state updates
 * and the model wrapper. Mel features are cut into chunks with context on both sides, the model
 * turns a chunk plus the cached and queued rows into four slot probabilities per frame, and the
 * updater moves new frames into the FIFO, older ones into the speaker cache, and compresses the
 * cache when it overflows. Predictions are ordered cache, FIFO, chunk, so the state's lengths must
 * match the rows given to the model. Many inputs carry their own frame number as value, which
 * makes misplaced rows visible.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <numeric>

#include "tests/diarizer/sortformer/updater_reference_table.h"
#include "tests/hub/hub_test_fixture.h"
#include "tests/support/log_recorder.h"
#include "tests/support/fixture_sortformer.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/sortformer/sortformer_models.h"
#include "vornic/diarizer/sortformer/sortformer_state_updater.h"
#include "vornic/diarizer/sortformer/sortformer_types.h"

namespace vornic {
namespace {

using Variant = ModelNames::Sortformer::Variant;

TEST(SortformerConfigTest, PresetsAndCorrections) {
  struct Row {
    const char* name;
    SortformerConfig config;
    std::optional<Variant> variant;
    int chunkLen, lc, rc, fifo, cache, period;
  };
  // The last four rows hold out-of-range settings and their corrected values. The cache needs (3
  // silence rows + 1) x 4 slots = 16 rows, and the period is held between the chunk length, 6, and
  // FIFO plus chunk, 40 + 6 = 46.
  const std::vector<Row> rows = {
      {"default", SortformerConfig::defaultConfig(), Variant::fastV2_1, 6, 1, 7, 40, 188, 31},
      {"fastV2", SortformerConfig::fastV2(), Variant::fastV2, 6, 1, 7, 40, 188, 31},
      {"fastV2_1", SortformerConfig::fastV2_1(), Variant::fastV2_1, 6, 1, 7, 40, 188, 31},
      {"balancedV2", SortformerConfig::balancedV2(), Variant::balancedV2, 6, 1, 7, 188, 188, 144},
      {"balancedV2_1", SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 1, 7, 188, 188, 144},
      {"highContextV2", SortformerConfig::highContextV2(), Variant::highContextV2, 340, 1, 40, 40, 188, 340},
      {"highContextV2_1", SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 1, 40, 40, 188, 340},
      {"chunkLen 0 becomes 1", SortformerConfig::make(std::nullopt, 0, 1, 7, 40, 188, 31), std::nullopt, 1, 1, 7, 40,
       188, 31},
      {"cache holds the silence rows", SortformerConfig::make(std::nullopt, 6, 1, 7, 40, 10, 31), std::nullopt, 6, 1, 7,
       40, 16, 31},
      {"period at most fifo + chunk", SortformerConfig::make(std::nullopt, 6, 1, 7, 40, 188, 500), std::nullopt, 6, 1,
       7, 40, 188, 46},
      {"period at least chunk", SortformerConfig::make(std::nullopt, 6, 1, 7, 40, 188, 2), std::nullopt, 6, 1, 7, 40,
       188, 6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto& c = r.config;
    EXPECT_EQ(c.modelVariant, r.variant);
    EXPECT_EQ(std::tie(c.chunkLen, c.chunkLeftContext, c.chunkRightContext, c.fifoLen, c.spkcacheLen,
                       c.spkcacheUpdatePeriod),
              std::tie(r.chunkLen, r.lc, r.rc, r.fifo, r.cache, r.period));
    EXPECT_EQ(std::tie(c.numSpeakers, c.preEncoderDims, c.subsamplingFactor, c.spkcacheSilFramesPerSpk, c.maxIndex),
              std::make_tuple(4, 512, 8, 3, 99999));
    EXPECT_FALSE(c.debugMode);
    if (r.variant) {
      // The model catalogue's defaults must be the same presets.
      const SortformerConfig catalogue = Variant(*r.variant).defaultConfiguration();
      EXPECT_TRUE(catalogue.isCompatible(c));
      EXPECT_EQ(catalogue.spkcacheUpdatePeriod, c.spkcacheUpdatePeriod);
    }
  }
  EXPECT_FLOAT_EQ(SortformerConfig::defaultConfig().frameDurationSeconds(), 0.08f);
  // Mel frames are encoder frames times the subsampling factor 8: (1 + 6 + 7) x 8 = 112 with both
  // contexts, 6 x 8 = 48 for the core, and (1 + 340 + 40) x 8 = 3048 for high context.
  EXPECT_EQ(SortformerConfig::defaultConfig().chunkMelFrames(), 112);
  EXPECT_EQ(SortformerConfig::defaultConfig().coreFrames(), 48);
  EXPECT_EQ(SortformerConfig::highContextV2().chunkMelFrames(), 3048);
  // The balanced preset has a FIFO of 188 rows against 40. The two fast presets differ in their
  // variant but share their sizes, so they match.
  EXPECT_FALSE(SortformerConfig::balancedV2().isCompatible(SortformerConfig::defaultConfig()));
  EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));

  // Before: 4 x (INT_MAX + 1) overflowed into a negative minimum cache size.
  try {
    SortformerConfig::make(std::nullopt, 6, 1, 7, 40, 188, 31, 0.2f, INT_MAX);
    FAIL();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.kind(), SortformerError::Kind::configurationError);
  }
}

TEST(SortformerTypesTest, ErrorsAndResults) {
  EXPECT_STREQ(SortformerError::notInitialized().what(), "Sortformer diarizer not initialized. Call initialize() first.");
  EXPECT_STREQ(SortformerError::modelLoadFailed("x").what(), "Failed to load Sortformer model: x");
  EXPECT_STREQ(SortformerError::insufficientPredsLength("y").what(), "Insufficient preds length: y");
  EXPECT_STREQ(SortformerError::invalidAudioData().what(), "Invalid audio data provided.");
  StreamingUpdateResult r{std::vector<float>(24), std::vector<float>(28), 4};
  EXPECT_EQ(r.confirmedFrameCount(), 6);
  EXPECT_EQ(r.tentativeFrameCount(), 7);

  const auto config = SortformerConfig::defaultConfig();
  SortformerStreamingState state(config);
  EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
  // Room is reserved for the state at its longest, before trimming: a full cache plus 31 popped
  // frames, and a full FIFO plus 6 new ones.
  EXPECT_GE(state.spkcache.capacity(), static_cast<size_t>((188 + 31) * 512));
  EXPECT_GE(state.fifo.capacity(), static_cast<size_t>((40 + 6) * 512));
  state.cleanup();
  EXPECT_TRUE(state.meanSilenceEmbedding.empty());
  SortformerStateUpdater updater(config);
  // The arguments would suit a first chunk, with 13 embedding rows and 13 x 4 probabilities, so it
  // is the emptied state that is refused. A state cannot be updated after cleanup.
  EXPECT_THROW(updater.streamingUpdate(state, std::vector<float>(13 * 512), std::vector<float>(52), 0, 7),
               SortformerError);
  EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, 100.0f})[0], 0.5f);
}

TEST(SortformerFeatureLoaderTest, ChunksOfAWholeRecording) {
  const auto config = SortformerConfig::defaultConfig();
  std::vector<float> features(1000 * 128);
  for (size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i / 128);  // frame index
  SortformerFeatureLoader loader(config, features, 1000);
  // A complete chunk needs 48 core frames and 56 of right context: (1000 - 56) / 48 rounds down to
  // 19.
  EXPECT_EQ(loader.numChunks, 19);
  EXPECT_EQ(std::tie(loader.lc, loader.rc, loader.chunkLen), std::make_tuple(8, 56, 48));

  auto first = loader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->leftOffset, 0);
  // Nothing precedes frame 0, so the first chunk has no left context and is 48 + 56 frames long.
  EXPECT_EQ(first->chunkLength, 104);
  EXPECT_EQ(first->chunkFeatures.size(), 104u * 128);
  auto second = loader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->leftOffset, 8);
  EXPECT_EQ(second->chunkLength, 112);
  EXPECT_EQ(second->chunkFeatures.front(), 40.0f);  // frame 48 - 8
  for (int i = 2; i < 19; ++i) ASSERT_TRUE(loader.next());
  // 19 x 48: the position advances by the core length, not by the length of the chunk handed out,
  // so neighbouring chunks overlap in their contexts.
  EXPECT_EQ(loader.startFeat, 912);

  // Before: iteration ended here and the last 88 mel frames (0.88 s) never reached the model.
  auto tail = loader.next();
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->isTail);
  EXPECT_EQ(tail->leftOffset, 8);
  // 1000 - 912 = 88 frames remain. With 8 of left context the chunk is 96 long, and the 88 - 48 =
  // 40 frames beyond a normal core are reported as the right offset.
  EXPECT_EQ(tail->realMelFrames, 88);
  EXPECT_EQ(tail->chunkLength, 96);
  EXPECT_EQ(tail->rightOffset, 40);
  // The tail is filled with zeros to the full 112 rows. Its row 0 is frame 904, so row 95 is the
  // last real frame, 999, and row 96 is padding.
  ASSERT_EQ(tail->chunkFeatures.size(), 112u * 128);
  EXPECT_EQ(tail->chunkFeatures[95 * 128], 999.0f);
  EXPECT_EQ(tail->chunkFeatures[96 * 128], 0.0f);
  EXPECT_FALSE(loader.next());

  SortformerFeatureLoader exact(config, std::vector<float>(1016 * 128), 1016);  // chunks end on the last frame
  // Counting a tail as 100 packs two counts into one number: 120 means 20 complete chunks and
  // exactly one tail. (1016 - 56) / 48 is exactly 20.
  int count = 0;
  while (auto c = exact.next()) count += c->isTail ? 100 : 1;
  EXPECT_EQ(count, 100 + 20);  // 20 complete ones, then the 8 frames they only saw as context

  SortformerFeatureLoader empty(config, std::span<const float>{});
  EXPECT_EQ(empty.numChunks, 0);
  EXPECT_FALSE(empty.next());
}

// Probabilities [cache | fifo | chunk frames], value = frame index + slot / 10.
std::vector<float> indexedPreds(int frames) {
  // A value names its own position, for example 37.2 for frame 37, slot 2, so a failed comparison
  // shows where a slice was cut.
  std::vector<float> p(static_cast<size_t>(frames) * 4);
  for (int f = 0; f < frames; ++f)
    for (int s = 0; s < 4; ++s) p[static_cast<size_t>(f * 4 + s)] = static_cast<float>(f) + s / 10.0f;
  return p;
}

TEST(SortformerStateUpdaterTest, FifoAndCacheGrowth) {
  const auto config = SortformerConfig::defaultConfig();
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  // 188 / 4 slots - 3 silence rows = 44 rows per slot; the other three numbers are 3/4, 3/2 and
  // 1/2 of that.
  const auto quota = updater.quota();
  EXPECT_EQ(std::tie(quota.perSpeaker, quota.strongBoost, quota.weakBoost, quota.minPositive),
            std::make_tuple(44, 33, 66, 22));

  // First chunk: no left context, 6 new frames and 7 of right context.
  const auto first = indexedPreds(13);
  auto r = updater.streamingUpdate(state, std::vector<float>(13 * 512, 1.0f), first, 0, 7);
  EXPECT_EQ(r.confirmed, std::vector<float>(first.begin(), first.begin() + 24));
  EXPECT_EQ(r.tentativeFrameCount(), 7);
  EXPECT_EQ(r.tentative.front(), 6.0f);
  EXPECT_EQ(state.fifoLength, 6);
  EXPECT_EQ(state.spkcacheLength, 0);

  // FIFO at 36 plus 6 new frames: 31 frames move to the cache.
  state.fifoLength = 36;
  state.fifo.assign(36 * 512, 0.5f);
  state.fifoPreds = std::vector<float>(36 * 4, 0.9f);
  const auto second = indexedPreds(36 + 14);
  r = updater.streamingUpdate(state, std::vector<float>(14 * 512, 2.0f), second, 1, 7);
  // The chunk begins at prediction frame 36 and its first frame is left context, so the first
  // confirmed frame is 37.
  EXPECT_EQ(r.confirmed.front(), 37.0f);
  // 36 + 6 = 42 frames exceed the FIFO's 40, so a whole period of 31 is popped, not just the 2 in
  // excess, and 11 remain.
  EXPECT_EQ(state.fifoLength, 11);
  EXPECT_EQ(state.fifo.size(), 11u * 512);
  EXPECT_EQ(state.spkcacheLength, 31);
  // 31 rows fit into the cache of 188, so nothing has been compressed and the cache has no stored
  // probabilities yet.
  EXPECT_FALSE(state.spkcachePreds);
  // The model's fresh FIFO probabilities replaced the stored ones before the pop; the left
  // context frame (36) is not a new frame.
  std::vector<float> kept(second.begin() + 31 * 4, second.begin() + 36 * 4);
  kept.insert(kept.end(), second.begin() + 37 * 4, second.begin() + 43 * 4);
  EXPECT_EQ(*state.fifoPreds, kept);
}

TEST(SortformerStateUpdaterTest, FirstCompressionKeepsSilenceRows) {
  const auto config = SortformerConfig::defaultConfig();
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  // 186 rows plus 31 popped from the FIFO are 217, more than 188, which forces compression. The
  // cache's probabilities are left unset, so they have to come from this call's predictions.
  state.spkcacheLength = 186;
  state.spkcache.resize(186 * 512);
  for (int f = 0; f < 186; ++f) std::fill_n(state.spkcache.begin() + f * 512, 512, static_cast<float>(f));
  state.fifoLength = 36;
  state.fifo.assign(36 * 512, -1.0f);
  // Call probabilities: cache frames alternate between slots 0 and 1 speaking, FIFO frames are
  // silent (sum 0.1 < 0.2), slot 2 speaks nowhere, slot 3 only in frame 7.
  std::vector<float> preds(static_cast<size_t>(186 + 36 + 13) * 4, 0.02f);
  for (int f = 0; f < 186; ++f) preds[static_cast<size_t>(f * 4 + f % 2)] = 0.95f;
  preds[7 * 4 + 3] = 0.97f;
  updater.streamingUpdate(state, std::vector<float>(13 * 512, 3.0f), preds, 0, 7);

  ASSERT_EQ(state.spkcacheLength, 188);
  ASSERT_EQ(state.spkcache.size(), 188u * 512);
  ASSERT_TRUE(state.spkcachePreds);
  ASSERT_EQ(state.spkcachePreds->size(), 188u * 4);
  // Only the 31 popped frames enter the silence profile; the frames still in the FIFO are just as
  // quiet but are not counted yet. Their embeddings are all -1, and so is the mean.
  EXPECT_EQ(state.silenceFrameCount, 31);
  EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, -1.0f));
  // Every slot-0 frame scores alike, so after the 12 silence rows (+inf) and the boosted
  // frames the ties go to the smaller speaker-major index: all 93 frames of slot 0, the first
  // 82 of slot 1's 92 (frame 7 is disabled for slot 1: its score is not positive), slot 3's
  // frame 7, and nothing of slot 2 but its silence rows. Rows follow slot, then time.
  std::vector<float> expectedFirst;
  for (int f = 0; f < 186; f += 2) expectedFirst.push_back(static_cast<float>(f));
  for (int k = 0; k < 3; ++k) expectedFirst.push_back(-1.0f);
  // The loop counts rows kept, not frames visited, so skipping frame 7 still gives 82 rows. The
  // total is 93 + 3 + 82 + 6 + 1 + 3 = 188.
  for (int f = 1, kept = 0; kept < 82; f += 2)
    if (f != 7) expectedFirst.push_back(static_cast<float>(f)), ++kept;
  // Three silence rows close slot 1 and three more stand for slot 2, which has no frames of its
  // own.
  for (int k = 0; k < 6; ++k) expectedFirst.push_back(-1.0f);
  expectedFirst.push_back(7.0f);
  for (int k = 0; k < 3; ++k) expectedFirst.push_back(-1.0f);
  ASSERT_EQ(expectedFirst.size(), 188u);
  for (int j = 0; j < 188; ++j) {
    const size_t row = static_cast<size_t>(j);
    ASSERT_EQ(state.spkcache[row * 512], expectedFirst[row]) << "row " << j;
    // Checking the last column as well as the first catches a row that was copied in part or from
    // a shifted offset.
    EXPECT_EQ(state.spkcache[row * 512 + 511], expectedFirst[row]) << "row " << j;
    const float* p = state.spkcachePreds->data() + row * 4;
    // Frame numbers are not negative, so a negative value marks a silence row, which carries zero
    // probabilities. A kept frame carries its original probabilities, not the boosted scores that
    // ranked it.
    if (expectedFirst[row] < 0) {
      EXPECT_EQ(p[0] + p[1] + p[2] + p[3], 0.0f) << "row " << j;
    } else {
      const size_t f = static_cast<size_t>(expectedFirst[row]);
      EXPECT_EQ(std::vector<float>(p, p + 4), std::vector<float>(preds.begin() + f * 4, preds.begin() + f * 4 + 4));
    }
  }
}

TEST(SortformerStateUpdaterTest, SilenceNeedsASumBelowTheThreshold) {
  auto config = SortformerConfig::defaultConfig();
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  const std::vector<float> embs = {1.0f, 2.0f};
  std::vector<float> e(2 * 512);
  std::fill_n(e.begin(), 512, 4.0f);
  std::fill_n(e.begin() + 512, 512, 8.0f);
  // Frame 0 sums to exactly 0.2, frame 1 to 0.19.
  updater.updateSilenceProfile(state, e, std::vector<float>{0.05f, 0.05f, 0.05f, 0.05f, 0.1f, 0.09f, 0.0f, 0.0f}, 2);
  // Had frame 0 counted as silence, the count would be 2 and the mean (4 + 8) / 2 = 6.
  EXPECT_EQ(state.silenceFrameCount, 1);
  EXPECT_EQ(state.meanSilenceEmbedding[0], 8.0f);
}

TEST(SortformerStateUpdaterTest, FailuresLeaveTheStateAlone) {
  const auto config = SortformerConfig::defaultConfig();
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  state.fifoLength = 3;
  state.fifo.assign(3 * 512, 0.0f);
  state.fifoPreds = std::vector<float>(12, 0.7f);
  try {
    // Three FIFO frames need 12 values and 11 are given. This is checked before the stored
    // probabilities are replaced, so the 0.7 values remain.
    updater.streamingUpdate(state, std::vector<float>(13 * 512), std::vector<float>(11), 0, 7);
    FAIL();
  } catch (const SortformerError& e) {
    EXPECT_STREQ(e.what(), "Insufficient preds length: Not enough predictions for FIFO in streaming update: 12 > 11");
  }
  EXPECT_EQ(*state.fifoPreds, std::vector<float>(12, 0.7f));
  try {
    // 13 frames are 52 values. FIFO and core need (3 + 6) x 4 = 36 and pass; adding the 7
    // tentative frames makes 16 x 4 = 64, and that check fails.
    updater.streamingUpdate(state, std::vector<float>(13 * 512), indexedPreds(3 + 10), 0, 7);
    FAIL();
  } catch (const SortformerError& e) {
    EXPECT_STREQ(e.what(),
                 "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: "
                 "64 > 52");
  }
  EXPECT_EQ(state.fifoLength, 3);
  EXPECT_EQ(state.fifo.size(), 3u * 512);
  // The FIFO probabilities are refreshed before the later length checks, so they keep the new
  // values although the call failed. The FIFO's rows and length are untouched.
  EXPECT_EQ(*state.fifoPreds, indexedPreds(3));
  try {
    // 8 frames are 32 values: enough for the FIFO, but short of the 36 that FIFO and core need
    // together.
    updater.streamingUpdate(state, std::vector<float>(13 * 512), indexedPreds(3 + 5), 0, 7);
    FAIL();
  } catch (const SortformerError& e) {
    EXPECT_STREQ(e.what(), "Insufficient preds length: Not enough predictions for chunk in streaming update: 36 > 32");
  }
  // The 20 frames of probabilities would be enough here, but 5 embedding rows are fewer than the 7
  // of right context alone.
  EXPECT_THROW(updater.streamingUpdate(state, std::vector<float>(5 * 512), indexedPreds(20), 0, 7), SortformerError);
}

// A cache of 8 rows (2 per slot, one of them silence) over 3 frames, worked by hand.
TEST(SortformerStateUpdaterTest, TinyCompressionByHand) {
  // 8 rows are the smallest cache allowed with one silence row, (1 + 1) x 4 slots, so the
  // requested size is kept as it is.
  SortformerConfig config = SortformerConfig::make(std::nullopt, 1, 0, 0, 1, 8, 1, 0.2f, 1);
  // With one value per row, the whole cache can be written and compared as a short list of
  // numbers.
  config.preEncoderDims = 1;
  ASSERT_EQ(config.spkcacheLen, 8);
  SortformerStateUpdater updater(config);
  ASSERT_EQ(updater.quota().perSpeaker, 1);  // 8 / 4 - 1: no strong boost, weak boost of 1
  SortformerStreamingState state(config);
  state.meanSilenceEmbedding = {-5.0f};
  state.spkcacheLength = 9;
  state.spkcache = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Frame 0: slot 0 speaks; frame 1: slot 0 louder; frame 2: slot 1; the rest quiet.
  state.spkcachePreds = std::vector<float>(9 * 4, 0.1f);
  (*state.spkcachePreds)[0 * 4 + 0] = 0.8f;
  (*state.spkcachePreds)[1 * 4 + 0] = 0.9f;
  (*state.spkcachePreds)[2 * 4 + 1] = 0.7f;
  updater.compressSpkcache(state);
  // Slot 0 keeps frames 0 and 1 (both above 0.5), slot 1 frame 2; each slot's silence row
  // follows its frames; slots 2 and 3 have only silence rows; 8 rows in all, one left over.
  EXPECT_EQ(state.spkcache, (std::vector<float>{0, 1, -5, 2, -5, -5, -5, -5}));
  EXPECT_EQ(state.spkcacheLength, 8);
  // Probabilities move with their rows: row 1 is frame 1, row 2 is slot 0's silence row with
  // zeros, and row 3 is frame 2.
  EXPECT_FLOAT_EQ((*state.spkcachePreds)[1 * 4 + 0], 0.9f);
  EXPECT_FLOAT_EQ((*state.spkcachePreds)[3 * 4 + 1], 0.7f);
  EXPECT_EQ((*state.spkcachePreds)[2 * 4 + 0], 0.0f);
}

TEST(SortformerStateUpdaterTest, ScoresAndSelectionMatchTheReference) {
  namespace ref = updater_reference;
  SortformerConfig config = SortformerConfig::make(std::nullopt, 6, 1, 7, 40, ref::kCache, 31, 0.2f, ref::kSilenceRows);
  SortformerStateUpdater updater(config);
  const auto q = updater.quota();
  EXPECT_EQ(std::tie(q.strongBoost, q.weakBoost, q.minPositive),
            std::tie(ref::kStrong, ref::kWeak, ref::kMinPositive));
  // Infinite values are compared for equality, because the difference of two equal infinities is
  // NaN and would fail a tolerance check. Finite values get a tolerance that grows with the
  // reference.
  const auto near = [](const std::vector<float>& a, const std::vector<float>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::isinf(b[i]))
        EXPECT_EQ(a[i], b[i]) << what << " " << i;
      else
        EXPECT_NEAR(a[i], b[i], 2e-6f * std::max(1.0f, std::fabs(b[i]))) << what << " " << i;
    }
  };
  auto scores = updater.getLogPredScores(ref::preds, ref::kFrames);
  near(scores, ref::logScores, "scores");
  // The helpers change the scores in place, so the order matters: low scores are disabled first,
  // then the newest frames get their bonus, then come the strong and weak boosts. The reference
  // tables hold the state after certain steps and match this order.
  updater.disableLowScores(ref::preds, scores, ref::kFrames, q.minPositive);
  near(scores, ref::afterDisable, "disabled");
  // Scores are stored frame by frame with 4 slots, so frames past the cache length begin at kCache
  // x 4.
  for (size_t i = static_cast<size_t>(ref::kCache) * 4; i < scores.size(); ++i) scores[i] += config.scoresBoostLatest;
  updater.boostTopKScores(scores, ref::kFrames, q.strongBoost, 1.3862944f);
  updater.boostTopKScores(scores, ref::kFrames, q.weakBoost, 0.6931472f);
  near(scores, ref::afterBoosts, "boosted");
  // Silence rows are added as extra frames with infinite scores, which secures their places in the
  // selection. They come after the boosts, which are meant for real frames, and the frame count
  // passed on grows by the same number.
  scores.insert(scores.end(), static_cast<size_t>(4 * ref::kSilenceRows), ref::kInf);
  const auto top = updater.getTopKIndices(scores, ref::kFrames + ref::kSilenceRows, ref::kCache);
  EXPECT_EQ(top.indices, ref::topIndices);
  EXPECT_EQ(std::vector<int>(top.disabled.begin(), top.disabled.end()), ref::topDisabled);
}

// --- the model ---

class SortformerModelsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  SortformerConfig config = SortformerConfig::defaultConfig();

  SortformerModels loadForm(testing::SortformerFixtureSpec::Form form) {
    testing::SortformerFixtureSpec spec;
    spec.form = form;
    return SortformerModels::load(config, testing::writeSortformerFixture(dir.path() / "Sortformer.mlmodelc", spec));
  }
};

// A chunk whose mel frames are loud in band `band` from frame `from` on.
std::vector<float> melChunk(int frames, int band, int from) {
  // Starts with a quiet chunk and raises one band. If from equals frames, the chunk stays quiet
  // throughout. The band must be below 128, or the write would land in the next frame.
  std::vector<float> mel(static_cast<size_t>(frames) * 128, -16.0f);
  for (int f = from; f < frames; ++f) mel[static_cast<size_t>(f) * 128 + band] = 3.0f;
  return mel;
}

TEST_F(SortformerModelsTest, EveryOutputFormReadsTheSame) {
  using Form = testing::SortformerFixtureSpec::Form;
  for (Form form : {Form::suffixed, Form::plain, Form::emptyLengths, Form::float16Embeddings}) {
    SCOPED_TRACE(static_cast<int>(form));
    auto models = loadForm(form);
    // The input arrays belong to the loaded model and serve one call after another, sized for the
    // largest input: 112 mel frames, 40 FIFO rows and 188 cache rows.
    EXPECT_EQ(models.chunkArray.shape(), (std::vector<int64_t>{1, 112, 128}));
    EXPECT_EQ(models.fifoArray.shape(), (std::vector<int64_t>{1, 40, 512}));
    EXPECT_EQ(models.spkcacheArray.shape(), (std::vector<int64_t>{1, 188, 512}));

    // A long call first: a full chunk loud in slot 1's quarter, cache and FIFO of 2 rows.
    std::vector<float> rows(2 * 512, -16.0f);
    rows[0] = 3.0f;  // cache row 0 speaks in slot 0
    auto out = models.runMainModel(melChunk(112, 40, 0), 112, rows, 2, rows, 2, config);
    EXPECT_EQ(out.chunkLength, 14);
    // The prediction array has a fixed size, but the valid rows are packed at its front: with 2
    // cache and 2 FIFO rows, the chunk begins at row 4, not at row 228.
    ASSERT_EQ(out.predictions.size(), (188u + 40 + 14) * 4);
    EXPECT_GT(out.predictions[0], 0.9f);                  // cache row 0, slot 0
    EXPECT_LT(out.predictions[4], 0.1f);                  // cache row 1
    EXPECT_GT(out.predictions[(2 + 2) * 4 + 1], 0.9f);    // first chunk frame, slot 1
    EXPECT_LT(out.predictions[(2 + 2) * 4 + 0], 0.1f);
    ASSERT_EQ(out.chunkEmbeddings.size(), 14u * 512);
    EXPECT_FLOAT_EQ(out.chunkEmbeddings[40], 3.0f);

    // A shorter call must not see the loud frames, the cache or the FIFO of the last one.
    out = models.runMainModel(melChunk(20, 40, 20), 20, {}, 0, {}, 0, config);
    // 20 mel frames over 8 round up to 3 encoder frames; the embedding checked below belongs to
    // the row after them and must be zero.
    EXPECT_EQ(out.chunkLength, 3);
    for (int f = 0; f < 3; ++f) EXPECT_LT(out.predictions[static_cast<size_t>(f * 4 + 1)], 0.1f) << f;
    EXPECT_EQ(out.chunkEmbeddings[3 * 512 + 40], 0.0f);
    EXPECT_EQ(models.fifoArray.floatAt(0), 0.0f);
    EXPECT_EQ(models.spkcacheArray.floatAt(0), 0.0f);
    // Band 40 of frame 50 held 3.0 during the first call and lies beyond this call's 20 frames, so
    // it is zero only if the unused part is cleared.
    EXPECT_EQ(models.chunkArray.floatAt({0, 50, 40}), 0.0f);
  }
}

TEST_F(SortformerModelsTest, BadModelsAndInputsAreRefused) {
  using Form = testing::SortformerFixtureSpec::Form;
  try {
    loadForm(Form::missingFifo);
    FAIL();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.kind(), SortformerError::Kind::modelLoadFailed);
    EXPECT_NE(std::string(e.what()).find("\"fifo\""), std::string::npos);
  }
  SortformerConfig other = SortformerConfig::balancedV2();  // FIFO of 188 rows
  // The fixture model has a FIFO of 40 rows, so a preset asking for 188 must fail at loading and
  // not at the first inference.
  EXPECT_THROW(SortformerModels::load(other, testing::writeSortformerFixture(dir.path() / "B.mlmodelc")), SortformerError);

  auto nan = loadForm(Form::nanPredictions);
  EXPECT_THROW(nan.runMainModel(melChunk(112, 0, 0), 112, {}, 0, {}, 0, config), SortformerError);
  // Before: a non-finite embedding went into the speaker cache and poisoned every later chunk.
  auto infinite = loadForm(Form::nanEmbeddings);
  EXPECT_THROW(infinite.runMainModel(melChunk(112, 0, 0), 112, {}, 0, {}, 0, config), SortformerError);

  // Before: inputs longer than the model's arrays were cut without a word (or written past them).
  auto models = loadForm(Form::suffixed);
  // The first three rows pass a length that fits with a vector one row too long; the last two pass
  // empty vectors with a length that is too large or negative. Vector size and length therefore
  // each need their own check.
  const struct {
    std::vector<float> chunk, cache, fifo;
    int chunkLength, cacheLength, fifoLength;
  } bad[] = {
      {std::vector<float>(113 * 128), {}, {}, 112, 0, 0},
      {{}, std::vector<float>(189 * 512), {}, 0, 188, 0},
      {{}, {}, std::vector<float>(41 * 512), 0, 0, 40},
      {{}, {}, {}, 113, 0, 0},
      {{}, {}, {}, 0, 0, -1},
  };
  for (const auto& b : bad) {
    try {
      models.runMainModel(b.chunk, b.chunkLength, b.cache, b.cacheLength, b.fifo, b.fifoLength, config);
      // A non-fatal failure lets the remaining rows run as well.
      ADD_FAILURE() << "accepted";
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.kind(), SortformerError::Kind::inferenceFailed);
    }
  }

  SortformerConfig noVariant = config;
  noVariant.modelVariant.reset();
  try {
    SortformerModels::loadFromHuggingFace(noVariant, dir.path() / "cache");
    FAIL();
  } catch (const SortformerError& e) {
    EXPECT_STREQ(e.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }
  // The configuration is refused before the cache directory for the model is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache" / "sortformer"));
}

TEST_F(SortformerModelsTest, DefaultConfigurationFollowsCI) {
  testing::ScopedEnv ci("CI", "1");
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  // Clears the variable, so the second result does not depend on whether the machine running the
  // test sets CI. The guards are destroyed in reverse order, this one first.
  testing::ScopedEnv noCi("CI", nullptr);
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ComputeUnits::all);
}

class SortformerHubTest : public hubtest::HubTest {};

TEST_F(SortformerHubTest, LoadsTheVariantAndReplacesABrokenCache) {
  testing::TempDir source;
  testing::writeSortformerFixture(source.path() / "Sortformer_v2.1.mlmodelc");
  hub->addRepository(Repo(Repo::sortformer).remotePath(), source.path());
  // A cached copy that no longer loads: the loader deletes it and fetches the model again.
  const auto cached = models() / "sortformer" / "Sortformer_v2.1.mlmodelc";
  // Both files exist, so the failure comes from loading their content and not from a missing file.
  std::filesystem::create_directories(cached);
  testing::writeFile(cached / "model.pt", "not a model");
  testing::writeFile(cached / "coremldata.bin", "{}");
  testing::LogRecorder log;
  auto loaded = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models());
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "First load failed: "));
  // Running a full chunk shows that the returned model works, which the broken copy could not have
  // done: 112 mel frames / 8 = 14.
  auto out = loaded.runMainModel(melChunk(112, 0, 0), 112, {}, 0, {}, 0, SortformerConfig::defaultConfig());
  EXPECT_EQ(out.chunkLength, 14);
}

}  // namespace
}  // namespace vornic

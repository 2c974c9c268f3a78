/*
 * Checks the stateless helpers that compare, validate, blend and store speaker embeddings. Each
 * call gets its data as arguments and hands back a result, so a list returned by one helper can be
 * fed to the next, as the add after a merge does. Refusals show as an infinite distance, an empty
 * optional, a failure value or a null pointer. Many are also logged, and a LogRecorder is set up
 * before the calls whose messages are checked.
 */
#include "vornic/diarizer/speaker/speaker_utilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/diarizer/speaker/speaker_fixtures.h"
#include "tests/support/log_recorder.h"

namespace vornic {
namespace {

using testing::at;
using testing::axis;
using testing::history;
using testing::LogRecorder;
using Level = AppLogger::Level;
// The distance reported for a pair that cannot be compared. Being larger than any finite limit, it
// can never look like a match.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The distance is one minus the cosine of the angle: 0 for the same direction, 1 for a right
// angle, 2 for opposite ones.
TEST(SpeakerUtilitiesTest, CosineDistance) {
  struct Case {
    std::vector<float> a, b;
    float expected;
  };
  const float h = std::sqrt(0.5f);
  // Length does not matter, so (2, 0) and (1, 0) are at distance 0. For (3, 4) and (4, 3) the dot
  // product is 24 and the lengths multiply to 25, which gives 0.04.
  for (const Case& c : std::vector<Case>{{{h, h}, {h, h}, 0},
                                         {{1, 0}, {0, 1}, 1},
                                         {{1, 0}, {-1, 0}, 2},
                                         {{2, 0}, {1, 0}, 0},
                                         {{3, 4}, {4, 3}, 1 - 24.0f / 25}}) {
    EXPECT_NEAR(SpeakerUtilities::cosineDistance(c.a, c.b), c.expected, 1e-6);
  }

  LogRecorder log;
  EXPECT_EQ(SpeakerUtilities::cosineDistance({1, 2, 3}, {1, 2, 3, 4}), kInf);
  EXPECT_TRUE(log.contains(Level::error, "Invalid embeddings: a.count=3, b.count=4"));
  // Two empty vectors agree in length but are refused all the same.
  EXPECT_EQ(SpeakerUtilities::cosineDistance({}, {}), kInf);
  EXPECT_TRUE(log.contains(Level::error, "Invalid embeddings: a.count=0, b.count=0"));
  EXPECT_EQ(SpeakerUtilities::cosineDistance({0, 0}, {1, 0}), kInf);
  // A NaN component makes the magnitude NaN. The result must still be infinity, since a NaN
  // distance would compare false with every limit.
  EXPECT_EQ(SpeakerUtilities::cosineDistance({NAN, 0}, {1, 0}), kInf);
  EXPECT_TRUE(log.contains(Level::warning, "Zero magnitude embedding detected"));
}

TEST(SpeakerUtilitiesTest, ValidateEmbedding) {
  LogRecorder log;
  // The magnitude of (0.3, 0.4) is 0.5, which passes a minimum of 0.49.
  EXPECT_TRUE(SpeakerUtilities::validateEmbedding({0.3f, 0.4f}, 0.49f));
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding({0.3f, 0.4f}, 0.5f));  // must exceed the minimum
  EXPECT_TRUE(log.contains(Level::warning, "Low magnitude embedding: 0.5"));
  // Drops the earlier low-magnitude message, so the next check can only be met by the NaN case.
  log.clear();
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding({NAN, 1}, 0.1f));
  EXPECT_TRUE(log.contains(Level::warning, "Low magnitude embedding: nan"));
  // An infinite component gives an infinite magnitude, which is above any minimum, so it takes a
  // separate check of the values to refuse it.
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding({kInf, 1}, 0.1f));
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding({1, -kInf}, 0.1f));
  EXPECT_TRUE(log.contains(Level::error, "Embedding contains NaN or Inf"));
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding({}, 0.1f));
  EXPECT_TRUE(log.contains(Level::error, "Empty embedding"));
}

// Assigning a segment to a speaker and updating that speaker from it are separate decisions. These
// cases pin where one is allowed without the other.
TEST(SpeakerUtilitiesTest, PresetsAndAssignmentDecisions) {
  EXPECT_EQ(AssignmentConfig::current, AssignmentConfig::desktop);
  EXPECT_EQ(AssignmentConfig::desktop, (AssignmentConfig{0.65f, 0.45f, 4.0f, 1.0f}));
  EXPECT_EQ(AssignmentConfig::mobile, (AssignmentConfig{0.55f, 0.45f, 4.0f, 1.0f}));
  struct Case {
    float distance, duration;
    bool assign, update;
    const char* reason;
  };
  // At distance 0.1 a segment of 2 seconds is assigned but updates nothing; at 4 seconds it does
  // both. Distance 0.5 is within the assignment limit of 0.65 but beyond the 0.45 for updates. A
  // distance equal to 0.65 is already too far, and NaN is treated the same way.
  for (const Case& c : std::vector<Case>{{0.1f, 2, true, false, "Very high confidence match"},
                                         {0.1f, 4, true, true, "Very high confidence match"},
                                         {0.4f, 5, true, true, "Sufficient confidence and duration"},
                                         {0.5f, 5, true, false, "Sufficient confidence and duration"},
                                         {0.5f, 0.5f, false, false, "Duration too short"},
                                         {0.7f, 100, false, false, "Distance too far"},
                                         {0.65f, 5, false, false, "Distance too far"},
                                         {NAN, 5, false, false, "Distance too far"}}) {
    const auto d = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, AssignmentConfig::desktop);
    EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
    EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
    EXPECT_EQ(d.reason, c.reason);
  }
  // The confidence here is one minus the distance.
  EXPECT_FLOAT_EQ(SpeakerUtilities::shouldAssignSpeaker(0.1f, 2, AssignmentConfig::desktop).confidence, 0.9f);
  // The mobile preset's tighter limit.
  EXPECT_FALSE(SpeakerUtilities::shouldAssignSpeaker(0.6f, 5, AssignmentConfig::mobile).shouldAssign);
}

TEST(SpeakerUtilitiesTest, FindClosestSpeakerKeepsTheFirstOfEquals) {
  auto a = std::make_shared<Speaker>("a", std::nullopt, axis(1), 1.0f);
  auto b = std::make_shared<Speaker>("b", std::nullopt, axis(0), 1.0f);
  auto c = std::make_shared<Speaker>("c", std::nullopt, axis(0), 1.0f);
  // b and c are both at distance 0, so the order of the list decides: a later speaker must be
  // strictly closer to take over.
  auto best = SpeakerUtilities::findClosestSpeaker(axis(0), {a, b, c});
  EXPECT_EQ(best.speaker, b);
  EXPECT_EQ(best.distance, 0.0f);
  // The only candidate has another length and so an infinite distance. That never beats the
  // starting value, and no speaker is returned.
  auto none = SpeakerUtilities::findClosestSpeaker(axis(0, 3), {a});
  EXPECT_EQ(none.speaker, nullptr);
  EXPECT_EQ(none.distance, kInf);
}

// Validation returns either a failure with its reason or the parameters for a new speaker.
// Creation builds on the same checks but logs the reason and returns null.
TEST(SpeakerUtilitiesTest, SpeakerCreation) {
  LogRecorder log;
  auto failed = SpeakerUtilities::validateSpeakerCreation("5", std::nullopt, 3.0f, axis(0), AssignmentConfig::desktop);
  ASSERT_TRUE(std::holds_alternative<SpeakerCreationFailure>(failed));
  EXPECT_EQ(std::get<SpeakerCreationFailure>(failed).reason, "Duration 3.0 < minimum 4.0");
  // Exactly 4 seconds is long enough, so the refusal comes from the embedding: sixteen, the root
  // of 256, times 0.005 is a magnitude of only 0.08.
  auto weak = SpeakerUtilities::validateSpeakerCreation("5", std::nullopt, 4.0f, std::vector<float>(256, 0.005f),
                                                        AssignmentConfig::desktop);
  EXPECT_EQ(std::get<SpeakerCreationFailure>(weak).reason, "Invalid embedding: failed quality checks");

  auto ok = SpeakerUtilities::validateSpeakerCreation("5", std::nullopt, 4.0f, {0, 2}, AssignmentConfig::desktop);
  // std::get throws if the variant holds the failure, so an unexpected refusal fails the test
  // here.
  const auto& params = std::get<SpeakerCreationParams>(ok);
  // Without a name one is made from the id.
  EXPECT_EQ(params.name, "Speaker 5");
  EXPECT_EQ(params.embedding, (std::vector<float>{0, 1}));

  EXPECT_EQ(SpeakerUtilities::createSpeaker("5", "Ann", 1.0f, axis(0), AssignmentConfig::desktop), nullptr);
  EXPECT_TRUE(log.contains(Level::error, "Failed to create speaker: Duration 1.0 < minimum 4.0"));
  auto made = SpeakerUtilities::createSpeaker("5", "Ann", 4.5f, {0, 3}, AssignmentConfig::desktop);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name, "Ann");
  EXPECT_EQ(made->currentEmbedding, (std::vector<float>{0, 1}));
  EXPECT_FALSE(made->isPermanent);
  EXPECT_TRUE(made->rawEmbeddings.empty());
}

TEST(SpeakerUtilitiesTest, UpdateEmbeddingAndAverages) {
  LogRecorder log;
  // Both inputs are normalised before blending, so equal weights land halfway. Blending the raw
  // vectors would give (1, 2.5) and a first component of about 0.37.
  auto blended = SpeakerUtilities::updateEmbedding({2, 0}, {0, 5}, 0.5f);
  ASSERT_TRUE(blended.has_value());
  EXPECT_NEAR((*blended)[0], std::sqrt(0.5f), 1e-6);
  EXPECT_FALSE(SpeakerUtilities::updateEmbedding({}, {0, 1}, 0.5f).has_value());
  EXPECT_FALSE(SpeakerUtilities::updateEmbedding({1, 0, 0}, {0, 1}, 0.5f).has_value());
  EXPECT_TRUE(log.contains(Level::error, "Invalid embeddings for update"));

  auto mean = SpeakerUtilities::averageEmbeddings({{1, 0}, {0, 1}});
  EXPECT_NEAR((*mean)[1], std::sqrt(0.5f), 1e-6);
  // The first embedding sets the length, and the three-value one is left out of the mean.
  EXPECT_EQ(SpeakerUtilities::averageEmbeddings({{1, 0}, {1, 0, 0}}), (std::vector<float>{1, 0}));
  EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}).has_value());
  // An empty first embedding gives no length to go by, so there is no average even though a later
  // one has values.
  EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1}}).has_value());
}

TEST(SpeakerUtilitiesTest, AddAndRemoveRawEmbeddings) {
  // The list is at its capacity with timestamps 0 to 49. Adding one pushes out the entry at 0 and
  // puts the new one last.
  auto full = SpeakerUtilities::addRawEmbedding(history(50, 0), UUID(), axis(1), at(100), 50);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->updated.size(), 50u);
  EXPECT_EQ(full->updated.front().timestamp, at(1));
  EXPECT_EQ(full->updated.back().embedding, axis(1));

  auto first = SpeakerUtilities::addRawEmbedding({}, UUID(), {0, 4}, at(0), 50);
  EXPECT_EQ(first->updated.size(), 1u);
  EXPECT_EQ(first->updated[0].embedding, (std::vector<float>{0, 1}));
  // A history with a single entry does not ask for a recalculation; the next line shows that one
  // with three does.
  EXPECT_FALSE(first->shouldRecalculate);
  EXPECT_TRUE(SpeakerUtilities::addRawEmbedding(history(2, 0), UUID(), axis(0), at(5), 50)->shouldRecalculate);

  LogRecorder log;
  const UUID segment;
  // Four values of 0.01 have a magnitude of 0.02, too weak to store. The segment id is kept in a
  // variable because the warning must name it.
  EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, segment, std::vector<float>(4, 0.01f), at(0), 50).has_value());
  EXPECT_TRUE(log.contains(Level::warning, "Invalid embedding for segment " + segment.uuidString()));
  // Before: a capacity of 0 removed the first entry of an empty list.
  EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, UUID(), axis(0), at(0), 0).has_value());

  auto list = history(3, 0);
  auto removed = SpeakerUtilities::removeRawEmbedding(list, list[1].segmentId);
  EXPECT_EQ(removed.updated.size(), 2u);
  EXPECT_EQ(removed.removed->segmentId, list[1].segmentId);
  EXPECT_TRUE(removed.shouldRecalculate);
  // An id that is not in the list gives the list back as it was, with nothing to recalculate.
  auto missing = SpeakerUtilities::removeRawEmbedding(list, UUID());
  EXPECT_EQ(missing.updated, list);
  EXPECT_FALSE(missing.removed.has_value());
  EXPECT_FALSE(missing.shouldRecalculate);
  EXPECT_FALSE(SpeakerUtilities::removeRawEmbedding(history(1, 0), history(1, 0)[0].segmentId).shouldRecalculate);
}

TEST(SpeakerUtilitiesTest, AddAfterMergeEvictsTheOldestEntry) {
  // Before: a merged list is newest first, so dropping the first entry dropped the newest.
  auto merged = SpeakerUtilities::mergeSpeakers(history(30, 0), 1, history(30, 100), 1, 50).mergedRaw;
  auto added = SpeakerUtilities::addRawEmbedding(merged, UUID(), axis(2), at(500), 50);
  ASSERT_EQ(added->updated.size(), 50u);
  EXPECT_EQ(added->updated.front().timestamp, at(129));
  for (const auto& e : added->updated) EXPECT_NE(e.timestamp, at(10));
}

TEST(SpeakerUtilitiesTest, UpdateSpeakerWithSegment) {
  // Half a second is under the minimum of 1, so there is no result at all.
  EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axis(0), {}, 1, 0.5f, axis(1), UUID(), 0.9f, 1.0f));
  // Long enough this time, but an all-zero embedding has no direction and is refused too.
  EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axis(0), {}, 1, 2, std::vector<float>(256, 0), UUID(), 0.9f, 1));
  // The durations add up to 3.5 and the history grows to three. The blend uses the main embedding
  // passed in, not the history mean: 0.9 of axis 0 and 0.1 of axis 1, normalised, gives about
  // 0.994 on axis 0.
  auto r = SpeakerUtilities::updateSpeakerWithSegment(axis(0), history(2, 0), 1.5f, 2.0f, axis(1), UUID(), 0.9f, 1.0f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->updatedRawEmbeddings.size(), 3u);
  EXPECT_TRUE(r->shouldRecalculate);
  EXPECT_EQ(r->updatedDuration, 3.5f);
  ASSERT_TRUE(r->updatedMainEmbedding.has_value());
  EXPECT_NEAR((*r->updatedMainEmbedding)[0], 0.9f / std::hypot(0.9f, 0.1f), 1e-6);
  // A main embedding of another size gives no new main embedding but still the history.
  auto odd = SpeakerUtilities::updateSpeakerWithSegment({1, 0}, {}, 0, 2.0f, axis(1), UUID(), 0.9f, 1.0f);
  EXPECT_FALSE(odd->updatedMainEmbedding.has_value());
  // The caller must therefore be ready for a result whose main embedding is absent.
  EXPECT_EQ(odd->updatedRawEmbeddings.size(), 1u);
}

TEST(SpeakerUtilitiesTest, MergeSpeakers) {
  auto big = SpeakerUtilities::mergeSpeakers(history(30, 0, 0), 2, history(30, 100, 1), 3, 50);
  ASSERT_EQ(big.mergedRaw.size(), 50u);
  EXPECT_EQ(big.mergedRaw.front().timestamp, at(129));
  EXPECT_EQ(big.mergedRaw.back().timestamp, at(10));
  EXPECT_EQ(big.mergedDuration, 5.0f);
  // The ten entries cut are all on axis 0, leaving 20 there and 30 on axis 1: 20 / 36.06 is about
  // 0.555.
  EXPECT_NEAR((*big.newMainEmbedding)[0], 20 / std::hypot(20.0f, 30.0f), 1e-6);

  // Forty entries fit the cap, so they stay in joined order with the first list in front, even
  // though the second one is older.
  auto small = SpeakerUtilities::mergeSpeakers(history(20, 50), 1, history(20, 0), 1, 50);
  ASSERT_EQ(small.mergedRaw.size(), 40u);
  EXPECT_EQ(small.mergedRaw.front().timestamp, at(50));

  // Without history there is nothing to average, yet the durations are still added.
  auto empty = SpeakerUtilities::mergeSpeakers({}, 1, {}, 2, 50);
  EXPECT_TRUE(empty.mergedRaw.empty());
  EXPECT_FALSE(empty.newMainEmbedding.has_value());
  EXPECT_EQ(empty.mergedDuration, 3.0f);
}

}  // namespace
}  // namespace vornic

/*
 * Exercises one Speaker from construction through updates, merging and removal to its snapshot and
 * JSON forms. The main embedding is kept at unit length and derived from a history of raw
 * embeddings, so tests fill that public history directly and then call the method that reads it.
 * The fixtures give unit vectors along one axis, which makes each expected mean a simple ratio of
 * entry counts. Dates are built from plain seconds, so the order and eviction of entries can be
 * read from their timestamps. The last two tests take a speaker to JSON and back, first with good
 * values and then with numbers at and beyond each field's range.
 */
#include "vornic/diarizer/speaker/speaker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "tests/diarizer/speaker/speaker_fixtures.h"

namespace vornic {
namespace {

using testing::at;
using testing::axis;
using testing::history;

// Euclidean length, used to check that an embedding is still a unit vector after a recalculation.
float norm(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

// An absent id becomes a fresh UUID string and an absent name falls back to that id. The input (3,
// 4) has length 5, so it is stored as (0.6, 0.8). The count starts at 1 because the embedding
// given here is the first one.
TEST(SpeakerTest, InitialiserNormalisesAndFillsDefaults) {
  Speaker s(std::nullopt, std::nullopt, {3, 4}, 1.5f);
  EXPECT_TRUE(UUID::fromString(s.id).has_value());
  EXPECT_EQ(s.name, s.id);
  EXPECT_EQ(s.currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(s.createdAt, s.updatedAt);
  EXPECT_EQ(s.updateCount, 1);
  EXPECT_TRUE(s.rawEmbeddings.empty());
  EXPECT_FALSE(s.isPermanent);
  // Identity is the id alone.
  EXPECT_EQ(Speaker("a", "one", {1, 0}, 1), Speaker("a", "two", {0, 1}, 9));
}

// An embedding with too little energy must be refused as a whole: duration, count, date and
// history stay untouched. The two updates differ by only 0.0001 per component, which pins the
// limit between their sums of squares.
TEST(SpeakerTest, EnergyGateLeavesEverythingAsItWas) {
  // Sums of squares 0.009997 (gated) and 0.010025 (taken).
  Speaker s("1", std::nullopt, axis(0, 2), 1.0f, at(0), at(0));
  // Had this been accepted, the duration would be 6 and the count 2.
  s.updateMainEmbedding(5.0f, {0.0707f, 0.0707f}, UUID(), 0.9f);
  s.addRawEmbedding(RawEmbedding(UUID(), {0, 0}, at(1)));  // normalised zero stays zero
  EXPECT_EQ(s.duration, 1.0f);
  EXPECT_EQ(s.updateCount, 1);
  EXPECT_EQ(s.updatedAt, at(0));
  EXPECT_TRUE(s.rawEmbeddings.empty());

  // Just above the gate, so the whole update happens: 1 + 5 seconds, a second count and one
  // history entry.
  s.updateMainEmbedding(5.0f, {0.0708f, 0.0708f}, UUID(), 0.9f);
  EXPECT_EQ(s.duration, 6.0f);
  EXPECT_EQ(s.updateCount, 2);
  ASSERT_EQ(s.rawEmbeddings.size(), 1u);
  // Main embedding: 0.9 x the history mean (the new direction) + 0.1 x the new direction.
  EXPECT_NEAR(s.currentEmbedding[0], std::sqrt(0.5f), 1e-6);
}

TEST(SpeakerTest, UpdateBlendsOldMainEmbeddingWithTheNewOne) {
  Speaker s("1", std::nullopt, axis(0, 2), 1.0f);
  // Assigning the history directly does not touch the main embedding. This puts one entry (1, 0)
  // in place for the update below to average with.
  s.rawEmbeddings = history(1, 0, 0, 2);
  // The segment is normalised to (0, 1) and joins the history before the mean is taken. That is
  // why the mean already contains it and the new direction counts twice in the blend.
  s.updateMainEmbedding(2.0f, {0, 2}, UUID(), 0.9f);
  // History mean is (0.5, 0.5) normalised; blended 0.9 with it and 0.1 with (0, 1).
  const float h = std::sqrt(0.5f);
  // x is 0.636 and y is 0.736 with a length of 0.973, so the expected result is about (0.654,
  // 0.757).
  const float x = 0.9f * h, y = 0.9f * h + 0.1f;
  EXPECT_NEAR(s.currentEmbedding[0], x / std::hypot(x, y), 1e-6);
  EXPECT_NEAR(s.currentEmbedding[1], y / std::hypot(x, y), 1e-6);
  // The history stores the normalised vector, not the (0, 2) passed in.
  EXPECT_EQ(s.rawEmbeddings.back().embedding, (std::vector<float>{0, 1}));
  EXPECT_EQ(s.duration, 3.0f);
}

TEST(SpeakerTest, HistoryKeepsFiftyAndIgnoresOtherLengths) {
  Speaker s("1", std::nullopt, axis(0), 1.0f);
  s.rawEmbeddings = history(50, 0, 0);
  // Remembers the oldest entry by its segment id, so the test can tell that this very entry was
  // evicted.
  const UUID first = s.rawEmbeddings.front().segmentId;
  s.addRawEmbedding(RawEmbedding(UUID(), axis(1), at(100)));
  ASSERT_EQ(s.rawEmbeddings.size(), 50u);
  EXPECT_NE(s.rawEmbeddings.front().segmentId, first);
  // Adding recalculates the main embedding from the history alone, without a blend. After the
  // eviction 49 entries lie on axis 0 and one on axis 1, so the direction is (49, 1), about 0.9998
  // on axis 0.
  EXPECT_NEAR(s.currentEmbedding[0], 49 / std::hypot(49.0f, 1.0f), 1e-6);
  EXPECT_NEAR(norm(s.currentEmbedding), 1.0f, 1e-6);

  // An entry of another length than the first is not counted.
  Speaker mixed("2", std::nullopt, axis(0), 1.0f);
  mixed.rawEmbeddings = history(1, 0, 0, 256);
  mixed.rawEmbeddings.emplace_back(UUID(), axis(1, 192), at(1));
  mixed.rawEmbeddings.emplace_back(UUID(), axis(2, 256), at(2));
  // The first entry sets the length at 256, so the one with 192 values is skipped. The other two
  // give (1, 0, 1) before normalising. Had the short entry been added in, index 1 would not be
  // exactly zero.
  mixed.recalculateMainEmbedding();
  EXPECT_NEAR(mixed.currentEmbedding[0], std::sqrt(0.5f), 1e-6);
  EXPECT_EQ(mixed.currentEmbedding[1], 0.0f);
  EXPECT_NEAR(mixed.currentEmbedding[2], std::sqrt(0.5f), 1e-6);
}

// Covers both sides of the cap of 50. A joined history above it is sorted newest first and cut,
// while one within it is just this speaker's entries followed by the other's.
TEST(SpeakerTest, MergeKeepsNewestFiftyOrJoinedOrder) {
  Speaker a("a", "Alice", axis(0), 2.0f), b("b", "Bob", axis(1), 3.0f);
  a.rawEmbeddings = history(30, 0, 0);    // timestamps 0..29
  b.rawEmbeddings = history(30, 100, 1);  // 100..129
  a.updateCount = 4;
  b.updateCount = 6;
  // Without a name argument the receiver keeps its own name.
  a.mergeWith(b);
  ASSERT_EQ(a.rawEmbeddings.size(), 50u);
  EXPECT_EQ(a.rawEmbeddings.front().timestamp, at(129));
  // 60 entries lose their ten oldest, timestamps 0 to 9 of the receiver, so 10 is the oldest left.
  EXPECT_EQ(a.rawEmbeddings.back().timestamp, at(10));
  EXPECT_EQ(a.name, "Alice");
  EXPECT_EQ(a.updateCount, 10);
  EXPECT_EQ(a.duration, 5.0f);
  // The speaker merged from is only read; its history keeps its 30 entries.
  EXPECT_EQ(b.rawEmbeddings.size(), 30u);

  Speaker c("c", "C", axis(0), 1.0f), d("d", "D", axis(1), 1.0f);
  c.rawEmbeddings = history(20, 50, 0);
  d.rawEmbeddings = history(20, 0, 1);
  // 20 + 20 entries fit, so nothing is sorted: index 20 is the other speaker's first entry
  // although it is older than everything before it.
  c.mergeWith(d, "Merged");
  ASSERT_EQ(c.rawEmbeddings.size(), 40u);
  EXPECT_EQ(c.rawEmbeddings.front().timestamp, at(50));
  EXPECT_EQ(c.rawEmbeddings[20].timestamp, at(0));
  EXPECT_EQ(c.name, "Merged");
  // Twenty entries on each axis give a mean halfway between the two.
  EXPECT_NEAR(c.currentEmbedding[0], std::sqrt(0.5f), 1e-6);
}

TEST(SpeakerTest, AddEvictsTheOldestEntryAfterMergeAndTrimsToTheCap) {
  // Before: after a merge left the history newest first, the next add evicted the newest entry.
  Speaker a("a", std::nullopt, axis(0), 1.0f), b("b", std::nullopt, axis(1), 1.0f);
  a.rawEmbeddings = history(30, 0, 0);
  b.rawEmbeddings = history(30, 100, 1);
  a.mergeWith(b);
  // The history now runs from 129 down to 10. Eviction therefore has to go by timestamp: the front
  // is the newest of the merged entries and the one at 10 must go.
  a.addRawEmbedding(RawEmbedding(UUID(), axis(2), at(500)));
  ASSERT_EQ(a.rawEmbeddings.size(), 50u);
  EXPECT_EQ(a.rawEmbeddings.front().timestamp, at(129));
  for (const auto& e : a.rawEmbeddings) EXPECT_NE(e.timestamp, at(10));

  // Before: a history above the cap lost one entry per add and stayed above it.
  Speaker big("big", std::nullopt, axis(0), 1.0f);
  // Timestamps 0 to 54. One add makes 56 entries, so six must go, 0 to 5, and 6 becomes the front.
  big.rawEmbeddings = history(55, 0, 0);
  big.addRawEmbedding(RawEmbedding(UUID(), axis(1), at(100)));
  ASSERT_EQ(big.rawEmbeddings.size(), 50u);
  EXPECT_EQ(big.rawEmbeddings.front().timestamp, at(6));
}

TEST(SpeakerTest, RemoveRawEmbedding) {
  Speaker s("1", std::nullopt, axis(0), 1.0f, at(0), at(0));
  s.rawEmbeddings = history(2, 0, 0);
  s.rawEmbeddings.emplace_back(UUID(), axis(1), at(2));
  // An unknown id returns nothing and must not count as a change, so the update date stays put.
  EXPECT_FALSE(s.removeRawEmbedding(UUID()).has_value());
  EXPECT_EQ(s.updatedAt, at(0));
  const UUID last = s.rawEmbeddings.back().segmentId;
  auto removed = s.removeRawEmbedding(last);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->segmentId, last);
  // The two entries left both lie on axis 0, so their mean is axis 0 exactly.
  EXPECT_EQ(s.currentEmbedding, axis(0));
  EXPECT_NE(s.updatedAt, at(0));
}

// The snapshot turns the string id into a signed 64-bit number. A string that is wholly a decimal
// number in range, with at most one sign, keeps its value; anything else gets a non-negative hash.
TEST(SpeakerTest, SendableSpeakerIdsLabelsAndEquality) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> expected;  // absent: a hash, non-negative
  };
  // 9223372036854775807 is the largest value that fits, and one more falls through to the hash.
  // "07a" shows that a numeric beginning is not enough.
  for (const Case& c : std::vector<Case>{{"7", 7},
                                         {"+7", 7},
                                         {"-7", -7},
                                         {"007", 7},
                                         {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                         {"9223372036854775808", std::nullopt},
                                         {"+-7", std::nullopt},
                                         {"", std::nullopt},
                                         {"07a", std::nullopt},
                                         {UUID().uuidString(), std::nullopt}}) {
    Speaker s(c.id, "", axis(0), 1.0f);
    const SendableSpeaker snapshot = s.toSendable();
    if (c.expected) {
      EXPECT_EQ(snapshot.id, *c.expected) << c.id;
    } else {
      EXPECT_GE(snapshot.id, 0) << c.id;
      // Both ways of taking a snapshot must hash the same string to the same id.
      EXPECT_EQ(snapshot.id, SendableSpeaker(s).id) << c.id;
    }
  }
  const SendableSpeaker seven(Speaker("7", "", axis(0), 1.0f));
  // An empty name makes the label fall back to the number.
  EXPECT_EQ(seven.label(), "Speaker #7");
  EXPECT_EQ(SendableSpeaker(Speaker("7", "Ann", axis(0), 1.0f)).label(), "Ann");
  const Date t = at(0);
  // Duration and embedding do not take part in equality, but the name does.
  EXPECT_EQ(SendableSpeaker(1, "x", 1.0f, {}, t, t), SendableSpeaker(1, "x", 9.0f, {1}, t, t));
  EXPECT_NE(SendableSpeaker(1, "x", 1.0f, {}, t, t), SendableSpeaker(1, "y", 1.0f, {}, t, t));
}

TEST(SpeakerTest, JsonRoundTripKeepsValuesAsWritten) {
  Speaker s("alice", "Alice", {3, 4}, 2.5f, at(10), at(20.5), true);
  s.rawEmbeddings = history(2, 30, 1, 2);
  s.updateCount = 7;
  const nlohmann::json j = s.toJSON();
  // Guards the saved format: a key added or dropped shows up here.
  ASSERT_EQ(j.size(), 9u);
  EXPECT_DOUBLE_EQ(j.at("createdAt").get<double>(), 10.0);
  // History timestamps are 30 and 31, written as plain seconds like the speaker's own dates.
  EXPECT_DOUBLE_EQ(j.at("rawEmbeddings")[1].at("timestamp").get<double>(), 31.0);
  EXPECT_EQ(j.at("rawEmbeddings")[0].at("segmentId").get<std::string>(), s.rawEmbeddings[0].segmentId.uuidString());

  const Speaker back = Speaker::fromJSON(j);
  EXPECT_EQ(back.name, "Alice");
  EXPECT_EQ(back.currentEmbedding, s.currentEmbedding);
  EXPECT_EQ(back.createdAt, at(10));
  EXPECT_EQ(back.updatedAt, at(20.5));
  EXPECT_EQ(back.updateCount, 7);
  EXPECT_EQ(back.rawEmbeddings, s.rawEmbeddings);
  EXPECT_TRUE(back.isPermanent);

  nlohmann::json raw = j;
  raw["currentEmbedding"] = {3.0, 4.0};  // not normalised on the way in
  EXPECT_EQ(Speaker::fromJSON(raw).currentEmbedding, (std::vector<float>{3, 4}));
  // Keys that a reader might be tempted to default are required; a missing one throws.
  for (const char* key : {"id", "rawEmbeddings", "isPermanent", "updateCount"}) {
    nlohmann::json missing = j;
    missing.erase(key);
    EXPECT_ANY_THROW(Speaker::fromJSON(missing)) << key;
  }
  nlohmann::json badId = j;
  badId["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
  EXPECT_ANY_THROW(Speaker::fromJSON(badId));
}

TEST(SpeakerTest, JsonNumbersOutsideTheirFieldsAreRefused) {
  // A saved database's out-of-range numbers used to be converted silently: dates the clock cannot hold became
  // wrapped times, a fractional or huge update count was truncated or wrapped, floats became infinities.
  const double maxFloat = std::numeric_limits<float>::max();
  // Whole seconds a Date holds either side of 1970, counted from 2001.
  const double lastDate = 9223372036.0 - 978307200.0, firstDate = -9223372036.0 - 978307200.0;
  struct Case {
    const char* field;  // a top-level key, or "raw." + a key of the first history entry
    nlohmann::json value;
    bool accepted;
  };
  // Most limits come as a pair, the last value accepted and one just past it. The update count
  // must be a whole number that fits 32 unsigned bits, so 12.0 passes and 12.5 does not.
  // 18446744073709551615 would turn into -1 if read as a signed 64-bit number.
  const Case cases[] = {
      {"createdAt", lastDate, true},
      {"createdAt", lastDate + 1, false},
      {"updatedAt", firstDate, true},
      {"updatedAt", firstDate - 1, false},
      {"updatedAt", 1e300, false},
      {"raw.timestamp", lastDate, true},
      {"raw.timestamp", -1e300, false},
      {"duration", 0.0, true},
      {"duration", -0.5, false},
      {"duration", maxFloat, true},
      {"duration", 3.5e38, false},
      {"updateCount", 0, true},
      {"updateCount", -1, false},
      {"updateCount", 4294967295u, true},
      {"updateCount", 4294967296u, false},
      {"updateCount", 18446744073709551615u, false},
      {"updateCount", 12.0, true},
      {"updateCount", 12.5, false},
      {"updateCount", 1e300, false},
      {"currentEmbedding", {-maxFloat, maxFloat}, true},
      {"currentEmbedding", {0.0, 3.5e38}, false},
      {"raw.embedding", {maxFloat}, true},
      {"raw.embedding", {-3.5e38}, false},
  };
  // One good document is built once and copied for each case, so the changed field is the only
  // possible reason for a refusal. It needs one history entry for the "raw." cases to change.
  const nlohmann::json valid = [] {
    Speaker s("alice", "Alice", {3, 4}, 2.5f, at(10), at(20), false);
    s.rawEmbeddings = history(1, 30, 0, 2);
    return s.toJSON();
  }();
  for (const auto& c : cases) {
    const std::string field = c.field;
    SCOPED_TRACE(field + " = " + c.value.dump());
    nlohmann::json j = valid;
    // A starts-with test; substr(4) then leaves the key inside the entry, so "raw.timestamp"
    // changes "timestamp".
    if (field.rfind("raw.", 0) == 0)
      j["rawEmbeddings"][0][field.substr(4)] = c.value;
    else
      j[field] = c.value;
    if (c.accepted) {
      EXPECT_NO_THROW(Speaker::fromJSON(j));
      continue;
    }
    // Caught by hand rather than with a throw macro because the message is checked as well.
    // Another exception type is not caught here and fails the test.
    try {
      Speaker::fromJSON(j);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The message must name the field. For a top-level key rfind finds no dot and returns npos;
      // adding 1 wraps to 0, so the whole key is searched for.
      EXPECT_NE(std::string(e.what()).find(field.substr(field.rfind('.') + 1)), std::string::npos) << e.what();
    }
  }
  // The last dates in range read back as written.
  nlohmann::json edge = valid;
  edge["createdAt"] = lastDate;
  edge["updatedAt"] = firstDate;
  const Speaker read = Speaker::fromJSON(edge);
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(read.createdAt), lastDate);
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(read.updatedAt), firstDate);
}

}  // namespace
}  // namespace vornic

/*
 * Pins the value types behind the diarizer timeline by building them directly, with no model or
 * audio. Configuration comes first: seconds become whole frames through the frame duration, and
 * bad values must raise a typed error before a timeline is built on them. Segments then supply the
 * frame ranges that a speaker keeps in two lists, finalized and tentative, and a chunk result
 * supplies flat per-frame probabilities. The order of calls inside a test matters, since later
 * expectations build on the state left by earlier ones.
 */
#include "vornic/diarizer/timeline/diarizer_timeline_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "vornic/diarizer/timeline/diarizer_timeline.h"

namespace vornic {
namespace {

TEST(DiarizerTimelineConfigTest, DefaultsAndSecondsRounding) {
  const DiarizerTimelineConfig absent(std::nullopt, std::nullopt);
  EXPECT_EQ(absent.numSpeakers, 1);
  EXPECT_FLOAT_EQ(absent.frameDurationSeconds, 0.08f);

  DiarizerTimelineConfig c = DiarizerTimelineConfig::sortformerDefault;
  EXPECT_EQ(c.numSpeakers, 4);
  EXPECT_FALSE(c.maxStoredFrames);
  c.setOnsetPadSeconds(0.2f);  // 2.5 frames: halves go away from zero
  EXPECT_EQ(c.onsetPadFrames, 3);
  EXPECT_FLOAT_EQ(c.onsetPadSeconds(), 3 * 0.08f);
  c.setOffsetPadSeconds(0.1f);
  EXPECT_EQ(c.offsetPadFrames, 1);
  // Rounding is symmetric: -0.2 s is -2.5 frames and becomes -3, not -2. The setter lets the
  // negative count through; validate() is what refuses it.
  c.setMinDurationOff(-0.2f);
  EXPECT_EQ(c.minFramesOff, -3);

  // At 0.1 s a frame, the pads of 0.25 s and 0.1 s give 3 and 1 frames, and the minimums of 0.3 s
  // and 0.05 s give 3 and 1, the last being exactly half a frame rounded up. The final 7 is
  // already a frame count and is not converted.
  const auto seconds = DiarizerTimelineConfig::fromSeconds(2, 0.1f, 0.6f, 0.4f, 0.25f, 0.1f, 0.3f, 0.05f, 7);
  EXPECT_EQ(seconds.onsetPadFrames, 3);
  EXPECT_EQ(seconds.offsetPadFrames, 1);
  EXPECT_EQ(seconds.minFramesOn, 3);
  EXPECT_EQ(seconds.minFramesOff, 1);
  EXPECT_EQ(seconds.maxStoredFrames, 7);

  const auto d = DiarizerTimelineConfig::defaultConfig(2, 0.1f);
  EXPECT_EQ(d.numSpeakers, 2);
  EXPECT_FLOAT_EQ(d.onsetThreshold, 0.5f);
  EXPECT_FLOAT_EQ(d.offsetThreshold, 0.5f);
  EXPECT_EQ(d.onsetPadFrames + d.offsetPadFrames + d.minFramesOn + d.minFramesOff, 0);
}

TEST(DiarizerTimelineConfigTest, RefusesWhatNoTimelineCanUse) {
  try {
    DiarizerTimelineConfig(-1, 0.08f);
    FAIL() << "a negative slot count was accepted";
  } catch (const DiarizerTimelineError& e) {
    EXPECT_EQ(e.kind(), DiarizerTimelineError::Kind::invalidConfiguration);
    EXPECT_NE(std::string(e.what()).find("numSpeakers"), std::string::npos);
  }
  // Zero slots is the lowest count accepted.
  EXPECT_NO_THROW(DiarizerTimelineConfig(0, 0.08f));
  // A zero frame duration passes the constructor; the error comes when seconds have to be divided
  // by it.
  DiarizerTimelineConfig zero(1, 0.0f);
  EXPECT_THROW(zero.setOnsetPadSeconds(0.1f), DiarizerTimelineError);
  EXPECT_THROW(DiarizerSegment::fromTimes(0, 1.0f, 2.0f, true, 0.0f), DiarizerTimelineError);
  DiarizerTimelineConfig fine(1, 0.08f);
  // 1e30 s is about 1.25e31 frames, far beyond any integer count, so it must throw instead of
  // being cast.
  EXPECT_THROW(fine.setMinDurationOn(1e30f), DiarizerTimelineError);
}

// Before: only a negative slot count was refused; a negative pad or minimum count passed and
// let a segment reported final be re-opened.
TEST(DiarizerTimelineConfigTest, RefusesNegativePadsAndMinimumCounts) {
  struct Case {
    const char* member;
    std::function<void(DiarizerTimelineConfig&)> change;
  };
  const Case cases[] = {
      {"onsetPadFrames", [](auto& c) { c.onsetPadFrames = -1; }},
      {"offsetPadFrames", [](auto& c) { c.offsetPadFrames = -2; }},
      {"minFramesOn", [](auto& c) { c.minFramesOn = -1; }},
      {"minFramesOff", [](auto& c) { c.minFramesOff = -3; }},
  };
  // The message must name the offending member, so a refusal for some other reason doesn't pass.
  // ADD_FAILURE is non-fatal, which lets the remaining cases run.
  const auto refused = [](const std::function<void()>& build, const char* member) {
    try {
      build();
      ADD_FAILURE() << member << " accepted";
    } catch (const DiarizerTimelineError& e) {
      EXPECT_EQ(e.kind(), DiarizerTimelineError::Kind::invalidConfiguration);
      EXPECT_NE(std::string(e.what()).find(member), std::string::npos) << e.what();
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // A fresh valid config for each case keeps one bad member from hiding the next. The members
    // are changed after construction, past the constructor's check, so both validate() and the
    // timeline's constructor must catch them.
    DiarizerTimelineConfig config(2, 0.08f);
    c.change(config);
    refused([&] { config.validate(); }, c.member);
    refused([&] { DiarizerTimeline timeline(config); }, c.member);
  }
  refused([] { DiarizerTimelineConfig(1, 0.08f, 0.5f, 0.5f, -1); }, "onsetPadFrames");
  refused([] { DiarizerTimelineConfig(1, 0.08f, 0.5f, 0.5f, 0, 0, 0, -1); }, "minFramesOff");
  // -0.2 s rounds to -3 frames, refused inside fromSeconds itself.
  refused([] { DiarizerTimelineConfig::fromSeconds(1, 0.08f, 0.5f, 0.5f, 0, 0, -0.2f, 0); }, "minFramesOn");
  EXPECT_NO_THROW(DiarizerTimelineConfig::fromSeconds(1, 0.08f, 0.5f, 0.5f, 0, 0, 0, 0).validate());
}

TEST(DiarizerSegmentTest, OverlapOrderAndEquality) {
  const auto seg = [](int slot, int start, int end) { return DiarizerSegment(slot, start, end, true, 0.08f); };
  // Touching counts as overlap: one segment ends at 20 where the other starts. A gap of one frame,
  // 20 to 21, does not.
  EXPECT_TRUE(seg(0, 10, 20).overlaps(seg(0, 20, 30)));
  EXPECT_TRUE(seg(0, 20, 30).overlaps(seg(0, 10, 20)));
  EXPECT_FALSE(seg(0, 10, 20).overlaps(seg(0, 21, 30)));

  // Equality looks at slot and frames; the finalized flag, frame duration and last argument differ
  // here, and so do the ids.
  DiarizerSegment a(1, 5, 9, true, 0.08f, 0.3f);
  DiarizerSegment b(1, 5, 9, false, 0.1f, 0.9f);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.id(), b.id());
  // With equal starts the end frame decides before the slot, so slot 2 ending at 9 sorts ahead of
  // slot 0 ending at 10.
  EXPECT_LT(seg(2, 5, 9), seg(0, 5, 10));
  EXPECT_LT(seg(0, 5, 10), seg(1, 5, 10));
  EXPECT_GE(seg(1, 5, 10), seg(0, 5, 10));
  EXPECT_FALSE(seg(0, 5, 10) < seg(0, 5, 10));

  // 0.2 s is 2.5 frames and 0.44 s is 5.5, rounded to 3 and 6. The duration is end minus start,
  // taken from the rounded frames.
  const auto timed = DiarizerSegment::fromTimes(3, 0.2f, 0.44f, false, 0.08f, 0.5f);
  EXPECT_EQ(timed.startFrame, 3);
  EXPECT_EQ(timed.endFrame, 6);
  EXPECT_FLOAT_EQ(timed.duration(), 3 * 0.08f);
  EXPECT_EQ(timed.speakerLabel(), "Speaker 3");

  DiarizerSegment grow = seg(0, 10, 20);
  // Absorbing gives the union, from min(10, 4) to max(20, 12). The extend calls only ever widen:
  // 18 and 6 lie inside 4 to 20 and change nothing.
  grow.absorb(seg(0, 4, 12));
  EXPECT_EQ(grow, seg(0, 4, 20));
  grow.extendEnd(18);
  grow.extendStart(6);
  EXPECT_EQ(grow, seg(0, 4, 20));
  grow.extendEnd(25);
  grow.extendStart(1);
  EXPECT_EQ(grow, seg(0, 1, 25));
}

TEST(DiarizerSpeakerTest, ListsLastSegmentAndFinalize) {
  DiarizerSpeaker speaker(UUID(), 2);
  EXPECT_EQ(speaker.description(), "Speaker 2");
  EXPECT_FALSE(speaker.lastSegment());
  EXPECT_FALSE(speaker.popLast());

  // append() picks the list by the segment's flag, so this one is finalized and the next two are
  // tentative.
  speaker.append(DiarizerSegment(2, 0, 4, true, 0.08f));
  EXPECT_EQ(speaker.lastSegment()->endFrame, 4);
  speaker.append(DiarizerSegment(2, 6, 8, false, 0.08f));   // length 2
  speaker.append(DiarizerSegment(2, 10, 13, false, 0.08f));  // length 3
  EXPECT_EQ(speaker.lastSegment()->endFrame, 13);
  EXPECT_EQ(speaker.segmentCount(), 3);
  EXPECT_EQ(speaker.numSpeechFrames(), 9);
  EXPECT_FLOAT_EQ(speaker.tentativeSpeechDuration(), 5 * 0.08f);

  // The minimum is inclusive: length 3 is moved, length 2 is dropped, and the tentative list ends
  // up empty.
  speaker.finalize(3);
  ASSERT_EQ(speaker.finalizedSegmentCount(), 2);
  EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
  const auto moved = speaker.finalizedSegments()[1];
  EXPECT_EQ(moved.startFrame, 10);
  EXPECT_FALSE(moved.isFinalized);  // moved, not re-flagged

  // appendTentative() ignores the flag, and finalize() without a minimum keeps even this one-frame
  // segment.
  speaker.appendTentative(DiarizerSegment(2, 20, 21, true, 0.08f));
  speaker.finalize();
  EXPECT_EQ(speaker.finalizedSegmentCount(), 3);

  speaker.appendTentative(DiarizerSegment(2, 30, 31, false, 0.08f));
  // popLast() takes from the tentative list first, then falls back to the finalized one;
  // popLastTentative() has no such fallback, though two finalized segments remain.
  EXPECT_EQ(speaker.popLast()->startFrame, 30);
  EXPECT_EQ(speaker.popLast()->startFrame, 20);
  EXPECT_EQ(speaker.popLastTentative(), std::nullopt);

  speaker.setName("Ada");
  EXPECT_EQ(speaker.description(), "Ada");
  // Resetting clears the segments but keeps the speaker's identity, its name and slot.
  speaker.reset();
  EXPECT_FALSE(speaker.hasSegments());
  EXPECT_EQ(speaker.name(), "Ada");
  EXPECT_EQ(speaker.index(), 2);
}

TEST(DiarizerChunkResultTest, LookUpsAnswerZeroOutsideTheirPart) {
  // Two finalized frames and one tentative frame of four slots each, starting at frame 10.
  // Look-ups take slot, then a frame counted from the start of their own part: slot 3 in frame 1
  // reads index 1 * 4 + 3 = 7, which is 0.8.
  const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 2, {0.9f, 1.0f, 0.0f, 0.5f},
                                  1);
  EXPECT_EQ(chunk.tentativeStartFrame(), 12);
  EXPECT_FLOAT_EQ(chunk.probability(3, 1, 4), 0.8f);
  EXPECT_EQ(chunk.probability(0, 2, 4), 0.0f);
  // Slot 4 would land on index 4, frame 1's first value, so the slot needs its own bound besides
  // the array's.
  EXPECT_EQ(chunk.probability(4, 0, 4), 0.0f);
  EXPECT_EQ(chunk.probability(-1, 0, 4), 0.0f);
  EXPECT_FLOAT_EQ(chunk.tentativeProbability(1, 0, 4), 1.0f);
  EXPECT_EQ(chunk.tentativeProbability(0, 1, 4), 0.0f);
}

TEST(DiarizerTimelineErrorTest, Descriptions) {
  // The error carries both numbers as fields as well as in its text, so a caller needn't parse the
  // message.
  const auto f = DiarizerTimelineError::misalignedFinalizedPredictions(10, 4);
  EXPECT_EQ(f.kind(), DiarizerTimelineError::Kind::misalignedFinalizedPredictions);
  EXPECT_EQ(f.count(), 10);
  EXPECT_EQ(f.numSpeakers(), 4);
  EXPECT_STREQ(f.what(), "The number of finalized predictions (10) isn't a multiple of the speaker count (4).");
  EXPECT_STREQ(DiarizerTimelineError::misalignedTentativePredictions(3, 2).what(),
               "The number of tentative predictions (3) isn't a multiple of the speaker count (2).");
}

}  // namespace
}  // namespace vornic

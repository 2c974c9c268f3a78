/*
 * Drives a timeline that turns per-frame speech probabilities, one value per speaker slot, into
 * segments. A chunk brings finalized frames, which advance the lasting state, and a tentative
 * preview, which the next chunk replaces. Closing a segment can be put off while padding or a
 * short gap might still change it, and much of the code checks that such a segment is reported as
 * final once. Further tests cover the stored probabilities, refused input, resets and the placing
 * of speakers in slots. The last two compare random chunking with a single rebuild and read the
 * timeline from other threads while chunks arrive.
 */
#include "vornic/diarizer/timeline/diarizer_timeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <tuple>

namespace vornic {
namespace {

// An expected segment. The end frame is exclusive, so a start of 1 and an end of 3 cover frames 1
// and 2.
struct Seg {
  int slot, start, end;
  float confidence;
  bool finalized;
};

// Frames last 0.08 seconds, and onset and offset are both 0.5. The pads and minimum lengths are
// counted in frames and default to 0, so a test switches on only the rule it is about.
DiarizerTimelineConfig configWith(int n, int onPad = 0, int offPad = 0, int minOn = 0, int minOff = 0,
                                  std::optional<int> maxStored = std::nullopt) {
  return DiarizerTimelineConfig(n, 0.08f, 0.5f, 0.5f, onPad, offPad, minOn, minOff, maxStored);
}

// The size is asserted first because a failed ASSERT leaves this helper before the loop can index
// past the shorter list. Confidence is a mean of floats and gets a tolerance; the other fields
// must match exactly.
void expectSegments(const std::vector<DiarizerSegment>& actual, const std::vector<Seg>& expected,
                    const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(what + " #" + std::to_string(i));
    EXPECT_EQ(actual[i].speakerIndex, expected[i].slot);
    EXPECT_EQ(actual[i].startFrame, expected[i].start);
    EXPECT_EQ(actual[i].endFrame, expected[i].end);
    EXPECT_NEAR(actual[i].confidence, expected[i].confidence, 1e-6);
    EXPECT_EQ(actual[i].isFinalized, expected[i].finalized);
  }
}

// One chunk and what its update must report. Values are listed frame by frame, with the slots of a
// frame side by side.
struct Step {
  std::vector<float> finalized, tentative;
  std::vector<Seg> reportedFinal, reportedTentative;
};
// The steps run in order on one timeline, so a later step sees the state left by the earlier ones.
struct TimelineCase {
  const char* name;
  DiarizerTimelineConfig config;
  std::vector<Step> steps;
  std::vector<Seg> speakerFinalizedAtEnd;  // slot 0
};

TEST(DiarizerTimelineTest, SegmentsFromChunks) {
  // Confidence is the mean over the speech frames only: 0.7 and 0.9 give 0.8, while bridged gaps
  // and pads do not lower it. In the pad case the run [1, 2) grows by two frames in front and one
  // behind to [-1, 3), which is clamped to [0, 3). With minFramesOff 2 a run ending at 1 is joined
  // by one starting at 3, since a gap equal to the limit still counts. A gap is measured from the
  // padded end.
  const std::vector<TimelineCase> cases = {
      {"one run", configWith(1), {{{0.2f, 0.7f, 0.9f, 0.3f}, {}, {{0, 1, 3, 0.8f, true}}, {}}},
       {{0, 1, 3, 0.8f, true}}},
      // Equal to onset starts nothing; equal to offset keeps the run going.
      {"threshold equality", configWith(1), {{{0.5f, 0.7f, 0.5f, 0.49f, 0.2f}, {}, {{0, 1, 3, 0.6f, true}}, {}}},
       {{0, 1, 3, 0.6f, true}}},
      {"preview replaced by the next chunk",
       configWith(1),
       {{{0.2f, 0.7f}, {0.9f, 0.9f}, {}, {{0, 1, 4, (0.7f + 0.9f + 0.9f) / 3, false}}},
        {{0.9f, 0.1f}, {}, {{0, 1, 3, 0.8f, true}}, {}}},
       {{0, 1, 3, 0.8f, true}}},
      {"minFramesOn 2 drops a length of 2", configWith(1, 0, 0, 2), {{{0.9f, 0.9f, 0.1f}, {}, {}, {}}}, {}},
      {"minFramesOn 2 keeps a length of 3", configWith(1, 0, 0, 2),
       {{{0.9f, 0.9f, 0.9f, 0.1f}, {}, {{0, 0, 3, 0.9f, true}}, {}}}, {{0, 0, 3, 0.9f, true}}},
      {"re-open within minFramesOff", configWith(1, 0, 0, 0, 2),
       {{{0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 4, 0.9f, true}}, {}}},
       {{0, 0, 4, 0.9f, true}}},
      {"pads never start before 0", configWith(1, 2, 1),
       {{{0.2f, 0.9f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f}, {}, {{0, 0, 3, 0.9f, true}}, {}}},
       {{0, 0, 3, 0.9f, true}}},
      {"trailing run with offset pad", configWith(1, 0, 1), {{{0.1f, 0.8f}, {0.6f}, {}, {{0, 1, 4, 0.7f, false}}}},
       {}},
      // Closed past the horizon: shown as tentative, final once a re-open is impossible.
      {"late segment reported once",
       configWith(1, 0, 1, 0, 1),
       {{{0.9f, 0.9f, 0.1f}, {}, {}, {{0, 0, 3, 0.9f, false}}},
        {{0.1f, 0.1f, 0.1f}, {}, {{0, 0, 3, 0.9f, true}}, {}},
        {{0.1f}, {}, {}, {}}},
       {{0, 0, 3, 0.9f, true}}},
      {"late segment re-opened by the next chunk",
       configWith(1, 0, 1, 0, 1),
       {{{0.9f, 0.9f, 0.1f}, {0.1f}, {}, {{0, 0, 3, 0.9f, false}}},
        {{0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 6, 0.9f, true}}, {}}},
       {{0, 0, 6, 0.9f, true}}},
      {"late segment re-opened in the preview",
       configWith(1, 0, 1, 0, 1),
       {{{0.9f, 0.9f, 0.1f}, {0.1f, 0.8f}, {}, {{0, 0, 6, (0.9f + 0.9f + 0.8f) / 3, false}}},
        {{0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 3, 0.9f, true}}, {}}},
       {{0, 0, 3, 0.9f, true}}},
      {"two slots", configWith(2),
       {{{0.9f, 0.1f, 0.9f, 0.8f, 0.1f, 0.8f}, {0.1f, 0.9f}, {{0, 0, 2, 0.9f, true}}, {{1, 1, 4, (0.8f * 2 + 0.9f) / 3, false}}}},
       {{0, 0, 2, 0.9f, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiarizerTimeline timeline(c.config);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const auto update = timeline.addPredictions(step.finalized, step.tentative);
      expectSegments(update.finalizedSegments, step.reportedFinal, "finalized of chunk " + std::to_string(i));
      // The preview is worked out anew for each chunk, so an empty expected list also proves that
      // the last preview's segments are gone.
      expectSegments(update.tentativeSegments, step.reportedTentative, "tentative of chunk " + std::to_string(i));
    }
    const auto speakers = timeline.speakers();
    // Looked up with find because a case whose runs were all dropped may leave the slot without a
    // speaker; that counts as an empty list.
    const auto slot0 = speakers.find(0);
    expectSegments(slot0 == speakers.end() ? std::vector<DiarizerSegment>{} : slot0->second->finalizedSegments(),
                   c.speakerFinalizedAtEnd, "speaker 0 at the end");
  }
}

TEST(DiarizerTimelineTest, StoredProbabilitiesAndTrimming) {
  // Two slots, with at most three finalized frames stored. The frame counters still cover
  // everything received.
  DiarizerTimeline timeline(configWith(2, 0, 0, 0, 0, 3));
  timeline.addPredictions({0.0f, 0.01f, 0.1f, 0.11f, 0.2f, 0.21f}, {});
  timeline.addPredictions({0.3f, 0.31f, 0.4f, 0.41f}, {0.5f, 0.51f});
  // Five finalized frames arrived and frames 0 and 1 were trimmed, leaving the values of frames 2
  // to 4.
  EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.2f, 0.21f, 0.3f, 0.31f, 0.4f, 0.41f}));
  EXPECT_EQ(timeline.numFinalizedFrames(), 5);
  EXPECT_EQ(timeline.numFrames(), 6);
  EXPECT_FLOAT_EQ(timeline.finalizedDuration(), 5 * 0.08f);
  // Frame 1 existed but is no longer stored, so the answer is NaN and not a neighbour's value.
  EXPECT_TRUE(std::isnan(timeline.probability(0, 1)));
  EXPECT_FLOAT_EQ(timeline.probability(0, 2), 0.2f);
  // Frame numbers stay absolute after trimming. Frame 4 is the third one stored, so slot 1 is at
  // index (4 - 2) x 2 + 1 = 5.
  EXPECT_FLOAT_EQ(timeline.probability(1, 4), 0.41f);
  EXPECT_TRUE(std::isnan(timeline.probability(0, 5)));  // still tentative
  EXPECT_TRUE(std::isnan(timeline.probability(2, 3)));
  EXPECT_TRUE(std::isnan(timeline.probability(-1, 3)));
  EXPECT_TRUE(std::isnan(timeline.probability(0, -1)));
  // Preview frames are numbered on from the finalized ones, so the single preview frame is 5.
  // Frames 4 and 6 lie on either side of it and give NaN.
  EXPECT_FLOAT_EQ(timeline.tentativeProbability(1, 5), 0.51f);
  EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 4)));
  EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 6)));
}

// Input that does not divide into whole frames must be refused before anything is changed,
// whichever call brings it.
TEST(DiarizerTimelineTest, MisalignedInputChangesNothing) {
  DiarizerTimeline timeline(configWith(2));
  timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.1f}, {0.9f, 0.1f});
  const auto before = timeline.speakers().at(0)->tentativeSegments();
  // Run after each refusal. It looks at the counters, both stored lists and the segments, since a
  // partial change could show in any one of them.
  const auto expectUnchanged = [&] {
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    EXPECT_EQ(timeline.finalizedPredictions().size(), 4u);
    EXPECT_EQ(timeline.tentativePredictions(), (std::vector<float>{0.9f, 0.1f}));
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegments().size(), before.size());
  };
  // Caught by hand because the kind and the counts carried by the error are checked too. FAIL
  // covers the case where nothing is thrown.
  try {
    timeline.addPredictions(std::vector<float>(7, 0.9f), {});
    FAIL();
  } catch (const DiarizerTimelineError& e) {
    EXPECT_EQ(e.kind(), DiarizerTimelineError::Kind::misalignedFinalizedPredictions);
    EXPECT_EQ(e.count(), 7);
    EXPECT_EQ(e.numSpeakers(), 2);
  }
  expectUnchanged();
  try {
    // The finalized list is well formed and only the preview is wrong. Both must be checked before
    // the rebuild discards the old state, or the frames compared below would be lost.
    timeline.rebuild({0.1f, 0.1f}, {0.9f, 0.9f, 0.9f}, true, false);
    FAIL();
  } catch (const DiarizerTimelineError& e) {
    EXPECT_EQ(e.kind(), DiarizerTimelineError::Kind::misalignedTentativePredictions);
    EXPECT_EQ(e.count(), 3);
  }
  expectUnchanged();
  // Before: a chunk's counts were trusted, so a count larger than its list was read past the end.
  EXPECT_THROW(timeline.addChunk(DiarizerChunkResult(2, {0.9f, 0.9f}, 3, {}, 0)), DiarizerTimelineError);
  EXPECT_THROW(timeline.addChunk(DiarizerChunkResult(2, {}, 0, {0.9f, 0.9f}, 2)), DiarizerTimelineError);
  expectUnchanged();
  // The constructor that takes a whole stream makes the same check: five values do not divide over
  // two slots.
  EXPECT_THROW(DiarizerTimeline(std::vector<float>(5, 0.1f), configWith(2), true), DiarizerTimelineError);
}

TEST(DiarizerTimelineTest, FinalizeMovesThePreview) {
  // With minFramesOn 2 the test can show one trailing run being kept and another dropped.
  DiarizerTimeline timeline(configWith(1, 0, 0, 2));
  timeline.addPredictions({0.1f, 0.9f}, {0.9f, 0.9f, 0.1f, 0.9f});
  ASSERT_EQ(timeline.numTentativeFrames(), 4);
  timeline.finalize();
  // The four preview frames are added to the two finalized ones instead of being thrown away.
  EXPECT_EQ(timeline.numFinalizedFrames(), 6);
  EXPECT_EQ(timeline.numTentativeFrames(), 0);
  // The trailing [5, 6) is shorter than minFramesOn and goes; [1, 4) moves unflagged.
  expectSegments(timeline.speakers().at(0)->finalizedSegments(), {{0, 1, 4, 0.9f, false}}, "after finalize");
  EXPECT_TRUE(timeline.speakers().at(0)->tentativeSegments().empty());
  // Frame 5 came in as preview and now answers as a finalized frame, even though its segment was
  // dropped.
  EXPECT_FLOAT_EQ(timeline.probability(0, 5), 0.9f);
}

TEST(DiarizerTimelineTest, ResetsKeepTheChosenSpeakers) {
  DiarizerTimeline timeline(configWith(3));
  // All three slots speak in frame 0 and are silent in frame 1, so each gets a speaker with a
  // closed segment.
  timeline.addPredictions({0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f}, {});
  timeline.upsertSpeaker("Ada", 1);
  // Kept from before the reset, to show afterwards that the same identities are still in the same
  // slots.
  const auto ids = timeline.speakers();
  ASSERT_EQ(ids.size(), 3u);

  timeline.reset(true);
  EXPECT_EQ(timeline.numFinalizedFrames(), 0);
  EXPECT_TRUE(timeline.finalizedPredictions().empty());
  EXPECT_FALSE(timeline.hasSegments());
  const auto kept = timeline.speakers();
  ASSERT_EQ(kept.size(), 3u);
  for (const auto& [slot, speaker] : kept) {
    EXPECT_EQ(speaker->id(), ids.at(slot)->id());
    EXPECT_EQ(speaker->index(), slot);
  }
  EXPECT_EQ(kept.at(1)->name(), "Ada");

  // Gives the speakers new segments, so the next reset has something to clear from the one it
  // keeps.
  timeline.addPredictions({0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f}, {});
  // Only slot 1 was given a name, so Ada alone survives, without her segments.
  timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.name().has_value(); });
  ASSERT_EQ(timeline.speakers().size(), 1u);
  EXPECT_FALSE(timeline.speakers().at(1)->hasSegments());

  timeline.reset(false);
  EXPECT_TRUE(timeline.speakers().empty());
}

// Before: the reset's predicate ran with the timeline's lock held; one that read the timeline
// waited for that lock for ever.
TEST(DiarizerTimelineTest, AResetsPredicateMayCallTheTimeline) {
  DiarizerTimeline timeline(configWith(3));
  timeline.upsertSpeaker("Ada", 0);
  timeline.upsertSpeaker(std::nullopt, 1);
  timeline.upsertSpeaker("Bo", 2);
  // A single frame, so any call made before the reset takes effect sees exactly one.
  timeline.addPredictions({0.9f, 0.9f, 0.9f}, {});
  std::vector<int> frames;
  // The predicate reads the timeline and also changes it. While slot 0 is being asked about, the
  // unnamed speaker in slot 1 is swapped for Cy, who has a name and would pass if asked.
  timeline.resetKeepingSpeakersWhere([&](const DiarizerSpeaker& s) {
    frames.push_back(timeline.numFrames());
    // A speaker put in a slot meanwhile was not asked about: it goes with the reset.
    if (s.index() == 0) timeline.upsertSpeaker(std::make_shared<DiarizerSpeaker>(UUID(), 1, "Cy"), 1, false);
    return s.name().has_value();
  });
  // Three calls, each seeing one frame: the old content stays in place until every speaker has
  // been asked about.
  EXPECT_EQ(frames, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(timeline.numFrames(), 0);
  const auto kept = timeline.speakers();
  // Slot 1 is empty. Neither the unnamed speaker nor Cy, who took the slot during the questions,
  // outlives the reset.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.at(0)->name(), "Ada");
  EXPECT_EQ(kept.at(2)->name(), "Bo");
  timeline.resetKeepingSpeakersAt({2});
  ASSERT_EQ(timeline.speakers().size(), 1u);
  EXPECT_EQ(timeline.speakers().at(2)->name(), "Bo");
}

TEST(DiarizerTimelineTest, PlacingAndRemovingSpeakers) {
  DiarizerTimeline timeline(configWith(4));
  auto s0 = timeline.upsertSpeaker(std::nullopt, 0);
  timeline.upsertSpeaker(std::nullopt, 2);
  // Without an index the lowest free slot is used. With 0 and 2 taken that is 1.
  auto free = timeline.upsertSpeaker("Bo", std::nullopt);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->index(), 1);
  // Upserting into an occupied slot returns the speaker already there and does not replace it.
  EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 0), s0);
  // Takes slot 3, the last one free, so the next call without an index finds no room and returns
  // null.
  EXPECT_TRUE(timeline.upsertSpeaker("Cy", std::nullopt));
  EXPECT_FALSE(timeline.upsertSpeaker("Di", std::nullopt));
  EXPECT_FALSE(timeline.upsertSpeaker("Di", 4));
  EXPECT_FALSE(timeline.upsertSpeaker("Di", -1));
  EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 1)->name(), std::nullopt);  // an absent name clears it

  auto one = std::make_shared<DiarizerSpeaker>(UUID(), 9);
  auto seven = std::make_shared<DiarizerSpeaker>(UUID(), 9);
  // Replaces the whole set. Slot 7 does not exist among four slots and is skipped, and the speaker
  // put in slot 1 has its own index changed from 9 to match.
  timeline.setSpeakers({{1, one}, {7, seven}});
  ASSERT_EQ(timeline.speakers().size(), 1u);
  EXPECT_EQ(timeline.speakers().at(1), one);
  EXPECT_EQ(one->index(), 1);

  // Slots out of range are refused without touching the others.
  EXPECT_FALSE(timeline.removeSpeaker(-1, true));
  EXPECT_FALSE(timeline.removeSpeaker(4, true));
  EXPECT_EQ(timeline.speakers().size(), 1u);
  EXPECT_EQ(timeline.removeSpeaker(1, false), one);
  // The first removal returned the speaker; a second finds the slot empty and returns null.
  EXPECT_FALSE(timeline.removeSpeaker(1, false));
}

TEST(DiarizerTimelineTest, TransferOfTheCurrentRun) {
  DiarizerTimeline timeline(configWith(1));
  // The run starts at frame 1 and is still open. The preview extends it to [1, 4), although only
  // three frames are finalized.
  timeline.addPredictions({0.1f, 0.9f, 0.9f}, {0.9f});
  auto named = std::make_shared<DiarizerSpeaker>(UUID(), 5, "Ada");
  auto old = timeline.speakers().at(0);
  // The last argument asks for the running segment to go to the new speaker, who also takes on the
  // slot's index in place of 5.
  ASSERT_EQ(timeline.upsertSpeaker(named, 0, true), named);
  EXPECT_EQ(named->index(), 0);
  expectSegments(named->tentativeSegments(), {{0, 1, 4, 0.9f, false}}, "moved run");
  EXPECT_FALSE(old->hasSegments());
  // The state was made fresh: the run goes on as a new one from the next frame.
  const auto update = timeline.addPredictions({0.9f, 0.1f}, {});
  expectSegments(update.finalizedSegments, {{0, 3, 4, 0.9f, true}}, "after transfer");
}

// With no slots there is no frame size to divide by. Empty input is accepted, while even a single
// value counts as misaligned.
TEST(DiarizerTimelineTest, ZeroSlotsDoNothing) {
  DiarizerTimeline timeline(configWith(0));
  const auto update = timeline.addPredictions({}, {});
  EXPECT_TRUE(update.finalizedSegments.empty());
  EXPECT_THROW(timeline.addPredictions({0.5f}, {}), DiarizerTimelineError);
  timeline.rebuild({}, {}, false, true);
  timeline.finalize();
  EXPECT_EQ(timeline.numTentativeFrames(), 0);
  EXPECT_FALSE(timeline.upsertSpeaker("x", std::nullopt));
  EXPECT_TRUE(std::isnan(timeline.probability(0, 0)));
  EXPECT_TRUE(DiarizerTimeline(std::vector<float>{}, configWith(0), false).speakers().empty());
}

// Random streams cut into random chunks with random previews must segment like one rebuild,
// and every segment must be reported once.
TEST(DiarizerTimelineTest, ChunkingDoesNotChangeSegments) {
  // A fixed seed, so a failing trial can be run again.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> prob(0.0f, 1.0f);
  // The plain rules first, then a minimum length, all rules together, an offset pad alone, and an
  // onset pad with a wide gap limit.
  const std::vector<DiarizerTimelineConfig> configs = {configWith(2), configWith(2, 0, 0, 2, 0),
                                                       configWith(3, 2, 1, 1, 2), configWith(2, 0, 3, 0, 0),
                                                       configWith(1, 1, 0, 0, 4)};
  for (size_t ci = 0; ci < configs.size(); ++ci) {
    const auto& config = configs[ci];
    const int n = config.numSpeakers;
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE("config " + std::to_string(ci) + " trial " + std::to_string(trial));
      // Runs of speech and silence, so that segments are long enough to matter.
      const int frames = 60 + static_cast<int>(rng() % 80);
      std::vector<float> stream(static_cast<size_t>(frames * n));
      for (int s = 0; s < n; ++s) {
        bool on = false;
        for (int f = 0; f < frames; ++f) {
          // Switches state on one frame in four, which gives runs of about four frames on average.
          if (rng() % 4 == 0) on = !on;
          // Speech frames fall in 0.45 to 1 and silent ones in 0 to 0.55. Both ranges cross the
          // threshold of 0.5, so some runs are broken and some noise opens one.
          stream[static_cast<size_t>(f * n + s)] = on ? 0.45f + 0.55f * prob(rng) : 0.55f * prob(rng);
        }
      }
      DiarizerTimeline streamed(config);
      std::vector<std::vector<DiarizerSegment>> reported(static_cast<size_t>(n));
      std::vector<DiarizerSegment> lastTentative;
      for (int f = 0; f < frames;) {
        // One to seven frames, never more than are left.
        const int take = std::min(frames - f, 1 + static_cast<int>(rng() % 7));
        std::vector<float> fin(stream.begin() + f * n, stream.begin() + (f + take) * n);
        // Zero to four frames of values unrelated to the stream. A preview that left a trace in
        // the lasting state would make the results differ.
        std::vector<float> preview(static_cast<size_t>(rng() % 5) * n);
        for (auto& p : preview) p = prob(rng);
        f += take;
        // Finalizing turns the last preview into final frames. The whole stream has no such
        // frames, so the last chunk must come without one.
        if (f == frames) preview.clear();
        const auto update = streamed.addPredictions(fin, preview);
        for (const auto& seg : update.finalizedSegments) reported[static_cast<size_t>(seg.speakerIndex)].push_back(seg);
        lastTentative = update.tentativeSegments;
      }
      // Built without closing what is still running at the end, to match the streamed timeline
      // before its own finalize.
      const DiarizerTimeline open(stream, config, false);
      // With no pads and no gap limit, nothing later can alter a closed run, so the two already
      // agree at this point. Otherwise a closed segment may still be held back, and the comparison
      // has to wait.
      const bool noDeferral = config.onsetPadFrames + config.offsetPadFrames + config.minFramesOff == 0;
      if (noDeferral) {
        for (int s = 0; s < n; ++s) {
          const auto a = streamed.speakers().count(s) ? streamed.speakers().at(s)->finalizedSegments()
                                                      : std::vector<DiarizerSegment>{};
          const auto b = open.speakers().count(s) ? open.speakers().at(s)->finalizedSegments()
                                                  : std::vector<DiarizerSegment>{};
          EXPECT_EQ(a, b) << "slot " << s;
        }
      }
      // Finalizing drops a trailing segment shorter than minFramesOn and moves the others without
      // any update to report them. They are added here so that the reported list can be complete.
      for (const auto& seg : lastTentative)
        if (seg.length() >= config.minFramesOn) reported[static_cast<size_t>(seg.speakerIndex)].push_back(seg);
      streamed.finalize();
      const DiarizerTimeline whole(stream, config, true);
      for (int s = 0; s < n; ++s) {
        const auto streamedSegs = streamed.speakers().count(s) ? streamed.speakers().at(s)->finalizedSegments()
                                                               : std::vector<DiarizerSegment>{};
        const auto wholeSegs = whole.speakers().count(s) ? whole.speakers().at(s)->finalizedSegments()
                                                         : std::vector<DiarizerSegment>{};
        EXPECT_EQ(streamedSegs, wholeSegs) << "slot " << s;
        // Equal lists mean that each segment was reported once, in order, and never again by a
        // later chunk.
        EXPECT_EQ(reported[static_cast<size_t>(s)], streamedSegs) << "slot " << s;
        // Bounded by both sizes because the comparison above does not stop the test when they
        // differ.
        for (size_t i = 0; i < streamedSegs.size() && i < wholeSegs.size(); ++i)
          EXPECT_NEAR(streamedSegs[i].confidence, wholeSegs[i].confidence, 1e-5);
        // Strictly ascending order rules out a duplicate.
        for (size_t i = 1; i < streamedSegs.size(); ++i) EXPECT_LT(streamedSegs[i - 1], streamedSegs[i]);
      }
    }
  }
}

// Two threads keep reading while this one adds chunks. There is little to compare, as the answers
// depend on timing; what counts is that the calls can overlap.
TEST(DiarizerTimelineTest, LookUpsWhileChunksArrive) {
  DiarizerTimeline timeline(configWith(4, 1, 1, 0, 1));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&, r] {
      float sink = 0;
      while (!done.load()) {
        // The count may be out of date by the next line, since a chunk can arrive in between. The
        // look-ups must then answer with a value or NaN.
        const int frames = timeline.numFrames();
        sink += timeline.probability(r, frames - 3) + timeline.tentativeProbability(r, frames - 1);
        // The speakers are read after the call that handed them out has returned, so they too are
        // used while the writer is at work.
        for (const auto& [slot, speaker] : timeline.speakers()) sink += speaker->speechDuration();
        sink += static_cast<float>(timeline.hasSegments());
        (void)timeline.finalizedPredictions().size();
      }
      // One NaN look-up makes the whole sum NaN, which is a normal outcome here. Using the sum
      // also gives the reads a purpose.
      EXPECT_TRUE(std::isnan(sink) || sink >= 0);
    });
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> prob(0.0f, 1.0f);
  for (int chunk = 0; chunk < 400; ++chunk) {
    // Over four slots these are six finalized frames and seven of preview.
    std::vector<float> fin(24), preview(28);
    for (auto& p : fin) p = prob(rng);
    for (auto& p : preview) p = prob(rng);
    timeline.addPredictions(fin, preview);
  }
  // Must be set before joining, or the readers would loop for ever. The joins in turn must come
  // before the timeline and the flag go out of scope, as the threads hold references to both.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(timeline.numFinalizedFrames(), 400 * 6);
}

}  // namespace
}  // namespace vornic

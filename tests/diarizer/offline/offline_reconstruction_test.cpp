/*
 * Tests what happens after segmentation and clustering: OfflineReconstruction turns window
 * activities and cluster assignments into speaker segments, and the static functions of
 * OfflineDiarizerManager choose embeddings, compute centres, assign clusters and export the result
 * as JSON. Inputs are small enough to work out by hand, so most expectations are exact numbers.
 * Throughout, -2 marks a window's speaker slot that has no cluster, and cluster k appears as
 * speaker "S" followed by k + 1. The last tests are about the exported file's mode, and run the
 * export in a child process because the umask belongs to the whole process.
 */
#include "vornic/diarizer/offline/offline_reconstruction.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/guarded_child.h"
#include "tests/support/shared_cache.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/offline/offline_diarizer_manager.h"

namespace vornic {
namespace {

// With both minimums at zero, no segment is dropped for being short and no gap is closed, so the
// tests see the frame boundaries as they are. Tests that need a minimum set it themselves.
OfflineDiarizerConfig lenient() {
  OfflineDiarizerConfig config;
  config.minSegmentDuration() = 0;
  config.minGapDuration() = 0;
  return config;
}

// Windows of `frames` frames of 0.1 s with three local speakers.
SegmentationOutput windows(std::vector<double> offsets, int frames) {
  SegmentationOutput out;
  // The count has to be taken here, because offsets is moved from a few lines down; the weights
  // are sized from out.chunkOffsets for the same reason.
  out.numChunks = static_cast<int>(offsets.size());
  out.numFrames = frames;
  out.numSpeakers = 3;
  out.frameDuration = 0.1;
  out.chunkOffsets = std::move(offsets);
  // Indexed by window, then frame, then local speaker, all silent until a test fills some in.
  out.speakerWeights.assign(out.chunkOffsets.size(), std::vector<std::vector<float>>(frames, std::vector<float>(3, 0)));
  return out;
}

TimedSpeakerSegment seg(const char* id, float start, float end, float quality = 1) {
  return TimedSpeakerSegment(id, {1.0f}, start, end, quality);
}

TEST(OfflineReconstructionTest, OverlapAddOntoOneFrameGrid) {
  // Window 2 s to 12 s: its frames land on global frames 20 to 119.
  auto s = windows({0.0, 2.0}, 100);
  // Both windows are active over global frames 20 to 99, and the second alone from 100 to 119. One
  // unbroken segment shows that they share a grid; frame 119 ends at 12.0 s.
  for (int f = 0; f < 100; ++f) s.speakerWeights[1][f][0] = 1.0f;
  for (int f = 20; f < 100; ++f) s.speakerWeights[0][f][0] = 1.0f;
  const auto out = OfflineReconstruction(lenient()).buildSegments(s, {{0, -2, -2}, {0, -2, -2}}, {{1, 0}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].speakerId, "S1");
  EXPECT_FLOAT_EQ(out[0].startTimeSeconds, 2.0f);
  EXPECT_FLOAT_EQ(out[0].endTimeSeconds, 12.0f);
  EXPECT_EQ(out[0].embedding, (std::vector<float>{1, 0}));
}

TEST(OfflineReconstructionTest, SpeakerCountsAndChoices) {
  OfflineReconstruction reconstruction(lenient());
  // Frames 10-19: local speakers 0 and 1 (clusters 0 and 1) at 1.4 and 0.6 summed activity
  // over two windows: mean 1.0, so one speaker, the more active cluster 0.
  auto s = windows({0.0, 0.0}, 30);
  // Cluster 0 adds up to 0.9 + 0.3 = 1.2 and cluster 1 to 0.5 + 0.3 = 0.8, so cluster 0 takes the
  // single place.
  for (int f = 10; f < 20; ++f) {
    s.speakerWeights[0][f] = {0.9f, 0.5f, 0};
    s.speakerWeights[1][f] = {0.3f, 0.3f, 0};
  }
  auto out = reconstruction.buildSegments(s, {{0, 1, -2}, {0, 1, -2}}, {{1}, {2}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].speakerId, "S1");
  EXPECT_NEAR(out[0].startTimeSeconds, 1.0, 1e-6);
  EXPECT_NEAR(out[0].endTimeSeconds, 2.0, 1e-6);
  EXPECT_NEAR(out[0].qualityScore, 0.6, 1e-6);  // mean of 0.9 and 0.3

  // A mean of 2.5 rounds to 2 (halves to even): both clusters.
  auto even = windows({0.0}, 10);
  for (auto& frame : even.speakerWeights[0]) frame = {1.0f, 1.0f, 0.5f};
  auto config = lenient();
  // Both segments cover the same second, so removing overlaps would leave just one of them.
  config.exclusiveSegments() = false;
  out = OfflineReconstruction(config).buildSegments(even, {{0, 1, 2}}, {{1}, {2}, {3}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].speakerId, "S1");
  EXPECT_EQ(out[1].speakerId, "S2");

  // A slot without a cluster (-2) counts towards the speakers but activates nobody.
  auto unassigned = windows({0.0}, 10);
  for (auto& frame : unassigned.speakerWeights[0]) frame = {0.0f, 1.0f, 0.0f};
  // The active slot makes the count 1, and the place goes to cluster 0 although its own activity
  // is 0. The result is a segment of quality 0, not an empty list.
  out = reconstruction.buildSegments(unassigned, {{0, -2, -2}}, {{1}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].qualityScore, 0, 1e-6);
  EXPECT_TRUE(reconstruction.buildSegments(windows({}, 10), {}, {}).empty());
}

TEST(OfflineReconstructionTest, MergeSanitizeAndExclusion) {
  auto config = lenient();
  OfflineReconstruction reconstruction(config);
  // The later segment is passed first, so merging has to sort by start. The gap of 0.3 s is within
  // the 0.5 s limit, and quality is weighted by duration: 1.35 / 1.7, about 0.79.
  auto merged = reconstruction.mergeSegments({seg("S1", 1.3f, 2.0f, 0.5f), seg("S1", 0, 1, 1.0f)}, 0.5);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FLOAT_EQ(merged[0].startTimeSeconds, 0);
  EXPECT_FLOAT_EQ(merged[0].endTimeSeconds, 2);
  EXPECT_NEAR(merged[0].qualityScore, (1 * 1.0 + 0.7 * 0.5) / 1.7, 1e-6);
  // The two S1 segments are again 0.3 s apart, but the S2 segment between them keeps them from
  // merging.
  EXPECT_EQ(reconstruction.mergeSegments({seg("S1", 0, 1), seg("S2", 1.1f, 1.2f), seg("S1", 1.3f, 2)}, 0.5).size(), 3u);

  // S2 loses the second it shares with S1 and keeps 2 s to 3 s. Its quality shrinks with its
  // length: half of 0.8 is 0.4.
  const auto exclusive = reconstruction.excludeOverlaps({seg("S1", 0, 2), seg("S2", 1, 3, 0.8f)});
  ASSERT_EQ(exclusive.size(), 2u);
  EXPECT_FLOAT_EQ(exclusive[1].startTimeSeconds, 2);
  EXPECT_NEAR(exclusive[1].qualityScore, 0.4, 1e-6);
  config.minSegmentDuration() = 0.2;
  // Here S2 keeps just 0.1 s after the cut, below the minimum of 0.2 s, so it disappears.
  EXPECT_EQ(OfflineReconstruction(config).excludeOverlaps({seg("S1", 0, 2), seg("S2", 1, 2.1f)}).size(), 1u);
  // Segments shorter than the minimum go.
  EXPECT_EQ(OfflineReconstruction(config).sanitize({seg("S1", 0, 0.1f), seg("S2", 1, 1.5f)}).size(), 1u);

  // The two embeddings are averaged per value. Both segments have the same length and quality, so
  // this doesn't show whether either weights the mean.
  const auto database =
      reconstruction.buildSpeakerDatabase({TimedSpeakerSegment("S1", {1, 3}, 0, 1, 1), TimedSpeakerSegment("S1", {3, 5}, 1, 2, 1)});
  EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 4}));
  EXPECT_TRUE(reconstruction.buildSpeakerDatabase({}).empty());
}

using M = OfflineDiarizerManager;

TimedEmbedding embedding(int chunk, int speaker, std::vector<float> values) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = speaker;
  e.embedding256 = std::move(values);
  e.rho128 = {0.5};
  e.startTime = 1;
  e.endTime = 2;
  return e;
}

TEST(OfflineAssignmentTest, TrainingSelectionAndCentres) {
  // The result holds indices into the input. A value that isn't finite rules an embedding out, but
  // an empty embedding is kept.
  EXPECT_EQ(M::selectTrainingEmbeddings({embedding(0, 0, {1}), embedding(0, 1, {NAN}), embedding(1, 0, {})}),
            (std::vector<size_t>{0, 2}));
  // When no embedding is finite, all of them are returned, so training is not left without input.
  EXPECT_EQ(M::selectTrainingEmbeddings({embedding(0, 0, {NAN}), embedding(0, 1, {INFINITY})}),
            (std::vector<size_t>{0, 1}));

  const std::vector<std::vector<double>> vectors{{1, 0}, {0, 2}, {3, 0}};
  VBxOutput vbx;
  // One row per vector, one column per cluster. Cluster 1 has pi 0 and is dropped. Centre 0 is
  // ({1, 0} + 0.5 * {3, 0}) / 1.5, and the second centre, from column 2, is ({0, 2} + 0.5 * {3,
  // 0}) / 1.5.
  vbx.gamma = {{1, 0, 0}, {0, 0, 1}, {0.5, 0, 0.5}};
  vbx.pi = {0.5, 0.0, 0.5};
  auto centres = M::computeCentroids(vectors, vbx, {0, 1, 0}).centres;
  ASSERT_EQ(centres.size(), 2u);
  EXPECT_EQ(centres[0], (std::vector<double>{2.5 / 1.5, 0}));
  EXPECT_EQ(centres[1], (std::vector<double>{1.5 / 1.5, 2 / 1.5}));
  // A pi of 1e-7 is too small to count, so no cluster is left and the hard labels decide. Centres
  // come in ascending label order: label 1 gives {0, 2}, label 3 the mean of {1, 0} and {3, 0}.
  vbx.pi = {1e-7, 0, 0};
  EXPECT_EQ(M::computeCentroids(vectors, vbx, {3, 1, 3}).centres,
            (std::vector<std::vector<double>>{{0, 2}, {2, 0}}));
  // Once the output is marked as adjusted, its own centroids are returned and gamma, pi and labels
  // play no part.
  vbx.wasAdjusted = true;
  vbx.centroids = {{9, 9}};
  EXPECT_EQ(M::computeCentroids(vectors, vbx, {0, 0, 0}).centres, vbx.centroids);
  // Without vectors there are no centres, even though vbx still carries an adjusted centroid.
  EXPECT_TRUE(M::computeCentroids({}, vbx, {}).centres.empty());
  EXPECT_EQ(M::computeFallbackCentroids(vectors), (std::vector<std::vector<double>>{{4.0 / 3, 2.0 / 3}}));
}

TEST(OfflineAssignmentTest, AssignmentsAndChunkMatrix) {
  // Equally close to centres 1 and 2: the first; a zero vector scores 0 everywhere: centre 0.
  EXPECT_EQ(M::assignEmbeddings({{1, 1}, {0, 0}, {-1, 0}}, {{0, -1}, {1, 0}, {0, 1}}), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(M::assignEmbeddings({{1, 1}}, {}), (std::vector<int>{0}));

  SegmentationOutput s;
  s.numChunks = 2;
  s.numSpeakers = 3;
  // Chunk 5 lies outside the two chunks and is ignored. Cluster 4 is out of range for two
  // clusters, so its slot stays at -2.
  const auto rows = M::buildChunkAssignments(
      s, {embedding(0, 1, {}), embedding(5, 0, {}), embedding(1, 2, {}), embedding(1, 0, {})}, {1, 0, 4, 0}, 2);
  EXPECT_EQ(rows, (std::vector<std::vector<int>>{{-2, 1, -2}, {0, -2, -2}}));
}

TEST(OfflineAssignmentTest, Export) {
  vornic::testing::TempDir dir;
  const std::string path = (dir / "embeddings.json").string();
  vornic::testing::writeFile(path, "old");
  // There is one cluster label for two embeddings; the record without a label is written with
  // cluster -1.
  M::exportEmbeddings({embedding(0, 1, {0.5f, 1}), embedding(2, 0, {2})}, {3}, path);
  const auto json = nlohmann::json::parse(vornic::testing::readFile(path));
  ASSERT_EQ(json.size(), 2u);
  for (const char* key :
       {"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime", "endTime", "embedding256", "rho128", "cluster"})
    EXPECT_TRUE(json[0].contains(key)) << key;
  EXPECT_FALSE(json[0].contains("frameWeights"));
  EXPECT_EQ(json[0]["cluster"], 3);
  EXPECT_EQ(json[1]["cluster"], -1);
  EXPECT_EQ(json[0]["embedding256"][0], 0.5);

  // Before: NaN was written as null. Now the export fails and the file stays as it was.
  EXPECT_THROW(M::exportEmbeddings({embedding(0, 0, {NAN})}, {0}, path), OfflineExportEncodingError);
  // The two records are those of the first export, which shows that the failed one did not touch
  // the file.
  EXPECT_EQ(nlohmann::json::parse(vornic::testing::readFile(path)).size(), 2u);
  EXPECT_THROW(M::exportEmbeddings({embedding(0, 0, {1})}, {0}, (dir / "missing/e.json").string()), std::system_error);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
}

// Before: the export forced mode 0644 on the file, so voice embeddings written under umask 077,
// or over a file the user had made 0600, became readable by everyone.
TEST(OfflineAssignmentTest, ExportKeepsTheUsersFileMode) {
  vornic::testing::TempDir dir;
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t expected;
  };
  // A new file gets 0666 less the umask, so 077 gives 0600 and 0 gives 0666. An existing file
  // keeps its mode whatever the umask: 0640 stays 0640 under 022, where a new file would get 0644.
  const Case cases[] = {{077, std::nullopt, 0600}, {0, 0600, 0600}, {0, std::nullopt, 0666}, {022, 0640, 0640}};
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = (dir / ("e" + std::to_string(index++) + ".json")).string();
    if (c.existing) {
      vornic::testing::writeFile(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    // The umask is the process's: changed only in a child of its own.
    const std::string mode = vornic::testing::runInChild([&] {
      ::umask(c.umask);
      M::exportEmbeddings({embedding(0, 1, {0.5f, 1})}, {0}, path);
      struct stat st {};
      ::stat(path.c_str(), &st);
      char text[16];
      // The mask drops the file type bits and keeps the permissions, so the child reports text
      // such as "0600".
      std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return std::string(text);
    });
    char expected[16];
    std::snprintf(expected, sizeof expected, "%04o", static_cast<unsigned>(c.expected));
    EXPECT_EQ(mode, expected) << "umask " << c.umask;
    EXPECT_EQ(nlohmann::json::parse(vornic::testing::readFile(path)).size(), 1u);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4) << "no temporary file left";
}

// Before: where the file system has no unnamed files, the export's temporary file took the mode
// of the file it replaces only after the embeddings were in it: meanwhile they could be read
// under the mode a new file gets (0644 here, where the user had made the file 0600).
TEST(OfflineAssignmentTest, ExportWithoutUnnamedFilesHasItsFinalModeBeforeAnyData) {
  // This is the child's half of the test. The parent starts it further down under the same name,
  // "export", and hands it the path in an environment variable.
  vornic::testing::answerGuardedChild("export", [] {
    ::umask(022);
    M::exportEmbeddings({embedding(0, 1, {0.5f, 1})}, {0}, std::getenv("VORNIC_TEST_EXPORT"));
    return std::string("exported");
  });
  vornic::testing::TempDir dir;
  const std::string path = (dir / "embeddings.json").string();
  vornic::testing::writeFile(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting for
  // more events.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The folder is watched because the temporary file's full name isn't known beforehand. The watch
  // must exist before the child starts; events then queue up until the child has finished.
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_ATTRIB | IN_MODIFY), 0);

  vornic::testing::ChildOptions options{vornic::testing::networkCacheEnvironment()};
  options.environment.push_back("VORNIC_TEST_EXPORT=" + path);
  const auto child = vornic::testing::startGuardedChild("export", options).wait();
  EXPECT_EQ(child.report, "exported") << child.log;

  // What happened to the temporary file, in order: "a" a change of mode, "w" data written.
  std::string changes;
  // The buffer is read in place as inotify_event structures and needs their alignment.
  alignas(inotify_event) char buffer[65536];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // Events without a name concern the folder itself, and other names are skipped,
      // embeddings.json included. With just two kinds of event asked for, one that isn't a mode
      // change is a write.
      if (event->len > 0 && std::string(event->name).rfind(".embeddings.json.partial-", 0) == 0)
        changes += (event->mask & IN_ATTRIB) ? "a" : "w";
      // Each record is the fixed structure plus len bytes of padded name, so this lands on the
      // next one.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  // This has to be an ASSERT: without a write the order proves nothing, and front() on an empty
  // string is undefined. "aw" passes the next check, "wa" fails it.
  ASSERT_NE(changes.find('w'), std::string::npos) << "the export wrote under a temporary name";
  EXPECT_EQ(changes.front(), 'a') << changes;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The child's umask of 022 would give a new file 0644, so 0600 shows that the replaced file's
  // mode was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace vornic

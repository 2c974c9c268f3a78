#include "vornic/diarizer/speaker/speaker_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "tests/diarizer/speaker/speaker_fixtures.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/log_recorder.h"

namespace vornic {
namespace {

using testing::at;
using testing::atDistance;
using testing::axis;
using testing::history;
using testing::LogRecorder;
using Level = AppLogger::Level;
constexpr float kInf = std::numeric_limits<float>::infinity();

std::shared_ptr<Speaker> record(const std::string& id, std::vector<float> embedding = axis(0), bool permanent = false,
                                std::optional<std::string> name = std::nullopt) {
  return std::make_shared<Speaker>(id, name, embedding, 1.0f, std::nullopt, std::nullopt, permanent);
}

SpeakerManager database(float speakerThreshold = 0.84f, float embeddingThreshold = 0.56f) {
  return SpeakerManager(speakerThreshold, embeddingThreshold, 1.0f, 2.0f);
}

TEST(SpeakerManagerTest, AssignmentCreatesNumberedSpeakers) {
  LogRecorder log;
  SpeakerManager db(0.84f, 0.56f, 1.0f, 2.0f);
  EXPECT_EQ(db.speakerCount(), 0);
  EXPECT_EQ(db.assignSpeaker(axis(0), 0.5f), nullptr);
  EXPECT_TRUE(log.contains(Level::debug, "Audio segment too short (0.5s) to create new speaker"));
  EXPECT_EQ(db.speakerCount(), 0);

  auto first = db.assignSpeaker(axis(0), 1.0f);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, "1");
  EXPECT_EQ(first->name, "Speaker 1");
  EXPECT_EQ(first->rawEmbeddings.size(), 1u);
  EXPECT_TRUE(log.contains(Level::info, "Created new speaker 1 (distance to closest: inf)"));
  auto second = db.assignSpeaker(axis(1), 2.0f);
  EXPECT_EQ(second->id, "2");
  EXPECT_TRUE(log.contains(Level::info, "Created new speaker 2 (distance to closest: 1.0)"));
  EXPECT_EQ(db.getSpeaker("1"), first);  // the very object stored

  // A given name names a new speaker.
  EXPECT_EQ(db.assignSpeaker(axis(2), 2.0f, 0, std::nullopt, "Carol")->name, "Carol");
}

TEST(SpeakerManagerTest, AssignmentJoinsRefinesOrCreatesByDistance) {
  auto db = database(0.8f, 0.5f);
  db.upsertSpeaker("1", axis(0), 1.0f, history(1, 0), 1, at(0), at(0), false);
  auto s = db.getSpeaker("1");

  // Joins without refinement: speech time and date move, embeddings and count stay.
  auto joined = db.assignSpeaker(atDistance(0.6f), 2.0f);
  EXPECT_EQ(joined, s);
  EXPECT_EQ(s->duration, 3.0f);
  EXPECT_NE(s->updatedAt, at(0));
  EXPECT_EQ(s->currentEmbedding, axis(0));
  EXPECT_EQ(s->updateCount, 1);
  EXPECT_EQ(s->rawEmbeddings.size(), 1u);

  // Refines.
  EXPECT_EQ(db.assignSpeaker(atDistance(0.3f), 2.0f), s);
  EXPECT_EQ(s->updateCount, 2);
  EXPECT_EQ(s->rawEmbeddings.size(), 2u);
  EXPECT_LT(s->currentEmbedding[0], 1.0f);
  EXPECT_EQ(s->duration, 5.0f);

  // At exactly the threshold: no join (strict), a new speaker instead; findSpeaker matches (<=).
  const std::vector<float> probe = atDistance(0.7f, 1, 2);
  const float d = db.findMatchingSpeakers(probe, 2.0f).at(0).second;
  EXPECT_EQ(db.findSpeaker(probe, d).id, std::optional<std::string>("1"));
  EXPECT_FALSE(db.findSpeaker(probe, std::nextafter(d, 0.0f)).id.has_value());
  auto created = db.assignSpeaker(probe, 2.0f, 0, d);
  EXPECT_EQ(created->id, "2");
}

TEST(SpeakerManagerTest, BadEmbeddingsAreRefused) {
  LogRecorder log;
  auto db = database();
  db.assignSpeaker(axis(0), 2.0f);
  for (size_t n : {255u, 257u}) {
    EXPECT_EQ(db.assignSpeaker(std::vector<float>(n, 1.0f), 5.0f), nullptr);
    EXPECT_TRUE(log.contains(Level::error, "Invalid embedding size: " + std::to_string(n)));
  }
  const auto lookup = db.findSpeaker(std::vector<float>(255, 1.0f));
  EXPECT_FALSE(lookup.id.has_value());
  EXPECT_EQ(lookup.distance, kInf);
  EXPECT_TRUE(log.contains(Level::error, "Invalid embeddings: a.count=255, b.count=256"));

  // Before: an all-zero embedding created a speaker no embedding could ever match.
  EXPECT_EQ(db.assignSpeaker(std::vector<float>(256, 0.0f), 5.0f), nullptr);
  EXPECT_TRUE(log.contains(Level::error, "Refusing an embedding without magnitude"));
  EXPECT_EQ(db.speakerCount(), 1);
}

TEST(SpeakerManagerTest, SeedingNumbersAfterTheHighestNumericId) {
  auto db = database();
  db.initializeKnownSpeakers({record("7"), record("alice")}, SpeakerInitializationMode::skip, false);
  EXPECT_EQ(db.assignSpeaker(axis(1), 2.0f)->id, "8");

  auto only = database();
  only.initializeKnownSpeakers({record("alice")}, SpeakerInitializationMode::skip, false);
  EXPECT_EQ(only.assignSpeaker(axis(1), 2.0f)->id, "1");

  LogRecorder log;
  auto wrong = database();
  wrong.initializeKnownSpeakers({record("x", axis(0, 255))}, SpeakerInitializationMode::skip, false);
  EXPECT_TRUE(log.contains(Level::warning, "Skipping speaker x - invalid embedding size: 255"));
  EXPECT_EQ(wrong.speakerCount(), 0);

  // The seeded object itself is stored.
  auto bob = record("bob");
  only.initializeKnownSpeakers({bob}, SpeakerInitializationMode::skip, false);
  EXPECT_EQ(only.getSpeaker("bob"), bob);
  bob->name = "Robert";
  bool seen = false;
  for (const auto& s : only.getSpeakerList()) seen |= s->name == "Robert";
  EXPECT_TRUE(seen);
}

TEST(SpeakerManagerTest, SeedingModesMeetingStoredIds) {
  LogRecorder log;
  auto db = database();
  std::vector<std::shared_ptr<Speaker>> five;
  for (int i = 1; i <= 5; ++i) five.push_back(record(std::to_string(i), axis(i)));
  db.initializeKnownSpeakers(five, SpeakerInitializationMode::skip, false);
  auto stored3 = db.getSpeaker("3");

  auto incoming3 = record("3", axis(3), false, "Three");
  incoming3->rawEmbeddings = history(2, 0, 9);
  db.initializeKnownSpeakers({incoming3}, SpeakerInitializationMode::skip, false);
  EXPECT_EQ(db.getSpeaker("3"), stored3);
  EXPECT_TRUE(log.contains(Level::warning, "Speaker 3 is already initialized. Skipping new speaker."));

  db.initializeKnownSpeakers({incoming3}, SpeakerInitializationMode::merge, false);
  EXPECT_EQ(db.getSpeaker("3"), stored3);
  EXPECT_EQ(stored3->name, "Three");
  EXPECT_EQ(stored3->updateCount, 2);
  EXPECT_TRUE(log.contains(Level::info, "Initialized known speaker: 3 with 2 raw embeddings"));
  EXPECT_EQ(db.assignSpeaker(axis(100), 2.0f)->id, "6");

  stored3->isPermanent = true;
  db.initializeKnownSpeakers({incoming3}, SpeakerInitializationMode::merge, true);
  EXPECT_TRUE(log.contains(Level::warning,
                           "Failed to merge Speaker 3 into Speaker 3 because the existing speaker is permanent. Skipping"));
  db.initializeKnownSpeakers({incoming3}, SpeakerInitializationMode::overwrite, true);
  EXPECT_TRUE(log.contains(Level::warning, "Failed to overwrite Speaker 3 because it is permanent. Skipping"));
  EXPECT_EQ(db.getSpeaker("3"), stored3);
  db.initializeKnownSpeakers({incoming3}, SpeakerInitializationMode::overwrite, false);
  EXPECT_EQ(db.getSpeaker("3"), incoming3);
  EXPECT_TRUE(log.contains(Level::warning, "Speaker 3 is already initialized. Overwriting old speaker."));
}

TEST(SpeakerManagerTest, SeedingInResetMode) {
  auto db = database();
  db.initializeKnownSpeakers({record("1"), record("9", axis(9), true)}, SpeakerInitializationMode::skip, false);

  // Without preservation everything goes; a repeated id overwrites the first.
  auto first = record("4"), second = record("4", axis(4));
  auto copy = database();
  copy.initializeKnownSpeakers({record("1")}, SpeakerInitializationMode::skip, false);
  copy.initializeKnownSpeakers({first, second}, SpeakerInitializationMode::reset, false);
  EXPECT_EQ(copy.speakerIds(), (std::vector<std::string>{"4"}));
  EXPECT_EQ(copy.getSpeaker("4"), second);

  // With it the permanent record stays and refuses an incoming one with its id; a permanent
  // first occurrence refuses a repeat.
  auto permanentFirst = record("5", axis(5), true), repeat = record("5", axis(6));
  auto incoming9 = record("9", axis(1));
  db.initializeKnownSpeakers({incoming9, permanentFirst, repeat}, SpeakerInitializationMode::reset, true);
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"5", "9"}));
  EXPECT_NE(db.getSpeaker("9"), incoming9);
  EXPECT_EQ(db.getSpeaker("5"), permanentFirst);
  EXPECT_EQ(db.assignSpeaker(axis(100), 2.0f)->id, "10");
}

TEST(SpeakerManagerTest, IdsSortAsStringsAndLookups) {
  auto db = database();
  db.initializeKnownSpeakers({record("2", axis(2), false, "Alice"), record("10", axis(10), true, "Bob"), record("1")},
                             SpeakerInitializationMode::skip, false);
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(db.permanentSpeakerIds(), (std::vector<std::string>{"10"}));
  EXPECT_EQ(db.getCurrentSpeakerNames(), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_TRUE(db.hasSpeaker("10"));
  EXPECT_FALSE(db.hasSpeaker("3"));
  EXPECT_EQ(db.getSpeaker("3"), nullptr);
  EXPECT_EQ(db.getAllSpeakers().size(), 3u);
  EXPECT_EQ(db.findSpeakers([](const Speaker& s) { return s.isPermanent; }), (std::vector<std::string>{"10"}));

  // Matches within the threshold, nearest first.
  const auto matches = db.findMatchingSpeakers(atDistance(0.2f, 2, 10), 0.9f);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].first, "2");
  EXPECT_EQ(matches[1].first, "10");
}

// Before: predicates and log observers ran inside the database's lock; one that called back
// into the database was refused (an empty answer and an error line).
TEST(SpeakerManagerTest, PredicatesAndLogObserversMayCallBackIntoTheDatabase) {
  auto db = database();
  {
    LogRecorder log;
    db.initializeKnownSpeakers({record("1"), record("2", axis(2))}, SpeakerInitializationMode::skip, false);
    std::int64_t inner = -1;
    auto ids = db.findSpeakers([&](const Speaker&) {
      inner = db.speakerCount();
      return true;
    });
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(inner, 2);
    // Asked about copies: a record the predicate removed stays removed; the one it stored in
    // place of another is asked about in turn (upserted, it is named after its id).
    const auto first = db.getSpeaker("1");
    int askedAboutOne = 0;
    db.removeSpeakers(
        [&](const Speaker& s) {
          if (s.id == "1" && askedAboutOne++ == 0) {
            db.removeSpeaker("1", false);
            db.upsertSpeaker(*first);
          }
          if (s.id == "2") db.removeSpeaker("2", false);
          return db.hasSpeaker(s.id) && s.name != "1";
        },
        false);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1"}));
    EXPECT_NE(db.getSpeaker("1"), first);
    EXPECT_EQ(askedAboutOne, 2);
    EXPECT_FALSE(log.contains(Level::error, "called from inside"));
  }
  std::vector<std::int64_t> counts;
  AppLogger::setObserver([&](Level, const std::string&, const std::string&, std::string_view message) {
    if (message.starts_with("Created new speaker")) counts.push_back(db.speakerCount());
  });
  db.assignSpeaker(axis(7), 2.0f);
  AppLogger::setObserver(nullptr);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{2}));
}

// Before: a record an assignment or a merge changed between the question and the removal
// stayed whatever the predicate said of it as stored (a 2 s speaker grown to 3 s survived
// "under 5 s"; the guest a merge left survived "every guest"), and one stored meanwhile was
// never asked about. The other call lands on another thread while the predicate is first
// asked about `trigger`, so it always falls between the question and the removal; every
// outcome is the one the other call followed by the removal gives.
TEST(SpeakerManagerTest, RemovalAsksAgainAboutARecordChangedSinceItWasAsked) {
  const auto shorterThan = [](float s) { return [s](const Speaker& r) { return r.duration < s; }; };
  struct Case {
    const char* what;
    SpeakerManager::Predicate predicate;
    std::function<void(SpeakerManager&)> meanwhile;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"an assignment adds 1 s to the 2 s speaker: still under 5 s", shorterThan(5.0f),
       [](SpeakerManager& db) { db.assignSpeaker(axis(0), 1.0f); }, {"2"}},
      {"an assignment adds 4 s to the 2 s speaker: no longer under 5 s", shorterThan(5.0f),
       [](SpeakerManager& db) { db.assignSpeaker(axis(0), 4.0f); }, {"1", "2"}},
      {"an assignment adds 1 s to the 2 s speaker: now 3 s or more",
       [](const Speaker& r) { return r.duration >= 3.0f; },
       [](SpeakerManager& db) { db.assignSpeaker(axis(0), 1.0f); }, {"2", "guest"}},
      {"two guests merge", [](const Speaker& r) { return r.name.starts_with("Guest"); },
       [](SpeakerManager& db) { db.mergeSpeaker("guest", "1", std::nullopt, false); }, {"2"}},
      {"an assignment stores a new short speaker", shorterThan(5.0f),
       [](SpeakerManager& db) { db.assignSpeaker(axis(9), 2.0f); }, {"2"}},
      {"the host's permanence is revoked", [](const Speaker& r) { return r.id == "2"; },
       [](SpeakerManager& db) { db.revokePermanence("2"); }, {"1", "guest"}},
      {"the speaker is made permanent", shorterThan(5.0f),
       [](SpeakerManager& db) { db.makeSpeakerPermanent("1"); }, {"1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = database();
    auto speaker = [](const std::string& id, size_t k, float seconds, const char* name, bool permanent) {
      return std::make_shared<Speaker>(id, name, axis(k), seconds, std::nullopt, std::nullopt, permanent);
    };
    db.initializeKnownSpeakers({speaker("1", 0, 2.0f, "Guest 1", false), speaker("2", 2, 10.0f, "Host", true),
                                speaker("guest", 4, 1.0f, "Guest 2", false)},
                               SpeakerInitializationMode::skip, false);
    bool landed = false;
    db.removeSpeakers(
        [&](const Speaker& r) {
          if (r.id == "1" && !landed) {
            landed = true;
            std::thread([&] { c.meanwhile(db); }).join();
          }
          return c.predicate(r);
        },
        true);
    EXPECT_TRUE(landed);
    EXPECT_EQ(db.speakerIds(), c.left);
  }
}

// Before: thousands of the removals were made on copies an assignment had already outdated.
// Every record ever handed out is kept here; one removed must have been removed as the
// predicate saw it (nothing changes a record once it is out of the database).
TEST(SpeakerManagerTest, ConcurrentRemovalIsNeverMadeOnStaleRecords) {
  auto db = database(0.3f, 0.2f);
  // 16 voices speak in turn: a record is young (under 4 s) for its first two turns, then
  // changed at every turn, so one asked about while young is often changed before its removal.
  const auto young = [](const Speaker& s) { return s.duration < 4.0f; };
  std::atomic<bool> stop{false};
  std::atomic<int> removalRuns{0};
  std::vector<std::set<std::shared_ptr<Speaker>>> handedOut(2);
  std::vector<std::thread> assigners;
  for (int t = 0; t < 2; ++t) {
    assigners.emplace_back([&, t] {
      for (int i = 0; i < 20000 || removalRuns < 200; ++i)
        if (auto s = db.assignSpeaker(axis(static_cast<size_t>((i + t) % 16)), 1.5f)) handedOut[t].insert(s);
    });
  }
  std::thread remover([&] {
    while (!stop) {
      db.removeSpeakers(
          [&](const Speaker& s) {
            std::this_thread::yield();
            return young(s);
          },
          false);
      ++removalRuns;
    }
  });
  for (auto& a : assigners) a.join();
  stop = true;
  remover.join();
  const auto stored = db.getAllSpeakers();
  int removed = 0, stale = 0;
  for (const auto& records : handedOut)
    for (const auto& s : records) {
      const auto it = stored.find(s->id);
      if (it != stored.end() && it->second == s) continue;
      ++removed;
      if (!young(*s)) ++stale;
    }
  // How many removals the checks keep depends on the machine's timing; none may be stale.
  EXPECT_EQ(stale, 0) << "of " << removed << " removals";
}

// Before: once a removal had had to ask again, every other thread's write step waited (up to 1 s
// each) while the predicate ran: a predicate that waits for a write took a second a question, and
// one that also takes the lock the host's writer holds as it writes much longer. Removals run one
// after another until 20 writes were made beside them; each case starts just after a removal that
// had to ask again.
TEST(SpeakerManagerTest, RemovalHoldsNoWriterBackWhileItsPredicateRuns) {
  struct Host {
    SpeakerManager db = database();
    std::mutex lock;                   // the host's own
    std::map<std::string, int> heard;  // under lock
    std::atomic<int> writes{0};
    std::atomic<bool> stop{false};
  };
  struct Case {
    const char* what;
    std::function<void(Host&)> writer;  // run back to back on a thread of its own, when given
    std::function<bool(Host&, const Speaker&)> predicate;
  };
  const Case cases[] = {
      {"the predicate waits for one write on another thread", nullptr,
       [](Host& h, const Speaker&) {
         std::thread([&] {
           h.db.makeSpeakerPermanent("1");
           ++h.writes;
         }).join();
         return true;
       }},
      {"the host assigns under its own lock; its predicate waits for the next assignment and reads "
       "the host's table under that lock",
       [](Host& h) {
         std::lock_guard lock(h.lock);
         if (auto s = h.db.assignSpeaker(axis(static_cast<size_t>(h.writes % 3)), 1.5f)) ++h.heard[s->id];
         ++h.writes;
       },
       [](Host& h, const Speaker& r) {
         for (const int seen = h.writes; h.writes == seen && !h.stop;) std::this_thread::yield();
         std::lock_guard lock(h.lock);
         return !h.heard.contains(r.id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    for (size_t k = 0; k < 10; ++k)
      h.db.upsertSpeaker(std::to_string(k + 1), axis(k), 2.0f, {}, 1, std::nullopt, std::nullopt, k == 0);
    bool landed = false;
    h.db.removeSpeakers([&](const Speaker&) {
      if (!std::exchange(landed, true)) std::thread([&] { h.db.assignSpeaker(axis(0), 1.0f); }).join();
      return false;
    });
    std::thread writer([&] {
      while (c.writer && !h.stop) c.writer(h);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::atomic<int> writesBeside{0};
    std::atomic<bool> done{false};
    std::thread remover([&] {
      while (writesBeside < 20 && std::chrono::steady_clock::now() < deadline) {
        const int before = h.writes;
        h.db.removeSpeakers([&](const Speaker& r) { return c.predicate(h, r); });
        writesBeside += h.writes - before;
      }
      done = true;
    });
    while (!done && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ended = done;
    h.stop = true;
    writer.join();
    remover.join();
    EXPECT_TRUE(ended) << "a removal was still under way after 15 s";
    EXPECT_GE(writesBeside, 20) << "writes beside the removals in 10 s";
    // Nothing the host heard of was removed, and nothing else is left.
    std::set<std::string> expected{"1"};
    for (const auto& [id, count] : h.heard) expected.insert(id);
    const auto ids = h.db.speakerIds();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
  }
}

// A record that changes every time the predicate is asked about it is asked again only a few
// times; then it is kept and named. (Before: asked again for as long as it changed.)
TEST(SpeakerManagerTest, RemovalKeepsARecordStillChangingAfterItsLastRoundAndNamesIt) {
  LogRecorder log;
  auto db = database();
  db.initializeKnownSpeakers({record("1"), record("2", axis(2)), record("3", axis(4))},
                             SpeakerInitializationMode::skip, false);
  int askedAboutOne = 0;
  db.removeSpeakers(
      [&](const Speaker& r) {
        // Bounded, so that a removal asking without end still ends here and fails below.
        if (r.id == "1" && ++askedAboutOne < 1000) db.assignSpeaker(axis(0), 1.0f);
        return true;
      },
      false);
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1"}));
  EXPECT_LT(askedAboutOne, 10);
  std::vector<std::string> warnings;
  for (const auto& line : log.lines())
    if (line.level == Level::warning) warnings.push_back(line.message);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("still changing"), std::string::npos) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(": 1")) << warnings[0];
}

TEST(SpeakerManagerTest, PermanenceAndMerging) {
  LogRecorder log;
  auto db = database();
  db.initializeKnownSpeakers({record("1", axis(1), false, "One"), record("2", axis(2), false, "Two")},
                             SpeakerInitializationMode::skip, false);
  db.makeSpeakerPermanent("9");
  EXPECT_TRUE(log.contains(Level::warning, "Failed to mark speaker 9 as permanent (speaker not found)."));
  db.revokePermanence("9");
  EXPECT_TRUE(log.contains(Level::warning, "Failed to revoke permanence from speaker 9 (speaker not found)."));

  log.clear();
  db.mergeSpeaker("1", "1", std::nullopt, false);
  db.mergeSpeaker("1", "7", std::nullopt, false);
  EXPECT_EQ(db.speakerCount(), 2);
  EXPECT_TRUE(log.lines().empty());

  db.makeSpeakerPermanent("1");
  db.mergeSpeaker("1", "2", std::nullopt, true);
  EXPECT_EQ(db.speakerCount(), 2);
  auto source = db.getSpeaker("1");
  auto destination = db.getSpeaker("2");
  destination->updateCount = 3;
  db.mergeSpeaker("1", "2", std::nullopt, false);
  EXPECT_FALSE(db.hasSpeaker("1"));
  EXPECT_EQ(destination->updateCount, 4);
  EXPECT_EQ(destination->name, "Two");
  EXPECT_EQ(source->updateCount, 1);  // the source object is left as it was

  db.assignSpeaker(axis(3), 2.0f);
  db.mergeSpeaker("3", "2", "Merged", false);
  EXPECT_EQ(destination->name, "Merged");
  db.makeSpeakerPermanent("2");
  db.resetPermanentFlags();
  EXPECT_TRUE(db.permanentSpeakerIds().empty());
}

TEST(SpeakerManagerTest, MergeablePairs) {
  LogRecorder log;
  auto db = database();
  db.initializeKnownSpeakers({record("a"), record("b"), record("c")}, SpeakerInitializationMode::skip, false);
  EXPECT_EQ(db.findMergeablePairs(std::nullopt, true),
            (std::vector<MergeablePair>{{"b", "a"}, {"c", "a"}, {"c", "b"}}));
  db.makeSpeakerPermanent("b");
  EXPECT_EQ(db.findMergeablePairs(std::nullopt, true),
            (std::vector<MergeablePair>{{"a", "b"}, {"c", "a"}, {"c", "b"}}));
  db.makeSpeakerPermanent("c");
  EXPECT_EQ(db.findMergeablePairs(0.5f, true), (std::vector<MergeablePair>{{"a", "b"}, {"a", "c"}}));
  EXPECT_TRUE(log.contains(Level::info, "findMergeablePairs: Skipping b and c as both are permanent"));
  EXPECT_EQ(db.findMergeablePairs(0.5f, false),
            (std::vector<MergeablePair>{{"a", "b"}, {"a", "c"}, {"b", "c"}}));
  // The threshold is strict.
  EXPECT_TRUE(db.findMergeablePairs(0.0f, false).empty());
}

TEST(SpeakerManagerTest, Removal) {
  LogRecorder log;
  auto db = database();
  db.upsertSpeaker("old", axis(0), 1, {}, 1, at(0), at(0), false);
  db.upsertSpeaker("keep", axis(1), 1, {}, 1, at(0), at(0), true);
  db.upsertSpeaker("edge", axis(2), 1, {}, 1, at(100), at(100), false);
  db.removeSpeakersInactive(at(100), true);
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"edge", "keep"}));  // strictly earlier only
  EXPECT_TRUE(log.contains(Level::info, "Removing speaker old due to inactivity"));
  db.removeSpeakersInactive(std::chrono::seconds(0), false);
  EXPECT_EQ(db.speakerCount(), 0);

  db.upsertSpeaker("p", axis(0), 1, {}, 1, std::nullopt, std::nullopt, true);
  db.upsertSpeaker("q", axis(1), 1, {}, 1, std::nullopt, std::nullopt, false);
  db.removeSpeakers([](const Speaker&) { return true; });
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"p"}));
  EXPECT_TRUE(log.contains(Level::info, "Removing speaker q based on predicate"));

  db.removeSpeaker("p", true);
  EXPECT_TRUE(log.contains(Level::warning, "Failed to remove speaker: p (Speaker is permanent)"));
  db.removeSpeaker("zz", true);
  EXPECT_TRUE(log.contains(Level::warning, "Failed to remove speaker: zz (Speaker not found)"));
  db.removeSpeaker("p", false);
  EXPECT_TRUE(log.contains(Level::info, "Removing speaker: p"));
  EXPECT_EQ(db.speakerCount(), 0);
}

TEST(SpeakerManagerTest, UpsertKeepsPermanenceAndMovesTheCounterForNewNumericIds) {
  auto db = database();
  for (int i = 0; i < 3; ++i) db.assignSpeaker(axis(static_cast<size_t>(i)), 2.0f);
  db.upsertSpeaker("12", {3, 4}, 2, history(55, 0, 0, 2), 9, std::nullopt, at(5), false);
  auto twelve = db.getSpeaker("12");
  EXPECT_EQ(twelve->name, "12");
  EXPECT_EQ(twelve->currentEmbedding, (std::vector<float>{0.6f, 0.8f}));  // normalised on insertion
  EXPECT_EQ(twelve->rawEmbeddings.size(), 55u);                            // not trimmed
  EXPECT_EQ(twelve->updateCount, 9);
  db.upsertSpeaker("alice", axis(50), 1, {}, 1, std::nullopt, std::nullopt, false);
  db.makeSpeakerPermanent("12");
  db.upsertSpeaker("12", {3, 4}, 7, {}, 2, std::nullopt, std::nullopt, false);
  EXPECT_EQ(db.getSpeaker("12"), twelve);
  EXPECT_EQ(twelve->currentEmbedding, (std::vector<float>{3, 4}));  // as given on update
  EXPECT_TRUE(twelve->isPermanent);
  EXPECT_EQ(twelve->duration, 7.0f);
  db.upsertSpeaker("alice", axis(50), 1, {}, 1, std::nullopt, std::nullopt, true);
  EXPECT_TRUE(db.getSpeaker("alice")->isPermanent);
  EXPECT_EQ(db.assignSpeaker(axis(100), 2.0f)->id, "13");

  Speaker alice("9", "Alice", axis(9), 1.0f);
  db.upsertSpeaker(alice);
  EXPECT_EQ(db.getSpeaker("9")->name, "9");
  EXPECT_NE(db.getSpeaker("9").get(), &alice);
}

TEST(SpeakerManagerTest, LargestNumericIdDoesNotOverflowTheCounter) {
  LogRecorder log;
  auto db = database();
  db.upsertSpeaker("9223372036854775806", axis(1), 1, {}, 1, std::nullopt, std::nullopt, false);
  auto last = db.assignSpeaker(axis(2), 2.0f);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, "9223372036854775807");
  EXPECT_EQ(db.assignSpeaker(axis(3), 2.0f), nullptr);
  EXPECT_TRUE(log.contains(Level::error, "No speaker id left"));
  EXPECT_EQ(db.speakerCount(), 2);
  db.removeSpeaker("9223372036854775807", false);
  db.reset(true);  // nothing permanent: numbering starts again
  EXPECT_EQ(db.assignSpeaker(axis(3), 2.0f)->id, "1");

  auto seeded = database();
  seeded.initializeKnownSpeakers({record("+9223372036854775807")}, SpeakerInitializationMode::skip, false);
  EXPECT_EQ(seeded.assignSpeaker(axis(3), 2.0f), nullptr);
  EXPECT_EQ(seeded.speakerCount(), 1);
}

TEST(SpeakerManagerTest, ResetReassignAndStatistics) {
  LogRecorder log;
  auto db = database();
  db.initializeKnownSpeakers({record("3", axis(3), true), record("8", axis(8), true), record("5", axis(5))},
                             SpeakerInitializationMode::skip, false);
  db.reset(true);
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"3", "8"}));
  EXPECT_EQ(db.assignSpeaker(axis(100), 2.0f)->id, "9");
  EXPECT_TRUE(log.contains(Level::info, "Speaker database reset"));
  db.reset(false);
  EXPECT_EQ(db.speakerCount(), 0);
  EXPECT_EQ(db.assignSpeaker(axis(100), 2.0f)->id, "1");

  auto moving = history(1, 0, 7);
  db.upsertSpeaker("a", axis(7), 1, moving, 5, std::nullopt, at(1), false);
  db.upsertSpeaker("b", axis(6), 1, history(50, 10, 6), 30, std::nullopt, at(1), false);
  EXPECT_FALSE(db.reassignSegment(moving[0].segmentId, "a", "zz"));
  EXPECT_TRUE(log.contains(Level::warning, "One or both speakers not found: from=a, to=zz"));
  const UUID unknown;
  EXPECT_FALSE(db.reassignSegment(unknown, "a", "b"));
  EXPECT_TRUE(log.contains(Level::warning, "Segment " + unknown.uuidString() + " not found in speaker a"));
  EXPECT_TRUE(db.reassignSegment(moving[0].segmentId, "a", "b"));
  auto b = db.getSpeaker("b");
  EXPECT_EQ(b->rawEmbeddings.size(), 51u);
  EXPECT_EQ(b->rawEmbeddings.back().segmentId, moving[0].segmentId);
  EXPECT_EQ(b->currentEmbedding, axis(6));
  EXPECT_EQ(b->updatedAt, at(1));
  EXPECT_TRUE(log.contains(Level::info, "✅ Reassigned segment " + moving[0].segmentId.uuidString() + " from a to b"));

  db.removeSpeaker("1", false);
  const auto stats = db.getGlobalSpeakerStats();
  EXPECT_EQ(stats.totalSpeakers, 2);
  EXPECT_FLOAT_EQ(stats.totalDuration, 2.0f);
  EXPECT_EQ(stats.averageConfidence, 1.0f);
  EXPECT_EQ(stats.speakersWithHistory, 1);
  EXPECT_TRUE(log.contains(Level::info,
                           "Global stats - Speakers: 2, Duration: 2.0s, Avg confidence: 1.75, With history: 1"));

  auto small = database();
  small.upsertSpeaker("x", axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
  small.upsertSpeaker("y", axis(1), 1, {}, 1, std::nullopt, std::nullopt, false);
  EXPECT_FLOAT_EQ(small.getGlobalSpeakerStats().averageConfidence, 0.1f);
  EXPECT_EQ(database().getGlobalSpeakerStats().totalSpeakers, 0);
}

TEST(SpeakerManagerTest, ConcurrentAssignmentSearchAndRemoval) {
  auto db = database(0.3f, 0.2f);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) db.assignSpeaker(axis(static_cast<size_t>((t * 50 + i) % 120)), 2.0f);
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      db.findSpeaker(axis(3));
      db.findMatchingSpeakers(axis(4));
      for (const auto& s : db.getSpeakerList()) (void)s->id;
      db.getGlobalSpeakerStats();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      db.removeSpeakers([](const Speaker& s) { return s.id.size() > 2; }, false);
      db.findMergeablePairs(0.1f, false);
    }
  });
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
  for (const auto& id : db.speakerIds()) EXPECT_LE(id.size(), 3u);
  EXPECT_GT(db.speakerCount(), 0);
}

// Before: the only way to read embeddings was through the shared records, copied after the
// database's lock was released while assignment rewrote them (a data race; a torn copy).
TEST(SpeakerManagerTest, ConcurrentSnapshotsReadEmbeddingsAndDurationsBesideAssignment) {
  auto db = database(0.5f, 0.4f);
  std::atomic<bool> done{false};
  std::atomic<int> badEmbeddings{0}, badDurations{0}, snapshots{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      // Four voices near axes 0-3; each assignment folds into and rewrites its main embedding.
      // Writing goes on until the reader has taken its snapshots beside it.
      for (int i = 0; i < 400 || snapshots < 100; ++i)
        db.assignSpeaker(atDistance(0.05f * static_cast<float>((i + t) % 5), static_cast<size_t>(i % 4),
                                    static_cast<size_t>(4 + (i + t) % 3)),
                         1.5f);
    });
  }
  std::thread reader([&] {
    const auto unit = [](const std::vector<float>& v) {
      double sum = 0;
      for (float x : v) sum += static_cast<double>(x) * x;
      return v.size() == SpeakerManager::embeddingSize && std::fabs(sum - 1.0) < 1e-3;
    };
    while (!done) {
      for (const auto& [id, embedding] : db.currentEmbeddings())
        if (id.empty() || !unit(embedding)) ++badEmbeddings;
      for (const auto& s : db.sendableSpeakers()) {
        if (!unit(s.mainEmbedding)) ++badEmbeddings;
        if (!(s.duration >= 1.5f)) ++badDurations;
      }
      if (const auto one = db.sendableSpeaker("1"); one && !(one->duration >= 1.5f)) ++badDurations;
      ++snapshots;
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(badEmbeddings, 0);
  EXPECT_EQ(badDurations, 0);
  EXPECT_GE(snapshots, 100);

  // Settled, the snapshots agree with the records and are copies of them.
  const auto embeddings = db.currentEmbeddings();
  ASSERT_EQ(embeddings.size(), 4u);
  for (const auto& [id, embedding] : embeddings) EXPECT_EQ(embedding, db.getSpeaker(id)->currentEmbedding);
  const auto sendable = db.sendableSpeakers();
  ASSERT_EQ(sendable.size(), 4u);
  EXPECT_EQ(sendable[0].duration, db.getSpeaker(std::to_string(sendable[0].id))->duration);
  EXPECT_FALSE(db.sendableSpeaker("missing"));
}

// A host whose overrides of the database's settings take the host's own lock, whose fatal path
// exits holding that lock, and which saves its speakers at exit. Before: the overrides ran inside
// the database's write, so a worker waited there for the host's lock while the save at exit
// waited for the database: every child hung.
TEST(SpeakerManagerExitTest, HostExitsHoldingTheLockItsOverridesTake) {
  static std::mutex* hostLock = new std::mutex;
  class HostDatabase : public SpeakerManager {
   public:
    HostDatabase() : SpeakerManager(0.3f, 0.2f, 1.0f, 2.0f) {}
    float minSpeechDuration() const override {
      std::lock_guard lock(*hostLock);
      return 1.0f;
    }
    float embeddingThreshold() const override {
      std::lock_guard lock(*hostLock);
      return 0.2f;
    }
  };
  static HostDatabase* db = nullptr;
  for (const auto from : {testing::ExitFrom::mainThread, testing::ExitFrom::anotherThread}) {
    for (int run = 0; run < 6; ++run) {
      const std::string key = "exit from " + std::string(from == testing::ExitFrom::mainThread ? "main" : "another") +
                              " thread at moment " + std::to_string(run);
      const auto child = testing::runGuardedChild(
          key,
          [&]() -> std::string {
            db = new HostDatabase();
            std::atexit([] {
              std::fprintf(stderr, "host: saved %zu speakers\n", db->sendableSpeakers().size());
            });
            static std::atomic<int> begun{0};
            testing::startTwoWorkers(new std::function<void()>([] {
              for (size_t i = 0; i < 64; ++i) db->assignSpeaker(axis(i % 32), 1.5f);
            }), &begun);
            while (begun < 2) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(run * 20));
            const auto fatal = [] {
              hostLock->lock();
              std::exit(0);
            };
            if (from == testing::ExitFrom::mainThread) fatal();
            std::thread(fatal).detach();
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
          },
          std::chrono::seconds(30));
      EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
      if (!child.finished) continue;
      testing::expectEndedByExit(key, child);
      EXPECT_NE(child.log.find("host: saved"), std::string::npos) << key << "\n" << child.log;
    }
  }
}

}  // namespace
}  // namespace vornic

#pragma once
// The speaker database of chunked diarization: known voices keyed by id, assignment of new
// embeddings to a known or a new speaker, seeding with known speakers, and maintenance
// (permanence, merging, removal, insertion, reset, reassignment, statistics).
//
// Thread-safe: reads run side by side, writes alone. Records are shared objects: lookups hand
// out the stored std::shared_ptr<Speaker> itself, so caller and database see one record; a
// caller must not change a record while the database may be using it. Records are read only
// inside the database's lock: a caller that reads embeddings, durations or other changing
// fields beside assignment takes a snapshot (currentEmbeddings, sendableSpeakers). Nothing
// here throws: bad input is logged and answered with nothing, false or an empty list; so is a
// call of model work (vornic/core/exit_rule.h) still waiting for the database once exit begins.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/core/lifetime.h"
#include "vornic/diarizer/speaker/speaker.h"

namespace vornic {

struct SpeakerMatch {
  std::optional<std::string> id;
  float distance;
};

struct MergeablePair {
  std::string speakerToMerge;
  std::string destination;
  bool operator==(const MergeablePair&) const = default;
};

struct GlobalSpeakerStats {
  std::int64_t totalSpeakers = 0;
  float totalDuration = 0;
  float averageConfidence = 0;
  std::int64_t speakersWithHistory = 0;
};

class SpeakerManager {
 public:
  static constexpr size_t embeddingSize = 256;
  using Predicate = std::function<bool(const Speaker&)>;

  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);
  virtual ~SpeakerManager();
  SpeakerManager(const SpeakerManager&) = delete;
  SpeakerManager& operator=(const SpeakerManager&) = delete;

  // Assignment joins a speaker closer than speakerThreshold, and folds the embedding into it
  // when closer than embeddingThreshold; new speakers need minSpeechDuration seconds.
  virtual float speakerThreshold() const { return speakerThreshold_.load(); }
  virtual void setSpeakerThreshold(float v) { speakerThreshold_.store(v); }
  virtual float embeddingThreshold() const { return embeddingThreshold_.load(); }
  virtual void setEmbeddingThreshold(float v) { embeddingThreshold_.store(v); }
  virtual float minSpeechDuration() const { return minSpeechDuration_.load(); }
  virtual void setMinSpeechDuration(float v) { minSpeechDuration_.store(v); }
  // Held for callers; nothing here reads it.
  virtual float minEmbeddingUpdateDuration() const { return minEmbeddingUpdateDuration_.load(); }
  virtual void setMinEmbeddingUpdateDuration(float v) { minEmbeddingUpdateDuration_.store(v); }

  // Stores the given objects themselves. In reset mode the database is first reset (keeping
  // permanent records when preserveIfPermanent), as a write of its own.
  virtual void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                                       SpeakerInitializationMode mode, bool preserveIfPermanent);
  // The speaker the embedding (256 values) was given to: the nearest one strictly closer than
  // the threshold (default: speakerThreshold), else a new speaker when the speech is long
  // enough (named newName when given, else "Speaker " + id), else nothing. confidence is not used.
  virtual std::shared_ptr<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                 float confidence = 0,
                                                 std::optional<float> speakerThreshold = std::nullopt,
                                                 const std::optional<std::string>& newName = std::nullopt);
  // The nearest speaker when its distance is at most the threshold (equal counts here).
  virtual SpeakerMatch findSpeaker(const std::vector<float>& embedding,
                                   std::optional<float> speakerThreshold = std::nullopt) const;
  // Every speaker within the threshold, nearest first.
  virtual std::vector<std::pair<std::string, float>> findMatchingSpeakers(
      const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt) const;
  // Predicates are asked with the database unlocked, about copies of the records taken in one
  // read: one may call back into this database. A database destroyed meanwhile (at exit) answers
  // nothing, as does a thread exit went on without while it was in the predicate.
  virtual std::vector<std::string> findSpeakers(const Predicate& predicate) const;

  virtual void makeSpeakerPermanent(const std::string& id);
  virtual void revokePermanence(const std::string& id);
  virtual void resetPermanentFlags();
  // Folds the source into the destination and removes the source.
  virtual void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                            const std::optional<std::string>& mergedName, bool stopIfPermanent);
  virtual std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold,
                                                        bool excludeIfBothPermanent) const;
  virtual void removeSpeaker(const std::string& id, bool keepIfPermanent);
  // Removes records last updated strictly before the date.
  virtual void removeSpeakersInactive(Date since, bool keepIfPermanent);
  virtual void removeSpeakersInactive(std::chrono::duration<double> inactiveFor, bool keepIfPermanent);
  // Asks the predicate about every record, unlocked, and again (a few rounds at most) about those
  // changed since; removes in one write step. A record still changing after the last round is
  // kept, and named in a warning. Does nothing more once the database is destroyed meanwhile.
  virtual void removeSpeakers(const Predicate& predicate, bool keepIfPermanent);
  virtual void removeSpeakers(const Predicate& predicate);  // permanent records stay

  virtual bool hasSpeaker(const std::string& id) const;
  virtual std::int64_t speakerCount() const;
  // Sorted as strings: "1", "10", "2".
  virtual std::vector<std::string> speakerIds() const;
  virtual std::vector<std::string> permanentSpeakerIds() const;
  // The stored records themselves. Of a record handed out here a caller may read its id (which
  // never changes) at any time; every other field is rewritten by assignment and maintenance,
  // so read it only while no other thread uses the database, or take a snapshot below.
  virtual std::map<std::string, std::shared_ptr<Speaker>> getAllSpeakers() const;
  virtual std::vector<std::shared_ptr<Speaker>> getSpeakerList() const;
  virtual std::shared_ptr<Speaker> getSpeaker(const std::string& id) const;

  // Snapshots copied inside one read: safe to use beside assignment on other threads.
  // id -> a copy of the current main embedding.
  std::map<std::string, std::vector<float>> currentEmbeddings() const;
  // Copies of every record (in the map's order), and of one record when stored.
  std::vector<SendableSpeaker> sendableSpeakers() const;
  std::optional<SendableSpeaker> sendableSpeaker(const std::string& id) const;

  // Inserts or updates from field values (the record's name is not carried; the object is not stored).
  virtual void upsertSpeaker(const Speaker& speaker);
  virtual void upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding, float duration,
                             const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                             std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent);
  virtual void reset(bool keepIfPermanent);

  // Moves one history entry from one speaker to the end of another's; nothing else changes.
  bool reassignSegment(const UUID& segmentId, const std::string& fromId, const std::string& toId);
  std::vector<std::string> getCurrentSpeakerNames() const;
  GlobalSpeakerStats getGlobalSpeakerStats() const;

 private:
  class Section;
  using Map = std::map<std::string, std::shared_ptr<Speaker>>;

  // Inside a write only: no virtual member is called there (an override is the caller's code).
  void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                             float distance, float embeddingThreshold);
  std::optional<std::string> createNewSpeaker(const std::vector<float>& embedding, float duration,
                                              float distanceToClosest, const std::optional<std::string>& name,
                                              bool isPermanent);
  void resetLocked(bool keepIfPermanent, Section& section);
  void setCountersFromRecords();
  // Each record with a copy of it, taken inside one read.
  std::vector<std::pair<std::shared_ptr<Speaker>, Speaker>> recordsAndCopies() const;
  void noteNumericId(std::int64_t value);
  std::vector<std::string> sortedIds(bool permanentOnly) const;

  // Asks the predicate about a copy; nothing when this thread must not touch the database again.
  static std::optional<bool> ask(const Predicate& predicate, const Speaker& copy, Lifetime& lifetime);

  AppLogger logger_{"SpeakerManager"};
  // Shared with the calls that run a predicate: one may still be under way as exit destroys the
  // database.
  const std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
  mutable std::shared_timed_mutex mutex_;
  Map speakerDatabase_;
  std::int64_t nextSpeakerId_ = 1;
  std::int64_t highestSpeakerId_ = 0;
  // The largest 64-bit id is in use, so the counter has no next number.
  bool idsExhausted_ = false;
  std::atomic<float> speakerThreshold_;
  std::atomic<float> embeddingThreshold_;
  std::atomic<float> minSpeechDuration_;
  std::atomic<float> minEmbeddingUpdateDuration_;
};

}  // namespace vornic

/*
 * Matches voice embeddings against a map of known speakers by cosine distance, and adds, merges,
 * replaces or removes their records. Public methods work inside a Section, which holds the mutex
 * for reading or writing; when exit ends the wait for it, they return an empty result or change
 * nothing. assignSpeaker picks the nearest record, then either refines it through
 * updateExistingSpeaker or numbers a new one through createNewSpeaker. These helpers, like
 * resetLocked and sortedIds, take no lock and rely on the caller's section. Predicates are asked
 * about copies with the lock free, so removeSpeakers has to compare the records again before it
 * acts.
 */
#include "vornic/diarizer/speaker/speaker_manager.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "vornic/core/exit_rule.h"
#include "vornic/core/exit_signal.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/timed_lock.h"
#include "vornic/diarizer/core/vdsp_operations.h"
#include "vornic/diarizer/speaker/speaker_utilities.h"

namespace vornic {

namespace {
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

// Waits for the lock. A thread whose work exit waits for gives up once exit has begun.
template <class Lock>
bool lockUnlessExiting(Lock&& tryFor) {
  // Waiting in slices of 20 ms lets a blocked thread notice exit between two tries. The lock is
  // tried before the question, so a thread that finds it free gets in even after exit has begun.
  while (!tryFor(std::chrono::milliseconds(20)))
    if (ExitSignal::endsWaitsOnThisThread()) return false;
  return true;
}

Date now() { return std::chrono::system_clock::now(); }

// How many times a removal asks about the records changed since its last question before it
// keeps those still changing: enough for an assignment or two landing meanwhile, few enough that
// a removal beside a busy writer costs about one question a record.
constexpr int kRemovalRounds = 4;

// Every field as stored, floats bit for bit (a NaN equals itself).
bool sameValue(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }
bool sameValues(const std::vector<float>& a, const std::vector<float>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameValue);
}
// Decides for removeSpeakers whether an answer still fits the stored record. Comparing bits
// matters: with ==, a record holding a NaN would differ from its own copy and be asked about until
// the rounds ran out.
bool sameRecord(const Speaker& a, const Speaker& b) {
  if (a.id != b.id || a.name != b.name || !sameValues(a.currentEmbedding, b.currentEmbedding) ||
      !sameValue(a.duration, b.duration) || a.createdAt != b.createdAt || a.updatedAt != b.updatedAt ||
      a.updateCount != b.updateCount || a.isPermanent != b.isPermanent ||
      a.rawEmbeddings.size() != b.rawEmbeddings.size())
    return false;
  for (size_t i = 0; i < a.rawEmbeddings.size(); ++i) {
    const RawEmbedding& x = a.rawEmbeddings[i];
    const RawEmbedding& y = b.rawEmbeddings[i];
    if (x.segmentId != y.segmentId || x.timestamp != y.timestamp || !sameValues(x.embedding, y.embedding)) return false;
  }
  return true;
}

// Records leaving the database, a base of the section so that they outlive all of it.
struct DroppedRecords {
  std::vector<std::shared_ptr<Speaker>> dropped_;
};
}  // namespace

// One read or write step. Refused (false) when exit ends the wait for the lock. No caller code
// runs inside one: predicates are asked outside.
class SpeakerManager::Section : private DroppedRecords {
 public:
  enum class Kind { read, write };
  Section(const SpeakerManager& owner, Kind kind) : owner_(owner), kind_(kind) {
    entered_ = kind == Kind::read
                   ? lockUnlessExiting([&](auto wait) { return TimedLock::trySharedFor(owner.mutex_, wait); })
                   : lockUnlessExiting([&](auto wait) { return TimedLock::tryFor(owner.mutex_, wait); });
  }
  // The body unlocks first and the base holding the dropped records is destroyed after it, which
  // is what puts their release outside the lock. A section that was never entered must not unlock.
  ~Section() {
    if (!entered_) return;
    if (kind_ == Kind::read)
      owner_.mutex_.unlock_shared();
    else
      owner_.mutex_.unlock();
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  explicit operator bool() const { return entered_; }
  // A record leaving the database: the last owner may be the caller's (a shared_ptr it handed
  // in, with a deleter of its own), so it is let go once the lock is.
  void drop(std::shared_ptr<Speaker> record) { dropped_.push_back(std::move(record)); }

 private:
  const SpeakerManager& owner_;
  Kind kind_;
  bool entered_ = false;
};

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

SpeakerManager::~SpeakerManager() {
  // Waits for a call back from its predicate that is still using the database.
  lifetime_->end();
}

// An empty result tells the caller to return at once without touching a member: the thread was
// left behind at exit, or the database ended during the predicate. The lifetime is therefore
// passed in, held by the caller's own shared_ptr, and not read from the manager.
std::optional<bool> SpeakerManager::ask(const Predicate& predicate, const Speaker& copy, Lifetime& lifetime) {
  bool answer = false;
  {
    // Left without leave(): nothing here throws at exit, a left-behind thread is answered below.
    ExitRule::CallerCode scope;
    answer = predicate(copy);
  }
  if (ExitRule::leftBehind()) return std::nullopt;
  if (!lifetime.touch()) return std::nullopt;
  return answer;
}

// --- numbering -------------------------------------------------------------------------------

void SpeakerManager::noteNumericId(std::int64_t value) {
  // The largest id has no successor, and value + 1 would overflow, so it sets idsExhausted_
  // instead. Otherwise the next id moves only upwards: after 7 it is 8, and a later 3 leaves it at
  // 8.
  highestSpeakerId_ = std::max(highestSpeakerId_, value);
  if (value == kMaxId) {
    nextSpeakerId_ = kMaxId;
    idsExhausted_ = true;
  } else if (!idsExhausted_) {
    nextSpeakerId_ = std::max(nextSpeakerId_, value + 1);
  }
}

void SpeakerManager::setCountersFromRecords() {
  // Starting from 0 makes 1 the first id when no key is a positive number. Keys "2", "7" and
  // "anna" give 8 next. Unlike noteNumericId this can lower the counters, so the number of a
  // removed speaker may be given out again after a recount.
  std::int64_t highest = 0;
  for (const auto& [id, speaker] : speakerDatabase_)
    if (auto v = parseNumericSpeakerId(id)) highest = std::max(highest, *v);
  highestSpeakerId_ = highest;
  idsExhausted_ = highest == kMaxId;
  nextSpeakerId_ = idsExhausted_ ? kMaxId : highest + 1;
}

// --- seeding ---------------------------------------------------------------------------------

void SpeakerManager::resetLocked(bool keepIfPermanent, Section& section) {
  for (auto& [id, speaker] : speakerDatabase_)
    if (!keepIfPermanent || !speaker->isPermanent) section.drop(std::move(speaker));
  if (keepIfPermanent) {
    // The records dropped above were moved out and left null pointers in the map. They have to go
    // within the same write section, since other methods dereference records without a check.
    std::erase_if(speakerDatabase_, [](const auto& entry) { return entry.second == nullptr; });
    setCountersFromRecords();
  } else {
    speakerDatabase_.clear();
    nextSpeakerId_ = 1;
    highestSpeakerId_ = 0;
    idsExhausted_ = false;
  }
  logger_.info("Speaker database reset");
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                                             SpeakerInitializationMode mode, bool preserveIfPermanent) {
  // The reset has a section of its own that ends before the next one starts, so other threads may
  // write in between. The loop below still has to decide about ids that survived as permanent,
  // arrived meanwhile or occur twice in the list.
  if (mode == SpeakerInitializationMode::reset) {
    Section section(*this, Section::Kind::write);
    if (!section) return;
    resetLocked(preserveIfPermanent, section);
  }
  Section section(*this, Section::Kind::write);
  if (!section) return;
  for (const auto& incoming : speakers) {
    if (!incoming) continue;
    const Speaker& r = *incoming;
    if (r.currentEmbedding.size() != embeddingSize) {
      logger_.warning(
          fmt::format("Skipping speaker {} - invalid embedding size: {}", r.id, r.currentEmbedding.size()));
      continue;
    }
    auto found = speakerDatabase_.find(r.id);
    if (found == speakerDatabase_.end()) {
      // The map shares the caller's object instead of copying it, so later updates show in the
      // object the caller holds.
      speakerDatabase_.emplace(r.id, incoming);
    } else {
      const auto& existing = found->second;
      switch (mode) {
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + r.id + " is already initialized. Skipping new speaker.");
          continue;
        case SpeakerInitializationMode::merge:
          if (existing->isPermanent && preserveIfPermanent) {
            logger_.warning("Failed to merge Speaker " + r.id + " into Speaker " + existing->id +
                                     " because the existing speaker is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + r.id + " is already initialized. Merging with old speaker.");
          // The incoming name replaces the stored one. mergeWith reads the other record before it
          // writes, which covers a list that holds the very object already in the map.
          existing->mergeWith(r, r.name);
          break;
        case SpeakerInitializationMode::overwrite:
        case SpeakerInitializationMode::reset:
          if (existing->isPermanent && preserveIfPermanent) {
            logger_.warning("Failed to overwrite Speaker " + r.id + " because it is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + r.id + " is already initialized. Overwriting old speaker.");
          section.drop(std::exchange(found->second, incoming));
          break;
      }
    }
    logger_.info(
        fmt::format("Initialized known speaker: {} with {} raw embeddings", r.id, r.rawEmbeddings.size()));
  }
  // The inserts above do not touch the counters, so without this recount createNewSpeaker could
  // reuse a number that was just loaded.
  setCountersFromRecords();
  logger_.info(
      fmt::format("Initialized with {} known speakers, next ID will be: {}", speakerDatabase_.size(), nextSpeakerId_));
}

// --- assignment ------------------------------------------------------------------------------

std::shared_ptr<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                       float /*confidence*/, std::optional<float> threshold,
                                                       const std::optional<std::string>& newName) {
  if (embedding.size() != embeddingSize) {
    logger_.error(fmt::format("Invalid embedding size: {}", embedding.size()));
    return nullptr;
  }
  // The negated test below refuses NaN as well as zero, since a NaN fails every comparison; values
  // so small that their squares vanish in a float are refused with them.
  float energy = 0;
  for (float x : embedding) energy += x * x;
  // Such a speaker is at infinite distance from everything and could never be matched again.
  if (!(energy > 0)) {
    logger_.error("Refusing an embedding without magnitude: no speaker could ever match it");
    return nullptr;
  }
  const std::vector<float> n = VDSPOperations::l2Normalize(embedding);
  // The overridable settings are the caller's code: read before the lock is taken.
  const float t = threshold.value_or(speakerThreshold());
  const float refineBelow = embeddingThreshold();
  const float minSpeech = minSpeechDuration();

  Section section(*this, Section::Kind::write);
  if (!section) return nullptr;
  // The search starts at infinity and compares strictly, so a record at infinite or NaN distance
  // is never chosen, and of two equally near records the first in key order wins. The pointer
  // refers to a map key, which stays put while the section is held.
  const std::string* nearestId = nullptr;
  float nearest = kInfinity;
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float d = SpeakerUtilities::cosineDistance(n, speaker->currentEmbedding);
    if (d < nearest) {
      nearest = d;
      nearestId = &id;
    }
  }
  // With a threshold of 0.6 and an embedding threshold of 0.4, a distance of 0.3 matches and
  // refines the voice, 0.5 matches but only adds speech time, and 0.6 is no match. Search and
  // update share one write section, so no other writer can remove the record between them.
  if (nearestId && nearest < t) {
    const std::string id = *nearestId;
    updateExistingSpeaker(id, n, speechDuration, nearest, refineBelow);
    auto it = speakerDatabase_.find(id);
    return it == speakerDatabase_.end() ? nullptr : it->second;
  }
  // Reached when no record is near enough. Speech of exactly the minimum length is enough for a
  // new speaker; anything shorter returns null and leaves the database unchanged.
  if (!(speechDuration < minSpeech)) {
    auto id = createNewSpeaker(n, speechDuration, nearest, newName, false);
    if (!id) return nullptr;
    return speakerDatabase_.at(*id);
  }
  logger_.debug("Audio segment too short (" + SpeakerUtilities::floatText(speechDuration) +
                         "s) to create new speaker");
  return nullptr;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance, float embeddingThreshold) {
  auto it = speakerDatabase_.find(speakerId);
  if (it == speakerDatabase_.end()) {
    logger_.error("Speaker " + speakerId + " not found in database");
    return;
  }
  Speaker& speaker = *it->second;
  // A close match changes the embedding, the history and updateCount through updateMainEmbedding,
  // which adds the duration itself. A looser one adds only duration and a new updatedAt, so it
  // cannot pull the stored voice towards a doubtful sample, yet it counts as activity for
  // removeSpeakersInactive.
  if (distance < embeddingThreshold) {
    float energy = 0;
    for (float x : embedding) energy += x * x;
    if (energy > 0.01f) speaker.updateMainEmbedding(duration, embedding, UUID(), 0.9f);
  } else {
    speaker.duration += duration;
    speaker.updatedAt = now();
  }
}

std::optional<std::string> SpeakerManager::createNewSpeaker(const std::vector<float>& embedding, float duration,
                                                            float distanceToClosest,
                                                            const std::optional<std::string>& name, bool isPermanent) {
  if (idsExhausted_) {
    logger_.error("No speaker id left: the largest numeric id is in use");
    return std::nullopt;
  }
  const std::vector<float> n = VDSPOperations::l2Normalize(embedding);
  // nextSpeakerId_ lies above the numeric keys in use, so the map slot filled further down is
  // free. noteNumericId moves the counter on: number 8 leaves 9 behind, and the largest 64-bit
  // number can be given out once before idsExhausted_ blocks the next call.
  const std::int64_t number = nextSpeakerId_;
  const std::string id = std::to_string(number);
  noteNumericId(number);
  const Date t = now();
  auto speaker = std::make_shared<Speaker>(id, name ? *name : "Speaker " + id, n, duration, t, t, isPermanent);
  // The first sample goes into the history too. Without it the next update would rebuild the main
  // embedding from the second sample alone.
  speaker->addRawEmbedding(RawEmbedding(UUID(), n, now()));
  speakerDatabase_[id] = std::move(speaker);
  logger_.info("Created new speaker " + id +
                        " (distance to closest: " + SpeakerUtilities::floatText(distanceToClosest) + ")");
  return id;
}

// --- searches --------------------------------------------------------------------------------

SpeakerMatch SpeakerManager::findSpeaker(const std::vector<float>& embedding, std::optional<float> threshold) const {
  // Unlike assignSpeaker, this search accepts a distance equal to the threshold and changes
  // nothing. A refused section, an empty database and a nearest record that is too far all give
  // the same answer: no id and infinity.
  const float t = threshold.value_or(speakerThreshold());
  Section section(*this, Section::Kind::read);
  if (!section) return {std::nullopt, kInfinity};
  const std::string* nearestId = nullptr;
  float nearest = kInfinity;
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float d = SpeakerUtilities::cosineDistance(embedding, speaker->currentEmbedding);
    if (d < nearest) {
      nearest = d;
      nearestId = &id;
    }
  }
  if (nearestId && nearest <= t) return {*nearestId, nearest};
  return {std::nullopt, kInfinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding,
                                                                                std::optional<float> threshold) const {
  const float t = threshold.value_or(speakerThreshold());
  Section section(*this, Section::Kind::read);
  if (!section) return {};
  std::vector<std::pair<std::string, float>> matches;
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float d = SpeakerUtilities::cosineDistance(embedding, speaker->currentEmbedding);
    // A NaN distance fails this test and is left out, which the sort below depends on, since NaN
    // has no place in an ordering. Equal distances keep key order because the sort is stable.
    if (d <= t) matches.emplace_back(id, d);
  }
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return matches;
}

// Pairs each shared record with a copy made in the same read: predicates look at the copy, and
// removeSpeakers can tell by the pointer whether the record was replaced. A refused read looks
// like an empty database.
std::vector<std::pair<std::shared_ptr<Speaker>, Speaker>> SpeakerManager::recordsAndCopies() const {
  std::vector<std::pair<std::shared_ptr<Speaker>, Speaker>> records;
  Section section(*this, Section::Kind::read);
  if (!section) return records;
  records.reserve(speakerDatabase_.size());
  for (const auto& [id, speaker] : speakerDatabase_) records.emplace_back(speaker, *speaker);
  return records;
}

// The local shared_ptr keeps the Lifetime alive even if the database is destroyed while the
// predicate runs. After an empty answer the ids found so far are discarded.
std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
  // The predicate is the caller's code: asked with the database unlocked, about copies taken
  // inside one read (it may call back into the database).
  const std::shared_ptr<Lifetime> lifetime = lifetime_;
  std::vector<std::string> ids;
  for (const auto& [record, copy] : recordsAndCopies()) {
    const auto answer = ask(predicate, copy, *lifetime);
    if (!answer) return {};
    if (*answer) ids.push_back(copy.id);
  }
  return ids;
}

// --- reads -----------------------------------------------------------------------------------

bool SpeakerManager::hasSpeaker(const std::string& id) const {
  Section section(*this, Section::Kind::read);
  return section && speakerDatabase_.count(id) > 0;
}

std::int64_t SpeakerManager::speakerCount() const {
  Section section(*this, Section::Kind::read);
  return section ? static_cast<std::int64_t>(speakerDatabase_.size()) : 0;
}

// Takes no lock, so the caller must hold a section. Byte order is not numeric order: "10" comes
// before "2".
std::vector<std::string> SpeakerManager::sortedIds(bool permanentOnly) const {
  std::vector<std::string> ids;
  for (const auto& [id, speaker] : speakerDatabase_)
    if (!permanentOnly || speaker->isPermanent) ids.push_back(id);
  std::sort(ids.begin(), ids.end());  // byte order
  return ids;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  Section section(*this, Section::Kind::read);
  return section ? sortedIds(false) : std::vector<std::string>{};
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  Section section(*this, Section::Kind::read);
  return section ? sortedIds(true) : std::vector<std::string>{};
}

// The map is a copy but its records are the stored ones, so later updates show through it, whereas
// currentEmbeddings and sendableSpeakers return values that stay as they were at the read.
std::map<std::string, std::shared_ptr<Speaker>> SpeakerManager::getAllSpeakers() const {
  Section section(*this, Section::Kind::read);
  return section ? speakerDatabase_ : Map{};
}

std::vector<std::shared_ptr<Speaker>> SpeakerManager::getSpeakerList() const {
  Section section(*this, Section::Kind::read);
  std::vector<std::shared_ptr<Speaker>> list;
  if (!section) return list;
  list.reserve(speakerDatabase_.size());
  for (const auto& [id, speaker] : speakerDatabase_) list.push_back(speaker);
  return list;
}

std::shared_ptr<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  Section section(*this, Section::Kind::read);
  if (!section) return nullptr;
  auto it = speakerDatabase_.find(id);
  return it == speakerDatabase_.end() ? nullptr : it->second;
}

std::map<std::string, std::vector<float>> SpeakerManager::currentEmbeddings() const {
  Section section(*this, Section::Kind::read);
  std::map<std::string, std::vector<float>> embeddings;
  if (!section) return embeddings;
  for (const auto& [id, speaker] : speakerDatabase_) embeddings.emplace(id, speaker->currentEmbedding);
  return embeddings;
}

std::vector<SendableSpeaker> SpeakerManager::sendableSpeakers() const {
  Section section(*this, Section::Kind::read);
  std::vector<SendableSpeaker> list;
  if (!section) return list;
  list.reserve(speakerDatabase_.size());
  for (const auto& [id, speaker] : speakerDatabase_) list.push_back(speaker->toSendable());
  return list;
}

std::optional<SendableSpeaker> SpeakerManager::sendableSpeaker(const std::string& id) const {
  Section section(*this, Section::Kind::read);
  if (!section) return std::nullopt;
  auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) return std::nullopt;
  return it->second->toSendable();
}

std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const {
  Section section(*this, Section::Kind::read);
  return section ? sortedIds(false) : std::vector<std::string>{};
}

GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
  Section section(*this, Section::Kind::read);
  if (!section || speakerDatabase_.empty()) return {};
  GlobalSpeakerStats stats;
  stats.totalSpeakers = static_cast<std::int64_t>(speakerDatabase_.size());
  std::int64_t updates = 0;
  for (const auto& [id, speaker] : speakerDatabase_) {
    stats.totalDuration += speaker->duration;
    updates += speaker->updateCount;
    if (!speaker->rawEmbeddings.empty()) ++stats.speakersWithHistory;
  }
  // Two speakers with update counts 4 and 6 give 10 / 2 / 10 = 0.5. Counts of 30 and 10 give 2.0,
  // which the result caps at 1 while the log line shows it uncapped.
  const float average = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
  logger_.info(
      fmt::format("Global stats - Speakers: {}, Duration: {:.1f}s, Avg confidence: {:.2f}, With history: {}",
                  stats.totalSpeakers, stats.totalDuration, average, stats.speakersWithHistory));
  stats.averageConfidence = std::min(average, 1.0f);
  return stats;
}

// --- maintenance -----------------------------------------------------------------------------

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  Section section(*this, Section::Kind::write);
  if (!section) return;
  auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  // The flag does not freeze the record: assignments still update it, and merges and removals heed
  // it only as their own arguments say.
  it->second->isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
  Section section(*this, Section::Kind::write);
  if (!section) return;
  auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + id + ".");
  it->second->isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
  Section section(*this, Section::Kind::write);
  if (!section) return;
  for (auto& [id, speaker] : speakerDatabase_) speaker->isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
  // Merging a speaker into itself would double its totals and then erase it, so equal ids return
  // before anything is locked.
  if (sourceId == destinationId) return;
  Section section(*this, Section::Kind::write);
  if (!section) return;
  auto source = speakerDatabase_.find(sourceId);
  auto destination = speakerDatabase_.find(destinationId);
  if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) return;
  // Only the source is tested, since it is the one that disappears. A missing mergedName leaves
  // the destination's name as it is.
  if (stopIfPermanent && source->second->isPermanent) return;
  destination->second->mergeWith(*source->second, mergedName);
  section.drop(std::move(source->second));
  speakerDatabase_.erase(source);
}

std::vector<MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                              bool excludeIfBothPermanent) const {
  const float t = threshold.value_or(speakerThreshold());
  Section section(*this, Section::Kind::read);
  if (!section) return {};
  std::vector<const Speaker*> records;
  records.reserve(speakerDatabase_.size());
  for (const auto& [id, speaker] : speakerDatabase_) records.push_back(speaker.get());
  std::vector<MergeablePair> pairs;
  // Written as i + 1 < size because size - 1 would wrap to a huge number for an empty database.
  // Each pair is compared once: three records give 1-2, 1-3 and 2-3.
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    for (size_t j = i + 1; j < records.size(); ++j) {
      const Speaker& a = *records[i];
      const Speaker& b = *records[j];
      if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + a.id + " and " + b.id + " as both are permanent");
        continue;
      }
      const float d = SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding);
      // The second id is the permanent speaker when exactly one of the two is, so a caller who
      // merges the first into the second keeps it. With neither permanent, the second is the one
      // earlier in key order.
      if (d < t) pairs.push_back(b.isPermanent ? MergeablePair{a.id, b.id} : MergeablePair{b.id, a.id});
    }
  }
  return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  Section section(*this, Section::Kind::write);
  if (!section) return;
  auto it = speakerDatabase_.find(id);
  if (keepIfPermanent && it != speakerDatabase_.end() && it->second->isPermanent) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  section.drop(std::move(it->second));
  speakerDatabase_.erase(it);
  logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(Date since, bool keepIfPermanent) {
  Section section(*this, Section::Kind::write);
  if (!section) return;
  // The loop walks a copy because erasing the current entry of the map itself would invalidate the
  // iterator and the id used in the log line. The copy is destroyed before the section unlocks, so
  // drop is still needed to carry the records past the lock.
  const Map snapshot = speakerDatabase_;
  for (const auto& [id, speaker] : snapshot) {
    // A record updated exactly at the cutoff stays. For the overload below, 3600 seconds of
    // inactivity put that cutoff one hour before now.
    if (!(speaker->updatedAt < since)) continue;
    if (keepIfPermanent && speaker->isPermanent) continue;
    section.drop(speaker);
    speakerDatabase_.erase(id);
    logger_.info("Removing speaker " + id + " due to inactivity");
  }
}

void SpeakerManager::removeSpeakersInactive(std::chrono::duration<double> inactiveFor, bool keepIfPermanent) {
  const Date cutoff = now() - std::chrono::duration_cast<Date::duration>(inactiveFor);
  removeSpeakersInactive(cutoff, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
  // The predicate is the caller's code, asked with nothing held about copies. The write step
  // removes only on answers about records exactly as they are stored then: a record changed,
  // replaced or stored since its question (an assignment or a merge meanwhile) is asked again,
  // with nothing held, for a few rounds; one still changing after them is kept.
  struct Answer {
    std::shared_ptr<Speaker> record;
    Speaker asked;
    bool remove;
  };
  const std::shared_ptr<Lifetime> lifetime = lifetime_;
  std::map<std::string, Answer> answers;
  // Removed records die here, after the locks are let go (one may be the caller's object).
  std::vector<std::shared_ptr<Speaker>> removed;
  auto toAsk = recordsAndCopies();
  for (int round = 1;; ++round) {
    for (auto& [record, copy] : toAsk) {
      const auto remove = ask(predicate, copy, *lifetime);
      if (!remove) return;
      std::string id = copy.id;
      // Erase and emplace stand in for an assignment, because the const id makes a Speaker
      // unassignable. The key is copied out before the copy moves into the answer.
      answers.erase(id);
      answers.emplace(std::move(id), Answer{std::move(record), std::move(copy), *remove});
    }
    toAsk.clear();
    // The database may have ended since the last answer, so this is checked again before the mutex
    // is touched. stillThere is declared ahead of the section and therefore goes out of scope
    // after it has unlocked.
    const auto stillThere = lifetime->touch();
    if (!stillThere) return;
    Section section(*this, Section::Kind::write);
    if (!section) return;
    // An answer counts only for the same object with the same contents. It holds a shared_ptr to
    // the record it was given for, so a replacement cannot reuse that address and be mistaken for
    // it. Records stored since the last round have no answer and are asked about too.
    for (const auto& [id, speaker] : speakerDatabase_) {
      const auto answer = answers.find(id);
      if (answer == answers.end() || answer->second.record != speaker || !sameRecord(*speaker, answer->second.asked))
        toAsk.emplace_back(speaker, *speaker);
    }
    // Nothing is removed while questions are open and rounds remain. If one of three records
    // changed in round 1, round 2 asks about that one alone, and if all three then stand, their
    // answers are carried out together. The continue leaves the scope and so unlocks before the
    // predicate runs again.
    if (!toAsk.empty() && round < kRemovalRounds) continue;
    std::string stillChanging;
    for (const auto& [record, copy] : toAsk) {
      stillChanging += (stillChanging.empty() ? "" : ", ") + copy.id;
      answers.erase(copy.id);
    }
    if (!stillChanging.empty())
      logger_.warning(fmt::format("Keeping speakers still changing after {} rounds of the removal's predicate: {}",
                                  kRemovalRounds, stillChanging));
    // Walks the database and not the answers, so a record that another thread removed meanwhile is
    // simply not met. A record whose answer was erased above fails the lookup and stays.
    for (auto it = speakerDatabase_.begin(); it != speakerDatabase_.end();) {
      const auto answer = answers.find(it->first);
      if (answer == answers.end() || !answer->second.remove || (keepIfPermanent && it->second->isPermanent)) {
        ++it;
        continue;
      }
      logger_.info("Removing speaker " + it->first + " based on predicate");
      removed.push_back(std::move(it->second));
      it = speakerDatabase_.erase(it);
    }
    return;
  }
}

void SpeakerManager::removeSpeakers(const Predicate& predicate) { removeSpeakers(predicate, true); }

// The name is not passed on: an existing record keeps its own, and a new one is named after its
// id.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  upsertSpeaker(speaker.id, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings, speaker.updateCount,
                speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent) {
  Section section(*this, Section::Kind::write);
  if (!section) return;
  const Date t = now();
  auto it = speakerDatabase_.find(id);
  if (it != speakerDatabase_.end()) {
    Speaker& s = *it->second;
    // Fields are replaced, not merged, except that the name and createdAt stay and permanence,
    // once set, is not taken away. The embedding is stored as given, without normalising or a
    // rebuild from the history.
    s.currentEmbedding = currentEmbedding;
    s.duration = duration;
    s.rawEmbeddings = rawEmbeddings;
    s.updateCount = updateCount;
    s.updatedAt = updatedAt.value_or(t);
    s.isPermanent = s.isPermanent || isPermanent;
    logger_.info("Updated existing speaker: " + id);
    return;
  }
  // Here the constructor does scale the embedding to unit length. The history is assigned directly
  // afterwards, because addRawEmbedding would rebuild the main embedding and overwrite updatedAt.
  auto speaker = std::make_shared<Speaker>(id, id, currentEmbedding, duration, createdAt.value_or(t),
                                           updatedAt.value_or(t), isPermanent);
  speaker->rawEmbeddings = rawEmbeddings;
  speaker->updateCount = updateCount;
  speakerDatabase_.emplace(id, std::move(speaker));
  // Raises the counter past a numeric id chosen by the caller: after "12" the next new speaker
  // gets at least 13.
  if (auto v = parseNumericSpeakerId(id)) noteNumericId(*v);
  logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::reset(bool keepIfPermanent) {
  Section section(*this, Section::Kind::write);
  if (!section) return;
  resetLocked(keepIfPermanent, section);
}

bool SpeakerManager::reassignSegment(const UUID& segmentId, const std::string& fromId, const std::string& toId) {
  Section section(*this, Section::Kind::write);
  if (!section) return false;
  auto from = speakerDatabase_.find(fromId);
  auto to = speakerDatabase_.find(toId);
  if (from == speakerDatabase_.end() || to == speakerDatabase_.end()) {
    logger_.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
    return false;
  }
  auto& source = from->second->rawEmbeddings;
  auto entry = std::find_if(source.begin(), source.end(), [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
  if (entry == source.end()) {
    logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + fromId);
    return false;
  }
  // Copied out first, since the erase shifts the entries behind it. The cap is not applied here
  // and neither main embedding is rebuilt; both speakers keep theirs until their next rebuild.
  // When fromId equals toId, the entry just moves to the end of the history.
  RawEmbedding moved = *entry;
  source.erase(entry);
  to->second->rawEmbeddings.push_back(std::move(moved));
  logger_.info("✅ Reassigned segment " + segmentId.uuidString() + " from " + fromId + " to " + toId);
  return true;
}

}  // namespace vornic

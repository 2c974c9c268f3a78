#pragma once
// A known voice of the speaker database: identity, display name, a unit-length main embedding,
// the speech time heard from it and a bounded history of the embeddings it was built from.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vornic/core/uuid.h"

namespace vornic {

using Date = std::chrono::system_clock::time_point;

// Dates in speaker JSON are seconds since 2001-01-01 00:00:00 UTC.
double secondsSinceReferenceDate(Date date);
Date dateFromReferenceSeconds(double seconds);

struct RawEmbedding {
  // Stores the embedding scaled to unit length.
  RawEmbedding(UUID segmentId, const std::vector<float>& embedding, Date timestamp);

  UUID segmentId;
  std::vector<float> embedding;
  Date timestamp;

  bool operator==(const RawEmbedding&) const = default;
  // The three keys are required; the embedding is kept as written.
  static RawEmbedding fromJSON(const nlohmann::json& j);
  nlohmann::json toJSON() const;

 private:
  RawEmbedding() = default;
};

struct SendableSpeaker;

// Shared by the database and its callers (std::shared_ptr<Speaker>). It has no lock of its
// own: the database changes it only inside its writes.
class Speaker {
 public:
  static constexpr size_t maxRawEmbeddings = 50;

  // A missing id becomes a new UUID string, a missing name the id, missing dates now.
  Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
          float duration, std::optional<Date> createdAt = std::nullopt, std::optional<Date> updatedAt = std::nullopt,
          bool isPermanent = false);

  const std::string id;
  std::string name;
  std::vector<float> currentEmbedding;  // unit length after every update
  float duration;                       // seconds of speech
  Date createdAt;
  Date updatedAt;
  std::int64_t updateCount = 1;
  std::vector<RawEmbedding> rawEmbeddings;  // at most 50 after any add
  bool isPermanent;

  // Folds one observation in: the history gains it, the main embedding becomes alpha x old +
  // (1 - alpha) x new. An embedding with a sum of squares of 0.01 or less changes nothing.
  void updateMainEmbedding(float duration, const std::vector<float>& embedding, const UUID& segmentId, float alpha);
  // Appends the entry as given, evicting the oldest entries down to the cap, and rebuilds the
  // main embedding. Gated like updateMainEmbedding.
  void addRawEmbedding(const RawEmbedding& entry);
  // Main embedding = normalised mean of the history entries of the first entry's length.
  void recalculateMainEmbedding();
  std::optional<RawEmbedding> removeRawEmbedding(const UUID& segmentId);
  // Takes the other's history (the newest 50 when there are more), speech time and update count.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);
  SendableSpeaker toSendable() const;

  // Identity is the id alone.
  bool operator==(const Speaker& other) const { return id == other.id; }

  // All nine keys are required; values are stored as written (no normalising, no trimming).
  static Speaker fromJSON(const nlohmann::json& j);
  nlohmann::json toJSON() const;
};

// An immutable snapshot for display and for handing across threads.
struct SendableSpeaker {
  SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding, Date createdAt,
                  Date updatedAt);
  // id: the speaker's id read as a decimal number, else a non-negative hash of it.
  explicit SendableSpeaker(const Speaker& speaker);

  std::int64_t id;
  std::string name;
  float duration;
  std::vector<float> mainEmbedding;
  Date createdAt;
  Date updatedAt;

  // name, else "Speaker #" + id.
  std::string label() const;
  // Equality compares id and name only.
  bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// A decimal 64-bit integer: optional sign, one or more ASCII digits, nothing else, in range.
std::optional<std::int64_t> parseNumericSpeakerId(const std::string& id);

}  // namespace vornic

template <>
struct std::hash<vornic::Speaker> {
  std::size_t operator()(const vornic::Speaker& s) const noexcept { return std::hash<std::string>()(s.id); }
};
template <>
struct std::hash<vornic::SendableSpeaker> {
  std::size_t operator()(const vornic::SendableSpeaker& s) const noexcept { return std::hash<std::int64_t>()(s.id); }
};

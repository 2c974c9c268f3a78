/*
 * Keeps the main embedding of a speaker in step with its bounded history of observations, and
 * carries both to and from JSON. An observation enters through updateMainEmbedding, which hands it
 * to addRawEmbedding for eviction, storage and a rebuild of the main embedding, then blends it in
 * once more; a merge or a removal ends in the same rebuild. Reading runs through the field
 * helpers, which check numbers before narrowing them and throw on a bad one, and it bypasses the
 * normalising constructors so that saved vectors come back unchanged.
 */
#include "vornic/diarizer/speaker/speaker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vornic/core/json_text.h"
#include "vornic/diarizer/core/vdsp_operations.h"

namespace vornic {

namespace {
// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr double kReferenceDateUnixSeconds = 978307200.0;

float sumOfSquares(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

// Too little energy to say anything about a voice (NaN counts as too little).
bool belowEnergyGate(const std::vector<float>& v) { return !(sumOfSquares(v) > 0.01f); }

Date now() { return std::chrono::system_clock::now(); }

// A saved database is outside input, and the JSON reader converts out-of-range numbers
// silently (beyond a float's range, wrapped or truncated into an integer, or into a date the
// clock cannot hold): every number is checked as written before it becomes a field.
[[noreturn]] void outOfRange(const std::string& field, const nlohmann::json& value, const std::string& what) {
  throw std::invalid_argument(field + " must be " + what + ", not " + jsonQuote(value));
}

float floatField(const nlohmann::json& value, const std::string& field, bool nonNegative = false) {
  const double d = value.get<double>();
  // The test is negated so that a NaN, which fails every comparison, is refused too. It runs on
  // the double because converting one beyond a float's range is undefined in C++: 1e39 is refused
  // here, 1e38 passes.
  if (!(std::isfinite(d) && std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max())))
    outOfRange(field, value, "a number within the range of a 32-bit float");
  if (nonNegative && d < 0) outOfRange(field, value, "a number of seconds not below 0");
  return static_cast<float>(d);
}

// Read in place: a copy of a value nested deep would overflow the stack.
std::vector<float> embeddingField(const nlohmann::json& j, const char* key) {
  const auto& values = j.at(key);
  // The library lets a loop run over a single number as if it were a one-element array, so without
  // this check 0.5 would pass for an embedding of length 1.
  if (!values.is_array())
    throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + values.type_name(),
                                             &values);
  std::vector<float> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(floatField(v, key));
  return out;
}

// The whole seconds either side of 1970 that a Date holds.
constexpr double kClockSeconds =
    static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count());

Date dateField(const nlohmann::json& j, const char* key) {
  const auto& value = j.at(key);
  const double seconds = value.get<double>();
  // The limit is tested on the Unix value, since that is what gets converted to clock ticks; a
  // JSON value of 0 becomes 978307200 here. Negative values, dates before 2001, are accepted.
  const double unix = seconds + kReferenceDateUnixSeconds;
  if (!(unix >= -kClockSeconds && unix <= kClockSeconds))
    outOfRange(key, value, "a date the clock holds (years 1677 to 2262)");
  return dateFromReferenceSeconds(seconds);
}

// Far above any real count (one update a second for a century is 3.2e9), and small enough
// that the sums and increments of every record a database can hold stay within 64 bits.
constexpr std::uint64_t kMaxUpdateCount = std::numeric_limits<std::uint32_t>::max();

std::int64_t updateCountField(const nlohmann::json& j) {
  const auto& value = j.at("updateCount");
  const double d = value.get<double>();
  std::optional<std::uint64_t> count;
  // The number forms are handled apart so that no value is converted before it is known to fit.
  // Parsed text 3 arrives as unsigned, while toJSON builds a signed integer, so a value read back
  // without passing through text takes the second branch. 3.0 is taken as 3; -1 and 2.5 leave
  // count empty, and 5000000000 exceeds the limit, so these three are refused.
  if (value.is_number_unsigned()) {
    count = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0) count = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else if (std::isfinite(d) && d >= 0 && d <= static_cast<double>(kMaxUpdateCount) && std::floor(d) == d) {
    count = static_cast<std::uint64_t>(d);
  }
  if (!count || *count > kMaxUpdateCount)
    outOfRange("updateCount", value, "a whole number from 0 to " + std::to_string(kMaxUpdateCount));
  return static_cast<std::int64_t>(*count);
}
}  // namespace

double secondsSinceReferenceDate(Date date) {
  const double unix = std::chrono::duration<double>(date.time_since_epoch()).count();
  return unix - kReferenceDateUnixSeconds;
}

Date dateFromReferenceSeconds(double seconds) {
  const std::chrono::duration<double> unix(seconds + kReferenceDateUnixSeconds);
  // Rounds to the nearest tick, where a plain cast would cut off the fraction. A double near 1.7e9
  // seconds steps by about 0.24 microseconds, so finer digits of a date do not survive a save and
  // a load.
  return Date(std::chrono::round<Date::duration>(unix));
}

RawEmbedding::RawEmbedding(UUID segmentId_, const std::vector<float>& embedding_, Date timestamp_)
    : segmentId(segmentId_), embedding(VDSPOperations::l2Normalize(embedding_)), timestamp(timestamp_) {}

RawEmbedding RawEmbedding::fromJSON(const nlohmann::json& j) {
  RawEmbedding r;
  const auto idText = j.at("segmentId").get<std::string>();
  const auto id = UUID::fromString(idText);
  if (!id) throw std::invalid_argument("segmentId is not a UUID: " + idText);
  r.segmentId = *id;
  r.embedding = embeddingField(j, "embedding");
  r.timestamp = dateField(j, "timestamp");
  return r;
}

nlohmann::json RawEmbedding::toJSON() const {
  return nlohmann::json{{"segmentId", segmentId.uuidString()},
                        {"embedding", embedding},
                        {"timestamp", secondsSinceReferenceDate(timestamp)}};
}

namespace {
std::string resolvedId(const std::optional<std::string>& id) { return id ? *id : UUID().uuidString(); }
}  // namespace

// The name falls back on the id member, which works because id is declared before name and so is
// initialised first. An empty name that is passed in stays empty; only a missing one is replaced.
Speaker::Speaker(std::optional<std::string> id_, std::optional<std::string> name_,
                 const std::vector<float>& currentEmbedding_, float duration_, std::optional<Date> createdAt_,
                 std::optional<Date> updatedAt_, bool isPermanent_)
    : id(resolvedId(id_)),
      name(name_ ? *name_ : id),
      currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding_)),
      duration(duration_),
      isPermanent(isPermanent_) {
  const Date t = now();  // one clock reading for both dates
  createdAt = createdAt_.value_or(t);
  updatedAt = updatedAt_.value_or(t);
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding, const UUID& segmentId,
                                  float alpha) {
  // Tested before normalising, because scaling to unit length would hide how weak the input was:
  // {0.05, 0.05} sums to 0.005 and is ignored, its duration included.
  if (belowEnergyGate(embedding)) return;
  const std::vector<float> n = VDSPOperations::l2Normalize(embedding);
  addRawEmbedding(RawEmbedding(segmentId, n, now()));
  // addRawEmbedding has already rebuilt currentEmbedding as the mean of the history, the new entry
  // included, so the blend starts from that mean. With {1, 0} in the history, a new {0, 1} and
  // alpha 0.9, the mean is {0.707, 0.707}, the blend {0.636, 0.736} and the result {0.654, 0.757}.
  // When the lengths differ there is no blend, yet duration and updateCount still grow.
  if (currentEmbedding.size() == n.size()) {
    std::vector<float> blended(n.size());
    for (size_t i = 0; i < n.size(); ++i) blended[i] = alpha * currentEmbedding[i] + (1 - alpha) * n[i];
    currentEmbedding = VDSPOperations::l2Normalize(blended);
  }
  duration += segmentDuration;
  updatedAt = now();
  updateCount += 1;
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
  if (belowEnergyGate(entry.embedding)) return;
  // Evict by timestamp, not by position: a merged history is newest first. And a history that
  // an insertion or a reassignment left above the cap comes back down to it.
  while (!rawEmbeddings.empty() && rawEmbeddings.size() >= maxRawEmbeddings) {
    auto oldest = std::min_element(rawEmbeddings.begin(), rawEmbeddings.end(),
                                   [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp < b.timestamp; });
    rawEmbeddings.erase(oldest);
  }
  rawEmbeddings.push_back(entry);
  recalculateMainEmbedding();
}

void Speaker::recalculateMainEmbedding() {
  // An emptied history leaves the last main embedding and updatedAt in place, so a speaker keeps
  // its voice after its last entry is removed.
  if (rawEmbeddings.empty() || rawEmbeddings.front().embedding.empty()) return;
  const size_t d = rawEmbeddings.front().embedding.size();
  std::vector<float> sum(d, 0.0f);
  size_t used = 0;
  for (const auto& entry : rawEmbeddings) {
    // Entries of another length are left out of both the sum and the divisor: with lengths 256,
    // 256 and 128 the divisor is 2. The first entry matches itself, so used is at least 1.
    if (entry.embedding.size() != d) continue;
    for (size_t i = 0; i < d; ++i) sum[i] += entry.embedding[i];
    ++used;
  }
  for (float& x : sum) x /= static_cast<float>(used);
  currentEmbedding = VDSPOperations::l2Normalize(sum);
  updatedAt = now();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const UUID& segmentId) {
  auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                         [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
  if (it == rawEmbeddings.end()) return std::nullopt;
  RawEmbedding removed = *it;
  rawEmbeddings.erase(it);
  recalculateMainEmbedding();
  return removed;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  // Read everything of the other first: it may be this very object.
  std::vector<RawEmbedding> joined = rawEmbeddings;
  // Own entries come first, so they set the length that recalculateMainEmbedding averages over
  // when nothing is trimmed, and they win ties in the stable sort. 30 own and 25 other entries
  // make 55; the 5 oldest go.
  joined.insert(joined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
  const float otherDuration = other.duration;
  const std::int64_t otherUpdates = other.updateCount;
  if (joined.size() > maxRawEmbeddings) {
    std::stable_sort(joined.begin(), joined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    joined.erase(joined.begin() + maxRawEmbeddings, joined.end());
  }
  rawEmbeddings = std::move(joined);
  duration += otherDuration;
  if (keepName) name = *keepName;
  recalculateMainEmbedding();
  updatedAt = now();
  updateCount += otherUpdates;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

Speaker Speaker::fromJSON(const nlohmann::json& j) {
  std::vector<RawEmbedding> history;
  for (const auto& entry : j.at("rawEmbeddings")) history.push_back(RawEmbedding::fromJSON(entry));
  Speaker s(j.at("id").get<std::string>(), j.at("name").get<std::string>(), {},
            floatField(j.at("duration"), "duration", true), dateField(j, "createdAt"), dateField(j, "updatedAt"),
            j.at("isPermanent").get<bool>());
  s.currentEmbedding = embeddingField(j, "currentEmbedding");
  s.updateCount = updateCountField(j);
  s.rawEmbeddings = std::move(history);
  return s;
}

nlohmann::json Speaker::toJSON() const {
  nlohmann::json history = nlohmann::json::array();
  for (const auto& entry : rawEmbeddings) history.push_back(entry.toJSON());
  return nlohmann::json{{"id", id},
                        {"name", name},
                        {"currentEmbedding", currentEmbedding},
                        {"duration", duration},
                        {"createdAt", secondsSinceReferenceDate(createdAt)},
                        {"updatedAt", secondsSinceReferenceDate(updatedAt)},
                        {"updateCount", updateCount},
                        {"rawEmbeddings", std::move(history)},
                        {"isPermanent", isPermanent}};
}

std::optional<std::int64_t> parseNumericSpeakerId(const std::string& id) {
  const char* first = id.data();
  const char* last = id.data() + id.size();
  // from_chars takes a minus sign but no plus, so the plus is skipped by hand, and "+-5" is
  // refused here because the rest would read as -5. "+7" and "007" both give 7; "7a" stops early
  // and gives nothing.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') return std::nullopt;
  }
  if (first == last) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

SendableSpeaker::SendableSpeaker(std::int64_t id_, std::string name_, float duration_, std::vector<float> mainEmbedding_,
                                 Date createdAt_, Date updatedAt_)
    : id(id_),
      name(std::move(name_)),
      duration(duration_),
      mainEmbedding(std::move(mainEmbedding_)),
      createdAt(createdAt_),
      updatedAt(updatedAt_) {}

namespace {
std::int64_t sendableId(const std::string& id) {
  // A numeric id passes through as it is, so "-5" gives -5, and "7" and "007" share the id 7. The
  // hash below is only promised to be the same within one run of the program, so an id made from
  // it should not be stored.
  if (auto numeric = parseNumericSpeakerId(id)) return *numeric;
  // Clearing the sign bit keeps every hash non-negative (an absolute value overflows for the
  // most negative one).
  const std::uint64_t h = std::hash<std::string>()(id);
  return static_cast<std::int64_t>(h & static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}
}  // namespace

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(sendableId(speaker.id), speaker.name, speaker.duration, speaker.currentEmbedding,
                      speaker.createdAt, speaker.updatedAt) {}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace vornic

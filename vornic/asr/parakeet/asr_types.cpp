/*
 * Holds the default settings and their checks, and converts results and token timings to and from
 * JSON. The conversions are templates, so nlohmann's plain and ordered forms follow the same
 * rules; the overloads near the end make them visible to the library, which also calls them for
 * nested values. Writing leaves absent optional members out, and reading takes a missing key or
 * null as absent. toJSONString and asrResultFromJSONString wrap this for whole texts.
 */
#include "vornic/asr/parakeet/asr_types.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

#include "vornic/core/json_float.h"
#include "vornic/core/json_text.h"

namespace vornic {

// The defaults below are never destroyed: work that exit waits for may still read them while exit
// destroys static objects.
const TdtConfig& TdtConfig::defaultConfig() {
  static const auto* config = new TdtConfig{};
  return *config;
}

// Throws at the first bad field, so one call reports one problem. Zero passes for the counts; a
// boundarySearchFrames of 0 switches off the looser search in
// AsrManager::removeDuplicateTokenSequence. The bins are checked for presence, not for their
// values.
void TdtConfig::validate() const {
  if (maxSymbolsPerStep < 0) throw ASRError::processingFailed("Invalid TdtConfig: maxSymbolsPerStep must not be negative");
  if (boundarySearchFrames < 0)
    throw ASRError::processingFailed("Invalid TdtConfig: boundarySearchFrames must not be negative");
  if (maxTokensPerChunk < 0) throw ASRError::processingFailed("Invalid TdtConfig: maxTokensPerChunk must not be negative");
  if (consecutiveBlankLimit < 0)
    throw ASRError::processingFailed("Invalid TdtConfig: consecutiveBlankLimit must not be negative");
  if (durationBins.empty()) throw ASRError::processingFailed("Invalid TdtConfig: durationBins must not be empty");
}

const ASRConfig& ASRConfig::defaultConfig() {
  static const auto* config = new ASRConfig{};
  return *config;
}

void ASRConfig::validate() const {
  if (sampleRate <= 0) throw ASRError::processingFailed("Invalid ASRConfig: sampleRate must be positive");
  if (encoderHiddenSize <= 0) throw ASRError::processingFailed("Invalid ASRConfig: encoderHiddenSize must be positive");
  if (streamingThreshold < 0)
    throw ASRError::processingFailed("Invalid ASRConfig: streamingThreshold must not be negative");
  // Runs last, so an error in the outer settings is reported before one in the nested ones.
  tdtConfig.validate();
}

void throwTranscriptionExiting() {
  throw ASRError::processingFailed("Transcription not started: the process is exiting");
}

namespace {

template <typename Json>
void tokenToJson(Json& j, const TokenTiming& t) {
  // Starts from an empty object, dropping whatever `j` held. The order of the assignments is the
  // order of the keys in the ordered form; the plain form sorts them.
  j = Json::object();
  j["token"] = t.token;
  j["tokenId"] = t.tokenId;
  j["startTime"] = t.startTime;
  j["endTime"] = t.endTime;
  j["confidence"] = t.confidence;
}

// The JSON reader would cut an id to 32 bits and drop its fraction: it is taken only as written.
template <typename Json>
int tokenIdFromJson(const Json& value) {
  const double d = value.template get<double>();  // a type error for what is no number
  // Must come before the integer test, which is true for unsigned numbers too. Read as a signed
  // 64-bit value, 18446744073709551615 would turn into -1 and pass as an id.
  if (value.is_number_unsigned()) {
    if (value.template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max()))
      return static_cast<int>(value.template get<uint64_t>());
  } else if (value.is_number_integer()) {
    const auto i = value.template get<int64_t>();
    if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) return static_cast<int>(i);
  } else if (std::floor(d) == d && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()) {
    return static_cast<int>(d);
  }
  // Uses the library's own exception type, so a bad id can be caught together with its other JSON
  // errors.
  throw Json::out_of_range::create(406, "tokenId " + jsonQuote(value) + " is not a whole number within 32 bits", &value);
}

// All five members are required: at() throws for a missing one. Fields are filled in turn, so
// after an error `t` may be partly overwritten.
template <typename Json>
void tokenFromJson(const Json& j, TokenTiming& t) {
  t.token = j.at("token").template get<std::string>();
  t.tokenId = tokenIdFromJson(j.at("tokenId"));
  t.startTime = j.at("startTime").template get<double>();
  t.endTime = j.at("endTime").template get<double>();
  t.confidence = floatFromJson(j.at("confidence"), "confidence");
}

template <typename Json>
void resultToJson(Json& j, const ASRResult& r) {
  j = Json::object();
  j["text"] = r.text;
  j["confidence"] = r.confidence;
  j["duration"] = r.duration;
  j["processingTime"] = r.processingTime;
  // A present but empty list is written as [], an absent one not at all, and reading keeps that
  // difference.
  if (r.tokenTimings) {
    Json list = Json::array();
    for (const auto& t : *r.tokenTimings) {
      Json item;
      tokenToJson(item, t);
      list.push_back(std::move(item));
    }
    j["tokenTimings"] = std::move(list);
  }
  if (r.performanceMetrics) {
    // The metrics pass through the plain form and its text, which suits either target type. Their
    // keys therefore come out sorted even inside an ordered result.
    nlohmann::json metrics = *r.performanceMetrics;
    j["performanceMetrics"] = Json::parse(metrics.dump());
  }
  if (r.ctcDetectedTerms) j["ctcDetectedTerms"] = *r.ctcDetectedTerms;
  if (r.ctcAppliedTerms) j["ctcAppliedTerms"] = *r.ctcAppliedTerms;
}

// A missing key (or an explicit null) decodes as absent.
template <typename Json>
const Json* optionalMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  // Points into `j`, so it is valid only while `j` lives unchanged.
  return &*it;
}

template <typename Json>
void resultFromJson(const Json& j, ASRResult& r) {
  r.text = j.at("text").template get<std::string>();
  r.confidence = floatFromJson(j.at("confidence"), "confidence");
  r.duration = j.at("duration").template get<double>();
  r.processingTime = j.at("processingTime").template get<double>();
  // Each optional is cleared before it is read; otherwise an `r` used before would keep old values
  // for keys this JSON lacks.
  r.tokenTimings.reset();
  if (const Json* list = optionalMember(j, "tokenTimings"))
    r.tokenTimings = list->template get<std::vector<TokenTiming>>();
  r.performanceMetrics.reset();
  if (const Json* metrics = optionalMember(j, "performanceMetrics"))
    r.performanceMetrics = metrics->template get<ASRPerformanceMetrics>();
  r.ctcDetectedTerms.reset();
  if (const Json* terms = optionalMember(j, "ctcDetectedTerms"))
    r.ctcDetectedTerms = terms->template get<std::vector<std::string>>();
  r.ctcAppliedTerms.reset();
  if (const Json* terms = optionalMember(j, "ctcAppliedTerms"))
    r.ctcAppliedTerms = terms->template get<std::vector<std::string>>();
}

}  // namespace

// The two JSON forms are unrelated types, so each needs its own set of overloads. The library
// finds them through the namespace of TokenTiming and ASRResult, which is why they stand outside
// the unnamed one.
void to_json(nlohmann::json& j, const TokenTiming& t) { tokenToJson(j, t); }
void from_json(const nlohmann::json& j, TokenTiming& t) { tokenFromJson(j, t); }
void to_json(nlohmann::json& j, const ASRResult& r) { resultToJson(j, r); }
void from_json(const nlohmann::json& j, ASRResult& r) { resultFromJson(j, r); }
void to_json(nlohmann::ordered_json& j, const TokenTiming& t) { tokenToJson(j, t); }
void from_json(const nlohmann::ordered_json& j, TokenTiming& t) { tokenFromJson(j, t); }
void to_json(nlohmann::ordered_json& j, const ASRResult& r) { resultToJson(j, r); }
void from_json(const nlohmann::ordered_json& j, ASRResult& r) { resultFromJson(j, r); }

// The ordered form keeps the members in the order resultToJson writes them. dump() throws if a
// string is not valid UTF-8, and writes NaN or infinity as null.
std::string toJSONString(const ASRResult& result) {
  nlohmann::ordered_json j;
  to_json(j, result);
  return j.dump();
}

// Read into the unordered form: the reader takes members by name, and the ordered form's parser
// copies a member (with everything nested in it) each time the object it is in grows.
ASRResult asrResultFromJSONString(const std::string& text) {
  ASRResult result;
  // parse throws on malformed text and from_json on a missing or mistyped member. As `result` is
  // local, the caller never sees a half-filled one.
  from_json(nlohmann::json::parse(text), result);
  return result;
}

}  // namespace vornic

/*
 * Pins down the recogniser's plain value types: default settings and their validation, the JSON
 * form of results, the derived speed, rescoring and error texts. Everything is built in memory,
 * without models or audio files. Decoding is checked through both the sorted and the ordered JSON
 * type, since callers may use either and must get the same values and the same refusals.
 */
#include "vornic/asr/parakeet/asr_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <nlohmann/json.hpp>

namespace vornic {
namespace {

// Builds a fresh result on each call, so a test may change its copy freely. The values are given
// by position, so they depend on the order of the struct's fields. Performance metrics are left
// out, and 30.0 s of audio in 1.5 s of processing gives the speed of 20 used further down.
ASRResult sampleResult() {
  return ASRResult{"hello world",
                   0.9f,
                   30.0,
                   1.5,
                   std::vector<TokenTiming>{{" hello", 12, 0.0, 0.08, 0.9f}, {" world", 7, 0.08, 0.24, 0.8f}},
                   std::nullopt,
                   std::vector<std::string>{"Vornic"},
                   std::vector<std::string>{"Vornic"}};
}

TEST(AsrTypesTest, DefaultsMatchTheDocumentedValues) {
  const TdtConfig& tdt = TdtConfig::defaultConfig();
  EXPECT_TRUE(tdt.includeTokenDuration);
  EXPECT_EQ(tdt.maxSymbolsPerStep, 10);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(tdt.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tdt.blankId, 8192);
  EXPECT_EQ(tdt.boundarySearchFrames, 20);
  EXPECT_EQ(tdt.maxTokensPerChunk, 150);
  EXPECT_EQ(tdt.consecutiveBlankLimit, 5);
  const ASRConfig& asr = ASRConfig::defaultConfig();
  EXPECT_EQ(asr.sampleRate, 16000);
  EXPECT_EQ(asr.tdtConfig, tdt);
  EXPECT_EQ(asr.encoderHiddenSize, 1024);
  EXPECT_TRUE(asr.streamingEnabled);
  EXPECT_EQ(asr.streamingThreshold, 480000);
}

TEST(AsrTypesTest, NegativeBoundarySearchIsRefused) {
  ASRConfig config;
  // Everything else stays at its default, so the throw can only come from this value. It also
  // shows that validate() looks into the nested TDT settings. Zero is the smallest value accepted.
  config.tdtConfig.boundarySearchFrames = -1;
  EXPECT_THROW(config.validate(), ASRError);
  config.tdtConfig.boundarySearchFrames = 0;
  EXPECT_NO_THROW(config.validate());
}

TEST(AsrTypesTest, ResultWithoutOptionalsEncodesExactlyFourKeysAndDecodesBack) {
  ASRResult result{"hi", 0.5f, 2.0, 0.25, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  std::string text = toJSONString(result);
  // Empty optionals are left out, not written as null. The comparison is on the exact text, which
  // is steady because 0.5, 2.0 and 0.25 have exact binary forms.
  EXPECT_EQ(text, R"({"text":"hi","confidence":0.5,"duration":2.0,"processingTime":0.25})");
  ASRResult back = asrResultFromJSONString(text);
  EXPECT_EQ(back, result);
  EXPECT_FALSE(back.tokenTimings);
  EXPECT_FALSE(back.ctcAppliedTerms);
}

TEST(AsrTypesTest, FullResultRoundTripsInFieldOrder) {
  ASRResult result = sampleResult();
  ASRPerformanceMetrics metrics;
  metrics.encoderTime = 0.5;
  result.performanceMetrics = metrics;
  // ordered_json keeps the order in which keys were added, whereas plain json sorts them, so only
  // this type can show the order the encoder writes.
  nlohmann::ordered_json j = result;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime", "tokenTimings",
                                            "performanceMetrics", "ctcDetectedTerms", "ctcAppliedTerms"}));
  EXPECT_EQ(j["tokenTimings"][1]["token"], " world");
  // The result's own speed is computed by rtfx() and is not stored, so it must not appear as a
  // top-level key; the metrics carry a separate one.
  EXPECT_FALSE(j.contains("rtfx"));
  // Exact equality holds even for 0.9f: the float is widened to a double, printed with enough
  // digits to read back the same double, and narrowed to the same float.
  EXPECT_EQ(asrResultFromJSONString(j.dump()), result);
  // The unordered form decodes the same.
  nlohmann::json plain = result;
  EXPECT_EQ(plain.get<ASRResult>(), result);
}

TEST(AsrTypesTest, MissingOrMistypedRequiredKeysFailToDecode) {
  nlohmann::json timing = {{"token", "a"}, {"tokenId", 1}, {"startTime", 0.0}, {"endTime", 0.08}};
  EXPECT_THROW(timing.get<TokenTiming>(), nlohmann::json::exception);
  timing["confidence"] = 0.5;
  EXPECT_NO_THROW(timing.get<TokenTiming>());
  timing["tokenId"] = "one";
  EXPECT_THROW(timing.get<TokenTiming>(), nlohmann::json::exception);
  EXPECT_THROW(asrResultFromJSONString(R"({"text":"hi","confidence":0.5,"duration":2.0})"), nlohmann::json::exception);
  // A faulty element inside tokenTimings fails the whole result; it is not dropped from the list.
  EXPECT_THROW(asrResultFromJSONString(R"({"text":"hi","confidence":0.5,"duration":2.0,"processingTime":0.1,)"
                                       R"("tokenTimings":[{"token":"a"}]})"),
               nlohmann::json::exception);
}

TEST(AsrTypesTest, TokenIdsOutsideAnIntAreRefused) {
  // The reader cut a token id to 32 bits (2^32 read as 0) and dropped its fraction (1.5 read as 1).
  const std::pair<nlohmann::json, bool> ids[] = {
      {2147483647, true},  {2147483648u, false}, {-2147483648LL, true},           {-2147483649LL, false},
      {12.0, true},        {1.5, false},         {18446744073709551615u, false}, {1e300, false},
  };
  // The accepted ids end exactly at 2147483647 and -2147483648, and one step beyond either is
  // refused. 12.0 passes because it is whole. 18446744073709551615 is 2^64 - 1, which would turn
  // into -1, a valid looking id, if it were read as a signed 64-bit number before the range check.
  for (const auto& [id, accepted] : ids) {
    const nlohmann::json timing = {{"token", "a"}, {"tokenId", id}, {"startTime", 0.0}, {"endTime", 0.08},
                                   {"confidence", 0.5}};
    if (accepted) {
      EXPECT_EQ(timing.get<TokenTiming>().tokenId, id.get<int64_t>()) << id;
      // Going through text changes how the number is held: 2147483647 starts as a signed integer,
      // but the parser stores integers without a minus sign as unsigned. Both forms have to pass
      // the same check.
      EXPECT_EQ(nlohmann::ordered_json::parse(timing.dump()).get<TokenTiming>().tokenId, id.get<int64_t>()) << id;
    } else {
      EXPECT_THROW(timing.get<TokenTiming>(), nlohmann::json::out_of_range) << id;
      EXPECT_THROW(nlohmann::ordered_json::parse(timing.dump()).get<TokenTiming>(), nlohmann::json::out_of_range) << id;
    }
  }
}

TEST(AsrTypesTest, FloatsBeyondAFloatsRangeAreRefused) {
  // The reader turned a confidence, RTFx or peak memory beyond a float's range into an infinity.
  const auto metrics = [](const nlohmann::json& rtfx, const nlohmann::json& memory) {
    return nlohmann::json{{"preprocessorTime", 0.1}, {"encoderTime", 0.2}, {"decoderTime", 0.3},
                          {"totalProcessingTime", 0.6}, {"rtfx", rtfx}, {"peakMemoryMB", memory}};
  };
  const auto result = [](const nlohmann::json& confidence, const nlohmann::json& tokenConfidence,
                         const nlohmann::json& performance) {
    nlohmann::json timing = {{"token", "a"}, {"tokenId", 1}, {"startTime", 0.0}, {"endTime", 0.08},
                             {"confidence", tokenConfidence}};
    // array() makes the list explicit; with bare braces the library would have to work out which
    // kind of value is meant.
    return nlohmann::json{{"text", "a"}, {"confidence", confidence}, {"duration", 1.0}, {"processingTime", 0.1},
                          {"tokenTimings", nlohmann::json::array({timing})}, {"performanceMetrics", performance}};
  };
  const double largest = std::numeric_limits<float>::max();
  const std::pair<nlohmann::json, bool> results[] = {
      {result(largest, 0.5, metrics(20.0, 512.0)), true},
      {result(-largest, -largest, metrics(largest, largest)), true},
      {result(1e39, 0.5, metrics(20.0, 512.0)), false},
      {result(0.5, -1e300, metrics(20.0, 512.0)), false},
      {result(0.5, 0.5, metrics(1e300, 512.0)), false},
      {result(0.5, 0.5, metrics(20.0, 3.5e38)), false},
  };
  // Each refused row has a single value out of range, so the result's confidence, a token's
  // confidence, rtfx and peak memory are each checked alone. 3.5e38 lies just above the largest
  // float, about 3.4028e38. The limits themselves, positive and negative, are accepted.
  for (const auto& [json, accepted] : results) {
    if (accepted) {
      EXPECT_NO_THROW(json.get<ASRResult>()) << json;
      EXPECT_NO_THROW(nlohmann::ordered_json::parse(json.dump()).get<ASRResult>()) << json;
    } else {
      EXPECT_THROW(json.get<ASRResult>(), nlohmann::json::out_of_range) << json;
      EXPECT_THROW(nlohmann::ordered_json::parse(json.dump()).get<ASRResult>(), nlohmann::json::out_of_range) << json;
    }
  }
  nlohmann::json gpu = metrics(20.0, 512.0);
  // This key is optional: the accepted rows above decode without it. Once present, it is held to
  // the same range.
  gpu["gpuUtilization"] = 1e39;
  EXPECT_THROW(gpu.get<ASRPerformanceMetrics>(), nlohmann::json::out_of_range);
}

TEST(AsrTypesTest, RtfxAndRescoring) {
  ASRResult result = sampleResult();
  EXPECT_FLOAT_EQ(result.rtfx(), 20.0f);
  result.processingTime = 0;
  // No processing time gives an infinite speed, not an error, so code that prints or averages it
  // has to expect infinity.
  EXPECT_TRUE(std::isinf(result.rtfx()));

  // Passing nullopt clears the term lists the sample had; it does not mean "keep the old ones".
  // The token timings are carried over unchanged, so they still spell "hello" while the text now
  // says "hullo".
  ASRResult rescored = sampleResult().withRescoring("hullo world", std::nullopt, std::nullopt);
  EXPECT_EQ(rescored.text, "hullo world");
  EXPECT_FALSE(rescored.ctcDetectedTerms);
  EXPECT_FALSE(rescored.ctcAppliedTerms);
  EXPECT_EQ(rescored.tokenTimings, sampleResult().tokenTimings);
  EXPECT_EQ(rescored.confidence, 0.9f);
}

TEST(AsrTypesTest, ErrorDescriptions) {
  struct Case {
    ASRError error;
    ASRError::Kind kind;
    std::string description;
  };
  // Most texts put a fixed prefix before the detail, but unsupportedPlatform uses the caller's
  // message as it is. Errors that wrap another exception end with that exception's what(), and the
  // file path is shown without quotes even when it contains a space.
  const Case cases[] = {
      {ASRError::processingFailed("boom"), ASRError::Kind::processingFailed, "ASR processing failed: boom"},
      {ASRError::unsupportedPlatform("needs more cores"), ASRError::Kind::unsupportedPlatform, "needs more cores"},
      {ASRError::streamingConversionFailed(std::runtime_error("bad rate")), ASRError::Kind::streamingConversionFailed,
       "Streaming audio conversion failed: bad rate"},
      {ASRError::fileAccessFailed("/tmp/my file.wav", std::runtime_error("denied")),
       ASRError::Kind::fileAccessFailed, "Failed to access audio file at /tmp/my file.wav: denied"},
      {ASRError::notInitialized(), ASRError::Kind::notInitialized,
       "AsrManager not initialized. Call initialize() first."},
      {ASRError::invalidAudioData(), ASRError::Kind::invalidAudioData,
       "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
      {ASRError::modelLoadFailed(), ASRError::Kind::modelLoadFailed, "Failed to load Parakeet CoreML models."},
      {ASRError::modelCompilationFailed(), ASRError::Kind::modelCompilationFailed,
       "CoreML model compilation failed after recovery attempts."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.description);
  }
}

}  // namespace
}  // namespace vornic

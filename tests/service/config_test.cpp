/*
 * Checks how service settings are read from the environment and which limits are refused. The
 * environment tests hand ServiceConfig::fromEnvironment a lookup built by envOf from a small map,
 * so the real environment plays no part. They pin the defaults and show which values are accepted,
 * ignored or replaced. The last test builds limit structs by hand, runs validate on them, and pins
 * the one-line text that describe returns.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>
#include <stdexcept>
#include <functional>
#include <cmath>

#include "apps/quillo_ondrel/service_config.h"
#include "apps/quillo_ondrel/socket_server.h"
#include "apps/quillo_ondrel/speech.h"
#include "apps/quillo_ondrel/talkback.h"
#include "apps/quillo_ondrel/transcript_watcher.h"

namespace vornic::quillo {
namespace {

EnvironmentLookup envOf(std::map<std::string, std::string> vars) {
  // An absent name gives nullopt, while a name set to "" gives an empty string, and the tests
  // below rely on that difference. The map is copied into the function, so the argument may go
  // away.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ServiceConfigTest, DefaultsWhenNothingIsSet) {
  ServiceConfig c = ServiceConfig::fromEnvironment(envOf({}));
  EXPECT_EQ(c.CLEANUP_MODEL, "qwen3-vl:2b-instruct");
  EXPECT_TRUE(c.CLEANUP_ENABLED);
  EXPECT_EQ(c.DEFAULT_VOICE, "af_bella");
  EXPECT_FLOAT_EQ(c.VOICE_SPEED, 0.93f);
  EXPECT_EQ(c.TTS_ENGINE, "kokoro");
  EXPECT_EQ(c.CHATTERBOX_URL, "http://127.0.0.1:7175/speak");
  EXPECT_FALSE(c.CC_WATCH);
  EXPECT_STREQ(SOCK_PATH, "/tmp/quillo_ondrel.sock");
  EXPECT_STREQ(LOG_PATH, "/tmp/quillo_ondrel.log");
  EXPECT_STREQ(OLLAMA_URL, "http://127.0.0.1:11434/api/generate");
}

TEST(ServiceConfigTest, ValuesAreTakenAsGiven) {
  ServiceConfig c = ServiceConfig::fromEnvironment(envOf({{"QUILLO_CLEANUP_MODEL", ""},
                                                          {"QUILLO_VOICE", "am_adam"},
                                                          {"QUILLO_TTS", "chatterbox"},
                                                          {"QUILLO_CHATTERBOX_URL", "not a url"}}));
  // An empty value counts as set, so it replaces the default instead of restoring it. The address
  // is not checked at this stage either: "not a url" comes back unchanged.
  EXPECT_EQ(c.CLEANUP_MODEL, "");
  EXPECT_EQ(c.DEFAULT_VOICE, "am_adam");
  EXPECT_EQ(c.TTS_ENGINE, "chatterbox");
  EXPECT_EQ(c.CHATTERBOX_URL, "not a url");
}

TEST(ServiceConfigTest, OnlyZeroSwitchesCleanupOff) {
  // Only the exact text "0" switches cleanup off; "00" and " 0" are not read as numbers, so they
  // leave it on.
  for (const char* value : {"false", "no", "", "00", " 0", "1"}) {
    EXPECT_TRUE(ServiceConfig::fromEnvironment(envOf({{"QUILLO_CLEANUP", value}})).CLEANUP_ENABLED) << value;
  }
  EXPECT_FALSE(ServiceConfig::fromEnvironment(envOf({{"QUILLO_CLEANUP", "0"}})).CLEANUP_ENABLED);
}

TEST(ServiceConfigTest, OnlyOneStartsTheWatcher) {
  // The default is the other way round here: the watcher stays off unless the value is exactly
  // "1", so "01" does not start it.
  for (const char* value : {"true", "yes", "", "01", "on"}) {
    EXPECT_FALSE(ServiceConfig::fromEnvironment(envOf({{"QUILLO_CC_WATCH", value}})).CC_WATCH) << value;
  }
  EXPECT_TRUE(ServiceConfig::fromEnvironment(envOf({{"QUILLO_CC_WATCH", "1"}})).CC_WATCH);
}

// Before: any number was taken, so 0, a negative, "inf" or "nan" reached the synthesiser.
TEST(ServiceConfigTest, SpeedParsesTheWholeValueOrFallsBack) {
  struct Case {
    const char* value;
    float expected;
  };
  // Accepted speeds run from 0.1 to 10, both ends included, and the number must fill the whole
  // value. "0.09" and "10.5" fall just outside, "1e40" is too large for a float, and "1.2 " has
  // something left after the number. The rows with leading white space matter because the standard
  // strtof and strtod functions skip it. A refused value gives the default, 0.93.
  for (Case c : std::initializer_list<Case>{{"1.2", 1.2f},
                                            {"0.1", 0.1f},
                                            {"10", 10.0f},
                                            {"1e-1", 0.1f},
                                            {"0", 0.93f},
                                            {"0.09", 0.93f},
                                            {"-3", 0.93f},
                                            {"10.5", 0.93f},
                                            {"inf", 0.93f},
                                            {"nan", 0.93f},
                                            {"1e40", 0.93f},
                                            {" 1.2", 0.93f},
                                            {"\t1.2", 0.93f},
                                            {"\n1.2", 0.93f},
                                            {"1.2x", 0.93f},
                                            {"1.2 ", 0.93f},
                                            {"1,2", 0.93f},
                                            {"", 0.93f},
                                            {"fast", 0.93f}}) {
    EXPECT_FLOAT_EQ(ServiceConfig::fromEnvironment(envOf({{"QUILLO_SPEED", c.value}})).VOICE_SPEED, c.expected)
        << "'" << c.value << "'";
  }
}

// The service's own limits were taken as given: a zero bound or a negative pause slipped through
// to where it was used (a zero read block was quietly raised to one byte).
TEST(ServiceLimitsTest, EachRefusesWhatCannotRunAndDescribesItselfOnOneLine) {
  struct Case {
    const char* what;
    std::function<void()> validate;
    bool valid;
  };
  // Ordered comparisons with NaN are false, so a check written as "speed below the minimum" would
  // let it pass; this value catches that.
  const double nan = std::nan("");
  // Refused rows such as {0, 3000} and {300, 0} pair a bad value with a usable one, so that a
  // throw points at one field. The {1, 1} rows show that the smallest positive values are allowed.
  const std::vector<Case> cases = {
      {"spoken limit", [] { SpokenLimit{}.validate(); }, true},
      {"spoken limit, one word", [] { SpokenLimit{1, 1}.validate(); }, true},
      {"spoken limit, no words", [] { SpokenLimit{0, 3000}.validate(); }, false},
      {"spoken limit, no bytes", [] { SpokenLimit{300, 0}.validate(); }, false},
      {"read limits", [] { TranscriptReadLimits{}.validate(); }, true},
      {"read limits, one byte", [] { TranscriptReadLimits{1, 1}.validate(); }, true},
      {"read limits, no block", [] { TranscriptReadLimits{0, 64}.validate(); }, false},
      {"read limits, no line", [] { TranscriptReadLimits{64, 0}.validate(); }, false},
      {"connections", [] { ConnectionLimits{}.validate(); }, true},
      {"connections, no bytes", [] { ConnectionLimits{0, 0, std::chrono::milliseconds(50)}.validate(); }, false},
      {"connections, negative pause", [] { ConnectionLimits{0, 1, std::chrono::milliseconds(-1)}.validate(); }, false},
      {"speech", [] { SpeechSettings{}.validate(); }, true},
      {"speech, no speed", [] { SpeechSettings{"v", 0.0f}.validate(); }, false},
      {"speech, NaN speed", [nan] { SpeechSettings{"v", static_cast<float>(nan)}.validate(); }, false},
      {"speech, no audio cap", [] { SpeechSettings{"v", 1.0f, "kokoro", "", "/tmp/x", 0}.validate(); }, false},
  };
  for (const Case& c : cases) {
    if (c.valid)
      EXPECT_NO_THROW(c.validate()) << c.what;
    else
      EXPECT_THROW(c.validate(), std::invalid_argument) << c.what;
  }
  EXPECT_EQ(SpokenLimit{}.describe(), "words=300 bytes=3000 front_end=kokoro");
  EXPECT_EQ(TranscriptReadLimits{}.describe(), "readBlockBytes=1048576 maxLineBytes=67108864");
  EXPECT_EQ(ConnectionLimits{}.describe(), "maxWaiting=auto maxBufferedBytes=67108864 backoffMs=50");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((SpeechSettings{"af_heart", 0.93f, "kokoro", "http://127.0.0.1:7175/tts"}.describe()),
            "voice=af_heart speed=0.93 engine=kokoro chatterbox_url=http://127.0.0.1:7175/tts maxAudioSeconds=3600");
  // With start position 0, rfind can match only at the beginning, so this tests a prefix and
  // leaves the rest of the line open.
  EXPECT_EQ(ServiceConfig{}.describe().rfind("config: cleanup=on cleanup_model=", 0), 0u);
}

}  // namespace
}  // namespace vornic::quillo

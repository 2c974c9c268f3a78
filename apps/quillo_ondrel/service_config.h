#pragma once
// The service's settings: fixed paths and the environment read once at start-up.
#include <functional>
#include <optional>
#include <string>

namespace vornic::quillo {

inline constexpr const char* SOCK_PATH = "/tmp/quillo_ondrel.sock";
inline constexpr const char* LOG_PATH = "/tmp/quillo_ondrel.log";
// Loopback only: the language model runs on this machine and is never configurable.
inline constexpr const char* OLLAMA_URL = "http://127.0.0.1:11434/api/generate";
inline constexpr const char* DEFAULT_CHATTERBOX_URL = "http://127.0.0.1:7175/speak";
inline constexpr const char* CC_ENABLED_FILE = "/tmp/quillo_cc_enabled";

inline constexpr const char* DEFAULT_CLEANUP_MODEL = "qwen3-vl:2b-instruct";
inline constexpr const char* DEFAULT_VOICE_NAME = "af_bella";
inline constexpr float DEFAULT_VOICE_SPEED = 0.93f;
// QUILLO_SPEED outside this range (or not finite) takes the default.
inline constexpr float kMinVoiceSpeed = 0.1f;
inline constexpr float kMaxVoiceSpeed = 10.0f;
inline constexpr const char* DEFAULT_TTS_ENGINE = "kokoro";

// Looks an environment variable up; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
EnvironmentLookup processEnvironment();

// Everything the environment decides. Field names follow the service's module globals.
struct ServiceConfig {
  std::string CLEANUP_MODEL = DEFAULT_CLEANUP_MODEL;
  bool CLEANUP_ENABLED = true;
  std::string DEFAULT_VOICE = DEFAULT_VOICE_NAME;
  float VOICE_SPEED = DEFAULT_VOICE_SPEED;
  std::string TTS_ENGINE = DEFAULT_TTS_ENGINE;
  std::string CHATTERBOX_URL = DEFAULT_CHATTERBOX_URL;
  bool CC_WATCH = false;

  // QUILLO_CLEANUP_MODEL and QUILLO_CLEANUP (read before the log exists).
  void readCleanupSettings(const EnvironmentLookup& env);
  // QUILLO_VOICE, QUILLO_SPEED, QUILLO_TTS and QUILLO_CHATTERBOX_URL.
  void readSpeechSettings(const EnvironmentLookup& env);
  // QUILLO_CC_WATCH.
  void readWatcherSettings(const EnvironmentLookup& env);

  static ServiceConfig fromEnvironment(const EnvironmentLookup& env);

  // The effective settings in one log line: "config: cleanup=on cleanup_model=... voice=...
  // speed=0.93 tts=kokoro chatterbox_url=...". Every value was checked as it was read.
  std::string describe() const;
};

// A decimal number in the C locale that must make up the whole value; nullopt otherwise.
std::optional<float> parseSpeed(const std::string& text);

}  // namespace vornic::quillo

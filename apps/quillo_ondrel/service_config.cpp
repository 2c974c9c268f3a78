/*
 * Turns environment variables into a filled settings object. The lookup is passed in as a
 * function, so the readers work on any source of values, and each reader fills its own group of
 * fields, in any order. An unset variable takes its default, and so does a speed that fails
 * parsing or the range check.
 */
#include "apps/quillo_ondrel/service_config.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <stdlib.h>

namespace vornic::quillo {

EnvironmentLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
}

void ServiceConfig::readCleanupSettings(const EnvironmentLookup& env) {
  CLEANUP_MODEL = env("QUILLO_CLEANUP_MODEL").value_or(DEFAULT_CLEANUP_MODEL);
  // Only the exact value "0" turns cleanup off: an unset variable is nullopt, which differs from
  // "0", and so do "" and "false".
  CLEANUP_ENABLED = env("QUILLO_CLEANUP") != std::optional<std::string>("0");
}

void ServiceConfig::readSpeechSettings(const EnvironmentLookup& env) {
  // value_or replaces only an unset variable; one set to an empty string gives an empty voice
  // name.
  DEFAULT_VOICE = env("QUILLO_VOICE").value_or(DEFAULT_VOICE_NAME);
  VOICE_SPEED = DEFAULT_VOICE_SPEED;
  if (auto speed = env("QUILLO_SPEED")) {
    // Zero, negative, endless or absurd speeds would stall or garble synthesis.
    const auto parsed = parseSpeed(*speed);
    if (parsed && std::isfinite(*parsed) && *parsed >= kMinVoiceSpeed && *parsed <= kMaxVoiceSpeed) VOICE_SPEED = *parsed;
  }
  TTS_ENGINE = env("QUILLO_TTS").value_or(DEFAULT_TTS_ENGINE);
  CHATTERBOX_URL = env("QUILLO_CHATTERBOX_URL").value_or(DEFAULT_CHATTERBOX_URL);
}

void ServiceConfig::readWatcherSettings(const EnvironmentLookup& env) {
  CC_WATCH = env("QUILLO_CC_WATCH") == std::optional<std::string>("1");
}

ServiceConfig ServiceConfig::fromEnvironment(const EnvironmentLookup& env) {
  ServiceConfig config;
  config.readCleanupSettings(env);
  config.readSpeechSettings(env);
  config.readWatcherSettings(env);
  return config;
}

std::optional<float> parseSpeed(const std::string& text) {
  // strtof skips leading white space, which must fail here; the C locale is fixed so that a
  // decimal point is always ".".
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // Made once on first use and kept for the life of the process, so later calls share it.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* begin = text.c_str();
  char* end = nullptr;
  float value = strtof_l(begin, &end, cLocale);
  // Reading "1.5x" stops at the x, one short of the end, and is refused; "abc" leaves end at
  // begin.
  if (end == begin || end != begin + text.size()) return std::nullopt;
  return value;
}

std::string ServiceConfig::describe() const {
  char speed[32];
  std::snprintf(speed, sizeof speed, "%g", static_cast<double>(VOICE_SPEED));
  return std::string("config: cleanup=") + (CLEANUP_ENABLED ? "on" : "off") + " cleanup_model=" + CLEANUP_MODEL +
         " voice=" + DEFAULT_VOICE + " speed=" + speed + " tts=" + TTS_ENGINE + " chatterbox_url=" + CHATTERBOX_URL;
}

}  // namespace vornic::quillo

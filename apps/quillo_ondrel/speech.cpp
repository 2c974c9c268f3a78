/*
 * Turns text into WAV files and reports the outcome as a reply string. Text is normalised first,
 * then goes to an outside HTTP server when the settings ask for it, and to the in-process engine
 * otherwise or when that server fails. The in-process engine is built by a factory, usually on a
 * background thread, and shared through a mutex-guarded holder whose ready flag must be set before
 * a request gets as far as synthesis. Text not synthesised whole is split and joined into one file
 * piece by piece. Exceptions from synthesis become replies in the two outermost methods.
 */
#include "apps/quillo_ondrel/speech.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "apps/quillo_ondrel/output_file.h"
#include "apps/quillo_ondrel/service_log.h"
#include "apps/quillo_ondrel/speech_text.h"
#include "apps/quillo_ondrel/text_utils.h"
#include "apps/quillo_ondrel/wav_join.h"
#include "vornic/core/error.h"
#include "vornic/core/uuid.h"
#include "vornic/hub/http_client.h"
#include "vornic/tts/kokoro/kokoro_tts_manager.h"

namespace vornic::quillo {

namespace {

using Clock = std::chrono::steady_clock;

long long wholeMillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class KokoroSpeechEngine final : public SpeechEngine {
 public:
  explicit KokoroSpeechEngine(const std::string& voice)
      : manager_(voice, 0, std::nullopt, ComputeUnits::all, nullptr, std::nullopt) {}

  void initialize(const std::string& voice) override { manager_.initialize(KokoroTtsManager::VoiceSet{voice}); }

  std::vector<std::uint8_t> synthesize(const std::string& text, const std::string& voice, float speed) override {
    return manager_.synthesize(text, voice, speed, 0, std::nullopt, /*deEss=*/true);
  }

  bool saysAnything(const std::string& text, const std::string& voice) override {
    return manager_.saysAnything(text, voice, 0, std::nullopt);
  }

 private:
  KokoroTtsManager manager_;
};

}  // namespace

bool SpeechEngine::saysAnything(const std::string&, const std::string&) { return true; }

SpeechEngineFactory kokoroSpeechEngineFactory() {
  return [](const std::string& voice) { return std::make_shared<KokoroSpeechEngine>(voice); };
}

TTSActor::TTSActor(SpeechEngineFactory factory) : factory_(std::move(factory)) {}

// loading_ is held for the whole load, so two loads run one after the other, while mutex_ is taken
// only to change the fields, so mgr() and ready() do not wait for a slow initialisation.
void TTSActor::load(const std::string& voice) {
  std::lock_guard loading(loading_);
  std::shared_ptr<SpeechEngine> engine;
  try {
    engine = factory_(voice);
    {
      std::lock_guard lock(mutex_);
      // Published before it is initialised: mgr() can hand out an engine that is still loading,
      // which is why requests check ready() first.
      mgr_ = engine;
    }
    engine->initialize(voice);
    std::lock_guard lock(mutex_);
    ready_ = true;
  } catch (const std::exception& e) {
    LOG(std::string("Kokoro init err: ") + e.what());
    std::lock_guard lock(mutex_);
    mgr_.reset();
  } catch (...) {
    LOG("Kokoro init err: unknown error");
    std::lock_guard lock(mutex_);
    mgr_.reset();
  }
}

std::shared_ptr<SpeechEngine> TTSActor::mgr() const {
  std::lock_guard lock(mutex_);
  return mgr_;
}

bool TTSActor::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

// The thread is detached, so it holds its own reference to the actor, which stays alive until the
// load ends even if the caller drops it. load() swallows the engine's exceptions, so the outcome
// is read from ready().
void startBackgroundLoad(std::shared_ptr<TTSActor> actor, std::string voice) {
  std::thread([actor = std::move(actor), voice = std::move(voice)] {
    const auto start = Clock::now();
    actor->load(voice);
    LOG(std::string("Kokoro ") + (actor->ready() ? "ready" : "FAILED") + " in " +
        std::to_string(wholeMillisecondsSince(start)) + "ms");
  }).detach();
}

SpeechServerPost httpSpeechServerPost() {
  return [](const std::string& url, const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.connectTimeoutSeconds = kSpeechServerTimeoutSeconds;
    request.totalTimeoutSeconds = kSpeechServerTimeoutSeconds;
    request.maxBodyBytes = kSpeechServerReplyLimitBytes;
    // The text goes to the configured address only.
    request.followRedirects = false;
    request.proxy = HttpProxySettings::direct();
    HttpResponse response = HttpClient::send(request);
    return HttpReply{static_cast<int>(response.statusCode), std::move(response.body)};
  };
}

void writeNewPrivateFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  PrivateOutputFile file(path);
  file.write(data, size);
  file.commit();
}

// An engine name other than the exact "chatterbox", a misspelt one included, selects Kokoro.
SpeechFrontEnd SpeechSettings::frontEnd() const {
  return engine == "chatterbox" ? SpeechFrontEnd::outsideServerFirst : SpeechFrontEnd::kokoro;
}

void SpeechSettings::validate() const {
  // NaN <= 0 is false, so the comparison alone would let NaN through.
  if (!std::isfinite(voiceSpeed) || voiceSpeed <= 0)
    throw std::invalid_argument("SpeechSettings.voiceSpeed must be a finite number above 0");
  if (!std::isfinite(maxAudioSeconds) || maxAudioSeconds <= 0)
    throw std::invalid_argument("SpeechSettings.maxAudioSeconds must be a finite number above 0");
}

std::string SpeechSettings::describe() const {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "speed=%g", static_cast<double>(voiceSpeed));
  char cap[64];
  std::snprintf(cap, sizeof cap, " maxAudioSeconds=%g", maxAudioSeconds);
  return "voice=" + defaultVoice + " " + numbers + " engine=" + engine + " chatterbox_url=" + chatterboxURL + cap;
}

Speech::Speech(SpeechSettings settings, std::shared_ptr<TTSActor> actor, SpeechServerPost post, Talkback talkback)
    : settings_(std::move(settings)), actor_(std::move(actor)), post_(std::move(post)), talkback_(std::move(talkback)) {
  settings_.validate();
}

std::string Speech::newOutputPath() const { return settings_.outputPrefix + UUID().uuidString() + ".wav"; }

std::string Speech::writeNewWavFile(const std::uint8_t* data, std::size_t size) const {
  std::string path = newOutputPath();
  writeNewPrivateFile(path, data, size);
  return path;
}

// Counts 48000 bytes for a second of audio: 10 seconds give 480000. The cap at 1e18 keeps the
// value within 64 bits, as converting a double beyond the integer's range is undefined.
std::uint64_t Speech::maxAudioBytes() const {
  const double seconds = std::max(0.0, settings_.maxAudioSeconds);
  return static_cast<std::uint64_t>(std::min(seconds * 48000.0, 1e18));
}

std::string Speech::synthesizeChatterbox(const std::string& normalized) const {
  // dump() throws on text that is not valid UTF-8; like a refused or non-audio reply, that makes
  // synthesize() fall back to Kokoro.
  const std::string body =
      nlohmann::json{{"text", normalized}, {"exaggeration", 0.5}, {"cfg_scale", 0.7}}.dump();
  const HttpReply reply = post_(settings_.chatterboxURL, body);
  if (reply.status != 200) throw Error("chatterbox HTTP error");
  // Only audio is handed to the front end: anything else counts as a failed reply.
  if (!looksLikeWav(reply.body)) throw Error("chatterbox reply is not a WAV file");
  return writeNewWavFile(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size());
}

namespace {

// When the engine cannot tell (its check failed), the piece is handed to it: its synthesis
// reports what is wrong.
bool saysAnythingOrMay(SpeechEngine& engine, const std::string& text, const std::string& voice) {
  try {
    return engine.saysAnything(text, voice);
  } catch (...) {
    return true;
  }
}

}  // namespace

// Returns the path of a new WAV file or throws. A std::exception from the outside server is logged
// and the same normalised text goes on to Kokoro, so the time logged there includes the failed
// attempt.
std::string Speech::synthesize(const std::string& text, const std::string& voice) const {
  const auto start = Clock::now();
  const std::string normalized = normalizeForSpeech(text);

  if (settings_.frontEnd() == SpeechFrontEnd::outsideServerFirst) {
    try {
      std::string path = synthesizeChatterbox(normalized);
      LOG("tts-chatterbox " + std::to_string(wholeMillisecondsSince(start)) + "ms -> " + path);
      return path;
    } catch (const std::exception& e) {
      LOG(std::string("chatterbox failed, falling back to kokoro: ") + e.what());
    }
  }

  // The returned shared pointer keeps the engine alive through a synthesis even if a load replaces
  // or drops it meanwhile.
  auto engineOrFail = [this] {
    auto engine = actor_->mgr();
    if (!engine) throw Error("The operation couldn't be completed. (tts error 1.)");
    return engine;
  };

  const std::vector<SentenceChunk> chunks = splitSentences(normalized);
  if (!synthesizedWhole(normalized, chunks)) {
    WavFileWriter out(newOutputPath(), maxAudioBytes());
    // A pause goes between two pieces that are spoken: one the engine says nothing of ("✅",
    // "--") is left out with its pause, rather than failing the pieces around it.
    bool spoken = false;
    // The pause owed after the last spoken piece, written only once another piece has audio. With
    // "Hi." (300 ms), "✅" (200 ms) and "Bye.", the middle piece is skipped and its 200 ms never
    // used, so the file holds Hi, 300 ms of silence and Bye, with no silence after it.
    int pauseMs = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const std::vector<std::string> parts = partsForEngine(chunks[i].chunk);
      for (size_t p = 0; p < parts.size(); ++p) {
        // Read afresh for every chunk, as a load may end or fail between them.
        auto engine = engineOrFail();
        // The last piece of a text with nothing said yet is handed over all the same, so that
        // a text with nothing to say at all fails with the engine's own error.
        const bool last = i + 1 == chunks.size() && p + 1 == parts.size();
        if (!(last && !spoken) && !saysAnythingOrMay(*engine, parts[p], voice)) continue;
        // Each piece goes to the file as it is made and is dropped before the next.
        const std::vector<std::uint8_t> wav = engine->synthesize(parts[p], voice, settings_.voiceSpeed);
        if (wav.size() <= kWavHeaderBytes) continue;  // no audio: not even its pause
        if (spoken) out.appendSilence(pauseMs);
        out.append(wav, 0);
        spoken = true;
        // Pieces split from one chunk follow each other with no gap; the chunk's own pause is due
        // only after its final piece.
        pauseMs = p + 1 == parts.size() ? chunks[i].trailingSilenceMs : 0;
      }
    }
    const std::uint64_t bytes = out.finish();
    LOG("tts " + std::to_string(wholeMillisecondsSince(start)) + "ms bytes=" + std::to_string(bytes) + " -> " +
        out.path() + " (" + std::to_string(chunks.size()) + " chunks)");
    return out.path();
  }

  auto engine = engineOrFail();
  const std::vector<std::uint8_t> wav = engine->synthesize(normalized, voice, settings_.voiceSpeed);
  // The first test keeps the unsigned subtraction from wrapping when the result is shorter than a
  // header. The split path above hands the same limit to its writer instead.
  if (wav.size() > kWavHeaderBytes && wav.size() - kWavHeaderBytes > maxAudioBytes())
    throw Error("the audio is longer than one synthesis may be");
  std::string path = writeNewWavFile(wav.data(), wav.size());
  LOG("tts " + std::to_string(wholeMillisecondsSince(start)) + "ms bytes=" + std::to_string(wav.size()) + " -> " +
      path + " (single)");
  return path;
}

// Replies with the file's path, or with text starting "ERR: ". Readiness is checked before the
// engine is chosen, so the outside server is not tried either until Kokoro has loaded.
std::string Speech::speak(const std::string& text, const std::string& voice) const {
  if (!actor_->ready()) return "ERR: tts not ready";
  try {
    return synthesize(text, voice);
  } catch (...) {
    return "ERR: synth failed";
  }
}

// Speech is an extra here: when the engine is not ready or synthesis throws, the reply is the
// summary alone. On success it is the path, a tab and the summary.
std::string Speech::talkback(const std::string& text, const std::string& voice) const {
  const std::string summary = talkbackSummary(text);
  LOG("talkback summary: " + characterPrefix(summary, 80));
  if (!actor_->ready()) return summary;
  try {
    return synthesize(summary, voice) + "\t" + summary;
  } catch (...) {
    return summary;
  }
}

}  // namespace vornic::quillo

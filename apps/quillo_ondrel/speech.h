#pragma once
// The service's speech: the holder of the Kokoro voice, loaded in the background at start-up;
// text to one WAV file (through an outside speech server first when chosen); and the "speak"
// and "talkback" operations.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/quillo_ondrel/speech_text.h"
#include "apps/quillo_ondrel/talkback.h"

namespace vornic::quillo {

inline constexpr const char* TTS_WAV_PREFIX = "/tmp/quillo_tts_";
// Several minutes of speech in any common format; a larger reply is not speech for a sentence or two.
inline constexpr std::size_t kSpeechServerReplyLimitBytes = 128 * 1024 * 1024;
inline constexpr double kSpeechServerTimeoutSeconds = 60;
// One synthesis makes at most this much audio: a speak of a long document fits, a text (or a
// model's reply) that would fill /tmp does not.
inline constexpr double kMaxSynthesisAudioSeconds = 3600;
// A speech engine as the service uses it: loaded once with its voice, then text to WAV bytes
// (24 kHz mono 16-bit with a 44-byte header). Both throw on failure.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual void initialize(const std::string& voice) = 0;
  virtual std::vector<std::uint8_t> synthesize(const std::string& text, const std::string& voice, float speed) = 0;
  // Whether synthesize says anything of the text, by the engine's own rule: false where it would
  // fail for want of anything to say. An engine that cannot tell is handed every text.
  virtual bool saysAnything(const std::string& text, const std::string& voice);
};
using SpeechEngineFactory = std::function<std::shared_ptr<SpeechEngine>(const std::string& voice)>;

// The Kokoro voice with all compute units, no model cache and no custom lexicon.
SpeechEngineFactory kokoroSpeechEngineFactory();

// Holds the speech engine. Its lock is only ever held to read or swap the fields, never across
// a load or a synthesis, so speech requests during a load are answered at once.
class TTSActor {
 public:
  explicit TTSActor(SpeechEngineFactory factory);

  // Creates the engine, keeps it at once, then loads its voice: ready on success; on failure
  // logs "Kokoro init err: ..." and drops the engine. Never throws.
  void load(const std::string& voice);

  std::shared_ptr<SpeechEngine> mgr() const;
  bool ready() const;

 private:
  SpeechEngineFactory factory_;
  std::mutex loading_;  // one load at a time
  mutable std::mutex mutex_;
  std::shared_ptr<SpeechEngine> mgr_;
  bool ready_ = false;
};

// Starts load(voice) on a detached thread and logs "Kokoro ready in Nms" or "Kokoro FAILED in
// Nms" when it ends.
void startBackgroundLoad(std::shared_ptr<TTSActor> actor, std::string voice);

// Writes a new file of mode 0600 at `path`, which appears there only complete (see
// PrivateOutputFile); fails when anything (a file, a link) is already there. A failed write
// leaves nothing. Throws on failure.
void writeNewPrivateFile(const std::string& path, const std::uint8_t* data, std::size_t size);

struct HttpReply {
  int status = 0;
  std::string body;
};
// POSTs a JSON body; throws when no HTTP reply arrives.
using SpeechServerPost = std::function<HttpReply(const std::string& url, const std::string& body)>;
// Plain HTTP client: 60 s for the whole request, no proxy from the environment, no redirect
// followed, and a reply of at most kSpeechServerReplyLimitBytes.
SpeechServerPost httpSpeechServerPost();

struct SpeechSettings {
  std::string defaultVoice;
  float voiceSpeed = 0.93f;
  std::string engine = "kokoro";  // "chatterbox": the outside speech server first
  std::string chatterboxURL;
  std::string outputPrefix = TTS_WAV_PREFIX;  // + UUID + ".wav"
  double maxAudioSeconds = kMaxSynthesisAudioSeconds;

  // Whose front end reads the text aloud: the outside server's first, when chosen.
  SpeechFrontEnd frontEnd() const;

  // Throws std::invalid_argument naming the field: the speed and the audio cap must be finite
  // and above 0.
  void validate() const;
  // One line for logs: "voice=... speed=0.93 engine=kokoro chatterbox_url=... maxAudioSeconds=3600".
  std::string describe() const;
};

class Speech {
 public:
  Speech(SpeechSettings settings, std::shared_ptr<TTSActor> actor, SpeechServerPost post, Talkback talkback);

  // Text to a new WAV file; returns its path. Throws on failure, leaving no file. Sentences are
  // written as they are made; more than maxAudioSeconds of audio fails. A sentence (or part) the
  // engine says nothing of is left out with its pause; when it says nothing of any, the engine is
  // handed the last one and fails with its own error.
  std::string synthesize(const std::string& text, const std::string& voice) const;
  // The outside speech server's WAV for already normalised text; throws on failure.
  std::string synthesizeChatterbox(const std::string& normalized) const;

  // The socket operations: never throw.
  std::string speak(const std::string& text, const std::string& voice) const;
  std::string talkback(const std::string& text, const std::string& voice) const;

  std::string talkbackSummary(const std::string& answer) const { return talkback_.talkbackSummary(answer); }
  bool ready() const { return actor_->ready(); }

 private:
  std::string newOutputPath() const;
  std::string writeNewWavFile(const std::uint8_t* data, std::size_t size) const;
  std::uint64_t maxAudioBytes() const;

  SpeechSettings settings_;
  std::shared_ptr<TTSActor> actor_;
  SpeechServerPost post_;
  Talkback talkback_;
};

}  // namespace vornic::quillo

// quillo_ondrel: the per-user voice service. Loads the recogniser, listens on its Unix socket
// and answers one request per connection until it is killed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "apps/quillo_ondrel/audio_loading.h"
#include "apps/quillo_ondrel/cleanup.h"
#include "apps/quillo_ondrel/dictation.h"
#include "apps/quillo_ondrel/language_model_client.h"
#include "apps/quillo_ondrel/serial_executor.h"
#include "apps/quillo_ondrel/service.h"
#include "apps/quillo_ondrel/service_config.h"
#include "apps/quillo_ondrel/service_log.h"
#include "apps/quillo_ondrel/socket_server.h"
#include "apps/quillo_ondrel/speech.h"
#include "apps/quillo_ondrel/talkback.h"
#include "apps/quillo_ondrel/transcript_watcher.h"
#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/audio/audio_source.h"
#include "vornic/hub/user_folders.h"

using namespace vornic;
using namespace vornic::quillo;

namespace {



}  // namespace

int main() {
  // A client that leaves before its reply must never end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Everything the service creates under /tmp (socket, log, audio) is private from the start.
  ::umask(077);
  // Many clients that connect and wait must not leave accept without a descriptor.
  const rlim_t descriptorLimit = raiseDescriptorLimit();

  const EnvironmentLookup env = processEnvironment();
  ServiceConfig config;
  config.readCleanupSettings(env);

  setLogFD(openServiceLog(LOG_PATH));
  forwardToolkitLog();
  LOG("=== quillo-ondrel boot ===");

  config.readSpeechSettings(env);
  LOG(config.describe() + " descriptors=" + std::to_string(descriptorLimit));
  auto ttsActor = std::make_shared<TTSActor>(kokoroSpeechEngineFactory());

  LOG("loading Vornic Parakeet models...");
  const auto t0 = std::chrono::steady_clock::now();
  std::shared_ptr<AsrManager> asrManager;
  try {
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    char ready[64];
    std::snprintf(ready, sizeof ready, "models ready in %.0fms",
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    LOG(ready);
    asrManager = std::make_shared<AsrManager>(ASRConfig::defaultConfig());
    asrManager->loadModels(models);
  } catch (const std::exception& e) {
    LOG(std::string("FATAL model load: ") + e.what());
    return 2;
  } catch (...) {
    LOG("FATAL model load: unknown error");
    return 2;
  }
  LOG("AsrManager ready");
  // Speech loads beside dictation: speak requests answer "not ready" until it is done.
  startBackgroundLoad(ttsActor, config.DEFAULT_VOICE);

  removeStaleSocket(SOCK_PATH);
  const ListenResult listening = listenOn(SOCK_PATH, 5);
  if (listening.exitStatus != 0) {
    LOG(listening.message);
    // The voice is loading on another thread: end without running static destructors under it.
    // Log lines are written unbuffered, so nothing is lost.
    ::_exit(listening.exitStatus);
  }
  LOG(std::string("listening on ") + SOCK_PATH);

  config.readWatcherSettings(env);

  // Dictations take turns in the recogniser; they all run on its one thread.
  SerialExecutor recogniserThread;
  Recognizer recognize = [asrManager, &recogniserThread](const std::vector<float>& samples) {
    return recogniserThread.run([&] { return asrManager->transcribe(samples, AudioSource::microphone).text; });
  };
  const SpeechSettings speechSettings{config.DEFAULT_VOICE, config.VOICE_SPEED, config.TTS_ENGINE,
                                      config.CHATTERBOX_URL};
  // Summaries are bounded by the words of whichever front end reads them out.
  SpokenLimit spokenLimit;
  spokenLimit.frontEnd = speechSettings.frontEnd();
  Speech speech(speechSettings, ttsActor, httpSpeechServerPost(),
                Talkback(config.CLEANUP_MODEL, OLLAMA_URL, httpLanguageModelPost(), spokenLimit));
  Service service(config,
                  Dictation(loadAudio, recognize,
                            DictationCleaner(config.CLEANUP_MODEL, config.CLEANUP_ENABLED, OLLAMA_URL,
                                             httpLanguageModelPost())),
                  std::move(speech));

  std::jthread watcherThread;
  std::string watchedRoot;
  if (config.CC_WATCH) {
    try {
      watchedRoot = (UserFolders::homeDirectory() / ".claude" / "projects").string();
    } catch (const std::exception& e) {
      // Without a home folder there is no transcript folder of this user's to follow.
      LOG(std::string("cc-watch off: ") + e.what());
    }
  }
  if (!watchedRoot.empty()) {
    const Speech& spoken = service.speech();
    const std::string voice = config.DEFAULT_VOICE;
    TranscriptSpeech watcherSpeech{
        [&spoken](const std::string& answer) { return spoken.talkbackSummary(answer); },
        [&spoken] { return spoken.ready(); },
        [&spoken, voice](const std::string& summary) -> std::optional<std::string> {
          try {
            return spoken.synthesize(summary, voice);
          } catch (...) {
            return std::nullopt;
          }
        }};
    TranscriptWatcher::Paths paths;
    paths.root = watchedRoot;
    auto watcher = std::make_shared<TranscriptWatcher>(
        paths, env, std::move(watcherSpeech),
        [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    watcherThread = std::jthread([watcher](std::stop_token stop) { watcher->run(stop); });
  }
  acceptLoop(listening.fd, [&service](int fd, std::string request) { service.handle(fd, request); });
  return 0;
}

// What the service adds to a dictation: socket round trip of a 5-second dictation minus the
// recogniser's own time, median of 50 requests, with fixture recogniser models and the
// clean-up off. Runs the service's own request path (socket server, request parsing, audio
// reading, dictation, reply) in this process so the recogniser can be timed exactly.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "apps/quillo_ondrel/audio_loading.h"
#include "apps/quillo_ondrel/dictation.h"
#include "apps/quillo_ondrel/serial_executor.h"
#include "apps/quillo_ondrel/service.h"
#include "apps/quillo_ondrel/service_log.h"
#include "apps/quillo_ondrel/socket_server.h"
#include "apps/quillo_ondrel/speech.h"
#include "tests/service/dictation_fixture.h"
#include "tests/service/socket_client.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/asr/parakeet/asr_models.h"

using namespace vornic;
using namespace vornic::quillo;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  ::umask(077);
  testing::TempDir dir("quillo-bench");
  const auto repo = dir / "models" / Repo(Repo::parakeet).folderName();
  testing::writeDictationModels(repo);
  const std::string wav = (dir / "dictation.wav").string();
  testing::writeDictationWav(wav, "please send the email to anna and then call me later", 5.0);

  auto manager = std::make_shared<AsrManager>(ASRConfig::defaultConfig());
  manager->loadModels(AsrModels::load(repo, std::nullopt, AsrModelVersion::v3));

  // The recogniser's own time for the request in flight (requests are sent one at a time).
  std::mutex mutex;
  double recogniserMs = 0;
  // Wired as the service wires it: recognition on one long-lived thread.
  SerialExecutor recogniserThread;
  Recognizer recognize = [&](const std::vector<float>& samples) {
    return recogniserThread.run([&] {
      const auto start = Clock::now();
      std::string text = manager->transcribe(samples, AudioSource::microphone).text;
      std::lock_guard lock(mutex);
      recogniserMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      return text;
    });
  };
  double loadMs = 0;
  AudioLoader timedLoad = [&](const std::string& path) {
    const auto start = Clock::now();
    auto samples = loadAudio(path);
    std::lock_guard lock(mutex);
    loadMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return samples;
  };
  ServiceConfig config;
  config.CLEANUP_ENABLED = false;
  // Speech is never loaded here: only dictation is timed.
  Speech speech(SpeechSettings{}, std::make_shared<TTSActor>(nullptr), {}, Talkback(config.CLEANUP_MODEL, OLLAMA_URL, {}));
  Service service(config,
                  Dictation(timedLoad, recognize, DictationCleaner(config.CLEANUP_MODEL, false, OLLAMA_URL, {})),
                  std::move(speech));

  const std::string sock = (dir / "s.sock").string();
  ListenResult listening = listenOn(sock);
  if (listening.exitStatus != 0) {
    std::fprintf(stderr, "%s\n", listening.message.c_str());
    return 1;
  }
  std::jthread server([&](std::stop_token stop) {
    acceptLoop(listening.fd, [&](int fd, std::string request) { service.handle(fd, request); }, stop);
  });

  const std::string request = "{\"op\":\"transcribe\",\"wav\":\"" + wav + "\",\"prior\":\"\"}";
  std::string reply;
  for (int i = 0; i < 3; ++i) reply = testing::roundTrip(sock, request);  // warm-up

  std::vector<double> added, roundTrips, recognisers, loads;
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    reply = testing::roundTrip(sock, request);
    const double rt = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    double rec;
    {
      std::lock_guard lock(mutex);
      rec = recogniserMs;
      loads.push_back(loadMs);
    }
    roundTrips.push_back(rt);
    recognisers.push_back(rec);
    added.push_back(rt - rec);
  }
  server.request_stop();
  server.join();
  ::close(listening.fd);

  std::printf("reply: %s\n", reply.c_str());
  std::printf("5 s dictation, clean-up off, %d requests (median): round trip %.3f ms, recogniser %.3f ms\n", requests,
              median(roundTrips), median(recognisers));
  std::vector<double> rest;
  for (size_t i = 0; i < added.size(); ++i) rest.push_back(added[i] - loads[i]);
  std::printf("  of which reading the audio file %.3f ms; connection, threads, parsing, log and reply %.3f ms\n",
              median(loads), median(rest));
  std::printf("service added latency (median of %d): %.3f ms (target: under 2 ms)\n", requests, median(added));
  return 0;
}

#pragma once
// A private home holding a complete fixture Kokoro folder, with the process-wide voice caches
// emptied so every test reads its own voice files.
#include <filesystem>

#include "tests/support/fixture_kokoro.h"
#include "tests/support/temp_dir.h"
#include "vornic/tts/kokoro/voice_embeddings.h"

namespace vornic::testing {

struct KokoroHome {
  explicit KokoroHome(const FixtureKokoroFolder& spec = {}) {
    writeFixtureKokoroFolder(home.kokoro, spec);
    KokoroSynthesizer::resetVoiceEmbeddingCachesForTesting();
    KokoroSynthesizer::setVoiceSearchDirectory(std::nullopt);
  }
  ~KokoroHome() { KokoroSynthesizer::resetVoiceEmbeddingCachesForTesting(); }
  const std::filesystem::path& kokoro() const { return home.kokoro; }
  std::filesystem::path voices() const { return home.kokoro / "voices"; }

  PrivateHome home;
  // Nothing here may reach a real hub.
  ScopedEnv registry{"REGISTRY_URL", "http://127.0.0.1:9"};
};

}  // namespace vornic::testing

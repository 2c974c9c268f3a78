#pragma once
// Flow-matching synthesis fixtures: a repository folder in the engine's layout (four models,
// constant files, voice prompts, Mimi initial state) and a Mimi encoder, tiny and generated.
#include <filesystem>
#include <string>
#include <vector>

namespace vornic::testing {

inline constexpr const char* kPocketRepository = "Tessaro/pocket-tts-coreml";

// Voice prompt values: frame f, value d of voice v is v + f * 0.001 + d * 1e-6.
std::string pocketVoiceBytes(int frames, float voiceBase = 0.0f);

// "audio" [1, 1, N] -> "conditioning" [1, N / 1920, 1024] with element [0, f, d] =
// f + 0.25 * (d % 4) + audio[0, 0, 1920 f] (Float16 when asked).
std::filesystem::path writePocketMimiEncoder(const std::filesystem::path& folder, bool float16 = false);

// The four synthesis models with their feature names (placeholders: caches and states pass
// through, positions count up, audio is silence).
void writePocketSynthesisModels(const std::filesystem::path& repo);

// constants_bin: bos_emb.bin, text_embed_table.bin (row t holds t + d * 1e-4), tokenizer.model,
// one voice prompt per name (`voiceFrames` frames each), manifest.json and mimi_init_state.
void writePocketConstants(const std::filesystem::path& repo, const std::vector<std::string>& voices = {"alba"},
                          int voiceFrames = 4);

// Models and constants together.
void writePocketRepository(const std::filesystem::path& repo, const std::vector<std::string>& voices = {"alba"},
                           int voiceFrames = 4);

}  // namespace vornic::testing

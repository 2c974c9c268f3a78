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

// Behaviour of the four synthesis models, chosen so that every result can be worked out:
// - cond_step writes the conditioning into layer 0's cache at the current position; every
//   position output is the input plus one; other caches pass through.
// - flowlm_step: "input" [1, 1, 1024] holds the position; the end-of-speech logit "var_2582" is
//   position - bos_emb[0], so end of speech falls where the constants' BOS value says.
// - flow_decoder: velocity c (constant) or -latent.
// - mimi_decoder_v2: "attn0_offset" counts steps; sample i is that count + latent[i % 32];
//   the other states pass through.
struct PocketFixtureOptions {
  enum class Velocity { constant, negativeLatent };
  Velocity velocity = Velocity::constant;
  float velocityConstant = 1.0f;
  bool mimiFloat16 = false;
  bool flowlmWithoutEos = false;
  // flowlm_step fails at positions from 1 up to below this value (-1: never; position 0 is
  // the load-time check).
  float flowlmFailBelowPosition = -1.0f;
  bool mimiWithoutNewEndOffset = false;
};
void writePocketSynthesisModels(const std::filesystem::path& repo, const PocketFixtureOptions& options = {});

// Rewrites constants_bin/bos_emb.bin with bos[0] = eosPosition (the fixture's end-of-speech
// position: the logit first exceeds -4 at position eosPosition - 3.5 rounded up).
void writePocketBos(const std::filesystem::path& repo, float eosPosition);

// constants_bin: bos_emb.bin, text_embed_table.bin (row t holds t + d * 1e-4), tokenizer.model,
// one voice prompt per name (`voiceFrames` frames each), manifest.json and mimi_init_state.
void writePocketConstants(const std::filesystem::path& repo, const std::vector<std::string>& voices = {"alba"},
                          int voiceFrames = 4);

// Models and constants together.
void writePocketRepository(const std::filesystem::path& repo, const std::vector<std::string>& voices = {"alba"},
                           int voiceFrames = 4, const PocketFixtureOptions& options = {});

}  // namespace vornic::testing

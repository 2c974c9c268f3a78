#pragma once
// Greedy generation on the stateful decoder: one prefill call over the whole prompt, then one
// call per generated id, on a fresh model state per generation, within the 512-position cache.
//
// Decoder contract: "hidden_states" [1, S, 1024], "position_cos" / "position_sin" [1, S, 128],
// "attention_mask" [1, 1, S, P + S] (0 may attend, -1e9 may not; P = positions cached before
// the call) -> "logits", whose first 151,936 values are the scores of the last new position
// (after a prefill too). A shorter "logits" is refused.
#include <cstdint>
#include <span>
#include <vector>

#include "vornic/asr/additional/qwen3_asr_models.h"
#include "vornic/asr/additional/qwen3_rope.h"
#include "vornic/core/app_logger.h"
#include "vornic/ml/multi_array.h"

namespace vornic::Qwen3Generation {

inline constexpr float kMaskedOut = -1e9f;

// The generated ids, end tokens excluded; at most min(512 - L, maxNewTokens) of them.
// Throws Qwen3AsrError::generationFailed for an empty or over-long prompt or maxNewTokens
// below 1, decoderFailed for missing or short "logits"; prediction errors pass unchanged.
std::vector<int32_t> generate(const std::vector<std::vector<float>>& initialEmbeddings, int64_t promptLength,
                              int64_t maxNewTokens, const Qwen3AsrModels& models, const Qwen3RoPE& rope,
                              const AppLogger& logger);

// [1, S, 1024] from the first 1,024 values of each row.
MultiArray createBatchedHiddenArray(std::span<const std::vector<float>> embeddings);
// [1, seqLen, 128] filled with the values in order.
MultiArray createBatchedPositionArray(std::span<const float> values, int64_t seqLen);
// [1, 1, seqLen, seqLen]: 0 on and below the diagonal, -1e9 above.
MultiArray createPrefillMask(int64_t seqLen);
// [1, 1, 1, endStep], all 0.
MultiArray createDecodeMask(int64_t endStep);
// Index of the greatest of the first 151,936 scores, the lowest among equals.
int32_t argmaxOfScores(const MultiArray& logits);

}  // namespace vornic::Qwen3Generation

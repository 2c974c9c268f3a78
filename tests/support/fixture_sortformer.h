#pragma once
// Sortformer-shaped fixture models in the compiled-model folder form.
//
// Inputs as the real model: "chunk" [1, chunkMelFrames, 128], "spkcache" [1, spkcacheLen, D],
// "fifo" [1, fifoLen, D] (float32) and their "_lengths" [1] (int32). Outputs:
//   chunk_pre_encoder_embs   [1, chunkMelFrames / 8, D]: frame t holds, in its first 128
//                            values, the mean of mel frames 8t ... 8t + 7 (valid ones only),
//                            zeros elsewhere and past the valid frames;
//   chunk_pre_encoder_lengths [1]: ceil(chunk_lengths / 8);
//   speaker_preds [1, spkcacheLen + fifoLen + chunkMelFrames / 8, 4]: the valid cache rows,
//                            then the valid FIFO rows, then the valid chunk frames, zeros after.
// A row's probabilities are sigmoid(gain * (q_s - level)), q_s being the largest of the row's
// values 32s ... 32s + 31: loud mel bands of the quarter s make slot s speak, so a tone's
// frequency picks its slot and its timing is the speech timing.
#include <filesystem>

namespace vornic::testing {

struct SortformerFixtureSpec {
  enum class Form {
    suffixed,           // outputs named "..._out"
    plain,              // outputs without the suffix
    emptyLengths,       // "chunk_pre_encoder_lengths_out" empty, the plain one valid
    float16Embeddings,  // "chunk_pre_encoder_embs_out" in float16
    nanPredictions,     // one speaker probability is NaN
    nanEmbeddings,      // one value of the first frame's embedding is infinite
    missingFifo,        // no "fifo" input
    failsOnLoudChunk,   // the call fails when a mel value exceeds 30 (audio far beyond full scale)
  };
  Form form = Form::suffixed;
  int chunkMelFrames = 112;
  int spkcacheLen = 188;
  int fifoLen = 40;
  int preEncoderDims = 512;
  float gain = 2.0f;
  float level = -4.0f;
};

std::filesystem::path writeSortformerFixture(const std::filesystem::path& folder, const SortformerFixtureSpec& spec = {});

// The fixture's outputs computed by a stack of random-weight layers of the given width over
// the whole model input (cache, FIFO and chunk frames), so that a call costs about what a model
// of that size costs; speaker probabilities are the fixture's, so diarization still follows
// the audio.
std::filesystem::path writeSortformerLoadModel(const std::filesystem::path& folder, int layers, int width,
                                               const SortformerFixtureSpec& spec = {});

}  // namespace vornic::testing

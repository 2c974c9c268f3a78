#pragma once
// The toolkit's model catalogue: base names and file names of every model family, the files a
// repository needs to count as downloaded, and the variants of the synthesis, Sortformer and
// LS-EEND families.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vornic/hub/repo.h"

namespace vornic {

struct SortformerConfig;

namespace ModelNames {

using NameSet = std::set<std::string>;

namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view segmentationPath = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = "PldaRho.mlmodelc";
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// The same vocabulary file name for every repository.
inline std::string_view vocabulary(Repo) { return vocabularyFile; }
const NameSet& requiredModels();
// The fused preprocessor-and-encoder layout.
const NameSet& requiredModelsFused();
}  // namespace ASR

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace CTCZhCn {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder-v2-int8";
inline constexpr std::string_view encoderFp32 = "Encoder-v1-fp32";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder-v2-int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "Encoder-v1-fp32.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTCZhCn

namespace CTCJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "CtcDecoder";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "CtcDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTCJa

namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace TDTJa

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// The 8-bit encoder in its sub-folder, not encoderFile.
const NameSet& requiredModels();
}  // namespace NemotronStreaming

namespace Qwen3ASR {
inline constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder_v2.mlmodelc";
inline constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
inline constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
inline constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
inline constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
const NameSet& requiredModels();
const NameSet& requiredModelsFull();
}  // namespace Qwen3ASR

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view mimiDecoder = "mimi_decoder_v2";
inline constexpr std::string_view mimiEncoder = "mimi_encoder";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder_v2.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoder.mlmodelc";
// A folder of constant files.
inline constexpr std::string_view constantsBinDir = "constants_bin";
const NameSet& requiredModels();
const NameSet& voiceCloningModels();
}  // namespace PocketTTS

namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const NameSet& requiredModels();
}  // namespace MultilingualG2P

namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
}  // namespace G2P

// The Kokoro synthesis models: two fixed-length variants.
namespace TTS {
class Variant {
 public:
  enum Case : int { fiveSecond, fifteenSecond };
  constexpr Variant(Case value) : value_(value) {}  // NOLINT: a case is a Variant
  constexpr operator Case() const { return value_; }
  constexpr Case value() const { return value_; }
  static const std::array<Variant, 2>& allCases();

  std::string_view fileName() const;
  int maxDurationSeconds() const;

 private:
  Case value_;
};
inline constexpr Variant defaultVariant{Variant::fifteenSecond};
inline constexpr std::string_view defaultBundle = "kokoro_21_15s.mlmodelc";
std::string bundle(Variant variant);
// Rebuilt on every call.
NameSet requiredModels();
}  // namespace TTS

namespace Sortformer {
class Variant {
 public:
  enum Case : int { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };
  constexpr Variant(Case value) : value_(value) {}  // NOLINT: a case is a Variant
  constexpr operator Case() const { return value_; }
  constexpr Case value() const { return value_; }
  static const std::array<Variant, 6>& allCases();

  std::string_view name() const;
  std::string fileName() const;
  // A configuration with this variant's chunking and FIFO values and the common defaults.
  SortformerConfig defaultConfiguration() const;
  // True when the configuration's chunk window, FIFO and speaker cache fit this model.
  bool isCompatible(const SortformerConfig& config) const;

  int chunkLength() const;
  int rightContext() const;
  int fifoLength() const;
  int cacheUpdatePeriod() const;

 private:
  Case value_;
};
inline constexpr Variant defaultVariant{Variant::fastV2_1};
inline constexpr std::string_view defaultBundle = "Sortformer_v2.1.mlmodelc";
std::string bundle(Variant variant);
// Absent when the configuration names no variant.
std::optional<std::string> bundle(const SortformerConfig& config);
NameSet requiredModels();
}  // namespace Sortformer

namespace LSEEND {
class Variant {
 public:
  enum Case : int { ami, callhome, dihard2, dihard3 };
  constexpr Variant(Case value) : value_(value) {}  // NOLINT: a case is a Variant
  constexpr operator Case() const { return value_; }
  constexpr Case value() const { return value_; }
  static const std::array<Variant, 4>& allCases();
  static std::optional<Variant> fromRawValue(std::string_view rawValue);

  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }
  std::string_view description() const { return rawValue(); }
  std::string_view name() const;
  // rawValue + "/" + name: the files lie in a folder named by the raw value.
  std::string stem() const;
  std::string modelFile() const;
  std::string configFile() const;
  std::vector<std::string> fileNames() const;

 private:
  Case value_;
};
inline constexpr Variant defaultVariant{Variant::dihard3};
std::vector<std::string> bundle(Variant variant);
std::vector<std::string> defaultBundle();
NameSet requiredModels();
}  // namespace LSEEND

// The files and folders (relative to the repository's cache folder) that must exist for the
// repository to count as downloaded. `variant` narrows the set for kokoro, sortformer, lseend
// and the offline diarizer; every other repository ignores it.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant = std::nullopt);

// The variants whose files share the repository's folder, each as getRequiredModelNames takes
// it: Kokoro's and Sortformer's model folder names, LS-EEND's stems and the offline diarizer's
// "offline" (whose folder the default diarizer models share). Empty for the other repositories.
std::vector<std::string> variants(Repo repo);

}  // namespace ModelNames
}  // namespace vornic

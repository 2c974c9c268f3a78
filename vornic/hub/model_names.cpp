/*
 * Answers which files a repository needs on disk, and which variants it offers, from constant
 * names, small tables and sets. Families with a fixed file list return a reference to one shared
 * set; the synthesis, Sortformer and LS-EEND families build a new set from their variants on each
 * call. getRequiredModelNames picks the family for a repository, and the strings from variants()
 * are in the form it accepts as its variant argument. The Sortformer and LS-EEND tables are
 * indexed by enum value, so table order and enum order must change together.
 */
#include "vornic/hub/model_names.h"

#include "vornic/diarizer/sortformer/sortformer_config.h"

namespace vornic::ModelNames {

namespace {
// Copies the views into owned strings. A std::string is not built implicitly from a string_view,
// hence emplace rather than insert.
NameSet setOf(std::initializer_list<std::string_view> names) {
  NameSet out;
  for (auto n : names) out.emplace(n);
  return out;
}
}  // namespace

// Fixed sets are built once, on first use (function-local statics make that thread-safe), and
// never destroyed: a download may still read them while exit runs.
#define VORNIC_FIXED_SET(ns, fn, ...)                           \
  const NameSet& ns::fn() {                                     \
    static const auto* set = new NameSet(setOf({__VA_ARGS__})); \
    return *set;                                                \
  }

// The second argument names the function, so one namespace can define several sets: ASR's fused
// set is its full set without encoderFile. Only names listed here are required. ASR and CTC leave
// their vocabulary file out, while ParakeetEOU and G2P list theirs.
VORNIC_FIXED_SET(Diarizer, requiredModels, Diarizer::segmentationFile, Diarizer::embeddingFile)
VORNIC_FIXED_SET(OfflineDiarizer, requiredModels, OfflineDiarizer::segmentationFile, OfflineDiarizer::fbankFile,
                 OfflineDiarizer::embeddingFile, OfflineDiarizer::pldaRhoFile, OfflineDiarizer::pldaParameters)
VORNIC_FIXED_SET(ASR, requiredModels, ASR::preprocessorFile, ASR::encoderFile, ASR::decoderFile, ASR::jointFile)
VORNIC_FIXED_SET(ASR, requiredModelsFused, ASR::preprocessorFile, ASR::decoderFile, ASR::jointFile)
VORNIC_FIXED_SET(CTC, requiredModels, CTC::melSpectrogramPath, CTC::audioEncoderPath)
VORNIC_FIXED_SET(CTCZhCn, requiredModels, CTCZhCn::preprocessorFile, CTCZhCn::encoderFile, CTCZhCn::encoderFp32File,
                 CTCZhCn::decoderFile)
VORNIC_FIXED_SET(CTCJa, requiredModels, CTCJa::preprocessorFile, CTCJa::encoderFile, CTCJa::decoderFile)
VORNIC_FIXED_SET(TDTJa, requiredModels, TDTJa::preprocessorFile, TDTJa::encoderFile, TDTJa::decoderFile,
                 TDTJa::jointFile)
VORNIC_FIXED_SET(VAD, requiredModels, VAD::sileroVadFile)
VORNIC_FIXED_SET(ParakeetEOU, requiredModels, ParakeetEOU::encoderFile, ParakeetEOU::decoderFile,
                 ParakeetEOU::jointFile, ParakeetEOU::vocab)
VORNIC_FIXED_SET(NemotronStreaming, requiredModels, NemotronStreaming::preprocessorFile,
                 NemotronStreaming::encoderInt8File, NemotronStreaming::decoderFile, NemotronStreaming::jointFile,
                 NemotronStreaming::tokenizer, NemotronStreaming::metadata)
VORNIC_FIXED_SET(Qwen3ASR, requiredModels, Qwen3ASR::audioEncoderFile, Qwen3ASR::embeddingFile,
                 Qwen3ASR::decoderStatefulFile)
VORNIC_FIXED_SET(Qwen3ASR, requiredModelsFull, Qwen3ASR::audioEncoderFile, Qwen3ASR::decoderStatefulFile,
                 Qwen3ASR::embeddingsFile)
VORNIC_FIXED_SET(PocketTTS, requiredModels, PocketTTS::condStepFile, PocketTTS::flowlmStepFile,
                 PocketTTS::flowDecoderFile, PocketTTS::mimiDecoderFile, PocketTTS::constantsBinDir)
VORNIC_FIXED_SET(PocketTTS, voiceCloningModels, PocketTTS::mimiEncoderFile)
VORNIC_FIXED_SET(MultilingualG2P, requiredModels, MultilingualG2P::encoderFile, MultilingualG2P::decoderFile)
VORNIC_FIXED_SET(G2P, requiredModels, G2P::encoderFile, G2P::decoderFile, G2P::vocabularyFile)

#undef VORNIC_FIXED_SET

// --- TTS ---

const std::array<TTS::Variant, 2>& TTS::Variant::allCases() {
  static const std::array<Variant, 2> cases{Variant(fiveSecond), Variant(fifteenSecond)};
  return cases;
}

std::string_view TTS::Variant::fileName() const {
  // The test has two outcomes, as has maxDurationSeconds(): a new case would silently take the
  // fifteen-second values until both are extended.
  return value_ == fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}

int TTS::Variant::maxDurationSeconds() const { return value_ == fiveSecond ? 5 : 15; }

std::string TTS::bundle(Variant variant) { return std::string(variant.fileName()); }

// Returned by value, unlike the fixed sets, so a caller needing begin() and end() must take both
// from one stored copy.
NameSet TTS::requiredModels() {
  NameSet out;
  for (auto v : Variant::allCases()) out.emplace(v.fileName());
  return out;
}

// --- Sortformer ---

namespace {
// The values that differ between Sortformer variants. What they have in common is set in
// defaultConfiguration().
struct SortformerRow {
  std::string_view name;
  int chunkLength;
  int rightContext;
  int fifoLength;
  int updatePeriod;
};
// Rows follow the order of Variant::Case: fastV2 is 0 and reads the first row, highContextV2_1 is
// 5 and reads the last. Each v2 and v2.1 pair has the same numbers and differs in name only.
constexpr SortformerRow kSortformerRows[6] = {
    {"Sortformer_v2", 6, 7, 40, 31},
    {"Sortformer_v2.1", 6, 7, 40, 31},
    {"SortformerNvidiaLow_v2", 6, 7, 188, 144},
    {"SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
    {"SortformerNvidiaHigh_v2", 340, 40, 40, 340},
    {"SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
};
// No bounds check: a case added to the enum needs its row here, or the index runs past the array.
const SortformerRow& sortformerRow(Sortformer::Variant v) { return kSortformerRows[static_cast<int>(v.value())]; }
}  // namespace

const std::array<Sortformer::Variant, 6>& Sortformer::Variant::allCases() {
  static const std::array<Variant, 6> cases{Variant(fastV2),        Variant(fastV2_1),      Variant(balancedV2),
                                            Variant(balancedV2_1), Variant(highContextV2), Variant(highContextV2_1)};
  return cases;
}

std::string_view Sortformer::Variant::name() const { return sortformerRow(*this).name; }
std::string Sortformer::Variant::fileName() const { return std::string(name()) + ".mlmodelc"; }
int Sortformer::Variant::chunkLength() const { return sortformerRow(*this).chunkLength; }
int Sortformer::Variant::rightContext() const { return sortformerRow(*this).rightContext; }
int Sortformer::Variant::fifoLength() const { return sortformerRow(*this).fifoLength; }
int Sortformer::Variant::cacheUpdatePeriod() const { return sortformerRow(*this).updatePeriod; }

// Builds the configuration from this variant's table row plus shared constants. The left context
// 1, subsampling factor 8 and cache length 188 are repeated as literals in isCompatible(), so
// change them in both places or a default configuration stops matching its own variant.
SortformerConfig Sortformer::Variant::defaultConfiguration() const {
  SortformerConfig c;
  c.modelVariant = *this;
  c.numSpeakers = 4;
  c.preEncoderDims = 512;
  c.subsamplingFactor = 8;
  c.chunkLen = chunkLength();
  c.chunkLeftContext = 1;
  c.chunkRightContext = rightContext();
  c.fifoLen = fifoLength();
  c.spkcacheLen = 188;
  c.spkcacheUpdatePeriod = cacheUpdatePeriod();
  c.spkcacheSilFramesPerSpk = 3;
  c.debugMode = false;
  c.sampleRate = 16000;
  c.melWindow = 400;
  c.melStride = 160;
  c.melFeatures = 128;
  c.silenceThreshold = 0.2f;
  c.predScoreThreshold = 0.25f;
  c.scoresBoostLatest = 0.05f;
  c.strongBoostRate = 0.75f;
  c.weakBoostRate = 1.5f;
  c.minPosScoresRate = 0.5f;
  c.maxIndex = 99999;
  return c;
}

bool Sortformer::Variant::isCompatible(const SortformerConfig& config) const {
  const long configured =
      static_cast<long>(config.chunkLen + config.chunkLeftContext + config.chunkRightContext) * config.subsamplingFactor;
  const long expected = static_cast<long>(chunkLength() + 1 + rightContext()) * 8;
  return configured == expected && config.fifoLen == fifoLength() && config.spkcacheLen == 188;
}

std::string Sortformer::bundle(Variant variant) { return variant.fileName(); }

std::optional<std::string> Sortformer::bundle(const SortformerConfig& config) {
  // Goes by the variant recorded in the configuration and does not search for one whose sizes fit.
  if (!config.modelVariant) return std::nullopt;
  return config.modelVariant->fileName();
}

NameSet Sortformer::requiredModels() {
  NameSet out;
  for (auto v : Variant::allCases()) out.insert(v.fileName());
  return out;
}

// --- LS-EEND ---

namespace {
// The raw value serves both as the lookup key and as the folder name; name is the file name
// without its extension.
struct LseendRow {
  std::string_view rawValue;
  std::string_view name;
};
// Same order as LSEEND::Variant::Case, because rawValue() and name() index it by the enum value.
constexpr LseendRow kLseendRows[4] = {
    {"AMI", "ls_eend_ami_step"},
    {"CALLHOME", "ls_eend_callhome_step"},
    {"DIHARD II", "ls_eend_dih2_step"},
    {"DIHARD III", "ls_eend_dih3_step"},
};
}  // namespace

const std::array<LSEEND::Variant, 4>& LSEEND::Variant::allCases() {
  static const std::array<Variant, 4> cases{Variant(ami), Variant(callhome), Variant(dihard2), Variant(dihard3)};
  return cases;
}

// The match is exact, including case and spaces: "DIHARD III" finds dihard3, while "dihard3" gives
// nullopt.
std::optional<LSEEND::Variant> LSEEND::Variant::fromRawValue(std::string_view rawValue) {
  for (auto v : allCases()) {
    if (v.rawValue() == rawValue) return v;
  }
  return std::nullopt;
}

std::string_view LSEEND::Variant::rawValue() const { return kLseendRows[static_cast<int>(value_)].rawValue; }
std::string_view LSEEND::Variant::name() const { return kLseendRows[static_cast<int>(value_)].name; }
// For dihard2 this is "DIHARD II/ls_eend_dih2_step", to which modelFile() and configFile() add
// their extensions.
std::string LSEEND::Variant::stem() const { return std::string(rawValue()) + "/" + std::string(name()); }
std::string LSEEND::Variant::modelFile() const { return stem() + ".mlmodelc"; }
std::string LSEEND::Variant::configFile() const { return stem() + ".json"; }
std::vector<std::string> LSEEND::Variant::fileNames() const { return {modelFile(), configFile()}; }

std::vector<std::string> LSEEND::bundle(Variant variant) { return variant.fileNames(); }
std::vector<std::string> LSEEND::defaultBundle() { return Variant(defaultVariant).fileNames(); }

NameSet LSEEND::requiredModels() {
  NameSet out;
  for (auto v : Variant::allCases()) {
    // The loop keeps the returned vector alive until it ends. Four variants with two files each
    // give eight names.
    for (auto& f : v.fileNames()) out.insert(f);
  }
  return out;
}

// --- Required files per repository ---

NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  // There is no default label, so a compiler that warns about unhandled enum values can point out
  // a repository added without a case.
  switch (repo.value()) {
    case Repo::vad:
      return VAD::requiredModels();
    case Repo::parakeet:
    case Repo::parakeetV2:
      return ASR::requiredModels();
    case Repo::parakeetTdtCtc110m:
      return ASR::requiredModelsFused();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b:
      return CTC::requiredModels();
    case Repo::parakeetCtcZhCn:
      return CTCZhCn::requiredModels();
    case Repo::parakeetCtcJa:
      return CTCJa::requiredModels();
    case Repo::parakeetTdtJa:
      return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280:
      return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560:
      return NemotronStreaming::requiredModels();
    case Repo::diarizer:
      // Only the exact text "offline" selects the offline set. Another string, or no variant,
      // gives the default diarizer files.
      return variant && *variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: {
      // The variant is taken as a complete file name and is not checked against TTS::Variant. It
      // replaces the two synthesis models only; both G2P sets are added either way.
      NameSet out = variant ? NameSet{*variant} : TTS::requiredModels();
      // Taking begin() and end() from two calls works because requiredModels() here returns a
      // reference to the same static set each time.
      out.insert(G2P::requiredModels().begin(), G2P::requiredModels().end());
      out.insert(MultilingualG2P::requiredModels().begin(), MultilingualG2P::requiredModels().end());
      return out;
    }
    case Repo::sortformer:
      return variant ? NameSet{*variant} : Sortformer::requiredModels();
    case Repo::lseend:
      // The variant is a stem: "AMI/ls_eend_ami_step" becomes that path with ".mlmodelc" and with
      // ".json".
      return variant ? NameSet{*variant + ".mlmodelc", *variant + ".json"} : LSEEND::requiredModels();
    case Repo::pocketTts:
      return PocketTTS::requiredModels();
    case Repo::qwen3Asr:
    case Repo::qwen3AsrInt8:
      // The full set asks for the embeddings .bin file where requiredModels() asks for the
      // embedding model.
      return Qwen3ASR::requiredModelsFull();
    case Repo::multilingualG2p:
      return MultilingualG2P::requiredModels();
  }
  // Reached only for a value that matches no case; the empty set then names nothing as required.
  return {};
}

std::vector<std::string> variants(Repo repo) {
  std::vector<std::string> out;
  switch (repo.value()) {
    case Repo::kokoro:
      for (auto v : TTS::Variant::allCases()) out.emplace_back(v.fileName());
      break;
    case Repo::sortformer:
      for (auto v : Sortformer::Variant::allCases()) out.push_back(v.fileName());
      break;
    case Repo::lseend:
      // Stems, not model file names, since getRequiredModelNames appends the extensions itself. A
      // name from modelFile() would end in ".mlmodelc.mlmodelc".
      for (auto v : LSEEND::Variant::allCases()) out.push_back(v.stem());
      break;
    case Repo::diarizer:
      // The default diarizer set has no string of its own; it is what getRequiredModelNames
      // returns without a variant.
      out.emplace_back("offline");
      break;
    default:
      break;
  }
  return out;
}

}  // namespace vornic::ModelNames

/*
 * Pins the catalogue of model repositories and the names derived from it. The first tests fix how
 * one Repo yields its name, raw value, remote path, optional sub-path and cache folder; the later
 * ones fix the file names that getRequiredModelNames gives for a repository and an optional
 * variant. The download tests build on both, since the folder name decides where files land and
 * the required names decide whether a repository counts as cached. The Sortformer test follows a
 * configuration from its variant to the bundle chosen for it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vornic/diarizer/sortformer/sortformer_config.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/repo.h"

using namespace vornic;
using Set = std::set<std::string>;

// Folders are spelled out row by row because no single rule gives them: Repo::parakeet drops
// "-coreml" while parakeetCtc06b and parakeetCtc110m keep it. The 1120ms row even uses
// "nemotron_coreml_1120ms" as remote sub-path but plain "1120ms" in its name and folder.
TEST(Repo, TableOfCasesWithTheirIrregularities) {
  struct Row {
    Repo repo;
    const char* name;
    const char* remote;
    const char* sub;
    const char* folder;
  };
  const Row rows[] = {
      {Repo::vad, "silero-vad-coreml", "Tessaro/silero-vad-coreml", nullptr, "silero-vad"},
      {Repo::parakeet, "parakeet-tdt-0.6b-v3-coreml", "Tessaro/parakeet-tdt-0.6b-v3-coreml", nullptr,
       "parakeet-tdt-0.6b-v3"},
      {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "Tessaro/parakeet-ctc-0.6b-coreml", nullptr,
       "parakeet-ctc-0.6b-coreml"},
      {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Tessaro/parakeet-ctc-110m-coreml", nullptr,
       "parakeet-ctc-110m-coreml"},
      {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "Tessaro/parakeet-realtime-eou-120m-coreml",
       "320ms", "parakeet-eou-streaming/320ms"},
      {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms",
       "Tessaro/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
      {Repo::kokoro, "kokoro-82m-coreml", "Tessaro/kokoro-82m-coreml", nullptr, "kokoro"},
      {Repo::qwen3AsrInt8, "qwen3-asr-0.6b-coreml/int8", "Tessaro/qwen3-asr-0.6b-coreml", "int8",
       "qwen3-asr-0.6b/int8"},
      {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "Tessaro/parakeet-tdt-ctc-110m-coreml", nullptr,
       "parakeet-tdt-ctc-110m"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.repo.name(), r.name);
    // The raw value keeps the variant part that the remote path leaves out: for parakeetEou320 it
    // ends in "/320ms", while remotePath stops at "parakeet-realtime-eou-120m-coreml".
    EXPECT_EQ(r.repo.rawValue(), std::string("Tessaro/") + r.name);
    EXPECT_EQ(r.repo.remotePath(), r.remote);
    EXPECT_EQ(r.repo.subPath().has_value(), r.sub != nullptr);
    if (r.sub) {
      EXPECT_EQ(*r.repo.subPath(), r.sub);
    }
    EXPECT_EQ(r.repo.folderName(), r.folder);
  }
}

TEST(Repo, AllCasesInOrderAndRawValueRoundTrip) {
  const auto& all = Repo::allCases();
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(all.front(), Repo::vad);
  // A case in the middle is pinned as well, so a case inserted earlier in the list shows up here
  // even when the first and last stay in place.
  EXPECT_EQ(all[13], Repo::diarizer);
  EXPECT_EQ(all.back(), Repo::parakeetTdtCtc110m);
  std::set<std::string> folders;
  for (Repo r : all) {
    EXPECT_EQ(Repo::fromRawValue(r.rawValue()), r);
    EXPECT_EQ(r.rawValue().rfind("Tessaro/", 0), 0u);
    folders.insert(r.folderName());
  }
  // The set drops duplicates, so 22 entries prove that no two repositories share a cache folder.
  EXPECT_EQ(folders.size(), 22u);
  EXPECT_EQ(Repo::fromRawValue("Tessaro/kokoro-82m-coreml"), Repo::kokoro);
  // Lookup is exact: another letter case, a lacking owner prefix or a trailing slash gives no
  // result instead of the nearest match.
  EXPECT_FALSE(Repo::fromRawValue("tessaro/kokoro-82m-coreml"));
  EXPECT_FALSE(Repo::fromRawValue("kokoro-82m-coreml"));
  EXPECT_FALSE(Repo::fromRawValue("Tessaro/kokoro-82m-coreml/"));
}

TEST(ModelNames, RequiredModelsPerRepository) {
  using namespace ModelNames;
  EXPECT_EQ(getRequiredModelNames(Repo::parakeet),
            (Set{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}));
  EXPECT_EQ(getRequiredModelNames(Repo::parakeetTdtCtc110m),
            (Set{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}));
  // A variant that means nothing to the family is ignored, not rejected.
  EXPECT_EQ(getRequiredModelNames(Repo::vad, "anything"), (Set{"silero-vad-unified-256ms-v6.0.0.mlmodelc"}));
  // The variant is case-sensitive: "Offline" falls back to the default diarizer set, and just
  // "offline" selects the set below.
  EXPECT_EQ(getRequiredModelNames(Repo::diarizer, "Offline"), Diarizer::requiredModels());
  EXPECT_EQ(getRequiredModelNames(Repo::diarizer, "offline"),
            (Set{"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
                 "plda-parameters.json"}));
  EXPECT_EQ(getRequiredModelNames(Repo::kokoro),
            (Set{"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc",
                 "g2p_vocab.json", "MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}));
  // Naming one synthesis bundle leaves out the other of the two: 7 names without a variant, 6 with
  // one.
  EXPECT_EQ(getRequiredModelNames(Repo::kokoro, "kokoro_21_5s.mlmodelc").size(), 6u);
  // Here the variant is a stem without extension and expands to two files, whereas Sortformer
  // below takes the complete bundle name and returns it alone.
  EXPECT_EQ(getRequiredModelNames(Repo::lseend, "AMI/ls_eend_ami_step"),
            (Set{"AMI/ls_eend_ami_step.mlmodelc", "AMI/ls_eend_ami_step.json"}));
  EXPECT_EQ(getRequiredModelNames(Repo::lseend).size(), 8u);
  EXPECT_EQ(getRequiredModelNames(Repo::sortformer).size(), 6u);
  EXPECT_EQ(getRequiredModelNames(Repo::sortformer, "Sortformer_v2.mlmodelc"), (Set{"Sortformer_v2.mlmodelc"}));
  EXPECT_EQ(getRequiredModelNames(Repo::nemotronStreaming560).count("encoder/encoder_int8.mlmodelc"), 1u);
  EXPECT_EQ(getRequiredModelNames(Repo::nemotronStreaming560).count("encoder.mlmodelc"), 0u);
  EXPECT_EQ(getRequiredModelNames(Repo::qwen3Asr),
            (Set{"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
                 "qwen3_asr_embeddings.bin"}));
  EXPECT_EQ(getRequiredModelNames(Repo::pocketTts).count("constants_bin"), 1u);
  // An empty set would make the cache check accept a folder merely because it exists.
  for (Repo r : Repo::allCases()) EXPECT_FALSE(getRequiredModelNames(r).empty()) << r.name();
}

TEST(ModelNames, VariantsOfSynthesisAndLseend) {
  using namespace ModelNames;
  EXPECT_EQ(TTS::Variant(TTS::defaultVariant).fileName(), "kokoro_21_15s.mlmodelc");
  EXPECT_EQ(TTS::bundle(TTS::Variant::fiveSecond), "kokoro_21_5s.mlmodelc");
  EXPECT_EQ(TTS::Variant(TTS::Variant::fiveSecond).maxDurationSeconds(), 5);
  EXPECT_EQ(TTS::defaultBundle, "kokoro_21_15s.mlmodelc");

  // The raw value is the label "DIHARD III", spelled with its space, and not the enumerator's
  // name.
  EXPECT_FALSE(LSEEND::Variant::fromRawValue("dihard3"));
  auto d3 = LSEEND::Variant::fromRawValue("DIHARD III");
  ASSERT_TRUE(d3);
  EXPECT_EQ(*d3, LSEEND::Variant::dihard3);
  EXPECT_EQ(d3->stem(), "DIHARD III/ls_eend_dih3_step");
  EXPECT_EQ(LSEEND::defaultBundle(),
            (std::vector<std::string>{"DIHARD III/ls_eend_dih3_step.mlmodelc", "DIHARD III/ls_eend_dih3_step.json"}));
  EXPECT_EQ(LSEEND::Variant(LSEEND::Variant::ami).description(), "AMI");
}

TEST(ModelNames, SortformerDefaultsAndCompatibility) {
  using ModelNames::Sortformer::Variant;
  const SortformerConfig fast = Variant(Variant::fastV2).defaultConfiguration();
  EXPECT_EQ(fast.modelVariant, Variant::fastV2);
  EXPECT_EQ(fast.chunkLen, 6);
  EXPECT_EQ(fast.fifoLen, 40);
  // The update period is a value of its own and not a copy of chunkLen: 31 against 6 here, though
  // both are 340 in the high-context preset.
  EXPECT_EQ(fast.spkcacheUpdatePeriod, 31);
  EXPECT_EQ(fast.maxIndex, 99999);
  const SortformerConfig high = Variant(Variant::highContextV2_1).defaultConfiguration();
  EXPECT_EQ(high.chunkLen, 340);
  EXPECT_EQ(high.chunkRightContext, 40);
  EXPECT_EQ(high.spkcacheUpdatePeriod, 340);

  EXPECT_TRUE(Variant(Variant::fastV2).isCompatible(fast));
  EXPECT_FALSE(Variant(Variant::fastV2).isCompatible(Variant(Variant::balancedV2).defaultConfiguration()));
  // The configuration comes from highContextV2_1 but is accepted by highContextV2, so
  // compatibility can't be a plain comparison of modelVariant.
  EXPECT_TRUE(Variant(Variant::highContextV2).isCompatible(high));
  SortformerConfig cache = fast;
  // One changed length is enough to break compatibility, even though modelVariant still says
  // fastV2.
  cache.spkcacheLen = 187;
  EXPECT_FALSE(Variant(Variant::fastV2).isCompatible(cache));

  EXPECT_EQ(ModelNames::Sortformer::bundle(fast), "Sortformer_v2.mlmodelc");
  // A default-constructed configuration leads to no bundle, so callers have to handle an empty
  // result.
  SortformerConfig none;
  EXPECT_FALSE(ModelNames::Sortformer::bundle(none));
  EXPECT_EQ(ModelNames::Sortformer::Variant(ModelNames::Sortformer::defaultVariant).fileName(),
            ModelNames::Sortformer::defaultBundle);
}

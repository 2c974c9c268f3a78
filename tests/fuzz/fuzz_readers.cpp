// Drivers of the readers of outside files, for the fuzz lane (scripts/test-fuzz.sh).
//
//   vornic_fuzz_readers about
//       "sanitizer: address" or "sanitizer: none": how the driver was built
//   vornic_fuzz_readers list
//       every reader: name, the file it mutates (relative to its seed folder), its kind, its
//       role, and the values its mutations change together (JSON, see Reader::values)
//   vornic_fuzz_readers seed ROOT
//       writes every reader's seed folder, ROOT/<reader>, with the tests' fixture writers
//   vornic_fuzz_readers run READER SEED MUTANT WORK
//       mirrors the seed folder into WORK (hard links), puts MUTANT in place of the reader's
//       file and runs the reader on it, as a user of the toolkit would
//
// A run prints "accepted" or "refused: <the reader's own error>" and exits 0. Any other
// exception is a fault of the reader: it is printed and the driver exits 3. Crashes, sanitizer
// reports and limits are the lane's to see. The probes (role "probe") are the lane's check of
// itself: each must end as the lane expects (a sanitizer report from inside the core library, a
// foreign error, a refusal, a limit). VORNIC_FUZZ_SABOTAGE breaks the driver for the self-check
// to show that the lane notices: "swallow" calls every exception a success, "swallow-own" lets
// each entry swallow its reader's own errors, "astray" lays the input beside the reader's file
// instead of over it, so that no entry reaches its reader with it (the reader reads the seed). Built with
// VORNIC_FUZZ_PROBES_ONLY, the driver holds the probes alone and links only the core library's
// probe, built without the sanitizer: the lane's variants without it (the whole driver, or the
// library alone).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "vornic/core/error.h"
#include "vornic/core/sanitizer_probe.h"

#ifndef VORNIC_FUZZ_PROBES_ONLY
#include <nlohmann/json.hpp>

#include "apps/quillo_ondrel/audio_loading.h"
#include "apps/quillo_ondrel/cleanup.h"
#include "apps/quillo_ondrel/request.h"
#include "apps/quillo_ondrel/service_config.h"
#include "apps/quillo_ondrel/speech.h"
#include "apps/quillo_ondrel/transcript_watcher.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/fake_hub.h"
#include "tests/support/fixture_ctc_spotter.h"
#include "tests/support/fixture_g2p.h"
#include "tests/support/fixture_kokoro.h"
#include "tests/support/fixture_lseend.h"
#include "tests/support/fixture_model.h"
#include "tests/support/fixture_pocket.h"
#include "tests/support/fixture_qwen3.h"
#include "tests/support/fixture_streaming_nemotron.h"
#include "tests/support/fixture_transducer.h"
#include "tests/support/offline_diarizer_fixtures.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/additional/qwen3_asr_models.h"
#include "vornic/asr/parakeet/piece_vocabulary.h"
#include "vornic/asr/streaming/streaming_nemotron_asr_manager.h"
#include "vornic/asr/vocabulary/arpa_language_model.h"
#include "vornic/asr/vocabulary/bpe_tokenizer.h"
#include "vornic/asr/vocabulary/custom_vocabulary.h"
#include "vornic/audio/audio_converter.h"
#include "vornic/audio/audio_source_factory.h"
#include "vornic/diarizer/lseend/lseend_inference.h"
#include "vornic/diarizer/offline/offline_diarizer_models.h"
#include "vornic/diarizer/speaker/speaker.h"
#include "vornic/hub/repo_files.h"
#include "vornic/ml/model.h"
#include "vornic/ml/model_description.h"
#include "vornic/tts/kokoro/lexicon_cache.h"
#include "vornic/tts/kokoro/voice_embeddings.h"
#include "vornic/tts/pocket/pocket_tts_constants_loader.h"
#include "vornic/tts/pocket/pocket_tts_mimi_states.h"
#include "vornic/tts/pocket/pocket_tts_voice_cloner.h"
#include "vornic/tts/text/g2p_model.h"
#include "vornic/tts/text/kokoro_vocabulary.h"
#include "vornic/tts/text/tts_custom_lexicon.h"
#endif

namespace fs = std::filesystem;
using namespace vornic;

namespace {

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Reader {
  const char* name;
  const char* file;  // relative to the seed folder
  const char* kind;  // "json", "text" or "binary": which mutations fit
  // "models" (loads models, slower), "plain", "probe" (the lane's check of itself, see the
  // head of this file) or "self-check": a reader as it was before a mend, run only when the
  // lane checks itself.
  const char* role;
  std::function<void(const fs::path&)> seed;
  // Runs on the work folder; throws the reader's own errors, which count as refusals.
  std::function<void(const fs::path&)> run;
  // The values of the file that size work together, for the lane to change as one (JSON):
  //   "groups": [{"keys": [JSON pointers], "rule": "scale" | "sum" | "rate"}]
  //     scale: all multiplied by one factor or set to one value; sum: the last is the sum of
  //     the others; rate: the first times the second and third makes the fourth (a frame rate
  //     times hop and subsampling making the sample rate)
  //   "links": [{"key": pointer, "model": coremldata.bin below the seed folder, "feature":
  //     name, "axis": index, or -1 for the whole shape}]: a value describing the model, which
  //     the lane changes away from the model's own
  const char* values = "";
};

// The number a probe's input holds (a size or a time the lane derives from its limits).
long long numberIn(const fs::path& file) { return std::atoll(read(file).c_str()); }

// The lane's check of itself. Each ends one way only when the lane works: with a sanitizer
// report, with an error that is not the reader's own, with a refusal, over the memory limit
// (pages touched, or one allocation too big) or over the time limit. The limit probes stop by
// themselves past the limit their input names, so a lane without limits sees them accepted.
std::vector<Reader> probes() {
  const auto none = [](const fs::path& f) { write(f / "input", "0"); };
  return {
      // Inside a library the readers run on: a report only when the libraries are sanitized too.
      {"probe-sanitizer", "input", "text", "probe", none,
       [](const fs::path&) { detail::readPastHeapBlock(); }},
      {"probe-foreign-error", "input", "text", "probe", none,
       [](const fs::path&) { throw std::logic_error("the probe's error, not a reader's"); }},
      {"probe-refusal", "input", "text", "probe", none,
       [](const fs::path&) { throw Error("the probe's refusal"); }},
      {"probe-memory", "input", "text", "probe", none,
       [](const fs::path& f) {
         const long long megabytes = numberIn(f / "input");
         std::vector<std::unique_ptr<char[]>> held;
         for (long long got = 0; got < megabytes; got += 16) {
           held.emplace_back(new char[16 << 20]);
           std::memset(held.back().get(), 1, 16 << 20);
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
       }},
      {"probe-allocation", "input", "text", "probe", none,
       [](const fs::path& f) {
         char* volatile block = new char[static_cast<size_t>(numberIn(f / "input")) << 20];
         block[0] = 1;
         delete[] block;
       }},
      {"probe-time", "input", "text", "probe", none,
       [](const fs::path& f) {
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(numberIn(f / "input"));
         while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(200));
       }},
  };
}

#ifndef VORNIC_FUZZ_PROBES_ONLY

// The home the per-user readers look in: the Kokoro folder lies below it.
fs::path kokoroFolder(const fs::path& home) { return home / ".cache" / "vornic" / "Models" / "kokoro"; }

// The Qwen3 embedding table is 311 MB (sparse in the fixture): the lane mutates its first rows
// only, laid over the fixture's file, whose size follows the head's (a head cut short or grown
// makes the whole file so much shorter or longer).
constexpr int64_t kQwen3HeadBytes = 8 + 16 * 2048;

// The service's settings are its environment: one NAME=VALUE a line, the last one of a name
// winning, as a shell or an environment file would give them.
quillo::EnvironmentLookup environmentOf(const std::string& lines) {
  auto values = std::make_shared<std::map<std::string, std::string>>();
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) (*values)[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values->find(name);
    if (it == values->end()) return std::nullopt;
    return it->second;
  };
}

quillo::EnvironmentLookup watching() {
  return [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "QUILLO_CC_WATCH") return std::string("1");
    return std::nullopt;
  };
}

// Ten seconds of quiet noise: enough for every step of the streaming engines and a finish.
std::vector<float> noise(size_t count, int rate) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = 0.1f * std::sin(0.05f * static_cast<float>(i) * 8000.0f / rate);
  return v;
}

// An audio file of a quarter second through the whole-file conversion to 16 kHz mono and the
// disk-backed source (its temporary raw file in the work folder), read back and removed.
Reader audioFile(const char* name, const char* file, testing::AudioFileKind kind, int rate, int channels) {
  return {name, file, "binary", "plain",
          [=](const fs::path& f) {
            testing::SineSpec spec;
            spec.sampleRate = rate;
            spec.channels = channels;
            spec.frames = rate / 4;
            if (!testing::writeSineFile(f / file, spec, kind))
              throw std::runtime_error(std::string("libsndfile cannot write the seed ") + file);
          },
          [=](const fs::path& f) {
            AudioConverter().resampleAudioFile(f / file);
            ::setenv("TMPDIR", fs::absolute(f).c_str(), 1);
            auto disk = AudioSourceFactory().makeDiskBackedSource(f / file, 16000);
            std::vector<float> window(4096);
            const int64_t count = std::min<int64_t>(disk.source.sampleCount(), 4096);
            disk.source.copySamples(window.data(), 0, count);
            disk.source.cleanup();
          }};
}

// The seed of both model readers: a one-input model folder, its description and its module.
void writeProbeModel(const fs::path& f) {
  testing::FixtureModelSpec spec;
  spec.source =
      "def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
      "    return {'y': x['x'] * 2.0}\n";
  spec.description.inputs = {FeatureDescription{"x", MultiArrayDataType::Float32, {1, 4}}};
  spec.description.outputs = {FeatureDescription{"y", MultiArrayDataType::Float32, {1, 4}}};
  spec.description.metadata = {{"author", "fuzz"}, {"version", "1"}};
  testing::writeFixtureModel(f / "Probe.mlmodelc", spec);
}

std::vector<Reader> libraryReaders() {
  return {
      // LS-EEND: the metadata beside the step model, through a live session to its finalize(),
      // whose padding the metadata sizes.
      {"lseend-metadata", "ls_eend_fixture_step.json", "json", "models",
       [](const fs::path& f) { testing::writeLSEENDFixture(f); },
       [](const fs::path& f) {
         const auto engine = LSEENDInferenceHelper::create(
             {ModelNames::LSEEND::Variant::ami, f / "ls_eend_fixture_step.mlmodelc", f / "ls_eend_fixture_step.json"});
         auto session = engine->createSession(8000);
         session->pushAudio(noise(80000, 8000));
         session->finalize();
       },
       R"({"groups": [
            {"keys": ["/frame_hz", "/hop_length", "/subsampling", "/target_sample_rate"], "rule": "rate"},
            {"keys": ["/input_dim", "/n_mels", "/context_recp"], "rule": "scale"},
            {"keys": ["/win_length", "/hop_length", "/n_fft"], "rule": "scale"},
            {"keys": ["/full_output_dim", "/max_nspks", "/real_output_dim"], "rule": "scale"},
            {"keys": ["/encoder_dim", "/num_heads", "/key_dim", "/head_dim"], "rule": "scale"},
            {"keys": ["/conv_delay", "/subsampling", "/hop_length"], "rule": "scale"}],
           "links": [
            {"key": "/input_dim", "model": "ls_eend_fixture_step.mlmodelc/coremldata.bin", "feature": "frame", "axis": 2},
            {"key": "/max_nspks", "model": "ls_eend_fixture_step.mlmodelc/coremldata.bin", "feature": "full_logits", "axis": 2},
            {"key": "/full_output_dim", "model": "ls_eend_fixture_step.mlmodelc/coremldata.bin", "feature": "full_logits", "axis": 2},
            {"key": "/state_shapes/enc_ret_kv", "model": "ls_eend_fixture_step.mlmodelc/coremldata.bin", "feature": "enc_ret_kv", "axis": -1},
            {"key": "/state_shapes/enc_ret_scale", "model": "ls_eend_fixture_step.mlmodelc/coremldata.bin", "feature": "enc_ret_scale", "axis": -1},
            {"key": "/state_shapes/enc_conv_cache", "model": "ls_eend_fixture_step.mlmodelc/coremldata.bin", "feature": "enc_conv_cache", "axis": -1},
            {"key": "/state_shapes/dec_ret_kv", "model": "ls_eend_fixture_step.mlmodelc/coremldata.bin", "feature": "dec_ret_kv", "axis": -1},
            {"key": "/state_shapes/dec_ret_scale", "model": "ls_eend_fixture_step.mlmodelc/coremldata.bin", "feature": "dec_ret_scale", "axis": -1},
            {"key": "/state_shapes/top_buffer", "model": "ls_eend_fixture_step.mlmodelc/coremldata.bin", "feature": "top_buffer", "axis": -1}]})"},
      // Nemotron: metadata.json through load, a few chunks and finish(), whose last chunk the
      // metadata sizes.
      {"nemotron-metadata", "metadata.json", "json", "models",
       [](const fs::path& f) { testing::writeFixtureNemotronModels(f, {}); },
       [](const fs::path& f) {
         StreamingNemotronAsrManager engine;
         engine.loadModels(f);
         engine.appendAudio(AudioPCMBuffer::fromMonoFloats(noise(40000, 16000), 16000));
         engine.finish();
       },
       R"({"groups": [
            {"keys": ["/chunk_mel_frames", "/pre_encode_cache", "/total_mel_frames"], "rule": "sum"},
            {"keys": ["/chunk_mel_frames", "/pre_encode_cache", "/total_mel_frames"], "rule": "scale"},
            {"keys": ["/chunk_ms", "/chunk_mel_frames"], "rule": "scale"},
            {"keys": ["/vocab_size", "/blank_idx"], "rule": "scale"},
            {"keys": ["/encoder_dim", "/decoder_hidden", "/decoder_layers"], "rule": "scale"}],
           "links": [
            {"key": "/chunk_mel_frames", "model": "preprocessor.mlmodelc/coremldata.bin", "feature": "audio", "axis": 1},
            {"key": "/total_mel_frames", "model": "encoder/encoder_int8.mlmodelc/coremldata.bin", "feature": "mel", "axis": 2},
            {"key": "/mel_features", "model": "encoder/encoder_int8.mlmodelc/coremldata.bin", "feature": "mel", "axis": 1},
            {"key": "/encoder_dim", "model": "encoder/encoder_int8.mlmodelc/coremldata.bin", "feature": "encoded", "axis": 1},
            {"key": "/cache_channel_shape", "model": "encoder/encoder_int8.mlmodelc/coremldata.bin", "feature": "cache_channel", "axis": -1},
            {"key": "/cache_time_shape", "model": "encoder/encoder_int8.mlmodelc/coremldata.bin", "feature": "cache_time", "axis": -1},
            {"key": "/decoder_hidden", "model": "decoder.mlmodelc/coremldata.bin", "feature": "h_in", "axis": 2},
            {"key": "/decoder_layers", "model": "decoder.mlmodelc/coremldata.bin", "feature": "h_in", "axis": 0},
            {"key": "/vocab_size", "model": "joint.mlmodelc/coremldata.bin", "feature": "logits", "axis": 3},
            {"key": "/blank_idx", "model": "joint.mlmodelc/coremldata.bin", "feature": "logits", "axis": 3}]})"},
      // A model description (coremldata.bin) through a load and its check run.
      {"model-description", "Probe.mlmodelc/coremldata.bin", "json", "models",
       writeProbeModel,
       [](const fs::path& f) { Model::load(f / "Probe.mlmodelc"); }},
      // The TorchScript module beside it, through the same load and its check run.
      {"model-file", "Probe.mlmodelc/model.pt", "binary", "models",
       writeProbeModel,
       [](const fs::path& f) { Model::load(f / "Probe.mlmodelc"); }},
      {"g2p-vocabulary", "home/.cache/vornic/Models/kokoro/g2p_vocab.json", "json", "models",
       [](const fs::path& f) { testing::writeDefaultFixtureG2P(kokoroFolder(f / "home")); },
       [](const fs::path& f) {
         ::setenv("HOME", fs::absolute(f / "home").c_str(), 1);
         G2PModel model;
         model.phonemize("cat");
       }},
      // The LS-EEND reader as it was before frame_hz was checked against hop and subsampling,
      // for the lane's self-check only: every other check, then finalize()'s padding at the
      // file's own frame rate, as finalize() padded then.
      {"lseend-metadata-unchecked", "ls_eend_fixture_step.json", "json", "self-check",
       [](const fs::path& f) { testing::writeLSEENDFixture(f); },
       [](const fs::path& f) {
         const std::string text = read(f / "ls_eend_fixture_step.json");
         const auto given = LSEENDModelMetadata::fromJSON(text);
         const int64_t hop = given.resolvedHopLength(), subsampling = given.resolvedSubsampling();
         auto fixed = nlohmann::json::parse(text);
         fixed["frame_hz"] = static_cast<double>(given.resolvedSampleRate()) / static_cast<double>(hop * subsampling);
         fixed["subsampling"] = subsampling;
         write(f / "checked.json", fixed.dump());
         const auto engine = LSEENDInferenceHelper::create(
             {ModelNames::LSEEND::Variant::ami, f / "ls_eend_fixture_step.mlmodelc", f / "checked.json"});
         auto session = engine->createSession(8000);
         const int64_t samples = 80000;
         session->pushAudio(noise(samples, 8000));
         const int64_t target = std::llround(given.frameHz * static_cast<double>(samples) / 8000.0);
         const int64_t padding = target * hop * subsampling - samples;
         if (padding > 0) session->pushAudio(std::vector<float>(static_cast<size_t>(padding), 0.0f));
         session->finalize();
       }},
      {"lseend-progress", "progress.json", "json", "plain",
       [](const fs::path& f) {
         write(f / "progress.json", LSEENDStreamingProgress{3, 1.5, 10, 30, false}.toJSON());
       },
       [](const fs::path& f) { LSEENDStreamingProgress::fromJSON(read(f / "progress.json")); }},
      {"bpe-tokenizer", "tokenizer.json", "json", "plain",
       [](const fs::path& f) { write(f / "tokenizer.json", testing::fixtureCtcSpotterTokenizerJson(64)); },
       [](const fs::path& f) {
         auto t = BpeTokenizer::fromJSON(read(f / "tokenizer.json"));
         t->encode("hello world");
       }},
      {"piece-vocabulary", "parakeet_vocab.json", "json", "plain",
       [](const fs::path& f) { testing::writeFixtureVocabulary(f, 64); },
       [](const fs::path& f) { loadPieceVocabulary(f / "parakeet_vocab.json", PieceShapes::arrayOrObject); }},
      {"custom-vocabulary", "vocabulary.json", "json", "plain",
       [](const fs::path& f) {
         CustomVocabularyConfig config;
         config.alpha = 0.5f;
         config.minTermLength = 3;
         config.terms = {CustomVocabularyTerm("Vornic", 2.0f, std::vector<std::string>{"vornick"}, std::nullopt,
                                              std::vector<int>{5, 6, 7})};
         write(f / "vocabulary.json", nlohmann::json(config).dump());
       },
       [](const fs::path& f) { CustomVocabularyContext::load(f / "vocabulary.json"); }},
      {"custom-vocabulary-simple", "vocabulary.txt", "text", "plain",
       [](const fs::path& f) { write(f / "vocabulary.txt", "Vornic: vornick, vor nick\nquillo\n# note\nOndrel\n"); },
       [](const fs::path& f) { CustomVocabularyContext::loadFromSimpleFormat(f / "vocabulary.txt"); }},
      {"arpa", "model.arpa", "text", "plain",
       [](const fs::path& f) {
         write(f / "model.arpa",
               "\\data\\\nngram 1=3\nngram 2=2\n\n\\1-grams:\n-1.0\thello\t-0.5\n-1.2\tworld\t-0.3\n-2.0\t</s>\n\n"
               "\\2-grams:\n-0.4\thello world\n-0.6\tworld </s>\n\n\\end\\\n");
       },
       [](const fs::path& f) {
         auto lm = ARPALanguageModel::load(f / "model.arpa");
         // The reader skips what it cannot read: a file it found nothing in is its refusal.
         if (lm.unigrams.empty()) throw Error("the ARPA file holds no 1-gram the reader could take");
         lm.score("world", std::string("hello"));
       }},
      {"tts-custom-lexicon", "lexicon.txt", "text", "plain",
       [](const fs::path& f) { write(f / "lexicon.txt", "# names\nVornic = v ˈɔ r n ɪ k\nquillo = k w ˈɪ l oʊ\n"); },
       [](const fs::path& f) { TtsCustomLexicon::load(f / "lexicon.txt"); }},
      {"speaker-record", "speaker.json", "json", "plain",
       [](const fs::path& f) {
         Speaker s(std::string("spk-1"), std::string("Ada"), {0.6f, 0.8f, 0.0f}, 2.5f);
         s.addRawEmbedding(RawEmbedding{UUID(), {0.6f, 0.8f, 0.0f}, s.createdAt});
         write(f / "speaker.json", s.toJSON().dump());
       },
       [](const fs::path& f) { Speaker::fromJSON(nlohmann::json::parse(read(f / "speaker.json"))); }},
      // Kokoro: a voice file, the phoneme vocabulary and the G2P vocabulary, where the
      // toolkit looks for them.
      {"kokoro-voice", "af_heart.json", "json", "plain",
       [](const fs::path& f) { write(f / "af_heart.json", testing::fixtureVoiceJson(8, 0.5f)); },
       [](const fs::path& f) {
         const auto payload = KokoroSynthesizer::cachedVoiceEmbeddingPayload("af_heart", {f / "af_heart.json"});
         for (int count : {1, 10, 510}) KokoroSynthesizer::parseVoiceEmbeddingVector(payload.json, "af_heart", count);
       }},
      {"kokoro-vocabulary", "home/.cache/vornic/Models/kokoro/vocab_index.json", "json", "plain",
       [](const fs::path& f) { write(kokoroFolder(f / "home") / "vocab_index.json", testing::fixtureKokoroVocabJson()); },
       [](const fs::path& f) {
         ::setenv("HOME", fs::absolute(f / "home").c_str(), 1);
         KokoroVocabulary vocabulary;
         vocabulary.getVocabulary();
       }},
      {"qwen3-vocabulary", "vocab.json", "json", "plain",
       [](const fs::path& f) { write(f / "vocab.json", R"({"hello": 9707, "Ġworld": 1879, "!": 0, "<|im_end|>": 151645})"); },
       [](const fs::path& f) { Qwen3AsrModels::loadVocabulary(f); }},
      // Flow-matching constants: the tokenizer model, a voice prompt, the Mimi state manifest.
      {"pocket-tokenizer", "constants_bin/tokenizer.model", "binary", "plain",
       [](const fs::path& f) { testing::writePocketConstants(f); },
       [](const fs::path& f) {
         const auto bundle = PocketTtsConstantsLoader::load(f);
         bundle.tokenizer.encode("hello world, the cat sat on the mat");
       }},
      {"pocket-voice", "constants_bin/alba_audio_prompt.bin", "binary", "plain",
       [](const fs::path& f) { write(f / "constants_bin" / "alba_audio_prompt.bin", testing::pocketVoiceBytes(4)); },
       [](const fs::path& f) { PocketTtsConstantsLoader::loadVoice("alba", f); }},
      {"pocket-mimi-manifest", "constants_bin/manifest.json", "json", "plain",
       [](const fs::path& f) { testing::writePocketConstants(f); },
       [](const fs::path& f) { PocketTtsSynthesizer::loadMimiInitialState(f); }},
      {"offline-plda", "plda-parameters.json", "json", "plain",
       [](const fs::path& f) {
         testing::writePldaParameters(f / "plda-parameters.json", {1.0f, 0.5f, 0.25f, 2.0f});
       },
       [](const fs::path& f) { OfflineDiarizerModels::readPldaPsi(f); }},
      {"audio-wav", "audio.wav", "binary", "plain",
       [](const fs::path& f) {
         std::vector<float> samples = noise(1600, 16000);
         write(f / "audio.wav", testing::pcm16Wav(samples, 16000));
       },
       [](const fs::path& f) { quillo::loadAudio((f / "audio.wav").string()); }},
      // The toolkit's own audio files, read by every engine's file calls: the whole-file
      // conversion and the disk-backed source of long recordings (its raw file in WORK).
      audioFile("audio-file-wav", "tone.wav", testing::AudioFileKind::wavPCM16, 16000, 1),
      audioFile("audio-file-wav-float", "tone.wav", testing::AudioFileKind::wavFloat, 44100, 2),
      audioFile("audio-file-wav-u8", "tone.wav", testing::AudioFileKind::wavPCMU8, 8000, 1),
      audioFile("audio-file-flac", "tone.flac", testing::AudioFileKind::flac16, 48000, 1),
      audioFile("audio-file-ogg-vorbis", "tone.ogg", testing::AudioFileKind::oggVorbis, 22050, 1),
      audioFile("audio-file-ogg-opus", "tone.opus", testing::AudioFileKind::oggOpus, 48000, 1),
      audioFile("audio-file-aiff", "tone.aiff", testing::AudioFileKind::aiff16, 16000, 2),
      audioFile("audio-file-caf", "tone.caf", testing::AudioFileKind::caf16, 16000, 1),
      audioFile("audio-file-mp3", "tone.mp3", testing::AudioFileKind::mp3, 44100, 1),
      // Kokoro's pronunciation tables, filtered to the fixture vocabulary's tokens.
      {"kokoro-lexicon", "kokoro/us_lexicon_cache.json", "json", "plain",
       [](const fs::path& f) { write(f / "kokoro" / "us_lexicon_cache.json", testing::fixtureKokoroLexiconJson()); },
       [](const fs::path& f) {
         const auto vocabulary = nlohmann::json::parse(testing::fixtureKokoroVocabJson());
         std::unordered_set<std::string> allowed;
         for (const auto& [token, id] : vocabulary["vocab"].items()) allowed.insert(token);
         KokoroSynthesizer::LexiconCache cache;
         cache.ensureLoaded(f / "kokoro", allowed);
         const auto tables = cache.lexicons();
         if (tables.word) tables.word->count("hello");
         cache.metrics();
       }},
      // Qwen3: the embedding table's header and first rows over the fixture's sparse file, then
      // the rows a prompt reads, the first and the last.
      {"qwen3-embeddings", "qwen3_asr_embeddings.head", "binary", "plain",
       [](const fs::path& f) {
         testing::writeFixtureQwen3Embeddings(f / "whole.bin", testing::fixtureQwen3PromptIds());
         std::string head(static_cast<size_t>(kQwen3HeadBytes), '\0');
         std::ifstream(f / "whole.bin", std::ios::binary).read(head.data(), kQwen3HeadBytes);
         fs::remove(f / "whole.bin");
         write(f / "qwen3_asr_embeddings.head", head);
       },
       [](const fs::path& f) {
         const std::string head = read(f / "qwen3_asr_embeddings.head");
         const fs::path file = f / Qwen3AsrModels::kEmbeddingsFile;
         testing::writeFixtureQwen3Embeddings(file, testing::fixtureQwen3PromptIds(),
                                              static_cast<int64_t>(head.size()) - kQwen3HeadBytes);
         const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         const bool written = fd >= 0 && ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
         if (fd >= 0) ::close(fd);
         if (!written) throw std::runtime_error("the driver could not lay the head over the table");
         const auto weights = Qwen3AsrModels::loadEmbeddingWeights(f);
         const std::vector<int> prompt = testing::fixtureQwen3PromptIds();
         std::vector<int32_t> ids(prompt.begin(), prompt.end());
         ids.insert(ids.end(), {0, -1, 151935, 151936, 1 << 30});
         weights->embeddings(ids);
       }},
      // Flow-matching constants read with the tokenizer: the start embedding and the text
      // embedding table; the Mimi decoder's first state file; a voice saved by the cloner.
      {"pocket-bos", "constants_bin/bos_emb.bin", "binary", "plain",
       [](const fs::path& f) { testing::writePocketConstants(f); },
       [](const fs::path& f) { PocketTtsConstantsLoader::load(f); }},
      {"pocket-text-embeddings", "constants_bin/text_embed_table.bin", "binary", "plain",
       [](const fs::path& f) { testing::writePocketConstants(f); },
       [](const fs::path& f) { PocketTtsConstantsLoader::load(f); }},
      {"pocket-mimi-state", "constants_bin/mimi_init_state/attn0_cache.bin", "binary", "plain",
       [](const fs::path& f) { testing::writePocketConstants(f); },
       [](const fs::path& f) { PocketTtsSynthesizer::loadMimiInitialState(f); }},
      {"pocket-cloned-voice", "voice.bin", "binary", "plain",
       [](const fs::path& f) { write(f / "voice.bin", testing::pocketVoiceBytes(4)); },
       [](const fs::path& f) { PocketTtsVoiceCloner::loadVoice(f / "voice.bin"); }},
      // The hub's listing of a folder, as the hub sends it, through what a download does with it.
      {"hub-listing", "listing.json", "json", "plain",
       [](const fs::path& f) {
         const std::map<std::string, std::string> files = {{"config.json", "{}"},
                                                          {"Encoder.mlmodelc/coremldata.bin", std::string(64, 'c')},
                                                          {"Encoder.mlmodelc/model.pt", std::string(300, 'm')},
                                                          {"parakeet_vocab.json", "[\"a\"]"}};
         write(f / "listing.json", *testing::FakeHub::listingOf(files, ""));
       },
       [](const fs::path& f) {
         long long total = 0;
         for (const auto& entry : DownloadUtils::detail::parseHubListing(read(f / "listing.json"), ""))
           total += std::max(entry.size, 0LL);
         (void)total;
       }},
      // The service: request bytes, a transcript line, a language model's reply. These readers
      // answer "nothing" rather than fail: that answer is their refusal here.
      {"service-request", "request.json", "json", "plain",
       [](const fs::path& f) {
         write(f / "request.json", R"({"op": "speak", "text": "hello there", "voice": "af_heart"})");
       },
       [](const fs::path& f) {
         const auto request = quillo::parseRequest(read(f / "request.json"), "af_heart");
         const bool transcribe = request.op == quillo::Request::Op::transcribe;
         if ((transcribe ? request.wav : request.text).empty())
           throw Error(transcribe ? "a transcription request without audio" : "a speech request without text");
       }},
      {"service-transcript-line", "line.json", "json", "plain",
       [](const fs::path& f) {
         write(f / "line.json",
               R"({"type": "assistant", "message": {"stop_reason": "end_turn", "content": [{"type": "text", "text": "Done."}]}})");
       },
       [](const fs::path& f) {
         if (!quillo::finishedAnswerText(read(f / "line.json"))) throw Error("not a finished answer");
       }},
      {"service-generate-reply", "reply.json", "json", "plain",
       [](const fs::path& f) { write(f / "reply.json", R"({"model": "m", "response": "Cleaned text.", "done": true})"); },
       [](const fs::path& f) {
         if (!quillo::parseGenerateReply(read(f / "reply.json"))) throw Error("not a generate reply with a response");
       }},
      // The service's own files and settings: the watcher's switch file, its environment, and a
      // transcript that grew since the watcher armed, read in small blocks.
      {"service-switch-file", "quillo_cc_enabled", "text", "plain",
       [](const fs::path& f) { write(f / "quillo_cc_enabled", "1\n"); },
       [](const fs::path& f) {
         if (!quillo::isCCEnabled(watching(), (f / "quillo_cc_enabled").string())) throw Error("speaking is off");
       }},
      {"service-settings", "environment", "text", "plain",
       [](const fs::path& f) {
         write(f / "environment",
               "QUILLO_CLEANUP_MODEL=qwen3-vl:2b-instruct\nQUILLO_CLEANUP=1\nQUILLO_VOICE=af_bella\n"
               "QUILLO_SPEED=0.93\nQUILLO_TTS=kokoro\nQUILLO_CHATTERBOX_URL=http://127.0.0.1:7175/speak\n"
               "QUILLO_CC_WATCH=1\n");
       },
       [](const fs::path& f) {
         const auto environment = environmentOf(read(f / "environment"));
         const auto config = quillo::ServiceConfig::fromEnvironment(environment);
         config.describe();
         // A speed the service cannot read is left for the default: the reader's refusal.
         if (const auto speed = environment("QUILLO_SPEED"); speed && !quillo::parseSpeed(*speed))
           throw Error("QUILLO_SPEED is not a number: the default speed is kept");
         const quillo::SpeechSettings speech{config.DEFAULT_VOICE, config.VOICE_SPEED, config.TTS_ENGINE,
                                             config.CHATTERBOX_URL};
         // The service builds its speech from these: whatever the environment held, they pass.
         try {
           speech.validate();
         } catch (const std::invalid_argument& e) {
           throw std::runtime_error(std::string("settings read from the environment fail their check: ") + e.what());
         }
         speech.frontEnd();
       }},
      {"service-transcript", "projects/p/session.jsonl", "text", "plain",
       [](const fs::path& f) {
         write(f / "projects" / "p" / "session.jsonl",
               R"({"type": "user", "message": {"content": "hi"}})" "\n"
               R"({"type": "assistant", "message": {"stop_reason": "tool_use", "content": [{"type": "tool_use"}]}})" "\n"
               R"({"type": "assistant", "message": {"stop_reason": "end_turn", "content": [{"type": "text", "text": "Done. The build passes."}]}})" "\n"
               R"({"type": "assistant", "message": {"stop_reason": "end_turn", "content": [{"type": "text", "text": "Half)");
       },
       [](const fs::path& f) {
         const fs::path file = f / "projects" / "p" / "session.jsonl";
         const std::string grown = read(file);
         { std::ofstream(file, std::ios::binary | std::ios::trunc); }
         quillo::TranscriptWatcher::Paths paths;
         paths.root = (f / "projects").string();
         paths.switchFile = (f / "switch").string();
         paths.handOffFile = (f / "speak.json").string();
         int answers = 0;
         quillo::TranscriptSpeech speech{[&answers](const std::string& answer) {
                                           ++answers;
                                           return answer.substr(0, 80);
                                         },
                                         [] { return true; },
                                         [](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
         quillo::TranscriptWatcher watcher(paths, watching(), speech, [](double) {}, {64, 4096});
         watcher.arm();
         std::ofstream(file, std::ios::binary | std::ios::app) << grown;
         watcher.poll();
         watcher.poll();
         if (answers == 0) throw Error("no finished answer in the transcript");
       }},
  };
}

#endif

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = [] {
    std::vector<Reader> list = probes();
#ifndef VORNIC_FUZZ_PROBES_ONLY
    for (auto& r : libraryReaders()) list.push_back(std::move(r));
#endif
    return list;
  }();
  return all;
}

const Reader* find(const std::string& name) {
  for (const auto& r : readers())
    if (name == r.name) return &r;
  return nullptr;
}

// The seed folder's files as hard links (copies where links fail), the mutant in place of the
// reader's file.
void mirror(const fs::path& seed, const fs::path& work, const fs::path& target, const fs::path& mutant) {
  fs::create_directories(work);
  for (auto it = fs::recursive_directory_iterator(seed); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), seed);
    const fs::path to = work / relative;
    if (it->is_directory()) {
      fs::create_directories(to);
    } else if (relative != target) {
      std::error_code ec;
      fs::create_hard_link(it->path(), to, ec);
      if (ec) fs::copy_file(it->path(), to);
    }
  }
  fs::create_directories((work / target).parent_path());
  fs::remove(work / target);
  fs::copy_file(mutant, work / target);
}

}  // namespace

// Whether the address sanitizer is compiled in: the lane refuses a driver without it.
#if defined(__SANITIZE_ADDRESS__)
#define VORNIC_FUZZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNIC_FUZZ_SANITIZED 1
#endif
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "about") {
#ifdef VORNIC_FUZZ_SANITIZED
    std::cout << "sanitizer: address\n";
#else
    std::cout << "sanitizer: none\n";
#endif
    return 0;
  }
  if (args.size() == 1 && args[0] == "list") {
    for (const auto& r : readers()) {
      std::string values = r.values;  // one line a reader
      std::replace(values.begin(), values.end(), '\n', ' ');
      std::cout << r.name << '\t' << r.file << '\t' << r.kind << '\t' << r.role << '\t' << values << '\n';
    }
    return 0;
  }
  if (args.size() == 2 && args[0] == "seed") {
    for (const auto& r : readers()) {
      const fs::path folder = fs::path(args[1]) / r.name;
      fs::remove_all(folder);
      fs::create_directories(folder);
      r.seed(folder);
      if (!fs::is_regular_file(folder / r.file)) {
        std::cerr << r.name << ": the seed has no " << r.file << '\n';
        return 2;
      }
    }
    return 0;
  }
  if (args.size() == 5 && args[0] == "run") {
    const Reader* reader = find(args[1]);
    if (!reader) {
      std::cerr << "no reader " << args[1] << '\n';
      return 2;
    }
    const fs::path work = args[4];
    const char* given = std::getenv("VORNIC_FUZZ_SABOTAGE");
    const std::string sabotage = given ? given : "";
    const fs::path target = sabotage == "astray" ? fs::path(std::string(reader->file) + ".input") : reader->file;
    mirror(args[2], work, target, args[3]);
    if (sabotage == "swallow") {
      try {
        reader->run(work);
      } catch (...) {
      }
      std::cout << "accepted\n";
      return 0;
    }
    if (sabotage == "swallow-own") {
      try {
        reader->run(work);
      } catch (const vornic::Error&) {
#ifndef VORNIC_FUZZ_PROBES_ONLY
      } catch (const nlohmann::json::exception&) {
#endif
      } catch (const std::filesystem::filesystem_error&) {
      } catch (const std::invalid_argument&) {
      }
      std::cout << "accepted\n";
      return 0;
    }
    try {
      reader->run(work);
      std::cout << "accepted\n";
    } catch (const vornic::Error& e) {
      std::cout << "refused: " << e.what() << '\n';
#ifndef VORNIC_FUZZ_PROBES_ONLY
    } catch (const nlohmann::json::exception& e) {
      // Readers that let the JSON reader's own error through say so in their headers.
      std::cout << "refused (JSON reader): " << e.what() << '\n';
#endif
    } catch (const std::filesystem::filesystem_error& e) {
      std::cout << "refused (file): " << e.what() << '\n';
    } catch (const std::invalid_argument& e) {
      std::cout << "refused (invalid argument): " << e.what() << '\n';
    } catch (const std::exception& e) {
      std::cout << "escaped the reader's errors: " << typeid(e).name() << ": " << e.what() << '\n';
      return 3;
    }
    return 0;
  }
  std::cerr << "usage: vornic_fuzz_readers about | list | seed ROOT | run READER SEED MUTANT WORK\n";
  return 2;
}

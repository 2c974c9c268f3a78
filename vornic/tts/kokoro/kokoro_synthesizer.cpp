/*
 * Turns a text into audio by cutting it into phoneme chunks and running each through a model
 * variant that holds it. The two public entry points take the exit guard and hand over to
 * synthesizeDetailedInProgress, which fetches the lexicon, voice and models, then builds the
 * chunks, their input ids and their voice vectors. All of that is settled on the calling thread
 * before runChunks spreads the inference over the lanes. Results come back in the order the chunks
 * finish, so they are sorted by index before being joined. The number of input ids ties the steps
 * together: it decides the variant and selects the voice vector.
 */
#include "vornic/tts/kokoro/kokoro_synthesizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "vornic/tts/kokoro/chunk_runner.h"
#include "vornic/tts/kokoro/kokoro_model_cache.h"
#include "vornic/tts/kokoro/multi_array_pool.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/kokoro/voice_embeddings.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/shared/tts_resource_downloader.h"
#include "vornic/tts/text/kokoro_chunker.h"
#include "vornic/tts/text/kokoro_vocabulary.h"
#include "vornic/tts/text/multilingual_g2p_model.h"

namespace vornic::KokoroSynthesizer {
namespace {

std::string label(Variant v) { return v == Variant::fiveSecond ? "5s" : "15s"; }

int tokenLength(Variant variant) { return requireModelCache()->tokenLength(variant); }

size_t utf8Characters(const std::string& s) {
  size_t n = 0;
  // Counts the bytes that do not continue a character, those not of the form 10xxxxxx. The two
  // bytes C3 A9 of an accented e give 1, while a letter followed by a separate combining mark
  // gives 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// The result holds at most two ids more than there are phonemes, and those two count towards a
// variant's capacity. Five phonemes of which one is unknown give 6 ids; no phonemes at all give
// [0, 0].
std::vector<int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes, const Vocabulary& vocabulary) {
  std::vector<int32_t> ids;
  ids.reserve(phonemes.size() + 2);
  ids.push_back(0);
  for (const auto& p : phonemes) {
    auto it = vocabulary.find(p);
    if (it == vocabulary.end()) {
      logger().warning("Missing phoneme in vocab: '" + p + "'");
      continue;
    }
    ids.push_back(it->second);
  }
  ids.push_back(0);
  return ids;
}

std::vector<int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes) {
  return phonemesToInputIds(phonemes, KokoroVocabulary::shared().getVocabulary());
}

TokenCapacities capacities(std::optional<Variant> preference) {
  // A preference asks for the length of that variant alone, so the other model is not loaded for
  // it. Storing the length twice lets callers read longTokens as the limit whether or not there is
  // a preference.
  if (preference) {
    const int length = tokenLength(*preference);
    return {length, length};
  }
  // Both lengths are served from the cache's table once the models are loaded.
  const int shortLength = tokenLength(Variant::fiveSecond);
  const int longLength = tokenLength(Variant::fifteenSecond);
  return {shortLength, longLength};
}

int tokenBudget(std::optional<Variant> preference) {
  const TokenCapacities c = capacities(preference);
  return preference && *preference == Variant::fiveSecond ? c.shortTokens : c.longTokens;
}

// Without a preference the 5 s variant is used up to the smaller of its capacity and 71. With
// capacities 100 and 200, 71 ids go to 5s, 72 go to 15s although 5s could hold them, and 201
// throw. A preference skips that threshold and is bounded by the variant's own capacity; it never
// switches to the other variant.
Variant selectVariant(int n, std::optional<Variant> preference, const TokenCapacities& c) {
  if (!preference) {
    if (n > c.longTokens)
      throw TTSError::processingFailed(fmt::format("Chunk token count {} exceeds supported capacities (short={}, long={})",
                                                   n, c.shortTokens, c.longTokens));
    const int threshold = std::min(c.shortTokens, 71);
    if (n <= threshold) return Variant::fiveSecond;
    logger().notice(fmt::format("Promoting chunk to Kokoro 15s variant: token count {} exceeds short threshold={} "
                                "(short capacity={}, long capacity={})",
                                n, threshold, c.shortTokens, c.longTokens));
    return Variant::fifteenSecond;
  }
  const int capacity = c.capacity(*preference);
  if (n <= capacity) return *preference;
  throw TTSError::processingFailed(
      fmt::format("Chunk token count {} exceeds {} capacity {}", n, label(*preference), capacity));
}

// Entry i describes chunk i, and later steps rely on that: lanes, voice vectors and results all
// use the same index. One chunk that fits no allowed variant throws and so fails the whole text.
std::vector<ChunkEntry> buildChunkEntries(const std::vector<TextChunk>& chunks, const Vocabulary& vocabulary,
                                          std::optional<Variant> preference, const TokenCapacities& c) {
  std::vector<ChunkEntry> entries;
  entries.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    const TextChunk& chunk = chunks[i];
    std::vector<int32_t> ids = phonemesToInputIds(chunk.phonemes, vocabulary);
    const int n = static_cast<int>(ids.size());
    const Variant variant = selectVariant(n, preference, c);
    // The full input length of the chosen variant, not the chunk's own count: a chunk of 80 ids on
    // a 15 s model of length 200 has a target of 200.
    const int target = variant == Variant::fifteenSecond ? c.longTokens : c.shortTokens;
    // The values are matched by position, so their order must follow the fields of
    // ChunkInfoTemplate.
    ChunkInfoTemplate info{static_cast<int>(i), chunk.text,         static_cast<int>(chunk.words.size()),
                           chunk.words,         chunk.atoms,        chunk.pauseAfterMs,
                           std::min(target, n), variant,            target};
    entries.push_back({chunk, std::move(ids), std::move(info)});
  }
  logger().info(entries.size() == 1 ? std::string("Text fits in single chunk")
                                    : "Text split into " + std::to_string(entries.size()) + " chunks");
  return entries;
}

namespace {

// A voice of another language than English reads its words through its own grapheme-to-phoneme
// model, fetched here when missing.
std::optional<MultilingualG2PLanguage> otherLanguageOf(const std::string& voice) {
  const auto language = MultilingualG2PLanguage::fromKokoroVoice(voice);
  // A voice with no recognised language is treated like an English one: no model is fetched and
  // the chunker gets no language.
  if (!language || *language == MultilingualG2PLanguage::americanEnglish ||
      *language == MultilingualG2PLanguage::britishEnglish) {
    return std::nullopt;
  }
  MultilingualG2PModel::shared().ensureModelsAvailable();
  return language;
}

// The phoneme chunks of a sanitised text: what the voice is handed, and what decides whether it
// says anything at all.
std::vector<TextChunk> textChunks(const std::string& text, const Vocabulary& vocabulary,
                                  const LexiconCache::Lexicons& lexicons, const TokenCapacities& caps,
                                  const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                                  const std::optional<MultilingualG2PLanguage>& multilingual) {
  KokoroChunker::PhonemeSet allowed;
  allowed.reserve(vocabulary.size());
  for (const auto& [token, id] : vocabulary) allowed.insert(token);
  // The copy has to stay in scope until the chunker returns, because customLexicon below may refer
  // to what it holds.
  const Context context = currentContext();
  // Never destroyed: a synthesis may use it while exit destroys static objects.
  static const auto& noLexicon = *new std::optional<TtsCustomLexicon>();
  const std::optional<TtsCustomLexicon>& customLexicon = context.customLexicon ? *context.customLexicon : noLexicon;
  // longTokens is the right limit with a preference too, since capacities then puts the preferred
  // length in both fields. A 5 s preference therefore gets chunks cut for the 5 s model, not ones
  // that selectVariant would reject.
  return KokoroChunker::chunk(text, *lexicons.word, *lexicons.caseSensitive, customLexicon, caps.longTokens, false,
                              allowed, phoneticOverrides, multilingual);
}

}  // namespace

// Goes through the same chunking as a synthesis and looks at whether a chunk comes out, so a
// change to how synthesis calls textChunks belongs here as well. The models are loaded even though
// none is run, because their input lengths set the chunk limit; the voice's vectors are not
// needed.
bool saysAnything(const std::string& text, const std::string& voice, std::optional<Variant> preference,
                  const std::vector<TtsPhoneticOverride>& phoneticOverrides) {
  requireLexiconAssets()->ensureCoreAssets();
  throwIfExiting();
  const std::optional<MultilingualG2PLanguage> multilingual = otherLanguageOf(voice);
  loadModel(preference);
  loadSimplePhonemeDictionary();
  const Vocabulary vocabulary = KokoroVocabulary::shared().getVocabulary();
  return !textChunks(text, vocabulary, lexiconCache().lexicons(), capacities(preference), phoneticOverrides,
                     multilingual)
              .empty();
}

SynthesisResult synthesizeDetailedInProgress(const std::string& text, const std::string& voice, float voiceSpeed,
                                             std::optional<Variant> preference,
                                             const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss) {
  logger().info("Starting synthesis: '" + text + "'");
  logger().info("Input length: " + std::to_string(utf8Characters(text)) + " characters");
  logger().info(preference ? "Variant preference requested: " + label(*preference)
                           : std::string("Variant preference requested: automatic"));
  // Checked before the downloads and model loads, so a bad speed fails without waiting for them.
  checkVoiceSpeed(voiceSpeed);

  requireLexiconAssets()->ensureCoreAssets();

  if (!hasCachedVoiceEmbeddingPayload(voice)) {
    try {
      TtsResourceDownloader::ensureVoiceEmbedding(voice);
    } catch (const std::exception&) {
      // The voice lookup below reports a voice that is still missing.
    }
  }
  // A download above that exit cut short ends the synthesis here.
  throwIfExiting();

  const std::optional<MultilingualG2PLanguage> multilingual = otherLanguageOf(voice);

  // Comes before capacities so that the variants needed are loaded in one request; with no
  // preference that is both.
  loadModel(preference);
  loadSimplePhonemeDictionary();
  validateTextHasDictionaryCoverage(text);
  const std::shared_ptr<KokoroModelCache> cache = requireModelCache();
  const Vocabulary vocabulary = KokoroVocabulary::shared().getVocabulary();
  const TokenCapacities caps = capacities(preference);
  const LexiconCache::Metrics metrics = lexiconCache().metrics();
  loadSimplePhonemeDictionary();
  const std::vector<TextChunk> chunks =
      textChunks(text, vocabulary, lexiconCache().lexicons(), caps, phoneticOverrides, multilingual);
  // Stops here because nothing further on has work to do without a chunk; saysAnything tests the
  // same condition.
  if (chunks.empty()) throw TTSError::processingFailed("No valid words found in text");

  const std::vector<ChunkEntry> entries = buildChunkEntries(chunks, vocabulary, preference, caps);
  const int dimension = cache->referenceEmbeddingDimension();
  std::vector<int> counts;
  // The counts include the leading and trailing 0. Vectors are found again by this same count, so
  // chunks of 40, 90 and 40 ids use two entries of the map.
  for (const auto& e : entries) counts.push_back(static_cast<int>(e.inputIds.size()));
  const std::map<int, VoiceEmbeddingData> voiceVectors = prepareVoiceEmbeddingCache(voice, counts, dimension);

  const int n = static_cast<int>(entries.size());
  std::vector<Variant> variants;
  for (const auto& e : entries) variants.push_back(e.info.variant);
  const std::vector<size_t> lanes = chunkLanes(variants);
  // Only the chunks running at once hold inputs, one per lane; the pool keeps what it is given
  // for the life of the process.
  const std::set<size_t> lanesInUse(lanes.begin(), lanes.end());
  // Counts the lanes that use each input length, to reserve two Int32 arrays per lane and length.
  // With lanes 0, 1, 0 and targets 100, 200, 100, length 100 is used on lane 0 and length 200 on
  // lane 1: two arrays of each, however many chunks follow. The Float32 arrays go by inFlight,
  // here 2.
  std::map<int, std::set<size_t>> lanesByTokens;
  for (size_t i = 0; i < entries.size(); ++i) lanesByTokens[entries[i].info.targetTokens].insert(lanes[i]);
  const int inFlight = static_cast<int>(lanesInUse.size());
  MultiArrayPool& pool = multiArrayPool();
  pool.preallocate({1, 9}, MultiArrayDataType::Float32, inFlight, true);
  for (const auto& [t, tokenLanes] : lanesByTokens)
    pool.preallocate({1, t}, MultiArrayDataType::Int32, 2 * static_cast<int>(tokenLanes.size()), false);
  pool.preallocate({1, dimension}, MultiArrayDataType::Float32, inFlight, false);

  logger().info("Starting audio inference across " + std::to_string(n) + " chunk(s)");
  std::vector<const VoiceEmbeddingData*> vectors;
  // Resolved for every chunk before the first one starts, so a missing vector throws without any
  // inference having run.
  for (int i = 0; i < n; ++i) {
    auto it = voiceVectors.find(static_cast<int>(entries[i].inputIds.size()));
    if (it == voiceVectors.end())
      throw TTSError::processingFailed(fmt::format("Missing voice embedding for chunk {} with {} tokens", i + 1,
                                                   entries[i].inputIds.size()));
    // The pointers stay valid while the chunks run: voiceVectors is const and outlives the
    // runChunks call.
    vectors.push_back(&it->second);
  }

  std::vector<ChunkSynthesisResult> results;
  results.reserve(entries.size());
  std::mutex resultsMutex;
  // Runs on the lane threads, yet may capture locals by reference because runChunks does not
  // return, even on an error, while one of its chunks is still running.
  runChunks(lanes, [&](size_t i) {
    const ChunkEntry& entry = entries[i];
    logger().info(fmt::format("Processing chunk {}/{}: {} words", i + 1, n, entry.chunk.words.size()));
    logger().info(fmt::format("Chunk {} text: '{}'", i + 1, entry.info.text));
    logger().info(fmt::format("Chunk {} using Kokoro {} model", i + 1, label(entry.info.variant)));
    ChunkAudio audio =
        synthesizeChunk(entry.chunk, entry.inputIds, entry.info.variant, entry.info.targetTokens, vectors[i]->vector);
    // Taken after the inference, not around it: lanes exclude each other just for the push, and
    // would otherwise run one chunk at a time.
    std::lock_guard lock(resultsMutex);
    results.push_back({static_cast<int>(i), std::move(audio.samples), audio.predictionTime});
  });
  // Lanes finish independently, so chunks 0, 1, 2 may arrive as 1, 0, 2, and assembleChunks
  // expects index order. A failed chunk makes runChunks throw, so on reaching this line there is
  // one result per entry.
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return assembleChunks(results, entries, metrics, voiceSpeed, deEss);
}

SynthesisResult synthesizeDetailed(const std::string& text, const std::string& voice, float voiceSpeed,
                                   std::optional<Variant> preference,
                                   const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss) {
  SynthesisInProgress inProgress;
  return inProgress.run(
      [&] { return synthesizeDetailedInProgress(text, voice, voiceSpeed, preference, phoneticOverrides, deEss); });
}

std::vector<uint8_t> synthesize(const std::string& text, const std::string& voice, float voiceSpeed,
                                std::optional<Variant> preference,
                                const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss) {
  SynthesisInProgress inProgress;
  const auto started = std::chrono::steady_clock::now();
  // Calls the inner function rather than synthesizeDetailed, which would make a second guard for
  // the same public call.
  SynthesisResult result = inProgress.run(
      [&] { return synthesizeDetailedInProgress(text, voice, voiceSpeed, preference, phoneticOverrides, deEss); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger().info(fmt::format("Total synthesis time: {:.3f}s for {} characters", seconds, utf8Characters(text)));
  // The move is written out because a member of a local is not moved implicitly on return; without
  // it the whole audio buffer would be copied.
  return std::move(result.audio);
}

}  // namespace vornic::KokoroSynthesizer

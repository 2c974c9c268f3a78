#include "vornic/tts/pocket/pocket_tts_constants_loader.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "vornic/core/app_logger.h"
#include "vornic/tts/pocket/pocket_tts_file_reader.h"

namespace vornic {

static_assert(std::endian::native == std::endian::little, "constant files hold little-endian floats");

namespace {

const AppLogger& logger() {
  static const auto* log = new AppLogger("PocketTtsConstantsLoader");  // never destroyed: see AppLogger
  return *log;
}

// The file's size, before anything is read: every constant file has a size rule.
uintmax_t sizeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw std::filesystem::filesystem_error("Cannot open", path, std::error_code(errno, std::generic_category()));
  return st.st_size > 0 ? static_cast<uintmax_t>(st.st_size) : 0;
}

// A file whose size must lie in [minBytes, maxBytes]: refused by size before it is read.
std::string readSized(const std::filesystem::path& path, uintmax_t minBytes, uintmax_t maxBytes,
                      const std::function<void(uintmax_t)>& refuse) {
  const uintmax_t size = sizeOf(path);
  if (size < minBytes || size > maxBytes) refuse(size);
  std::string bytes = PocketTtsFiles::readUpTo(path, maxBytes + 1);
  if (bytes.size() < minBytes || bytes.size() > maxBytes) refuse(bytes.size());
  return bytes;
}

// No tokenizer model comes near this; the rule is "any size", but a file is read whole.
constexpr uintmax_t kMaxTokenizerBytes = 64u << 20;
// The segmenter's tries grow with the pieces' text: 4001 pieces of a trainer's at most 16
// scalars hold some 100 kB, so 1 MiB leaves room for long user-defined pieces. 16 MB of long
// pieces took 43 s and 2.1 GB to load.
constexpr size_t kMaxTokenizerPieceText = size_t{1} << 20;

// Whole little-endian floats of the bytes; up to three trailing bytes are ignored.
std::vector<float> floatsOf(const std::string& bytes) {
  std::vector<float> values(bytes.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

}  // namespace

PocketTtsConstantsLoader::LoadError PocketTtsConstantsLoader::LoadError::fileNotFound(const std::string& name) {
  return {Kind::fileNotFound, name, 0, 0, "Constant file not found: " + name};
}
PocketTtsConstantsLoader::LoadError PocketTtsConstantsLoader::LoadError::invalidSize(const std::string& name,
                                                                                     long long expected,
                                                                                     long long actual) {
  return {Kind::invalidSize, name, expected, actual,
          "Invalid size of " + name + ": expected " + std::to_string(expected) + ", got " + std::to_string(actual)};
}
PocketTtsConstantsLoader::LoadError PocketTtsConstantsLoader::LoadError::tokenizerLoadFailed(
    const std::string& description) {
  return {Kind::tokenizerLoadFailed, description, 0, 0, "Tokenizer failed to load: " + description};
}

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const std::filesystem::path& folder) {
  const auto constants = folder / "constants_bin";
  PocketTtsConstantsBundle bundle;

  const auto bosPath = constants / "bos_emb.bin";
  if (!std::filesystem::exists(bosPath)) throw LoadError::fileNotFound("bos_emb");
  const std::string bos = readSized(bosPath, 128, 131, [](uintmax_t size) {
    throw LoadError::invalidSize("bos_emb", PocketTtsConstants::latentDim, static_cast<long long>(size / 4));
  });
  bundle.bosEmbedding = floatsOf(bos);

  const auto tablePath = constants / "text_embed_table.bin";
  if (!std::filesystem::exists(tablePath)) throw LoadError::fileNotFound("text_embed_table");
  {
    constexpr size_t values = static_cast<size_t>(PocketTtsConstants::vocabSize) * PocketTtsConstants::embeddingDim;
    const std::string table = readSized(tablePath, values * 4, values * 4 + 3, [](uintmax_t size) {
      throw LoadError::invalidSize("text_embed_table", static_cast<long long>(values), static_cast<long long>(size / 4));
    });
    bundle.textEmbedTable = floatsOf(table);
  }

  const auto tokenizerPath = constants / "tokenizer.model";
  if (!std::filesystem::exists(tokenizerPath)) throw LoadError::fileNotFound("tokenizer.model");
  const std::string model = readSized(tokenizerPath, 0, kMaxTokenizerBytes, [](uintmax_t size) {
    throw LoadError::tokenizerLoadFailed("tokenizer.model of " + std::to_string(size) + " bytes, more than the " +
                                         std::to_string(kMaxTokenizerBytes) + " a tokenizer model may have");
  });
  try {
    // A token id is a row of the embedding table: a piece beyond its rows has nothing to say.
    bundle.tokenizer = SentencePieceTokenizer(model, PocketTtsConstants::vocabSize, kMaxTokenizerPieceText);
  } catch (const SentencePieceProto::ParseError& e) {
    throw LoadError::tokenizerLoadFailed(e.what());
  }
  // Pieces without text match nothing: every text would encode to no ids.
  const auto& pieces = bundle.tokenizer.pieces();
  if (!pieces.empty() && std::all_of(pieces.begin(), pieces.end(), [](const auto& p) { return p.piece.empty(); }))
    throw LoadError::tokenizerLoadFailed("tokenizer.model holds " + std::to_string(pieces.size()) +
                                         " pieces, none of them with text");

  logger().info("Loaded PocketTTS constants from " + folder.filename().string());
  return bundle;
}

std::string PocketTtsConstantsLoader::cleanVoiceName(const std::string& voice) {
  std::string clean;
  const auto* bytes = reinterpret_cast<const uint8_t*>(voice.data());
  const int32_t length = static_cast<int32_t>(voice.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;  // an invalid byte names nothing
    const uint32_t category = U_GET_GC_MASK(c);
    if (c == '_' || (category & (U_GC_L_MASK | U_GC_N_MASK)) != 0) clean.append(voice, start, i - start);
  }
  return clean;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& voice, const std::filesystem::path& folder) {
  const std::string clean = cleanVoiceName(voice);
  if (clean.empty()) throw LoadError::fileNotFound("invalid voice name: " + voice);
  const std::string stem = clean + "_audio_prompt";
  const auto path = folder / "constants_bin" / (stem + ".bin");
  if (!std::filesystem::exists(path)) throw LoadError::fileNotFound(stem);
  // The rule is checked on the size first: only a file that can pass it is read.
  constexpr uintmax_t maxBytes = uintmax_t{250} * PocketTtsConstants::embeddingDim * 4 + 3;
  const uintmax_t size = sizeOf(path);
  if (size > maxBytes) {
    const long long values = static_cast<long long>(size / 4);
    if (values % PocketTtsConstants::embeddingDim != 0)
      throw LoadError::invalidSize(stem, PocketTtsConstants::embeddingDim, values);
    throw LoadError::invalidSize(stem, 250, values / PocketTtsConstants::embeddingDim);
  }
  PocketTtsVoiceData data = voiceFromBytes(stem, PocketTtsFiles::readUpTo(path, maxBytes + 1));
  logger().info("Loaded PocketTTS voice '" + clean + "' conditioning data");
  return data;
}

PocketTtsVoiceData PocketTtsConstantsLoader::voiceFromBytes(const std::string& stem, const std::string& bytes) {
  const long long values = static_cast<long long>(bytes.size() / 4);
  if (bytes.size() < 4 || values % PocketTtsConstants::embeddingDim != 0)
    throw LoadError::invalidSize(stem, PocketTtsConstants::embeddingDim, values);
  const long long frames = values / PocketTtsConstants::embeddingDim;
  if (frames > 250) throw LoadError::invalidSize(stem, 250, frames);
  PocketTtsVoiceData data;
  data.audioPrompt = floatsOf(bytes);
  data.promptLength = static_cast<int>(frames);
  return data;
}

}  // namespace vornic

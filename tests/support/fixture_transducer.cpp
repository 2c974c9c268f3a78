/*
 * Builds small scripted models as TorchScript source plus a matching feature description, and
 * makes the audio, WAV bytes, scripts and expected text that go with them. A token and duration
 * class become one number, code = tokenId * 8 + durationClass, which levelFor turns into an audio
 * level. The preprocessor and encoder scripts carry that level to hidden row 0 of its frame, and
 * the joint script turns it back into token and duration. Python text and C++ helpers therefore
 * share the same arithmetic, so a change to the code layout, frame size or probability formula has
 * to be made on both sides.
 */
#include "tests/support/fixture_transducer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tests/support/fixture_model.h"

namespace vornic::testing {

namespace fs = std::filesystem;

namespace {

// Replaces each "{key}" in a script with its value, one key after another in map order. An
// inserted value is not searched again for its own key, but it is for later keys. Braces that
// match no key, such as the "{}" of an empty Dict, stay as they are.
std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string marker = "{" + key + "}";
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
      out.append(text, from, at - from);
      out += value;
      from = at + marker.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// The two frame counts repeat the integer arithmetic of the scripts, frames = samples // 160 + 1
// and steps = (mel_frames - 1) // 8 + 1, so the declared shapes agree with the tensors the scripts
// return for a full window.
constexpr int kWindowSamples = 240000;
constexpr int kMelFrames = kWindowSamples / 160 + 1;      // 1501
constexpr int kEncoderFrames = (kMelFrames - 1) / 8 + 1;  // 188

// Mel channel 0 holds the sample at every 160-sample hop; nothing past audio_length.
constexpr const char* kMelBody = R"(
    audio = x["audio_signal"]
    n = int(x["{length}"][0].item())
    samples = audio.shape[1]
    frames = samples // 160 + 1
    hops = audio[0, 0:samples:160]
    mel = torch.zeros([1, 128, frames])
    mel[0, 0, 0:hops.shape[0]] = hops
    valid = n // 160 + 1
    if valid > frames:
        valid = frames
    mel[0, 0, valid:frames] = 0.0
    mel_length = torch.tensor([valid]).int()
)";

// Encoder frame f takes mel channel 0 at hop 8f + 4, the middle of its 1,280 samples.
constexpr const char* kEncoderBody = R"(
    mel_frames = mel.shape[2]
    steps = (mel_frames - 1) // 8 + 1
    picked = mel[0, 0, 4:mel_frames:8]
    enc = torch.zeros([1, {hidden}, steps])
    enc[0, 0, 0:picked.shape[0]] = picked
    ml = int(mel_length[0].item())
    valid_frames = (ml + 7) // 8
    if valid_frames > steps:
        valid_frames = steps
    encoder_length = torch.tensor([valid_frames]).int()
)";

// Runs after kMelBody, whose n and samples it reads. A length of 1 expects 1280 samples and 1281
// expects 2560; 239,500 would round up to 240,640 and is held at 240,000, since the window is
// 187.5 frames long. A length of 0 is not checked.
constexpr const char* kOwnLengthCheck = R"(
    if n > 0:
        expected = (n + 1279) // 1280 * 1280
        if expected > 240000:
            expected = 240000
        assert samples == expected, "audio_signal is not audio_length rounded up to whole frames"
)";

// Flexible last dimension up to `upper`.
FeatureDescription flexible(FeatureDescription f, int64_t upper) {
  // Fixed dimensions get a range of {d, d}, so shapeRange has one entry per dimension; only the
  // last is then opened to {1, upper}.
  f.shapeRange.clear();
  for (int64_t d : f.shape) f.shapeRange.emplace_back(d, d);
  f.shape.back() = -1;
  f.shapeRange.back() = {1, upper};
  return f;
}

// Flexible outputs have no fixed length either.
FeatureDescription openEnded(FeatureDescription f) {
  f.shape.back() = -1;
  return f;
}

// Joins script fragments that share local variables: kMelBody leaves mel and mel_length behind,
// and in the fused form kEncoderBody picks them up directly. In the split form they leave as
// outputs, and encoderSpec reads them back under the same names.
FixtureModelSpec preprocessorSpec(const FixtureTransducerSpec& s) {
  const std::map<std::string, std::string> names = {
      {"length", s.lengthInput}, {"mel", s.melName}, {"enc", s.encoderName}, {"hidden", std::to_string(s.encoderHidden)}};
  FixtureModelSpec spec;
  spec.description.inputs = {feature("audio_signal", {1, kWindowSamples}),
                             feature(s.lengthInput, {1}, MultiArrayDataType::Int32)};
  const std::string melBody = std::string(kMelBody) + (s.flexibleLength ? kOwnLengthCheck : "");
  if (s.fused) {
    spec.source = substitute(std::string("def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:") + melBody +
                                 kEncoderBody + R"(
    out: Dict[str, Tensor] = {}
    out["{enc}"] = enc
    out["encoder_length"] = encoder_length
    return out
)",
                             names);
    spec.description.outputs = {feature(s.encoderName, {1, s.encoderHidden, kEncoderFrames}),
                                feature("encoder_length", {1}, MultiArrayDataType::Int32)};
  } else {
    spec.source = substitute(std::string("def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:") + melBody + R"(
    out: Dict[str, Tensor] = {}
    out["{mel}"] = mel
    out["mel_length"] = mel_length
    return out
)",
                             names);
    spec.description.outputs = {feature(s.melName, {1, 128, kMelFrames}),
                                feature("mel_length", {1}, MultiArrayDataType::Int32)};
  }
  // Index 0 is the audio input and the mel or encoder output, whichever form was built; the length
  // features at index 1 keep their shape of {1}.
  if (s.flexibleLength) {
    spec.description.inputs[0] = flexible(spec.description.inputs[0], kWindowSamples);
    spec.description.outputs[0] = openEnded(spec.description.outputs[0]);
  }
  return spec;
}

// Loads mel and mel_length into the locals kEncoderBody expects. In a full window the last step,
// 187, picks hop 1500, one past the 1,500 hops that hold audio, so that frame is always blank.
FixtureModelSpec encoderSpec(const FixtureTransducerSpec& s) {
  const std::map<std::string, std::string> names = {
      {"mel", s.melName}, {"enc", s.encoderName}, {"hidden", std::to_string(s.encoderHidden)}};
  FixtureModelSpec spec;
  spec.source = substitute(std::string(R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = x["{mel}"]
    mel_length = x["mel_length"]
)") + kEncoderBody + R"(
    out: Dict[str, Tensor] = {}
    out["{enc}"] = enc
    out["encoder_length"] = encoder_length
    return out
)",
                           names);
  spec.description.inputs = {feature(s.melName, {1, 128, kMelFrames}),
                             feature("mel_length", {1}, MultiArrayDataType::Int32)};
  spec.description.outputs = {feature(s.encoderName, {1, s.encoderHidden, kEncoderFrames}),
                              feature("encoder_length", {1}, MultiArrayDataType::Int32)};
  if (s.flexibleLength) {
    spec.description.inputs[0] = flexible(spec.description.inputs[0], kMelFrames);
    spec.description.outputs[0] = openEnded(spec.description.outputs[0]);
  }
  return spec;
}

// The state tensors are cloned before they are changed, so the caller's inputs keep their values.
// The run count in h grows only if the caller feeds h_out back as h_in, and starts over when it
// passes zeros.
FixtureModelSpec decoderSpec(const FixtureTransducerSpec& s) {
  FixtureModelSpec spec;
  spec.source = R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    label = x["targets"][0, 0].float()
    h = x["h_in"].clone()
    c = x["c_in"].clone()
    h[0, 0, 0] = h[0, 0, 0] + 1.0
    c[0, 0, 0] = label
    d = torch.zeros([1, 640, 1])
    d[0, 0, 0] = label
    d[0, 1, 0] = h[0, 0, 0]
    out: Dict[str, Tensor] = {}
    out["decoder"] = d
    out["h_out"] = h
    out["c_out"] = c
    return out
)";
  spec.description.inputs = {feature("targets", {1, 1}, MultiArrayDataType::Int32),
                             feature("target_length", {1}, MultiArrayDataType::Int32),
                             feature("h_in", {s.decoderLayers, 1, 640}), feature("c_in", {s.decoderLayers, 1, 640})};
  spec.description.outputs = {feature("decoder", {1, 640, 1}), feature("h_out", {s.decoderLayers, 1, 640}),
                              feature("c_out", {s.decoderLayers, 1, 640})};
  return spec;
}

// Rounding undoes the level scale: token 5 with class 2 is code 42, arrives as 43 / 8192, and
// gives 42 // 8 = 5 and 42 % 8 = 2. If several slots match the label, the last one counts; a match
// in slot 3 sets use to 4, which leaves the blank defaults. Audio fills slot 0 alone, so a second
// look at a frame after its token was emitted gives blank.
FixtureModelSpec jointSpec(const FixtureTransducerSpec& s) {
  FixtureModelSpec spec;
  char scale[32];
  // One decimal place makes the value a float literal in the script, 8192.0 rather than 8192.
  std::snprintf(scale, sizeof scale, "%.1f", s.levelScale);
  spec.source = substitute(R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    e = x["encoder_step"]
    label = int(x["decoder_step"][0, 0, 0].item())
    scale = {scale}
    blank = {blank}
    use = 0
    for j in range(4):
        code = int(torch.round(e[0, 2 * j, 0] * scale).item()) - 1
        if code >= 0 and label != blank and code // 8 == label:
            use = j + 1
    token = blank
    dclass = 1
    prob = 1.0
    if use < 4:
        code = int(torch.round(e[0, 2 * use, 0] * scale).item()) - 1
        if code >= 0:
            token = code // 8
            dclass = code % 8
            override = float(e[0, 2 * use + 1, 0].item())
            if override != 0.0:
                prob = override
            elif token != blank:
                prob = 0.95 - 0.05 * float(token % 4)
    out: Dict[str, Tensor] = {}
    out["token_id"] = torch.tensor([[[token]]]).int()
    out["token_prob"] = torch.tensor([[[prob]]]).float()
    out["duration"] = torch.tensor([[[dclass]]]).int()
    return out
)",
                           {{"scale", scale}, {"blank", std::to_string(s.blankId)}});
  spec.description.inputs = {feature("encoder_step", {1, s.encoderHidden, 1}), feature("decoder_step", {1, 640, 1})};
  spec.description.outputs = {feature("token_id", {1, 1, 1}, MultiArrayDataType::Int32), feature("token_prob", {1, 1, 1}),
                              feature("duration", {1, 1, 1}, MultiArrayDataType::Int32)};
  return spec;
}

}  // namespace

void writeFixtureTransducer(const fs::path& repoFolder, const FixtureTransducerSpec& spec) {
  writeFixtureModel(repoFolder / "Preprocessor.mlmodelc", preprocessorSpec(spec));
  if (!spec.fused) writeFixtureModel(repoFolder / "Encoder.mlmodelc", encoderSpec(spec));
  writeFixtureDecoder(repoFolder / "Decoder.mlmodelc", spec);
  writeFixtureJoint(repoFolder / "JointDecision.mlmodelc", spec);
}

void writeFixtureRepository(const fs::path& repoFolder, const FixtureTransducerSpec& spec, int vocabularySize) {
  writeFixtureTransducer(repoFolder, spec);
  writeFixtureVocabulary(repoFolder, vocabularySize);
}

void writeFixtureJapaneseTransducer(const fs::path& folder, int vocabularySize) {
  FixtureTransducerSpec spec;
  spec.blankId = 3072;
  spec.lengthInput = "length";
  spec.melName = "mel_features";
  spec.encoderName = "encoder_output";
  writeFixtureModel(folder / "Preprocessor.mlmodelc", preprocessorSpec(spec));
  writeFixtureModel(folder / "Encoder.mlmodelc", encoderSpec(spec));
  writeFixtureDecoder(folder / "Decoderv2.mlmodelc", spec);
  writeFixtureJoint(folder / "Jointerv2.mlmodelc", spec);
  nlohmann::json pieces = nlohmann::json::array();
  // The map iterates in id order from 0 without gaps, so a piece's position in the array is its
  // id.
  for (const auto& [id, piece] : fixtureVocabulary(vocabularySize)) pieces.push_back(piece);
  std::ofstream(folder / "vocab.json") << pieces.dump();
}

void writeFixtureJoint(const fs::path& folder, const FixtureTransducerSpec& spec) {
  writeFixtureModel(folder, jointSpec(spec));
}

void writeFixtureDecoder(const fs::path& folder, const FixtureTransducerSpec& spec) {
  writeFixtureModel(folder, decoderSpec(spec));
}

std::map<int, std::string> fixtureVocabulary(int size) {
  std::map<int, std::string> vocabulary;
  for (int id = 0; id < size; ++id) vocabulary[id] = (id % 3 == 0 ? "\u2581" : "") + ("t" + std::to_string(id));
  return vocabulary;
}

void writeFixtureVocabulary(const fs::path& repoFolder, int size) {
  nlohmann::json pieces = nlohmann::json::array();
  for (const auto& [id, piece] : fixtureVocabulary(size)) pieces.push_back(piece);
  // Opening an ofstream does not create folders, and this function can be called without the
  // models having been written first.
  fs::create_directories(repoFolder);
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  std::ofstream(repoFolder / "parakeet_vocab.json") << pieces.dump();
}

// Same formula as in the joint script, computed in double and then narrowed to float as there, so
// expected and emitted values agree. Id 6 gives 0.95 - 0.05 * 2 = 0.85.
float scriptedTokenProbability(int tokenId) {
  return static_cast<float>(0.95 - 0.05 * static_cast<double>(tokenId % 4));
}

// The + 1 keeps token 0 with class 0 apart from silence. durationClass has to stay within 0 to 7,
// as 8 would read back as class 0 of the next token.
float levelFor(int tokenId, int durationClass, double levelScale) {
  return static_cast<float>(static_cast<double>(tokenId * 8 + durationClass + 1) / levelScale);
}

// Fills one frame per token whatever its duration class; the frames it spans stay silent unless
// another token is placed there. If two tokens name the same frame, the later one wins.
std::vector<float> scriptedAudio(const std::vector<ScriptedToken>& script, int64_t totalSamples, double levelScale) {
  std::vector<float> audio(static_cast<size_t>(totalSamples), 0.0f);
  for (const auto& token : script) {
    int64_t begin = static_cast<int64_t>(token.frame) * 1280;
    // A token needs its whole frame: in 240,000 samples frame 186 is the last that fits, because
    // frame 187 would end at 240,640.
    if (begin + 1280 > totalSamples) throw std::invalid_argument("scripted token beyond the audio");
    std::fill(audio.begin() + begin, audio.begin() + begin + 1280, levelFor(token.tokenId, token.durationClass, levelScale));
  }
  return audio;
}

std::string pcm16Wav(const std::vector<float>& samples, int sampleRate) {
  std::string bytes;
  // Appends the low n bytes of v, least significant first, as WAV requires.
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const uint32_t dataSize = static_cast<uint32_t>(samples.size() * 2);
  bytes += "RIFF";
  // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for the
  // data chunk's header make 36.
  put(36 + dataSize, 4);
  bytes += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(static_cast<uint32_t>(sampleRate), 4);
  put(static_cast<uint32_t>(sampleRate * 2), 4);
  put(2, 2);
  put(16, 2);
  bytes += "data";
  put(dataSize, 4);
  for (float s : samples) {
    // At the default scale a level of 43 / 8192 becomes exactly 172, so nothing is lost to
    // rounding. A level of 1.0 gives 32768 and is clamped to 32767, which the joint still rounds
    // to the same code.
    long v = std::lround(static_cast<double>(s) * 32768.0);
    v = std::clamp(v, -32768L, 32767L);
    put(static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(v))), 2);
  }
  return bytes;
}

// Uses its own 64-bit linear congruential generator, whose unsigned wraparound is well defined, so
// a seed gives the same script with every standard library. The order of the draws is part of the
// result: adding or moving a call to next changes every later token.
std::vector<ScriptedToken> makeScript(int frames, uint32_t seed, int vocabularySize, int trailingSilenceFrames) {
  uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  auto next = [&](uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the high bits because the low bits of such a generator repeat with short periods.
    return static_cast<uint32_t>((state >> 33) % bound);
  };
  std::vector<ScriptedToken> script;
  std::deque<int> recent;
  int frame = 1 + static_cast<int>(next(3));
  while (true) {
    int durationClass = 1 + static_cast<int>(next(4));
    // Stops at the first token that does not fit, even if a shorter one would. With 10 frames and
    // 3 trailing, a token at frame 5 may last 2 frames but not 3.
    if (frame + durationClass > frames - trailingSilenceFrames) break;
    int id;
    // The joint takes a slot whose token equals the decoder's label as already emitted, so the
    // same id twice in a row would lose its second token. Long scripts need a vocabularySize of at
    // least 42, or the 40 recent ids can cover every choice and the loop never ends.
    do {
      id = 1 + static_cast<int>(next(static_cast<uint32_t>(vocabularySize - 1)));
    } while (std::find(recent.begin(), recent.end(), id) != recent.end());
    recent.push_back(id);
    if (recent.size() > 40) recent.pop_front();
    script.push_back({id, frame, durationClass});
    frame += durationClass + static_cast<int>(next(3));
  }
  return script;
}

std::string expectedText(const std::vector<ScriptedToken>& script) {
  // Uses the default size, so at() throws for ids of 1024 and above.
  auto vocabulary = fixtureVocabulary();
  std::string text;
  for (const auto& token : script) {
    std::string piece = vocabulary.at(token.tokenId);
    // U+2581 takes three bytes in UTF-8, hence substr(3). Tokens 3, 4 and 6 give " t3t4 t6", and
    // the leading space is dropped below.
    if (piece.rfind("\u2581", 0) == 0) piece = " " + piece.substr(3);
    text += piece;
  }
  size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

// Values are row-major, row * frames + frame: with 10 frames, slot 1 of frame 3 lands at 23 and
// its probability at 33. Codes are not divided by a scale, so the joint reading them needs a
// levelScale of 1. Four slots fill rows 0 to 7, so hidden must be at least 8; further slots are
// dropped.
std::vector<float> encoderFrames(int hidden, int frames, const std::map<int, std::vector<FrameSlot>>& slots) {
  std::vector<float> values(static_cast<size_t>(hidden) * frames, 0.0f);
  for (const auto& [frame, list] : slots) {
    for (size_t j = 0; j < list.size() && j < 4; ++j) {
      const auto& slot = list[j];
      values[(2 * j) * frames + frame] = static_cast<float>(slot.tokenId * 8 + slot.durationClass + 1);
      values[(2 * j + 1) * frames + frame] = slot.probability;
    }
  }
  return values;
}

}  // namespace vornic::testing

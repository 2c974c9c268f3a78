/*
 * Writes a chain of tiny models that turns scripted audio back into the classes it was made from.
 * ctcScriptedAudio() hides each frame's class as the level of one sample, the preprocessor picks
 * out those samples, the encoder passes them on, and the CTC head turns each level into a one-hot
 * row. The three stages and the audio writer must agree on the frame size, the sample position and
 * the scale.
 */
#include "tests/support/fixture_ctc.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "tests/support/fixture_model.h"

namespace vornic::testing {

namespace fs = std::filesystem;

namespace {

constexpr int kWindowSamples = 240000;
// A power of two, so (class + 1) / 8192 is exact in a float. The head's source repeats the number
// as 8192.0; change both together.
constexpr double kLevelScale = 8192.0;

// The search goes on after the inserted value, so a marker inside the value is not replaced again.
// The marker must not be empty, or the search would never advance.
std::string replaced(const std::string& text, const std::string& marker, const std::string& value) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
    out.append(text, from, at - from);
    out += value;
    from = at + marker.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

struct Names {
  std::string lengthInput, melOutput, encoderMelInput, encoderLengthInput;
  int blank;
};

// The blank is the last class, so the head has blank + 1 columns. In the second set the
// preprocessor's "mel" feeds an encoder input called "audio_signal", so outputs cannot be passed
// on by name alone.
Names namesOf(FixtureCtcLanguage language) {
  if (language == FixtureCtcLanguage::japanese) return {"length", "mel_features", "mel_features", "mel_length", 3072};
  return {"audio_length", "mel", "audio_signal", "length", 7000};
}

// Reads samples 640, 1920, 3200 and so on, the middle of each 1280-sample frame, which gives 187
// levels for a full window. A frame is valid once its middle sample lies within the length: 640
// samples give (640 + 639) // 1280 = 0 frames, 641 give 1. Later levels are zeroed, which the head
// reads as blank.
FixtureModelSpec preprocessor(const Names& n, bool withMelLength) {
  FixtureModelSpec spec;
  std::string source = R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = x["audio_signal"]
    n = int(x["LENGTH"][0].item())
    levels = audio[0, 640:audio.shape[1]:1280].clone()
    valid = (n + 639) // 1280
    if valid < levels.shape[0]:
        levels[valid:levels.shape[0]] = 0.0
    out: Dict[str, Tensor] = {}
    out["MEL"] = levels.reshape([1, 1, levels.shape[0]])
)";
  if (withMelLength) source += "    out[\"mel_length\"] = x[\"LENGTH\"]\n";
  source += "    return out\n";
  // Markers are upper case and the search minds case, so replacing MEL leaves "mel_length" alone.
  spec.source = replaced(replaced(source, "LENGTH", n.lengthInput), "MEL", n.melOutput);
  spec.description.inputs = {feature("audio_signal", {1, kWindowSamples}),
                             feature(n.lengthInput, {1}, MultiArrayDataType::Int32)};
  spec.description.outputs = {feature(n.melOutput, {1, 1, kFixtureCtcFrames})};
  if (withMelLength) spec.description.outputs.push_back(feature("mel_length", {1}, MultiArrayDataType::Int32));
  return spec;
}

FixtureModelSpec encoder(const Names& n) {
  FixtureModelSpec spec;
  spec.source = replaced(R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["encoder_output"] = x["MELIN"].clone()
    return out
)",
                         "MELIN", n.encoderMelInput);
  spec.description.inputs = {feature(n.encoderMelInput, {1, 1, kFixtureCtcFrames}),
                             feature(n.encoderLengthInput, {1}, MultiArrayDataType::Int32)};
  spec.description.outputs = {feature("encoder_output", {1, 1, kFixtureCtcFrames})};
  return spec;
}

// Undoes the audio's scale: level 6/8192 rounds to 6 and gives class 5, while silence gives -1 and
// becomes the blank. The clamp keeps each index inside the row that scatter_ writes to.
FixtureModelSpec ctcHead(const Names& n) {
  FixtureModelSpec spec;
  spec.source = replaced(replaced(R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    e = x["encoder_output"]
    codes = torch.round(e[0, 0, :] * 8192.0).long() - 1
    codes = torch.where(codes < 0, torch.full_like(codes, BLANK), codes)
    codes = torch.clamp(codes, 0, CLASSES - 1)
    rows = torch.zeros([codes.shape[0], CLASSES])
    rows.scatter_(1, codes.unsqueeze(1), 1.0)
    out: Dict[str, Tensor] = {}
    out["ctc_logits"] = rows.unsqueeze(0)
    return out
)",
                                  "BLANK", std::to_string(n.blank)),
                         "CLASSES", std::to_string(n.blank + 1));
  spec.description.inputs = {feature("encoder_output", {1, 1, kFixtureCtcFrames})};
  spec.description.outputs = {feature("ctc_logits", {1, kFixtureCtcFrames, n.blank + 1})};
  return spec;
}

}  // namespace

void writeFixtureCtcModels(const fs::path& folder, const FixtureCtcSpec& spec) {
  const Names n = namesOf(spec.language);
  fs::create_directories(folder);
  writeFixtureModel(folder / "Preprocessor.mlmodelc", preprocessor(n, !spec.preprocessorWithoutMelLength));
  if (spec.language == FixtureCtcLanguage::japanese) {
    writeFixtureModel(folder / "Encoder.mlmodelc", encoder(n));
    writeFixtureModel(folder / "CtcDecoder.mlmodelc", ctcHead(n));
  } else {
    writeFixtureModel(folder / "Encoder-v2-int8.mlmodelc", encoder(n));
    // Both encoder files hold the same model, so results do not depend on which one is loaded.
    if (spec.bothEncoders) writeFixtureModel(folder / "Encoder-v1-fp32.mlmodelc", encoder(n));
    writeFixtureModel(folder / "Decoder.mlmodelc", ctcHead(n));
  }
}

void writeFixtureCtcVocabulary(const fs::path& folder, int size) {
  nlohmann::json pieces = nlohmann::json::array();
  // Even ids begin a word and odd ids continue it, so ids 0, 1, 2 spell "p0p1 p2". A piece's
  // position in the array is its id.
  for (int id = 0; id < size; ++id) pieces.push_back((id % 2 == 0 ? "\u2581" : "") + ("p" + std::to_string(id)));
  fs::create_directories(folder);
  std::ofstream(folder / "vocab.json") << pieces.dump();
}

std::vector<float> ctcScriptedAudio(const std::vector<int>& classes, int64_t totalSamples) {
  std::vector<float> audio(static_cast<size_t>(totalSamples), 0.0f);
  for (size_t f = 0; f < classes.size(); ++f) {
    // With 1280-sample frames, class 5 in frame 2 puts 6/8192 at sample 2 * 1280 + 640 = 3200. The
    // added 1 keeps class 0 apart from silence.
    const int64_t at = static_cast<int64_t>(f) * kFixtureCtcFrameSamples + kFixtureCtcFrameSamples / 2;
    // A negative class leaves its frame silent, which decodes as blank, and a frame whose middle
    // falls past the end is dropped.
    if (classes[f] >= 0 && at < totalSamples) audio[static_cast<size_t>(at)] = static_cast<float>((classes[f] + 1) / kLevelScale);
  }
  return audio;
}

}  // namespace vornic::testing

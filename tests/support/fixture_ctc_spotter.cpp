/*
 * Writes a two-stage scripted recogniser to disk and builds the audio that drives it. The first
 * model picks one sample per frame, and the second turns that level back into a piece id and puts
 * a fixed score on it, so the audio alone decides the head's output. Frame count, level scale,
 * strength and vocabulary size are pasted into the model sources as literals, so the models, the
 * audio and the expected log-probabilities agree only when they are given the same spec. The
 * vocabulary and the tokenizer both come from one piece table, which keeps their ids equal.
 */
#include "tests/support/fixture_ctc_spotter.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/fixture_model.h"

namespace vornic::testing {

namespace fs = std::filesystem;

namespace {

// Shared by the frame centres, the declared audio shape and the audio builder. If they differed, a
// centre could fall outside the run of samples meant for its frame.
constexpr int kPassSamples = 240000;

// Only exact "{key}" markers are replaced, so the empty dict literal {} in the model sources
// passes through without escaping. Keys are applied in map order, so a value containing the marker
// of a later key would be expanded too.
std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string marker = "{" + key + "}";
    // The search resumes behind the inserted value, so a value that contains its own marker cannot
    // loop forever.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
      text.replace(at, marker.size(), value);
  }
  return text;
}

// The fixed six decimals give even whole values a decimal point (10 becomes 10.000000), so the
// model source sees a float. Anything finer than a millionth is rounded away.
std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", v);
  return text;
}

// Used for the mel output and for the encoder input, so the two declarations cannot drift apart.
std::vector<int64_t> melShape(const FixtureCtcSpotterSpec& s) {
  return s.fourDimensionalMel ? std::vector<int64_t>{1, 1, s.frames, 80} : std::vector<int64_t>{1, 80, s.frames};
}

// Each frame takes the sample at floor((f + 0.5) * 240000 / frames). With 188 frames, frame 0
// reads sample 638, well inside its samples 0 to 1275, so small differences in edge rounding do
// not matter. The level goes into channel 0 in both layouts and the other channels stay zero.
FixtureModelSpec melSpec(const FixtureCtcSpotterSpec& s) {
  FixtureModelSpec spec;
  // The valid count rounds up, so a partly filled frame counts: with 188 frames, 1276 samples give
  // 1 and 1277 give 2. It is capped at the frame count, but a reportedMelLength of 0 or more
  // replaces it after the cap and may therefore exceed it.
  spec.source = substitute(R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = x["audio"].float()
    if audio.dim() == 2:
        audio = audio[0]
    n = int(x["audio_length"][0].item())
    frames = {frames}
    centers = torch.floor((torch.arange(frames).double() + 0.5) * {samples} / frames).long()
    column = audio[centers]
    if {four}:
        feats = torch.zeros([1, 1, frames, 80])
        feats[0, 0, :, 0] = column
    else:
        feats = torch.zeros([1, 80, frames])
        feats[0, 0, :] = column
    valid = (n * frames + {samples} - 1) // {samples}
    if valid > frames:
        valid = frames
    if {reported} >= 0:
        valid = {reported}
    out: Dict[str, Tensor] = {}
    out["melspectrogram_features"] = feats
    if {withLength}:
        out["mel_length"] = torch.tensor([valid]).int()
    return out
)",
                           {{"frames", std::to_string(s.frames)},
                            {"samples", std::to_string(kPassSamples)},
                            {"four", s.fourDimensionalMel ? "True" : "False"},
                            {"reported", std::to_string(s.reportedMelLength)},
                            {"withLength", s.melLengthOutput ? "True" : "False"}});
  // Half precision loses nothing at the default scale: levels up to 2048 / 8192 are exact in 11
  // significant bits.
  const MultiArrayDataType audioType = s.halfPrecisionAudio ? MultiArrayDataType::Float16 : MultiArrayDataType::Float32;
  spec.description.inputs = {
      feature("audio", s.twoDimensionalAudio ? std::vector<int64_t>{1, kPassSamples} : std::vector<int64_t>{kPassSamples},
              audioType),
      feature("audio_length", {1}, MultiArrayDataType::Int32)};
  spec.description.outputs = {feature("melspectrogram_features", melShape(s))};
  // Follows the same flag as the assignment in the source, so declared and produced outputs match.
  if (s.melLengthOutput) spec.description.outputs.push_back(feature("mel_length", {1}, MultiArrayDataType::Int32));
  return spec;
}

// Has to mirror the rank branches in the encoder source. The last class index is the blank, hence
// the + 1, and a rank other than 2, 4 or 5 falls back to the three-dimensional form.
std::vector<int64_t> headShape(const FixtureCtcSpotterSpec& s) {
  const int64_t v = s.vocabularySize + 1;
  switch (s.headRank) {
    case 2: return {s.frames, v};
    case 4: return {1, v, 1, s.frames};
    case 5: return {1, 1, s.frames, v, 1};
    default: return {1, s.frames, v};
  }
}

// Recovers the id as round(level * scale) - 1: piece 5 arrives as 6 / 8192, rounds to 6 and
// becomes 5. Rounding absorbs float error. Silence gives -1, which is out of range and is sent to
// the blank, as are ids past the vocabulary and frames at or past mel_length.
FixtureModelSpec encoderSpec(const FixtureCtcSpotterSpec& s) {
  FixtureModelSpec spec;
  // The scatter writes the strength into one column per frame and leaves the rest at zero. Rank 4
  // puts classes before frames, so it needs the transpose; a plain reshape would mix scores of
  // different frames.
  spec.source = substitute(R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    feats = x["melspectrogram_features"]
    if feats.dim() == 4:
        column = feats[0, 0, :, 0]
    else:
        column = feats[0, 0, :]
    frames = column.shape[0]
    ml = int(x["mel_length"][0].item())
    pieces = {pieces}
    codes = torch.round(column * {scale}).long() - 1
    valid = (codes >= 0) & (codes < pieces) & (torch.arange(frames) < ml)
    ids = torch.where(valid, codes, torch.full_like(codes, pieces))
    strength = {strength}
    if {input1}:
        strength = strength * float(x["input_1"].float().reshape([-1])[0].item())
    logits = torch.zeros([frames, pieces + 1])
    logits.scatter_(1, ids.view(frames, 1), strength)
    rank = {rank}
    if rank == 2:
        head = logits
    elif rank == 4:
        head = logits.t().reshape([1, pieces + 1, 1, frames])
    elif rank == 5:
        head = logits.reshape([1, 1, frames, pieces + 1, 1])
    else:
        head = logits.reshape([1, frames, pieces + 1])
    out: Dict[str, Tensor] = {}
    out["{name}"] = head
    return out
)",
                           {{"pieces", std::to_string(s.vocabularySize)},
                            {"scale", number(s.levelScale)},
                            {"strength", number(s.strength)},
                            {"input1", s.declaresInput1 ? "True" : "False"},
                            {"rank", std::to_string(s.headRank)},
                            {"name", s.headOutputName}});
  // mel_length stays a required input even when the spec drops it from the mel model's outputs;
  // the caller then has to supply the count.
  spec.description.inputs = {feature("melspectrogram_features", melShape(s)),
                             feature("mel_length", {1}, MultiArrayDataType::Int32)};
  if (s.declaresInput1) spec.description.inputs.push_back(feature("input_1", {1, 1, 1, 1}, MultiArrayDataType::Float16));
  spec.description.outputs = {feature(s.headOutputName, headShape(s))};
  return spec;
}

}  // namespace

void writeFixtureCtcSpotterModels(const fs::path& folder, const FixtureCtcSpotterSpec& spec) {
  writeFixtureModel(folder / "MelSpectrogram.mlmodelc", melSpec(spec));
  writeFixtureModel(folder / "AudioEncoder.mlmodelc", encoderSpec(spec));
}

void writeFixtureCtcSpotterRepository(const fs::path& folder, const FixtureCtcSpotterSpec& spec) {
  writeFixtureCtcSpotterModels(folder, spec);
  nlohmann::json vocab = nlohmann::json::object();
  for (const auto& [id, piece] : fixtureCtcSpotterPieces(spec.vocabularySize)) vocab[std::to_string(id)] = piece;
  // An ofstream creates no directories, so the folder has to exist by now. Each temporary stream
  // is flushed and closed at the end of its statement.
  std::ofstream(folder / "vocab.json") << vocab.dump();
  std::ofstream(folder / "tokenizer.json") << fixtureCtcSpotterTokenizerJson(spec.vocabularySize);
}

// Each id gets a different piece, so the table can be inverted without losing entries. A small
// size simply cuts the list short: 28 ends at "z".
std::map<int, std::string> fixtureCtcSpotterPieces(int size) {
  std::map<int, std::string> pieces;
  for (int id = 0; id < size; ++id) {
    std::string piece;
    if (id == 0) {
      piece = "<unk>";
    } else if (id == 1) {
      piece = "\u2581";
    } else if (id < 28) {
      piece = std::string(1, static_cast<char>('a' + id - 2));
    } else if (id < 54) {
      piece = "\u2581" + std::string(1, static_cast<char>('a' + id - 28));
    } else if (id == 54) {
      piece = "'";
    } else if (id == 55) {
      piece = "-";
    } else {
      piece = "t" + std::to_string(id);
    }
    pieces[id] = piece;
  }
  return pieces;
}

// Stores piece to id, the reverse of "vocab.json". Each merge produces one of the ids 28 to 53, so
// a size under 54 leaves merges whose result has no id.
std::string fixtureCtcSpotterTokenizerJson(int size) {
  nlohmann::json vocab = nlohmann::json::object();
  for (const auto& [id, piece] : fixtureCtcSpotterPieces(size)) vocab[piece] = id;
  nlohmann::json merges = nlohmann::json::array();
  for (char c = 'a'; c <= 'z'; ++c) merges.push_back(std::string("\u2581 ") + c);
  nlohmann::json doc = {{"version", "1.0"},
                        {"normalizer", nullptr},
                        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}},
                        {"added_tokens", nlohmann::json::array({{{"id", 0}, {"content", "<unk>"}, {"special", true}}})}};
  return doc.dump();
}

// Frame numbers may run past one pass: with 188 frames, frame 188 starts at sample 240000. If a
// frame is listed twice the later pair wins, and piece -1 writes silence.
std::vector<float> fixtureCtcSpotterAudio(const std::vector<std::pair<int, int>>& framePieces, int64_t totalSamples,
                                   const FixtureCtcSpotterSpec& spec) {
  std::vector<float> audio(static_cast<size_t>(totalSamples), 0.0f);
  for (const auto& [frame, piece] : framePieces) {
    const int64_t begin = static_cast<int64_t>(frame) * kPassSamples / spec.frames;
    // Clipping to the audio length shortens the last frame, and leaves an empty loop for a frame
    // wholly past the end.
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(frame + 1) * kPassSamples / spec.frames, totalSamples);
    const float level = static_cast<float>((piece + 1) / spec.levelScale);
    for (int64_t i = begin; i < end; ++i) audio[static_cast<size_t>(i)] = level;
  }
  return audio;
}

float fixtureCtcSpotterHitLogProb(const FixtureCtcSpotterSpec& spec) {
  const double e = std::exp(static_cast<double>(spec.strength));
  return static_cast<float>(spec.strength - std::log(e + spec.vocabularySize));
}

// The same denominator with a zero score on top, about -10.045 by default. On a silent frame the
// blank takes the hit value and each piece takes this one.
float fixtureCtcSpotterMissLogProb(const FixtureCtcSpotterSpec& spec) {
  const double e = std::exp(static_cast<double>(spec.strength));
  return static_cast<float>(-std::log(e + spec.vocabularySize));
}

void writeFixtureCtcHead(const fs::path& folder) {
  FixtureModelSpec head;
  head.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["ctc_logits"] = x["encoder_output"]
    return out
)";
  head.description.inputs = {feature("encoder_output", {1, 512, 1})};
  head.description.outputs = {feature("ctc_logits", {1, 512, 1})};
  writeFixtureModel(folder / "CtcHead.mlmodelc", head);
}

}  // namespace vornic::testing

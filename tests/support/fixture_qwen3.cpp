/*
 * Writes an audio encoder, a stateful decoder, an embeddings file and a vocabulary, arranged so
 * that results reveal what the caller passed in. The encoder copies mel values into its features,
 * and embedding rows spell out their token id in two numbers. The decoder checks the mask, the
 * rotary positions and the total length on each call, then answers from a script or with an error
 * token. Its script can ask for the id back from the embedding, so the row layout and the decoder
 * source must change together.
 */
#include "tests/support/fixture_qwen3.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <stdexcept>

#include "tests/support/fixture_model.h"
#include "vornic/ml/multi_array.h"

namespace vornic::testing {

namespace fs = std::filesystem;

namespace {

// The search resumes after the inserted text, so a value containing the marker cannot loop.
// Matches inside longer words are replaced too, so the marker must be unique in the source.
std::string replaced(std::string text, const std::string& marker, const std::string& value) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
  return text;
}

fs::path modelFolder(const fs::path& folder, const std::string& name, bool asPackage) {
  return folder / (name + (asPackage ? ".mlpackage" : ".mlmodelc"));
}

}  // namespace

void writeFixtureQwen3Encoder(const fs::path& folder, int framesPerWindow) {
  FixtureModelSpec spec;
  // Feature 1 numbers the output frames, so order and trimming show. Feature 2 counts the non-zero
  // entries of mel bin 0: a window with 60 such frames out of 100, the rest zero, gives 60.
  // Features 0 and 3 sample the first and last bins at frame 0.
  spec.source = replaced(R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = x["mel_input"]
    out = torch.zeros([1, FRAMES, 1024])
    out[0, :, 0] = mel[0, 0, 0]
    out[0, :, 1] = torch.arange(FRAMES).float()
    out[0, :, 2] = (mel[0, 0, :] != 0.0).sum().float()
    out[0, :, 3] = mel[0, 127, 0]
    result: Dict[str, Tensor] = {}
    result["audio_features"] = out
    return result
)",
                         "FRAMES", std::to_string(framesPerWindow));
  spec.description.inputs = {feature("mel_input", {1, 128, 100})};
  spec.description.outputs = {feature("audio_features", {1, framesPerWindow, 1024})};
  writeFixtureModel(folder, spec);
}

// Each call takes the next script entry as its token, and 151643 once the script has run out.
// Negative entries report on the input: -1 gives the count before this call, -2 the number of
// positions passed, -3 the last input's token id plus one, and -4 equal logits at 800 and 900, to
// show how a tie is settled. A token at or beyond logitsWidth leaves the logits at zero.
void writeFixtureQwen3Decoder(const fs::path& folder, const std::vector<int>& script, int logitsWidth) {
  FixtureModelSpec spec;
  // A failed check replaces the scripted token with 150000 + err: 1 for the mask, 2 for the
  // positions, 3 for more than 512 positions, which overrides the others. The mask must equal the
  // expected one exactly: with past 2 and n 3 it is 3 by 5, and row 0 has zeros in columns 0 to 2
  // and -1e9 after. Sines and cosines may differ by 1e-3. Both counters advance even after an
  // error.
  spec.source = replaced(R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    h = x["hidden_states"]
    c = x["position_cos"]
    s = x["position_sin"]
    m = x["attention_mask"]
    past = int(x["kv_count"][0].item())
    call = int(x["calls"][0].item())
    n = h.shape[1]
    err = 0
    if m.shape[2] != n or m.shape[3] != past + n:
        err = 1
    else:
        i = torch.arange(n).unsqueeze(1)
        j = torch.arange(past + n).unsqueeze(0)
        expected = torch.where(j <= i + past, torch.zeros([n, past + n]), torch.full([n, past + n], -1.0e9))
        if not torch.equal(m[0, 0], expected):
            err = 1
    pos = torch.arange(past, past + n).double()
    inv = 1.0 / torch.pow(torch.full([64], 1000000.0).double(), torch.arange(64).double() * 2.0 / 128.0)
    ang = pos.unsqueeze(1) * inv.unsqueeze(0)
    ec = torch.cat([torch.cos(ang), torch.cos(ang)], 1)
    es = torch.cat([torch.sin(ang), torch.sin(ang)], 1)
    if err == 0:
        if c.shape[1] != n or s.shape[1] != n:
            err = 2
        elif float((c[0].double() - ec).abs().max().item()) > 1e-3 or float((s[0].double() - es).abs().max().item()) > 1e-3:
            err = 2
    if past + n > 512:
        err = 3
    token = 151643
    if call < self.script.shape[0]:
        token = int(self.script[call].item())
    logits = torch.zeros([1, 1, WIDTH])
    if err != 0:
        token = 150000 + err
    elif token == -1:
        token = past
    elif token == -2:
        token = n
    elif token == -3:
        token = int(h[0, n - 1, 0].item()) * 1024 + int(h[0, n - 1, 1].item()) + 1
    if token == -4:
        logits[0, 0, 900] = 1.0
        logits[0, 0, 800] = 1.0
    elif token < WIDTH:
        logits[0, 0, token] = 1.0
    out: Dict[str, Tensor] = {}
    out["logits"] = logits
    out["kv_count"] = x["kv_count"] + float(n)
    out["calls"] = x["calls"] + 1.0
    return out
)",
                         "WIDTH", std::to_string(logitsWidth));
  std::vector<int32_t> ints(script.begin(), script.end());
  // With no integers writeFixtureModel would build a float tensor. A single 151643 gives the same
  // answers as an empty script, because the source uses that token past the end.
  if (ints.empty()) ints.push_back(151643);
  spec.buffers["script"] = FixtureTensor{{static_cast<int64_t>(ints.size())}, {}, ints};
  spec.description.inputs = {feature("hidden_states", {1, -1, 1024}), feature("position_cos", {1, -1, 128}),
                             feature("position_sin", {1, -1, 128}), feature("attention_mask", {1, 1, -1, -1})};
  spec.description.outputs = {feature("logits", {1, 1, logitsWidth})};
  spec.description.states = {feature("kv_count", {1}), feature("calls", {1})};
  writeFixtureModel(folder, spec);
}

void writeFixtureQwen3Embeddings(const fs::path& file, const std::vector<int>& ids, int64_t sizeDelta, uint32_t rows,
                                 uint32_t width) {
  fs::create_directories(file.parent_path());
  const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  const auto put = [&](const void* data, size_t size, off_t at) {
    if (::pwrite(fd, data, size, at) != static_cast<ssize_t>(size)) throw std::runtime_error("cannot write " + file.string());
  };
  // Two 32-bit numbers, low byte first: 151936 rows become 80 51 02 00. They do not affect the
  // file size below, so a header can disagree with the data.
  const uint8_t header[8] = {static_cast<uint8_t>(rows),        static_cast<uint8_t>(rows >> 8),
                             static_cast<uint8_t>(rows >> 16),  static_cast<uint8_t>(rows >> 24),
                             static_cast<uint8_t>(width),       static_cast<uint8_t>(width >> 8),
                             static_cast<uint8_t>(width >> 16), static_cast<uint8_t>(width >> 24)};
  const int64_t size = 8 + int64_t{151936} * 1024 * 2 + sizeDelta;
  // Extends the file with zeros without writing them, so only the rows put below carry data. With
  // sizeDelta 0 the size is 311,164,936 bytes.
  if (::ftruncate(fd, size) != 0) throw std::runtime_error("cannot size " + file.string());
  // A file shorter than eight bytes gets only the part of the header that fits.
  put(header, std::min<int64_t>(8, size), 0);
  std::vector<uint16_t> row(1024, 0);
  for (int id : ids) {
    // The id is split because a half float holds whole numbers exactly only up to 2048. Id 151644
    // is stored as 148 and 92, and 148 * 1024 + 92 restores it.
    row[0] = floatToHalf(static_cast<float>(id / 1024));
    row[1] = floatToHalf(static_cast<float>(id % 1024));
    row[2] = floatToHalf(0.5f);
    const off_t at = 8 + static_cast<off_t>(id) * 2048;
    // Rows that would cross the end are skipped, since writing them would grow the file past the
    // chosen size.
    if (at + 2048 <= size) put(row.data(), 2048, at);
  }
  ::close(fd);
}

std::vector<int> fixtureQwen3PromptIds() {
  // The set returns the ids in ascending order without duplicates, not in prompt order.
  std::set<int> ids = {151644, 8948, 198, 151645, 872, 151669, 151676, 151670, 77091, 3246, 56541, 279, 7461, 311,
                       1467, 13, 6364, 66847};
  return {ids.begin(), ids.end()};
}

void writeFixtureQwen3Models(const fs::path& folder, const FixtureQwen3Spec& spec, const std::string& vocabularyJson,
                             const std::vector<int>& extraRows) {
  fs::create_directories(folder);
  writeFixtureQwen3Encoder(modelFolder(folder, "qwen3_asr_audio_encoder_v2", spec.asPackages),
                           spec.encoderFramesPerWindow);
  writeFixtureQwen3Decoder(modelFolder(folder, "qwen3_asr_decoder_stateful", spec.asPackages), spec.script,
                           spec.logitsWidth);
  // A token whose row is not written reads as zeros, which the decoder's -3 entry turns into 0 *
  // 1024 + 0 + 1 = 1. Tokens outside the prompt that have to be recognised therefore belong in
  // extraRows.
  std::vector<int> rows = fixtureQwen3PromptIds();
  rows.insert(rows.end(), extraRows.begin(), extraRows.end());
  writeFixtureQwen3Embeddings(folder / "qwen3_asr_embeddings.bin", rows);
  std::ofstream(folder / "vocab.json", std::ios::binary | std::ios::trunc) << vocabularyJson;
}

}  // namespace vornic::testing

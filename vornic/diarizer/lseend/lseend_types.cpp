/*
 * Decodes a step model's JSON metadata, works out the feature settings it leaves open, and checks
 * the result before sizes are taken from it; also holds the row-major matrix operations, the
 * progress record's JSON form and the lookup of a model on disk. Decoding checks presence and type
 * alone, so a freshly loaded record may still hold zero, negative or huge numbers. The resolved
 * getters fill gaps from defaults or from each other and can be called before validation, which
 * itself relies on them. validate() runs validateFeatureSettings() first and then ties the frame
 * rate to the sample rate, while validateAgainst() compares the record with the model's own
 * description. Metadata problems surface as LSEENDError::invalidMetadata, matrix shape problems as
 * invalidMatrixShape.
 */
#include "vornic/diarizer/lseend/lseend_types.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/system_info.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/diarizer/core/caller_handler.h"
#include "vornic/ml/shape_text.h"

namespace vornic {

namespace {

using nlohmann::json;

// Bounds far above any real step model (8 kHz, a 256-point transform, 23 mels, 345 inputs, a
// few speakers, states of some ten thousand values) and far below what a hostile metadata file
// could make the engine allocate or compute: a filter bank of mels x transform bins, audio
// resampled to the model's rate, one input row and one logits row per frame, and every state
// tensor copied at every step.
constexpr int64_t kMaxSampleRate = 192000;
constexpr int64_t kMaxFFTSize = 16384;
constexpr int64_t kMaxMelCount = 1024;
constexpr int64_t kMaxInputDim = int64_t{1} << 20;
constexpr int64_t kMaxSpeakers = 1024;
constexpr int64_t kMaxStateTensorValues = int64_t{1} << 24;
// Tighter than six tensors at their own cap: four tensors of 2^24 values reach exactly 2^26, and
// one more value in a fifth goes over.
constexpr int64_t kMaxStateValues = int64_t{1} << 26;

// Integers may be written as whole reals ("16000.0"), as general JSON readers accept; one
// beyond 64 bits is none (the JSON reader would wrap it to a negative number).
std::optional<int64_t> asInteger(const json& v) {
  // Has to come first, because is_number_integer() is true for unsigned numbers too and the next
  // line would convert them.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 9.0e18 lies just under 2^63 (about 9.22e18), so the cast stays defined. 16000.0 gives 16000,
    // while 16000.5, NaN and infinity give nothing.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The reference points into `object`, which must outlive it. A key present with the value null
// counts as found and is turned down later by the caller's type check.
const json& requiredKey(const json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) throw LSEENDError::invalidMetadata("missing required key \"" + key + "\".");
  return *it;
}

int64_t requiredInt(const json& object, const std::string& key) {
  auto v = asInteger(requiredKey(object, key));
  if (!v) throw LSEENDError::invalidMetadata("key \"" + key + "\" must be an integer.");
  return *v;
}

// Absent and null both mean "not given", which lets the resolved getters choose a value. A value
// of the wrong type throws instead of quietly falling back to a default.
std::optional<int64_t> optionalInt(const json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  auto v = asInteger(*it);
  if (!v) throw LSEENDError::invalidMetadata("key \"" + key + "\" must be an integer.");
  return v;
}

std::optional<std::string> optionalString(const json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw LSEENDError::invalidMetadata("key \"" + key + "\" must be a string.");
  return it->get<std::string>();
}

// Only the types are checked: an empty array or a dimension of 0 or -1 passes here and is rejected
// by validateFeatureSettings().
std::vector<int64_t> shapeOf(const json& object, const std::string& key) {
  const json& v = requiredKey(object, key);
  if (!v.is_array()) throw LSEENDError::invalidMetadata("key \"" + key + "\" must be an array of integers.");
  std::vector<int64_t> shape;
  for (const auto& d : v) {
    auto n = asInteger(d);
    if (!n) throw LSEENDError::invalidMetadata("key \"" + key + "\" must be an array of integers.");
    shape.push_back(*n);
  }
  return shape;
}

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3. The caller must first make sure the
// value is finite and fits 64 bits, since the cast is undefined otherwise.
int64_t roundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

void requirePositive(int64_t value, const char* name) {
  if (value < 1) throw LSEENDError::invalidMetadata(fmt::format("{} must be positive, got {}.", name, value));
}

}  // namespace

// --- metadata ---

LSEENDModelMetadata LSEENDModelMetadata::fromJSON(const std::string& text) {
  // Required keys must be present even where validation never looks at their value, as with
  // num_heads. Keys not named here are ignored.
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    // Parser errors are turned into invalidMetadata, so callers have one error type to handle for
    // a bad file.
    throw LSEENDError::invalidMetadata(std::string("not a JSON document: ") + e.what());
  }
  if (!j.is_object()) throw LSEENDError::invalidMetadata("the metadata is not a JSON object.");
  LSEENDModelMetadata m;
  m.inputDim = requiredInt(j, "input_dim");
  m.fullOutputDim = requiredInt(j, "full_output_dim");
  m.realOutputDim = requiredInt(j, "real_output_dim");
  m.encoderLayers = requiredInt(j, "encoder_layers");
  m.decoderLayers = requiredInt(j, "decoder_layers");
  m.encoderDim = requiredInt(j, "encoder_dim");
  m.numHeads = requiredInt(j, "num_heads");
  m.keyDim = requiredInt(j, "key_dim");
  m.headDim = requiredInt(j, "head_dim");
  m.encoderConvCacheLen = requiredInt(j, "encoder_conv_cache_len");
  m.topBufferLen = requiredInt(j, "top_buffer_len");
  m.convDelay = requiredInt(j, "conv_delay");
  m.maxNspks = requiredInt(j, "max_nspks");
  const json& hz = requiredKey(j, "frame_hz");
  // Any JSON number will do here, so a frame rate written as 10 reads the same as 10.0.
  if (!hz.is_number()) throw LSEENDError::invalidMetadata("key \"frame_hz\" must be a number.");
  m.frameHz = hz.get<double>();
  m.targetSampleRate = requiredInt(j, "target_sample_rate");
  m.computePrecision = optionalString(j, "compute_precision");
  const json& shapes = requiredKey(j, "state_shapes");
  // Checked before the shapes are read, so that a wrong type is reported as such and not as a
  // missing "enc_ret_kv".
  if (!shapes.is_object()) throw LSEENDError::invalidMetadata("key \"state_shapes\" must be an object.");
  m.stateShapes.encRetKv = shapeOf(shapes, "enc_ret_kv");
  m.stateShapes.encRetScale = shapeOf(shapes, "enc_ret_scale");
  m.stateShapes.encConvCache = shapeOf(shapes, "enc_conv_cache");
  m.stateShapes.decRetKv = shapeOf(shapes, "dec_ret_kv");
  m.stateShapes.decRetScale = shapeOf(shapes, "dec_ret_scale");
  m.stateShapes.topBuffer = shapeOf(shapes, "top_buffer");
  m.sampleRate = optionalInt(j, "sample_rate");
  m.winLength = optionalInt(j, "win_length");
  m.hopLength = optionalInt(j, "hop_length");
  m.nFFT = optionalInt(j, "n_fft");
  m.nMels = optionalInt(j, "n_mels");
  m.contextRecp = optionalInt(j, "context_recp");
  m.subsampling = optionalInt(j, "subsampling");
  m.featType = optionalString(j, "feat_type");
  return m;
}

// An empty file opens without error, yields empty text and is then refused by the parser, so it
// also ends as invalidMetadata.
LSEENDModelMetadata LSEENDModelMetadata::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw LSEENDError::invalidMetadata("cannot read " + file.string() + ".");
  std::ostringstream text;
  text << in.rdbuf();
  return fromJSON(text.str());
}

// The feature front end's rate; target_sample_rate stands in when sample_rate is not given.
int64_t LSEENDModelMetadata::resolvedSampleRate() const { return sampleRate.value_or(targetSampleRate); }
// At 8 kHz the defaults of 200 and 80 samples are a 25 ms window moved on by 10 ms.
int64_t LSEENDModelMetadata::resolvedWinLength() const { return winLength.value_or(200); }
int64_t LSEENDModelMetadata::resolvedHopLength() const { return hopLength.value_or(80); }

// Without n_fft, the smallest power of two that holds the window: 200 samples give 256. The loop's
// second condition stops at 2^62, because doubling once more would overflow on an absurd
// win_length that has not been validated yet.
int64_t LSEENDModelMetadata::resolvedFFTSize() const {
  if (nFFT) return *nFFT;
  const int64_t win = resolvedWinLength();
  int64_t size = 1;
  while (size < win && size < (int64_t{1} << 62)) size *= 2;
  return size;
}

// Solves input_dim = (2 x context + 1) x mels for the context, with 23 mels when the count is not
// given: 345 / 23 = 15 spliced frames, and (15 - 1) / 2 = 7 on each side. The max with 1 keeps an
// n_mels of 0 from dividing by zero before validation has seen it.
int64_t LSEENDModelMetadata::resolvedContextRecp() const {
  if (contextRecp) return *contextRecp;
  const int64_t m = nMels ? std::max<int64_t>(1, *nMels) : 23;
  return std::max<int64_t>(0, (inputDim / m - 1) / 2);
}

// The same equation solved for the mel count. With neither value given, 345 leads to a context of
// 7 and then 345 / 15 = 23 mels; with context_recp 4 and input_dim 207 it is 207 / 9 = 23.
int64_t LSEENDModelMetadata::resolvedMelCount() const {
  if (nMels) return *nMels;
  int64_t c = contextRecp ? *contextRecp : std::max<int64_t>(0, (inputDim / 23 - 1) / 2);
  // A negative context is taken as 0 only to keep the divisor positive; validateFeatureSettings()
  // still rejects the value itself.
  if (c < 0) c = 0;
  // Beyond this 2 * c + 1 would overflow. The 1 is a placeholder, as a context this large fails
  // validation anyway.
  if (c > (std::numeric_limits<int64_t>::max() - 1) / 2) return 1;
  return std::max<int64_t>(1, inputDim / (2 * c + 1));
}

// Feature hops per model frame. With 10 frames a second and a hop of 80, the product is 800
// samples per second, and 8000 / 800 = 10.
int64_t LSEENDModelMetadata::resolvedSubsampling() const {
  if (subsampling) return *subsampling;
  const double product = frameHz * static_cast<double>(resolvedHopLength());
  // Guards the cast in roundHalfAway(), which is undefined for NaN, infinity or a value outside 64
  // bits.
  if (!std::isfinite(product) || std::fabs(product) >= 9.0e18)
    throw LSEENDError::invalidMetadata(
        fmt::format("frame_hz x hop_length ({} x {}) is not a usable number.", frameHz, resolvedHopLength()));
  // At least 1, so a frame_hz of zero or below cannot lead to a division by zero or a negative
  // divisor.
  const int64_t r = std::max<int64_t>(1, roundHalfAway(product));
  return std::max<int64_t>(1, resolvedSampleRate() / r);
}

// How far output trails input: the right-hand context, half a transform, and the convolution delay
// counted in model frames. With context 7, hop 80, transform 256, subsampling 10 and, say, a delay
// of 9 at 8 kHz: 560 + 128 + 7200 = 7888 samples, or 0.986 s. The products are unchecked here;
// validateFeatureSettings() is what proves that they fit 64 bits.
double LSEENDModelMetadata::streamingLatencySeconds() const {
  const int64_t c = resolvedContextRecp(), h = resolvedHopLength(), f = resolvedFFTSize();
  const int64_t s = resolvedSubsampling(), r = resolvedSampleRate();
  const int64_t numerator = c * h + f / 2 + convDelay * s * h;
  return static_cast<double>(numerator) / static_cast<double>(std::max<int64_t>(1, r));
}

// The order matters: signs and upper bounds come first, so that the products further down work on
// numbers already known to be small and positive.
void LSEENDModelMetadata::validateFeatureSettings() const {
  requirePositive(inputDim, "input_dim");
  requirePositive(maxNspks, "max_nspks");
  requirePositive(fullOutputDim, "full_output_dim");
  if (realOutputDim < 0) throw LSEENDError::invalidMetadata(fmt::format("real_output_dim must not be negative, got {}.", realOutputDim));
  if (convDelay < 0) throw LSEENDError::invalidMetadata(fmt::format("conv_delay must not be negative, got {}.", convDelay));
  // Every logit row is read as max_nspks tracks.
  if (fullOutputDim != maxNspks)
    throw LSEENDError::invalidMetadata(
        fmt::format("full_output_dim ({}) must equal max_nspks ({}).", fullOutputDim, maxNspks));
  if (inputDim > kMaxInputDim || maxNspks > kMaxSpeakers)
    throw LSEENDError::invalidMetadata(fmt::format("input_dim ({}) or max_nspks ({}) is too large (at most {} and {}).",
                                                   inputDim, maxNspks, kMaxInputDim, kMaxSpeakers));
  requirePositive(resolvedSampleRate(), "sample rate");
  requirePositive(resolvedWinLength(), "win_length");
  requirePositive(resolvedHopLength(), "hop_length");
  requirePositive(resolvedFFTSize(), "n_fft");
  requirePositive(resolvedMelCount(), "n_mels");
  requirePositive(resolvedSubsampling(), "subsampling");
  // Holding these values to 32 bits means a product of any two of them fits in 64 bits; only the
  // triple product of the latency can still overflow.
  const int64_t limit = std::numeric_limits<int32_t>::max();
  for (auto [v, name] : {std::pair{resolvedSampleRate(), "sample rate"}, {resolvedWinLength(), "win_length"},
                         {resolvedHopLength(), "hop_length"}, {resolvedFFTSize(), "n_fft"},
                         {resolvedMelCount(), "n_mels"}, {resolvedSubsampling(), "subsampling"},
                         {convDelay, "conv_delay"}}) {
    if (v > limit) throw LSEENDError::invalidMetadata(fmt::format("{} ({}) is too large.", name, v));
  }
  // Narrower limits for the three values that drive the cost of resampling and of the filter bank.
  for (auto [v, cap, name] : {std::tuple{resolvedSampleRate(), kMaxSampleRate, "sample rate"},
                              {resolvedFFTSize(), kMaxFFTSize, "n_fft"}, {resolvedMelCount(), kMaxMelCount, "n_mels"}}) {
    if (v > cap) throw LSEENDError::invalidMetadata(fmt::format("{} ({}) is too large (at most {}).", name, v, cap));
  }
  // Can fail only when n_fft is given, because a derived transform size is never shorter than the
  // window.
  if (resolvedWinLength() > resolvedFFTSize())
    throw LSEENDError::invalidMetadata(fmt::format("win_length ({}) exceeds n_fft ({}).", resolvedWinLength(), resolvedFFTSize()));
  // The getter returns a given context_recp unchanged, so it may be negative here. The upper limit
  // keeps 2 * c + 1 far from overflow in the lines below.
  const int64_t c = resolvedContextRecp();
  if (c < 0 || c > limit) throw LSEENDError::invalidMetadata(fmt::format("context_recp ({}) is out of range.", c));
  int64_t width = 0;
  // The spliced frame may be narrower than input_dim but not wider: 15 x 23 = 345 just fits 345,
  // while 17 x 23 = 391 is refused.
  if (__builtin_mul_overflow(2 * c + 1, resolvedMelCount(), &width) || width > inputDim)
    throw LSEENDError::invalidMetadata(fmt::format("a spliced frame of {} x {} values does not fit input_dim {}.",
                                                   2 * c + 1, resolvedMelCount(), inputDim));
  // The streaming latency, in samples, must be a number the engine can compute.
  const int64_t h = resolvedHopLength(), s = resolvedSubsampling();
  // Repeats the sum of streamingLatencySeconds() with overflow checks, term by term. It is needed
  // despite the 32-bit limits: three factors near 2^31 make a product near 2^93.
  int64_t latency = 0, delayed = 0;
  if (__builtin_mul_overflow(c, h, &latency) || __builtin_add_overflow(latency, resolvedFFTSize() / 2, &latency) ||
      __builtin_mul_overflow(convDelay, s, &delayed) || __builtin_mul_overflow(delayed, h, &delayed) ||
      __builtin_add_overflow(latency, delayed, &latency))
    throw LSEENDError::invalidMetadata(fmt::format(
        "conv_delay ({}) x subsampling ({}) x hop_length ({}) makes a latency beyond 64 bits.", convDelay, s, h));
  // Must stay in the order of stateShapes.all(), or the errors name the wrong tensor.
  const char* names[] = {"enc_ret_kv", "enc_ret_scale", "enc_conv_cache", "dec_ret_kv", "dec_ret_scale", "top_buffer"};
  const auto shapes = stateShapes.all();
  int64_t total = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i].empty()) throw LSEENDError::invalidMetadata(fmt::format("state shape {} is empty.", names[i]));
    int64_t count = 1;
    for (int64_t d : shapes[i]) {
      if (d < 1) throw LSEENDError::invalidMetadata(fmt::format("state shape {} has a dimension of {}.", names[i], d));
      // Tested after every factor, so the running count never gets far past the limit, however
      // many dimensions follow.
      if (__builtin_mul_overflow(count, d, &count) || count > kMaxStateTensorValues)
        throw LSEENDError::invalidMetadata(
            fmt::format("state shape {} is too large (at most {} values).", names[i], kMaxStateTensorValues));
    }
    // Cannot overflow: each count is at most 2^24 and the sum is checked after each tensor.
    total += count;
    if (total > kMaxStateValues)
      throw LSEENDError::invalidMetadata(
          fmt::format("the state shapes up to {} hold more than {} values in all.", names[i], kMaxStateValues));
  }
}

void LSEENDModelMetadata::validate() const {
  validateFeatureSettings();
  // Written as a negated condition so that NaN, for which every comparison is false, is rejected
  // too.
  if (!(std::isfinite(frameHz) && frameHz > 0))
    throw LSEENDError::invalidMetadata(fmt::format("frame_hz must be a positive number, got {}.", frameHz));
  // The end of a stream is padded to round(frame_hz x seconds) frames of hop_length x
  // subsampling samples each: the three must make the sample rate, or a frame rate above the
  // model's pads (and runs the model over) many times the audio.
  const double rate = static_cast<double>(resolvedSampleRate());
  // For the usual values 10 x 80 x 10 = 8000. A derived subsampling can fail here because its
  // division drops the remainder: frame_hz 3 with hop 80 at 8 kHz gives 8000 / 240 = 33, and 3 x
  // 80 x 33 is only 7920.
  const double made = frameHz * static_cast<double>(resolvedHopLength()) * static_cast<double>(resolvedSubsampling());
  // The tolerance is relative, 0.008 at 8000, which leaves room for a frame rate that has no exact
  // binary form.
  if (!(std::fabs(made - rate) <= rate * 1e-6))
    throw LSEENDError::invalidMetadata(
        fmt::format("frame_hz x hop_length x subsampling ({} x {} x {}) must equal the sample rate ({}).", frameHz,
                    resolvedHopLength(), resolvedSubsampling(), resolvedSampleRate()));
  if (frameHz > kMaxFrameHz)
    throw LSEENDError::invalidMetadata(fmt::format(
        "frame_hz ({}) with hop_length {} and subsampling {} is more than {} model steps per second of audio.", frameHz,
        resolvedHopLength(), resolvedSubsampling(), kMaxFrameHz));
}

// A feature that the model does not describe is passed over, so this finds contradictions and not
// missing inputs or outputs.
void LSEENDModelMetadata::validateAgainst(const ModelDescription& model) const {
  // Every spliced frame and every state copy is sized from the metadata; the model refuses
  // them only once the whole recording's frames are built.
  if (const FeatureDescription* frame = model.input("frame"); frame && !frame->accepts({1, 1, inputDim}))
    throw LSEENDError::invalidMetadata(fmt::format("input_dim ({}) does not fit the model's \"frame\" input ({}).",
                                                   inputDim, frame->describeConstraint()));
  // Same order as stateShapes.all(); the names double as the model's feature names.
  const char* names[] = {"enc_ret_kv", "enc_ret_scale", "enc_conv_cache", "dec_ret_kv", "dec_ret_scale", "top_buffer"};
  const auto shapes = stateShapes.all();
  for (size_t i = 0; i < shapes.size(); ++i) {
    // Both ends are checked because a step's "_out" tensor becomes the matching input of the next
    // step, so one shape has to suit both.
    for (const std::string& feature : {std::string(names[i]), std::string(names[i]) + "_out"}) {
      const FeatureDescription* described = feature.ends_with("_out")
                                                ? model.output(feature)
                                                : model.input(feature);
      if (described && !described->accepts(shapes[i]))
        throw LSEENDError::invalidMetadata(fmt::format("state shape {} ({}) does not fit the model's \"{}\" {} ({}).",
                                                       names[i], shapeText(shapes[i]), feature,
                                                       feature.ends_with("_out") ? "output" : "input",
                                                       described->describeConstraint()));
    }
  }
  // A described logits shape without flexible dimensions bounds the values each step gives.
  if (const FeatureDescription* logits = model.output("full_logits"); logits && logits->enumeratedShapes.empty()) {
    // The product of the dimensions. A negative dimension or an overflow clears `fixed`, and the
    // count is then not used.
    int64_t count = 1;
    bool fixed = true;
    for (int64_t d : logits->shape) {
      if (d < 0 || __builtin_mul_overflow(count, d, &count)) fixed = false;
    }
    // Only too few values are an error: a 1 x 1 x 10 output serves a full_output_dim of 10 or
    // less, but not 12.
    if (fixed && count < fullOutputDim)
      throw LSEENDError::invalidMetadata(
          fmt::format("full_output_dim ({}) is more than the {} values of the model's \"full_logits\" output ({}).",
                      fullOutputDim, count, shapeText(logits->shape)));
  }
}

// --- matrix ---

LSEENDMatrix::LSEENDMatrix(int64_t rows, int64_t columns, std::vector<float> v) {
  // The signs need their own check, since two negatives would pass the count below: -2 x -3
  // matches 6 values.
  if (rows < 0 || columns < 0) throw LSEENDError::invalidMatrixShape("Negative dimensions are not supported.");
  int64_t expected = 0;
  if (__builtin_mul_overflow(rows, columns, &expected) || expected != static_cast<int64_t>(v.size()))
    throw LSEENDError::invalidMatrixShape(fmt::format("Expected {} values, received {}.", rows * columns, v.size()));
  rows_ = rows;
  columns_ = columns;
  values = std::move(v);
}

// Nothing is checked, despite the name: the caller must pass exactly rows x columns values,
// because row() and the element operators index by that product.
LSEENDMatrix LSEENDMatrix::validating(int64_t rows, int64_t columns, std::vector<float> v) {
  LSEENDMatrix m;
  m.rows_ = rows;
  m.columns_ = columns;
  m.values = std::move(v);
  return m;
}

// Neither size may be negative, as the product is converted to an unsigned length.
LSEENDMatrix LSEENDMatrix::zeros(int64_t rows, int64_t columns) {
  return validating(rows, columns, std::vector<float>(static_cast<size_t>(rows * columns), 0.0f));
}

// Keeps the column count although there are no rows, so the width of the data is not lost.
LSEENDMatrix LSEENDMatrix::empty(int64_t columns) { return validating(0, columns, {}); }

// Keeps the first n columns of each row: 1 2 3 / 4 5 6 with n = 2 becomes 1 2 / 4 5. A negative n
// counts as 0, which leaves the row count but no values; an n at or above the width returns a
// plain copy.
LSEENDMatrix LSEENDMatrix::prefixingColumns(int64_t n) const {
  const int64_t k = std::max<int64_t>(0, std::min(n, columns_));
  if (k >= columns_) return *this;
  if (rows_ < 1) return validating(0, k, {});
  std::vector<float> out;
  out.reserve(static_cast<size_t>(rows_ * k));
  for (int64_t r = 0; r < rows_; ++r) {
    const auto source = row(r);
    out.insert(out.end(), source.begin(), source.begin() + k);
  }
  return validating(rows_, k, std::move(out));
}

std::vector<std::vector<float>> LSEENDMatrix::rowMajorRows() const {
  std::vector<std::vector<float>> out;
  if (rows_ <= 0 || columns_ <= 0) return out;
  for (int64_t r = 0; r < rows_; ++r) {
    const auto source = row(r);
    out.emplace_back(source.begin(), source.end());
  }
  return out;
}

// An empty side is skipped before the widths are compared, so a default 0 x 0 matrix can serve as
// the start of an accumulation. Two non-empty matrices must have equal widths.
LSEENDMatrix LSEENDMatrix::appendingRows(const LSEENDMatrix& other) const {
  if (isEmpty()) return other;
  if (other.isEmpty()) return *this;
  if (other.columns_ != columns_)
    throw LSEENDError::invalidMatrixShape(
        fmt::format("Cannot append rows of {} columns to a matrix of {} columns.", other.columns_, columns_));
  // Works on a copy, so neither operand changes and a matrix may be appended to itself.
  LSEENDMatrix m = *this;
  m.values.insert(m.values.end(), other.values.begin(), other.values.end());
  m.rows_ += other.rows_;
  return m;
}

// Dropping zero or fewer rows returns a copy; dropping as many as there are, or more, leaves 0
// rows of the same width.
LSEENDMatrix LSEENDMatrix::droppingFirstRows(int64_t n) const {
  const int64_t k = std::min(n, rows_);
  if (k <= 0) return *this;
  return validating(rows_ - k, columns_,
                    std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(k * columns_), values.end()));
}

// Takes the half-open range from start to end, clipped to the matrix: with 5 rows, 3 to 9 gives
// rows 3 and 4. A reversed range, or one wholly outside, gives an empty matrix of the same width
// instead of an error.
LSEENDMatrix LSEENDMatrix::slicingRows(int64_t start, int64_t end) const {
  const int64_t s = std::max<int64_t>(0, std::min(start, rows_));
  const int64_t e = std::min(end, rows_);
  if (e <= s) return empty(columns_);
  return validating(e - s, columns_,
                    std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(s * columns_),
                                       values.begin() + static_cast<std::ptrdiff_t>(e * columns_)));
}

LSEENDMatrix LSEENDMatrix::applyingSigmoid() const {
  LSEENDMatrix m = *this;
  // Maps each logit to a value from 0 to 1, with 0 giving 0.5. For a very negative logit exp()
  // becomes infinite and the quotient is 0, while NaN stays NaN.
  for (float& v : m.values) v = 1.0f / (1.0f + std::exp(-v));
  return m;
}

// With 10 columns, columns 1 to 8 are kept. A matrix of no rows but at least 3 columns still
// returns the reduced width, so it can be told from the 0 x 0 case.
LSEENDMatrix LSEENDMatrix::croppingToRealTracks() const {
  if (columns_ < 3) return validating(0, 0, {});
  const int64_t k = columns_ - 2;
  std::vector<float> out;
  out.reserve(static_cast<size_t>(std::max<int64_t>(0, rows_) * k));
  for (int64_t r = 0; r < rows_; ++r) {
    const auto source = row(r);
    out.insert(out.end(), source.begin() + 1, source.begin() + 1 + k);
  }
  return validating(rows_, k, std::move(out));
}

// --- progress ---

std::string LSEENDStreamingProgress::toJSON() const {
  // The keys must match those that fromJSON() reads, as it requires all five.
  json j = {{"chunkIndex", chunkIndex},
            {"bufferSeconds", bufferSeconds},
            {"numFramesEmitted", numFramesEmitted},
            {"totalFramesEmitted", totalFramesEmitted},
            {"flush", flush}};
  return j.dump();
}

LSEENDStreamingProgress LSEENDStreamingProgress::fromJSON(const std::string& text) {
  try {
    const json j = json::parse(text);
    // Counts as written: the JSON reader would wrap, truncate or convert them out of range.
    const auto count = [&j](const char* key) {
      const json& v = j.at(key);
      const auto n = asInteger(v);
      if (!n)
        throw LSEENDError::invalidMetadata(std::string("streaming progress record: key \"") + key +
                                           "\" must be an integer.");
      return *n;
    };
    LSEENDStreamingProgress p;
    p.chunkIndex = count("chunkIndex");
    p.bufferSeconds = j.at("bufferSeconds").get<double>();
    p.numFramesEmitted = count("numFramesEmitted");
    p.totalFramesEmitted = count("totalFramesEmitted");
    p.flush = j.at("flush").get<bool>();
    return p;
  } catch (const json::exception& e) {
    throw LSEENDError::invalidMetadata(std::string("streaming progress record: ") + e.what());
  }
}

// --- descriptor ---

LSEENDModelDescriptor LSEENDModelDescriptor::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                                 const std::optional<std::filesystem::path>& cacheDirectory,
                                                                 ComputeUnits,
                                                                 const DownloadUtils::ProgressHandler& progressHandler) {
  // The whole lookup and download runs inside this guard, which is given the LS-EEND error
  // thrower.
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    namespace fs = std::filesystem;
    AppLogger logger("LSEENDModelDescriptor");
    SystemInfo::logOnce(logger);
    // A caller's folder replaces the per-user one and is created if absent, along with its
    // parents, before the cache is examined.
    const fs::path base = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    fs::create_directories(base);
    const fs::path repoFolder = base / Repo(Repo::lseend).folderName();
    // Picks out one variant: the same stem narrows the cache check and the download, and names
    // both files below, so these uses have to agree.
    const std::string stem = variant.stem();
    if (!DownloadUtils::isRepositoryCached(Repo::lseend, base, stem)) {
      logger.info("Models not found in cache at " + repoFolder.string());
      DownloadUtils::downloadRepo(Repo::lseend, base, stem, asCallerCode(progressHandler));
    }
    // Only paths are filled in; the metadata is neither read nor validated at this point.
    LSEENDModelDescriptor d;
    d.variant = variant;
    d.modelURL = repoFolder / (stem + ".mlmodelc");
    d.metadataURL = repoFolder / (stem + ".json");
    return d;
  });
}

}  // namespace vornic

/*
 * Runs a stateful LS-EEND model one feature frame at a time. The engine loads the model, compiling
 * it into a cache keyed by a fingerprint of its files when needed, and serves sessions through
 * predictStep, which takes a state and returns the next one. A session turns pushed audio into
 * feature rows, feeds them in order, and commits logit rows that trail the input by convDelay
 * frames; finalize pads the audio, draws out the rows still held back and closes the session. When
 * a model step fails, the session keeps its unfed frames and committed rows in members, so the
 * next call goes on from there. The engine's input arrays are shared by its sessions and guarded
 * by one lock.
 */
#include "vornic/diarizer/lseend/lseend_inference.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vornic/audio/audio_converter.h"
#include "vornic/audio/decimal_text.h"
#include "vornic/audio/finite_samples.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/private_temporary_file.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/user_folders.h"

namespace vornic {

namespace fs = std::filesystem;

namespace {

// The order is a contract: predictStep gives name i to tensor i of the state, and initialState
// creates the tensors in the order of stateShapes.all(). The model's outputs carry the same names
// with "_out" appended.
const char* const kStateNames[] = {"enc_ret_kv", "enc_ret_scale", "enc_conv_cache",
                                   "dec_ret_kv", "dec_ret_scale", "top_buffer"};

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDateOffset = 978307200.0;

// These words go into the text that cacheFingerprint hashes, so changing one changes the cache
// keys and makes models compile again.
std::string typeName(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "regular";
  if (S_ISLNK(mode)) return "symbolicLink";
  if (S_ISCHR(mode)) return "characterSpecial";
  if (S_ISBLK(mode)) return "blockSpecial";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISFIFO(mode)) return "fifo";
  return "unknown";
}

// Only regular files report their size; a directory or link counts as 0. The time is held in a
// double, which at present-day epoch values resolves roughly a quarter of a microsecond, so
// smaller differences in mtime do not show.
std::string fingerprintLine(const std::string& relative, const struct stat& st) {
  const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9 -
                       kReferenceDateOffset;
  const int64_t size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  return relative + "|" + typeName(st.st_mode) + "|" + std::to_string(size) + "|" + decimalText(mtime) + "\n";
}

// Halves move away from zero: 2.5 becomes 3 and -2.5 becomes -3.
int64_t roundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

// Committed for a frame whose step failed: a probability of 0 in every slot, and finite.
constexpr float kSilentLogit = -1.0e4f;

// Without a user cache folder, compiled models go to a folder of this process alone (mkdtemp:
// a fresh name, mode 0700), made on first need and removed at exit. A fixed name in the shared
// temporary folder could hold a model another user planted, and a model is code that runs.
class PrivateCompileFolder {
 public:
  // Reuses the folder while it is still a real directory. symlink_status does not follow links, so
  // a link put in its place is refused, and a folder that was cleaned away during a long run is
  // replaced by a new one. mkdtemp writes the chosen name over the X characters in the string's
  // own buffer.
  fs::path get() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (path_.empty() || !fs::is_directory(fs::symlink_status(path_, ec))) {
      std::string name = (fs::temp_directory_path() / "vornic-lseend-XXXXXX").string();
      if (!::mkdtemp(name.data()))
        throw fs::filesystem_error("cannot create a private folder for compiled LS-EEND models", fs::path(name),
                                   std::error_code(errno, std::generic_category()));
      // An empty path_ means this is the first folder, so the handler is registered once. A
      // replacement needs no second handler, because removeAtExit reads path_ when it runs.
      if (path_.empty()) {
        // Removed once exit has waited for the loads that may still compile into it: exit's
        // handler, registered again after this one, runs first.
        std::atexit(removeAtExit);
        ExitRule::runtimeGrew();
      }
      path_ = name;
    }
    return path_;
  }

 private:
  static void removeAtExit();

  pid_t owner_ = ::getpid();  // a forked child's exit leaves its parent's folder alone
  std::mutex mutex_;
  fs::path path_;
};

PrivateCompileFolder& privateCompileFolder() {
  // Never destroyed: a load that exit waits for may still use it while exit destroys static objects.
  static auto* folder = new PrivateCompileFolder;
  return *folder;
}

// Errors go into ec, since an exception that leaves an exit handler terminates the process. Taking
// the lock waits for a get() still under way.
void PrivateCompileFolder::removeAtExit() {
  PrivateCompileFolder& folder = privateCompileFolder();
  std::lock_guard lock(folder.mutex_);
  std::error_code ec;
  if (!folder.path_.empty() && folder.owner_ == ::getpid()) fs::remove_all(folder.path_, ec);
}

}  // namespace

// --- state ---

LSEENDModelState LSEENDModelState::copy() const {
  // Each tensor gets new storage of the same shape, so a step run from the copy cannot disturb the
  // tensors of the original.
  LSEENDModelState out;
  out.tensors.reserve(tensors.size());
  for (const auto& t : tensors) {
    auto fresh = ANEMemoryUtils::createAlignedArray(t.shape(), MultiArrayDataType::Float32, false);
    t.copyInto(fresh);
    out.tensors.push_back(std::move(fresh));
  }
  return out;
}

// --- engine ---

std::shared_ptr<LSEENDInferenceHelper> LSEENDInferenceHelper::create(const LSEENDModelDescriptor& descriptor,
                                                                     ComputeUnits computeUnits) {
  // The helper has to be owned by a shared_ptr from the start, because createSession calls
  // shared_from_this on it.
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    return std::shared_ptr<LSEENDInferenceHelper>(new LSEENDInferenceHelper(descriptor, computeUnits));
  });
}

LSEENDInferenceHelper::LSEENDInferenceHelper(const LSEENDModelDescriptor& descriptor, ComputeUnits computeUnits)
    : logger_("LSEENDInference"),
      descriptor_(descriptor),
      computeUnits_(computeUnits),
      metadata_(LSEENDModelMetadata::load(descriptor.metadataURL)),
      featureConfig_(metadata_) {
  // The checks come in the order in which the values are needed: the metadata itself before its
  // numbers are used, then the loaded model against the metadata before the input arrays are sized
  // from inputDim.
  metadata_.validate();
  targetSampleRate_ = featureConfig_.sampleRate;
  modelFrameHz_ = metadata_.frameHz;
  streamingLatencySeconds_ = metadata_.streamingLatencySeconds();
  decodeMaxSpeakers_ = static_cast<int>(metadata_.maxNspks);
  ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  model_ = Model::load(compiledModelURL(descriptor.modelURL), configuration);
  metadata_.validateAgainst(model_->modelDescription());
  // These three arrays are allocated once and overwritten by each predictStep, which is why that
  // method needs lock_.
  frameArray_ = memoryOptimizer_.createAlignedArray({1, 1, metadata_.inputDim}, MultiArrayDataType::Float32);
  ingestArray_ = memoryOptimizer_.createAlignedArray({1}, MultiArrayDataType::Float32);
  decodeArray_ = memoryOptimizer_.createAlignedArray({1}, MultiArrayDataType::Float32);
  logger_.info("Loaded LS-EEND variant " + descriptor.displayName() + " @ " + descriptor.modelURL.string());
}

// The tensors are made in the order that predictStep relies on when it names them by index.
LSEENDModelState LSEENDInferenceHelper::initialState() const {
  LSEENDModelState state;
  for (const auto& shape : metadata_.stateShapes.all())
    state.tensors.push_back(memoryOptimizer_.createAlignedArray(shape, MultiArrayDataType::Float32));
  return state;
}

// Runs one model step and returns its logits with the state to pass to the next step. The given
// state is not replaced here, so after a throw the caller still holds the state from before the
// step and can decide whether to retry. Sessions pass ingest 1 for a real frame and 0 for a flush
// step, and decode 1 when they want the resulting logits.
LSEENDStepOutput LSEENDInferenceHelper::predictStep(std::span<const float> frame, const LSEENDModelState& state,
                                                    float ingest, float decode) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    // Held from filling the shared input arrays until the outputs have been copied out, so two
    // sessions on one engine take turns step by step.
    std::lock_guard guard(lock_);
    // The frame array's last dimension is contiguous and its leading ones are 1.
    float* frameData = frameArray_.data<float>();
    // A longer frame is cut to inputDim and a shorter one is filled up with zeros: with inputDim
    // 100 and 80 values given, the last 20 are cleared. Without the fill they would still hold the
    // previous step's frame.
    const size_t n = std::min(frame.size(), static_cast<size_t>(metadata_.inputDim));
    std::copy_n(frame.data(), n, frameData);
    std::fill(frameData + n, frameData + metadata_.inputDim, 0.0f);
    ingestArray_.data<float>()[0] = ingest;
    decodeArray_.data<float>()[0] = decode;
    std::map<std::string, FeatureValue> inputs{{"frame", frameArray_}, {"ingest", ingestArray_}, {"decode", decodeArray_}};
    // Indexing by i requires that the state has no more tensors than kStateNames has names.
    for (size_t i = 0; i < state.tensors.size(); ++i) inputs.emplace(kStateNames[i], state.tensors[i]);
    ZeroCopyDiarizerFeatureProvider provider(std::move(inputs));
    const auto output = model_->prediction(provider);
    const MultiArray logits = output->multiArray("full_logits");
    if (!logits) throw LSEENDError::missingFeature("full_logits");
    LSEENDStepOutput result;
    for (const char* name : kStateNames) {
      const std::string outName = std::string(name) + "_out";
      const MultiArray out = output->multiArray(outName);
      if (!out) throw LSEENDError::missingFeature(outName);
      // Carried into every later step: a NaN here would blank the rest of the stream. Checked on
      // the output, not on the aligned copy, whose row padding is never written.
      if (!out.allFinite()) throw LSEENDNonFiniteOutput(outName);
      auto fresh = ANEMemoryUtils::createAlignedArray(out.shape(), MultiArrayDataType::Float32, false);
      out.copyInto(fresh);
      result.state.tensors.push_back(std::move(fresh));
    }
    // A model with fewer logits than its metadata promises would make short rows.
    if (logits.count() < metadata_.fullOutputDim) throw LSEENDError::missingFeature("full_logits");
    // Values beyond fullOutputDim are left out, so each row has the width that the session's
    // matrices expect.
    result.fullLogits.resize(static_cast<size_t>(metadata_.fullOutputDim));
    for (int64_t i = 0; i < metadata_.fullOutputDim; ++i) result.fullLogits[static_cast<size_t>(i)] = logits.floatAt(i);
    if (!allFinite(result.fullLogits))
      throw LSEENDNonFiniteOutput("full_logits");
    return result;
  });
}

std::unique_ptr<LSEENDStreamingSession> LSEENDInferenceHelper::createSession(int inputSampleRate) {
  return createSession(inputSampleRate, nullptr);
}

// A stream is not resampled, so its rate has to match the model's already; resampleIfNeeded serves
// whole signals in infer. The session shares ownership of the engine and keeps it alive. A null
// spectrogram leaves the feature extractor to build its own.
std::unique_ptr<LSEENDStreamingSession> LSEENDInferenceHelper::createSession(
    int inputSampleRate, std::shared_ptr<AudioMelSpectrogram> melSpectrogram) {
  if (inputSampleRate != targetSampleRate_)
    throw LSEENDError::unsupportedAudio(fmt::format("Stateful LS-EEND streaming expects {} Hz audio, received {} Hz.",
                                                    targetSampleRate_, inputSampleRate));
  return std::unique_ptr<LSEENDStreamingSession>(
      new LSEENDStreamingSession(shared_from_this(), inputSampleRate, std::move(melSpectrogram)));
}

// A rate below 1 is refused even for empty audio. With a matching rate or no samples the input
// comes back as a plain copy.
std::vector<float> LSEENDInferenceHelper::resampleIfNeeded(std::span<const float> samples, int sampleRate) const {
  if (sampleRate < 1) throw LSEENDError::unsupportedAudio(fmt::format("Invalid sample rate {}.", sampleRate));
  if (sampleRate == targetSampleRate_ || samples.empty()) return std::vector<float>(samples.begin(), samples.end());
  return AudioConverter(static_cast<double>(targetSampleRate_)).resample(samples, static_cast<double>(sampleRate));
}

// Streams the whole signal as a single push. The updates can be ignored because the session also
// stores the committed rows that snapshot joins. Empty audio skips the push but still goes through
// finalize.
LSEENDInferenceResult LSEENDInferenceHelper::infer(std::span<const float> samples, int sampleRate) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    const auto audio = resampleIfNeeded(samples, sampleRate);
    auto session = createSession(targetSampleRate_);
    if (!audio.empty()) session->pushAudio(audio);
    session->finalize();
    return session->snapshot();
  });
}

LSEENDInferenceResult LSEENDInferenceHelper::infer(const fs::path& audioFileURL) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    const auto audio = AudioConverter(static_cast<double>(targetSampleRate_)).resampleAudioFile(audioFileURL);
    return infer(audio, targetSampleRate_);
  });
}

// Replays a file as if it arrived live and records one entry per push, even when the push commits
// no rows. At 8000 Hz with 0.1 s chunks, 2000 samples are pushed in pieces of 800, 800 and 400,
// giving entries 1 to 3 that end at 0.1, 0.2 and 0.25 s.
LSEENDStreamingSimulationResult LSEENDInferenceHelper::simulateStreaming(const fs::path& audioFileURL,
                                                                         double chunkSeconds) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    const auto audio = AudioConverter(static_cast<double>(targetSampleRate_)).resampleAudioFile(audioFileURL);
    const double chunkSamples = chunkSeconds * static_cast<double>(targetSampleRate_);
    // At least one sample per chunk, or the loop below would not advance: a chunk length of zero,
    // below zero or not finite gives 1.
    const int64_t chunk = std::max<int64_t>(
        1, std::isfinite(chunkSamples) ? std::min<double>(roundHalfAway(chunkSamples), 9.0e18) : 1);
    const int64_t count = static_cast<int64_t>(audio.size());
    // End position in seconds, rounded to whole milliseconds.
    const auto seconds = [&](int64_t end) {
      return std::round(static_cast<double>(end) / targetSampleRate_ * 1000.0) / 1000.0;
    };
    auto session = createSession(targetSampleRate_);
    LSEENDStreamingSimulationResult result;
    int64_t index = 1;
    for (int64_t t = 0; t < count; t += chunk, ++index) {
      const int64_t end = std::min(count, t + chunk);
      auto update = session->pushAudio(std::span<const float>(audio).subspan(static_cast<size_t>(t), static_cast<size_t>(end - t)));
      result.updates.push_back({index, seconds(end), update ? update->probabilities.rows() : 0, session->emittedFrames(), false});
    }
    // The closing entry takes the index after the last push and the same end time. It is added
    // only if finalize has something to report.
    if (auto update = session->finalize())
      result.updates.push_back({index, seconds(count), update->probabilities.rows(), session->emittedFrames(), true});
    result.result = session->snapshot();
    return result;
  });
}

// --- compiled-model cache ---

std::optional<fs::path> LSEENDInferenceHelper::userCacheDirectory() {
  // An empty result is no error here: compiledModelURL then turns to the private folder. Other
  // kinds of exception pass through.
  try {
    return UserFolders::userCacheDirectory();
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

// Returns a path the model can be loaded from. A compiled model is used where it lies; other
// models are looked up in the cache and compiled only when no entry has their fingerprint.
fs::path LSEENDInferenceHelper::compiledModelURL(const fs::path& url) {
  if (url.extension() == ".mlmodelc") return url;
  fs::path cacheFolder;
  if (const auto cache = userCacheDirectory()) {
    cacheFolder = *cache / "LS-EENDCompiledModels";
    fs::create_directories(cacheFolder);
  } else {
    cacheFolder = privateCompileFolder().get();
    AppLogger("LSEENDInference")
        .info("No user cache folder (no XDG_CACHE_HOME, HOME or password entry): " + url.filename().string() +
              " is compiled for this process only, into " + cacheFolder.string());
  }
  // The name joins the model's stem with 16 hex digits, as in model-0123456789abcdef.mlmodelc. A
  // changed model gets another name, so an entry made from its earlier content is no longer looked
  // up.
  const fs::path target = cacheFolder / (url.stem().string() + "-" + cacheFingerprint(url) + ".mlmodelc");
  std::error_code ec;
  if (fs::exists(target, ec)) return target;
  // Copies that compilations which were killed left half-made; a running one's is its own.
  PrivateTemporaryFile::removeAbandoned(cacheFolder, /*recursive=*/false);
  const fs::path compiled = Model::compileModel(url);
  // Copied under a name of this process, locked while it lives, and renamed into place, so an
  // interrupted copy never leaves a half-written entry that later starts would trust.
  TemporaryNames::Claim claim;
  fs::path temporary;
  try {
    claim = PrivateTemporaryFile::claimNameBeside(target);
    temporary = claim.path();
    // The compiled folder may lie on another file system, where a rename would fail, so it is
    // copied first. The temporary name sits beside the target, which keeps the final rename within
    // one folder.
    fs::copy(compiled, temporary, fs::copy_options::recursive);
    // Renaming onto a directory that has content fails, so when two processes race, the later one
    // lands in the branch below and its copy is discarded.
    fs::rename(temporary, target, ec);
    if (ec) {
      // Another process finished first; its entry is as good as ours.
      if (!fs::exists(target)) throw fs::filesystem_error("cannot move the compiled model into the cache", temporary, target, ec);
      fs::remove_all(temporary, ec);
    }
  } catch (...) {
    // The cleanup uses the overloads that report through ec, so a failure in it cannot replace the
    // exception being passed on. If no name was claimed yet, temporary is empty and nothing is
    // removed for it.
    fs::remove_all(temporary, ec);
    fs::remove_all(compiled.parent_path(), ec);
    throw;
  }
  // The parent goes too, not just the model, so this relies on compileModel placing its result in
  // a folder of its own.
  fs::remove_all(compiled.parent_path(), ec);
  return target;
}

// Hashes names, types, sizes and modification times instead of contents, so large weight files
// need not be read at each start. Touching a file is therefore enough to cause a new compilation.
// For a folder, the lines hold paths relative to the root, so its location does not enter the
// hash.
std::string LSEENDInferenceHelper::cacheFingerprint(const fs::path& url) {
  const fs::path root = fs::absolute(url).lexically_normal();
  // Without trailing slashes, the path length plus one is where the relative part of an entry
  // starts: for root /m/a, the entry /m/a/data/w.bin gives data/w.bin.
  std::string rootText = root.string();
  while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
  struct stat rootStat {};
  if (::stat(rootText.c_str(), &rootStat) != 0)
    throw fs::filesystem_error("cannot read the model's attributes", root, std::error_code(errno, std::generic_category()));
  std::string lines;
  if (!S_ISDIR(rootStat.st_mode)) {
    lines = fingerprintLine(fs::path(rootText).filename().string(), rootStat);
  } else {
    std::vector<std::pair<std::string, struct stat>> items;
    for (auto it = fs::recursive_directory_iterator(rootText); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      // Hidden entries do not count, and hidden folders are not entered, so files that a desktop
      // drops into the folder leave the key unchanged.
      if (!name.empty() && name[0] == '.') {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      const std::string path = it->path().string();
      // lstat describes a link itself, not its target, unlike the stat of the root above. An entry
      // that cannot be read still adds a line, with type "unknown" and size 0.
      if (::lstat(path.c_str(), &st) != 0) st = {};
      items.emplace_back(path.substr(rootText.size() + 1), st);
    }
    // Directory iteration has no fixed order; sorting makes the same folder give the same key on
    // each run.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [relative, st] : items) lines += fingerprintLine(relative, st);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(lines.data(), lines.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Eight of the digest's 32 bytes, written as 16 hex digits.
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// --- session ---

LSEENDStreamingSession::LSEENDStreamingSession(std::shared_ptr<LSEENDInferenceHelper> engine, int inputSampleRate,
                                               std::shared_ptr<AudioMelSpectrogram> melSpectrogram)
    : engine_(std::move(engine)),
      inputSampleRate_(inputSampleRate),
      featureExtractor_(engine_->metadata(), std::move(melSpectrogram)),
      state_(engine_->initialState()),
      zeroFrame_(static_cast<size_t>(engine_->metadata().inputDim), 0.0f) {}

// Feeds the rows to the model in order and returns the logit rows now committed, headed by those
// an earlier call could not deliver. Both carry-over members are emptied first and filled again
// only when a step throws, so no row is fed or returned twice.
LSEENDMatrix LSEENDStreamingSession::ingestFeatures(const LSEENDMatrix& features) {
  const int64_t columns = engine_->decodeMaxSpeakers();
  const int64_t delay = engine_->metadata().convDelay;
  const LSEENDMatrix input = unfedFeatures_.isEmpty() ? features : unfedFeatures_.appendingRows(features);
  unfedFeatures_ = LSEENDMatrix();
  int64_t rows = carriedCommitted_.rows();
  std::vector<float> out = std::move(carriedCommitted_.values);
  carriedCommitted_ = LSEENDMatrix();
  // The gap between frames fed and rows emitted grows to convDelay and then stays there. With a
  // delay of 2, frames 0 and 1 give no row, frame 2 gives the row of frame 0, and frame 3 the row
  // of frame 1.
  for (int64_t r = 0; r < input.rows(); ++r) {
    // Counted from the state's start, which a dropped frame moves.
    const bool decode = totalFeatureFrames_ - emittedFrames_ >= delay;
    LSEENDStepOutput step;
    try {
      step = engine_->predictStep(input.row(r), state_, 1.0f, decode ? 1.0f : 0.0f);
    } catch (const LSEENDNonFiniteOutput& e) {
      // Fed again with the same state, the frame would fail on every later call.
      const LSEENDMatrix dropped = dropFailedFrame(e);
      out.insert(out.end(), dropped.values.begin(), dropped.values.end());
      rows += dropped.rows();
      // Row r is settled by now, so with 5 rows and a failure at r = 3 only row 4 is left to feed.
      // The handler below keeps rows 3 and 4, since there the same frame may succeed later.
      unfedFeatures_ = input.slicingRows(r + 1, input.rows());
      carriedCommitted_ = LSEENDMatrix::validating(rows, columns, std::move(out));
      throw;
    } catch (...) {
      // The frames not fed and the frames already committed wait for the next call.
      unfedFeatures_ = input.slicingRows(r, input.rows());
      carriedCommitted_ = LSEENDMatrix::validating(rows, columns, std::move(out));
      throw;
    }
    // The state and the counters move only after a successful step, so they stay in agreement when
    // one throws.
    state_ = std::move(step.state);
    ++totalFeatureFrames_;
    if (decode) {
      out.insert(out.end(), step.fullLogits.begin(), step.fullLogits.end());
      ++rows;
      ++emittedFrames_;
    }
  }
  return LSEENDMatrix::validating(rows, columns, std::move(out));
}

// Draws out the rows the model still holds back by stepping zero frames with ingest 0 and decode
// 1, one row per step. It changes neither the session's state nor its counters; that is left to
// the callers. With nonFinite given, a non-finite step is recorded there instead of thrown, and
// the result still has pendingFrames rows: of 5 pending, a failure at i = 2 gives 2 model rows and
// 3 silent ones.
LSEENDMatrix LSEENDStreamingSession::flushTail(const LSEENDModelState& from, int64_t pendingFrames,
                                               std::exception_ptr* nonFinite) {
  const int64_t columns = engine_->decodeMaxSpeakers();
  if (pendingFrames < 1) return LSEENDMatrix::empty(columns);
  std::vector<float> out;
  LSEENDModelState state = from;
  for (int64_t i = 0; i < pendingFrames; ++i) {
    LSEENDStepOutput step;
    try {
      step = engine_->predictStep(zeroFrame_, state, 0.0f, 1.0f);
    } catch (const LSEENDNonFiniteOutput&) {
      if (!nonFinite) throw;
      *nonFinite = std::current_exception();
      const LSEENDMatrix silent = silentRows(pendingFrames - i);
      out.insert(out.end(), silent.values.begin(), silent.values.end());
      break;
    }
    state = std::move(step.state);
    out.insert(out.end(), step.fullLogits.begin(), step.fullLogits.end());
  }
  return LSEENDMatrix::validating(pendingFrames, columns, std::move(out));
}

LSEENDMatrix LSEENDStreamingSession::silentRows(int64_t count) const {
  const int64_t columns = engine_->decodeMaxSpeakers();
  return LSEENDMatrix::validating(count, columns, std::vector<float>(static_cast<size_t>(count * columns), kSilentLogit));
}

// Returns one row for each frame not yet emitted, the failed one included, so the output stays
// aligned with the audio. With 10 frames fed and 8 rows emitted, a failure on frame 10 gives the
// flushed rows 8 and 9 and a silent row 10, and both counters become 11.
LSEENDMatrix LSEENDStreamingSession::dropFailedFrame(const LSEENDError& error) {
  const int64_t frame = totalFeatureFrames_;
  // The frames the state held back end as a stream's last frames do; the failure may sit in
  // the state only from the failed step on.
  std::exception_ptr flushFailure;
  const LSEENDMatrix held = flushTail(state_, totalFeatureFrames_ - emittedFrames_, &flushFailure);
  logger_.warning(
      fmt::format("LS-EEND frame {} dropped ({}): it is reported silent and the model state starts afresh", frame,
                  error.message()));
  state_ = engine_->initialState();
  // Equal counters restart the delay: the fresh state has to take in convDelay frames again before
  // it yields a row.
  totalFeatureFrames_ = frame + 1;
  emittedFrames_ = totalFeatureFrames_;
  return held.appendingRows(silentRows(1));
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::buildUpdate(const LSEENDMatrix& committed,
                                                                         bool includePreview) {
  LSEENDStreamingUpdate u;
  // emittedFrames_ already includes the committed rows: with 40 emitted and 5 of them in this
  // update, it starts at frame 35.
  u.startFrame = emittedFrames_ - committed.rows();
  // The preview runs on a copy: the session's own state stays where the real frames left it.
  LSEENDMatrix preview = LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
  if (includePreview) {
    try {
      preview = flushTail(state_.copy(), totalFeatureFrames_ - emittedFrames_);
    } catch (...) {
      // The rows go back to wait for the next call, as the caller receives no update from this
      // one.
      carriedCommitted_ = committed;
      throw;
    }
  }
  // Stored only once the preview has succeeded. Rows handed back after a failed preview pass
  // through here again, and storing them earlier would put them into snapshot twice.
  if (committed.rows() > 0) fullLogitChunks_.push_back(committed);
  u.logits = committed.croppingToRealTracks();
  u.probabilities = committed.applyingSigmoid().croppingToRealTracks();
  u.previewLogits = preview.croppingToRealTracks();
  u.previewProbabilities = preview.applyingSigmoid().croppingToRealTracks();
  u.previewStartFrame = emittedFrames_;
  u.frameHz = engine_->modelFrameHz();
  u.durationSeconds = static_cast<double>(totalInputSamples_) / std::max(1, inputSampleRate_);
  u.totalEmittedFrames = emittedFrames_;
  // Happens while the audio so far has not completed a model frame.
  if (u.logits.isEmpty() && u.previewLogits.isEmpty()) return std::nullopt;
  return u;
}

// Takes the next piece of audio and returns the rows it commits, plus a preview of the frames
// still held back. After a failed model step the samples are already counted and in the extractor,
// so the caller continues with the next piece, or with an empty one to retry the carried work, and
// does not push the same piece again.
std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::pushAudio(std::span<const float> samples) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&]() -> std::optional<LSEENDStreamingUpdate> {
    if (finalized_) throw LSEENDError::unsupportedAudio("Streaming session already finalized.");
    // Checked before anything is stored: the feature normaliser keeps running sums, and one NaN in
    // them would spoil all later frames.
    if (!allFinite(samples)) throw LSEENDError::unsupportedAudio("Audio holds a sample that is not a finite number.");
    if (samples.empty() && !hasCarriedWork()) return std::nullopt;
    totalInputSamples_ += static_cast<int64_t>(samples.size());
    const auto features = featureExtractor_.pushAudio(samples);
    const auto committed = ingestFeatures(features);
    return buildUpdate(committed, true);
  });
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::finalize() {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&]() -> std::optional<LSEENDStreamingUpdate> {
    if (finalized_) return std::nullopt;
    const auto& config = engine_->featureConfig();
    const double seconds = static_cast<double>(totalInputSamples_) / std::max(1, inputSampleRate_);
    // The frame count is the duration rounded to whole frames, and the audio is padded to fill
    // them. At 10 frames per second, 8000 Hz and blocks of 800, 2100 samples make 2.625 frames, so
    // 3; they need 2400 samples, and 300 zeros are added. With 1800 samples the count is 2 and
    // nothing is padded.
    const double targetValue = std::round(engine_->modelFrameHz() * seconds);
    // Converting a double outside int64's range is undefined, so large values are capped here and
    // left to the checked multiplication below.
    const int64_t target = targetValue >= 9.0e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(targetValue);
    const int64_t block = config.stableBlockSize();
    int64_t padding = 0;
    if (target >= 1) {
      int64_t needed = 0;
      if (__builtin_mul_overflow(target, block, &needed))
        throw LSEENDError::unsupportedAudio(
            fmt::format("Finalization padding overflowed for {} frames at block size {}.", target, block));
      padding = std::max<int64_t>(0, needed - totalInputSamples_);
    }
    // A retry after a failure must not pad twice. What each ingest commits is carried into the
    // next one, so a failure further on loses none of it.
    if (padding > 0 && !paddingPushed_) {
      const std::vector<float> zeros(static_cast<size_t>(padding), 0.0f);
      // Set before the model runs, because the extractor holds the zeros even if ingestFeatures
      // then throws. totalInputSamples_ leaves them out, so reported durations cover real audio
      // only.
      paddingPushed_ = true;
      carriedCommitted_ = ingestFeatures(featureExtractor_.pushAudio(zeros));
    }
    const LSEENDMatrix committedRows = ingestFeatures(featureExtractor_.finalize());
    const int64_t pending = totalFeatureFrames_ - emittedFrames_;
    LSEENDMatrix tail;
    std::exception_ptr nonFinite;
    try {
      tail = flushTail(state_, pending, &nonFinite);
    } catch (...) {
      // State and counters are untouched at this point, so a retry flushes the whole tail again
      // and returns it after these rows.
      carriedCommitted_ = committedRows;
      throw;
    }
    // Counted before the failure is looked at, since the tail has one row per pending frame either
    // way.
    emittedFrames_ += pending;
    if (nonFinite) {
      // Flushed again from the same state these frames would fail on every call.
      logger_.warning(fmt::format(
          "LS-EEND flush of the last {} frames failed ({}): the frames from the failed one on are reported silent",
          pending, describe(nonFinite)));
      // Nothing is pending any more, so the next finalize only hands out the carried rows and
      // closes the session, while the caller learns of the failure from this call.
      state_ = engine_->initialState();
      carriedCommitted_ = committedRows.appendingRows(tail);
      std::rethrow_exception(nonFinite);
    }
    // From here on pushAudio throws and a further finalize returns nothing. The last update needs
    // no preview, as no frame is held back.
    finalized_ = true;
    return buildUpdate(committedRows.appendingRows(tail), false);
  });
}

// Joins the committed rows into one matrix and can be called at any point in the stream. Preview
// rows are not part of it, nor are rows still carried over from a failed call. Each call copies
// the whole history, so its cost grows with the length of the stream.
LSEENDInferenceResult LSEENDStreamingSession::snapshot() const {
  const int64_t columns = engine_->decodeMaxSpeakers();
  int64_t rows = 0;
  std::vector<float> values;
  for (const auto& chunk : fullLogitChunks_) rows += chunk.rows();
  values.reserve(static_cast<size_t>(rows * columns));
  for (const auto& chunk : fullLogitChunks_) values.insert(values.end(), chunk.values.begin(), chunk.values.end());
  const LSEENDMatrix full = LSEENDMatrix::validating(rows, columns, std::move(values));
  LSEENDInferenceResult r;
  r.fullLogits = full;
  r.fullProbabilities = full.applyingSigmoid();
  r.logits = full.croppingToRealTracks();
  r.probabilities = r.fullProbabilities.croppingToRealTracks();
  r.frameHz = engine_->modelFrameHz();
  r.durationSeconds = static_cast<double>(totalInputSamples_) / std::max(1, inputSampleRate_);
  return r;
}

}  // namespace vornic

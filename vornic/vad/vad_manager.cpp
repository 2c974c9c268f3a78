/*
 * Scores audio for speech with a recurrent model and turns the scores into segments, cut-out audio
 * or streaming events. The detection calls open an ExitRule::ModelWork, take mutex_ and reach the
 * model through chunkLocked, which fits the chunk to size, and processUnifiedModel, which fills
 * the inputs and checks the outputs. The hidden state, cell state and last samples of one chunk
 * must be handed to the next in order: resultsLocked does this for a recording, the caller does it
 * for processChunk and streaming. Segmentation from finished results needs neither the lock nor
 * the model.
 */
#include "vornic/vad/vad_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "vornic/audio/finite_samples.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/app_logger.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/repo.h"
#include "vornic/hub/user_folders.h"

namespace vornic {

namespace {
using Clock = std::chrono::steady_clock;
constexpr const char* kNonFiniteAudio = "Audio holds a sample that is not a finite number";
// Uses the steady clock, so a change of the system time cannot distort a duration.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Whether or not the detection had started.
[[noreturn]] void throwExiting() {
  throw VadError::modelProcessingFailed("Voice activity detection not started: the process is exiting");
}

std::string lowerCased(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

// The exact pass goes through the whole candidate list before the looser one starts, so an exact
// match for a later candidate beats a partial match for an earlier one. When nothing fits, the
// result is an empty array, which the caller has to test.
MultiArray vadFeatureValue(const FeatureProvider& output, const std::vector<std::string>& matchingSubstrings) {
  for (const auto& candidate : matchingSubstrings)
    if (auto array = output.multiArray(candidate)) return array;
  const auto names = output.featureNames();
  for (const auto& candidate : matchingSubstrings) {
    const std::string needle = lowerCased(candidate);
    for (const auto& name : names) {
      if (lowerCased(name).find(needle) == std::string::npos) continue;
      if (auto array = output.multiArray(name)) return array;
      break;  // the first name that contains it decides
    }
  }
  return MultiArray();
}

VadManager::VadManager(VadConfig config, const DownloadUtils::ProgressHandler& progressHandler) : config_(config) {
  const auto start = Clock::now();
  const ExitRule::ModelWork work(throwExiting);
  work.run([&] { loadUnifiedModel(std::nullopt, progressHandler); });
  logger_.info(fmt::format("VAD system initialized in {:.2f}s", secondsSince(start)));
}

VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
                       const DownloadUtils::ProgressHandler& progressHandler)
    : config_(config) {
  const auto start = Clock::now();
  const ExitRule::ModelWork work(throwExiting);
  work.run([&] { loadUnifiedModel(modelDirectory, progressHandler); });
  logger_.info(fmt::format("VAD system initialized in {:.2f}s", secondsSince(start)));
}

// A null model is accepted: isAvailable() then returns false, and chunkLocked throws
// notInitialized once there is a chunk to score.
VadManager::VadManager(VadConfig config, std::shared_ptr<Model> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

void VadManager::loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
  // "Models" is appended to a directory given by the caller, while the user store path is taken as
  // it comes.
  const std::filesystem::path models =
      baseDirectory ? *baseDirectory / "Models" : UserFolders::modelStoreDirectory();
  const auto& required = ModelNames::VAD::requiredModels();
  const std::vector<std::string> names(required.begin(), required.end());
  // The caller's handler is caller code: exit does not wait for a thread while it runs it.
  const DownloadUtils::ProgressHandler reported =
      progressHandler ? DownloadUtils::ProgressHandler([&](const DownloadUtils::DownloadProgress& progress) {
        ExitRule::callerCode([&] { progressHandler(progress); });
      })
                      : DownloadUtils::ProgressHandler();
  auto loaded = DownloadUtils::loadModels(Repo::vad, names, models, config_.computeUnits, std::nullopt, reported);
  auto it = loaded.find(std::string(ModelNames::VAD::sileroVadFile));
  // A missing entry and a null model both count as failure, and vadModel_ is assigned only after
  // this test.
  if (it == loaded.end() || !it->second) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = it->second;
  logger_.info("VAD model loaded successfully");
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
  const ExitRule::ModelWork work(throwExiting);
  return work.run([&] {
    // The lock is taken before the conversion, so audioConverter_ is used by one thread at a time.
    const auto lock = ExitRule::lockFor(mutex_, work);
    const auto samples = audioConverter_.resampleAudioFile(audioFile);
    return resultsLocked(samples, work);
  });
}

std::vector<VadResult> VadManager::process(const AudioPCMBuffer& buffer) {
  const ExitRule::ModelWork work(throwExiting);
  return work.run([&] {
    const auto lock = ExitRule::lockFor(mutex_, work);
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return resultsLocked(samples, work);
  });
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
  const ExitRule::ModelWork work(throwExiting);
  return work.run([&] {
    const auto lock = ExitRule::lockFor(mutex_, work);
    return resultsLocked(samples, work);
  });
}

std::vector<VadResult> VadManager::resultsLocked(std::span<const float> samples, const ExitRule::ModelWork& work) {
  std::vector<VadResult> results;
  if (samples.empty()) return results;
  // The whole recording is checked up front, so a bad sample near its end fails the call before
  // the model has run on the first chunk.
  if (!allFinite(samples)) throw VadError::modelProcessingFailed(kNonFiniteAudio);
  // Rounds up to count a partial last chunk: 10,000 samples give (10,000 + 4,095) / 4,096 = 3
  // results, for 4,096, 4,096 and 1,808 samples.
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  // Starting from the initial state makes the result independent of earlier calls.
  VadState state = VadState::initial();
  for (size_t start = 0; start < samples.size(); start += chunkSize) {
    work.step();
    const size_t n = std::min<size_t>(chunkSize, samples.size() - start);
    results.push_back(chunkLocked(samples.subspan(start, n), state));
    // The state must be carried over in order, because the next chunk's score depends on it.
    state = results.back().outputState;
  }
  return results;
}

// Without inputState the chunk is scored as the start of a new recording. To continue one, pass
// the outputState of the previous result.
VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  const ExitRule::ModelWork work(throwExiting);
  return work.run([&] {
    const auto lock = ExitRule::lockFor(mutex_, work);
    return chunkLocked(chunk, inputState ? *inputState : VadState::initial());
  });
}

VadResult VadManager::chunkLocked(std::span<const float> chunk, const VadState& state) {
  if (!vadModel_) throw VadError::notInitialized();
  // Refused before the model runs: the chunk's end would become the next context and the
  // caller's state would carry the NaN into every later chunk.
  if (!allFinite(chunk)) throw VadError::modelProcessingFailed(kNonFiniteAudio);
  const auto start = Clock::now();

  // Exactly 4,096 samples: cut, or extended with the last sample (zeros for an empty chunk).
  std::vector<float> samples(chunkSize, chunk.empty() ? 0.0f : chunk.back());
  // Overwrites the front of the filled vector. A chunk of 1,808 samples leaves 2,288 copies of its
  // last sample behind it.
  std::copy_n(chunk.begin(), std::min<size_t>(chunk.size(), chunkSize), samples.begin());

  ModelStep step = processUnifiedModel(samples, state);
  // The context comes from the fitted samples, not from the caller's chunk, so it has its full
  // length even after a very short chunk.
  VadState next{std::move(step.hidden), std::move(step.cell),
                std::vector<float>(samples.end() - VadState::contextLength, samples.end())};
  // A probability equal to the threshold counts as voice. Segmentation and streaming work from the
  // probability and their own thresholds, not from this flag.
  return {step.probability, step.probability >= config_.defaultThreshold, secondsSince(start), std::move(next)};
}

VadManager::ModelStep VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& state) {
  try {
    MultiArray audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, 4160}, MultiArrayDataType::Float32);
    MultiArray hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, 128}, MultiArrayDataType::Float32);
    MultiArray cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, 128}, MultiArrayDataType::Float32);
    float* a = audio.data<float>();
    // The input row is the context followed by the chunk: 4,160 places, of which the chunk takes
    // 4,096. Zeroing first means that a state with a short or empty context reads as silence
    // there.
    std::fill_n(a, 4160, 0.0f);
    std::copy_n(state.context.begin(), std::min<size_t>(state.context.size(), VadState::contextLength), a);
    std::copy_n(chunk.begin(), std::min<size_t>(chunk.size(), chunkSize), a + VadState::contextLength);
    // Both recurrent vectors get the same treatment: values beyond 128 are ignored and missing
    // ones become zero, so a state of another length cannot write past the input arrays.
    for (auto [array, values] : {std::pair{&hidden, &state.hiddenState}, std::pair{&cell, &state.cellState}}) {
      float* d = array->data<float>();
      std::fill_n(d, 128, 0.0f);
      std::copy_n(values->begin(), std::min<size_t>(values->size(), 128), d);
    }

    DictionaryFeatureProvider input;
    input.set("audio_input", audio);
    input.set("hidden_state", hidden);
    input.set("cell_state", cell);
    const auto output = vadModel_->prediction(input);

    // Outputs are checked for length before they are read: nothing past their end.
    auto take = [&](const char* name, const char* logLine, const char* message, size_t need) {
      // The lookup falls back to a name that contains the wanted one, so an output with a prefix
      // or suffix is still found.
      MultiArray array = vadFeatureValue(*output, {name});
      if (!array) {
        logger_.error(logLine);
        throw VadError::modelProcessingFailed(message);
      }
      if (array.count() < static_cast<int64_t>(need))
        throw VadError::modelProcessingFailed(fmt::format("Output {} holds {} values, {} needed", name, array.count(), need));
      // Copies the first need values out, so the returned state does not depend on the lifetime of
      // the output array. A longer output is accepted and its tail ignored.
      std::vector<float> values(need);
      for (size_t i = 0; i < need; ++i) values[i] = array.floatAt(static_cast<int64_t>(i));
      // A non-finite value would pass silently as "no voice" and poison the carried state.
      if (!allFinite(values)) throw VadError::modelProcessingFailed(fmt::format("Output {} is not finite", name));
      return values;
    };
    const auto probability = take("vad_output", "No vad output found", "No VAD output", 1);
    auto nextHidden = take("new_hidden_state", "No new hidden state output found", "No new hidden state output", 128);
    auto nextCell = take("new_cell_state", "No new cell state output found", "No new cell state output", 128);
    return {probability[0], std::move(nextHidden), std::move(nextCell)};
  } catch (const std::exception& e) {
    // Standard exceptions from the whole block, from getting the buffers to checking the outputs,
    // leave as modelProcessingFailed with the original text as the message.
    logger_.error(std::string("Model processing failed: ") + e.what());
    throw VadError::modelProcessingFailed(e.what());
  }
}

// --- segmentation --------------------------------------------------------------------------

std::vector<std::pair<int64_t, int64_t>> VadManager::detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                              int64_t length, float positive,
                                                                              const VadSegmentationConfig& config) {
  // One pass over the probabilities builds unpadded ranges with two thresholds: speech opens at
  // positive or above, and a pause begins below negative. Values in between change neither state,
  // so a pause that has begun keeps running through them. Padding is added at the end, once the
  // neighbours of each range are known.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (probabilities.empty()) return ranges;
  const float negative = config.effectiveNegativeThreshold(positive);
  const int64_t minSpeech = vadSampleCount(config.minSpeechDuration, "minSpeechDuration");
  const int64_t pad = vadSampleCount(config.speechPadding, "speechPadding");
  const int64_t minSilence = vadSampleCount(config.minSilenceDuration, "minSilenceDuration");
  const int64_t minCandidate = vadSampleCount(config.minSilenceAtMaxSpeech, "minSilenceAtMaxSpeech");
  int64_t twoPad = 0;
  if (__builtin_mul_overflow(pad, int64_t{2}, &twoPad)) throw std::out_of_range("speechPadding x 2 does not fit 64 bits");
  std::optional<int64_t> maxSpeech;
  // Positive infinity leaves maxSpeech empty, which means no limit; negative infinity still goes
  // to vadSampleCount like a finite value.
  if (!std::isinf(config.maxSpeechDuration) || config.maxSpeechDuration < 0) {
    const int64_t whole = vadSampleCount(config.maxSpeechDuration, "maxSpeechDuration");
    // Room for one chunk and the padding on both sides is taken off the limit. With whole =
    // 224,000 and pad = 1,600 it becomes 224,000 - 4,096 - 3,200 = 216,704. The 128-bit type keeps
    // the subtraction from overflowing, and a negative result becomes 0.
    const __int128 x = static_cast<__int128>(whole) - chunkSize - twoPad;
    maxSpeech = static_cast<int64_t>(std::max<__int128>(x, 0));
  }

  struct Candidate {
    int64_t start, duration;
    float minProbability;
  };
  bool inside = false;
  int64_t speechStart = 0;
  // silenceStart and lowest are set and reset together: the start of the running pause and the
  // lowest probability seen in it.
  std::optional<int64_t> silenceStart;
  std::optional<float> lowest;
  std::vector<Candidate> candidates;

  // Needs silenceStart to be set. The range ends where the pause began, not where it was found
  // long enough. The first comparison keeps out empty ranges when minSpeech is 0.
  auto endSpeechAtSilence = [&] {
    if (speechStart < *silenceStart && *silenceStart - speechStart >= minSpeech)
      ranges.emplace_back(speechStart, std::min(*silenceStart, length));
    inside = false;
    silenceStart.reset();
    lowest.reset();
    candidates.clear();
  };

  for (size_t i = 0; i < probabilities.size(); ++i) {
    const float p = probabilities[i];
    const int64_t t = static_cast<int64_t>(i) * chunkSize;
    if (p >= positive) {
      if (silenceStart) {
        const int64_t lasted = t - *silenceStart;
        // A pause that speech has ended becomes a possible split point if it lasted longer than
        // minCandidate; an equal length is not enough.
        if (lasted > minCandidate) candidates.push_back({*silenceStart, lasted, lowest.value_or(p)});
        silenceStart.reset();
        lowest.reset();
      }
      if (!inside) {
        inside = true;
        speechStart = t;
        continue;
      }
    } else if (!inside) {
      continue;
    }

    // Speech has grown too long and must be split. First choice is the longest finished pause
    // whose lowest probability is at or below the split threshold, the earlier one on a tie.
    // Failing that, it is the longest pause or the latest one, depending on the config. With no
    // candidate the cut falls at this chunk.
    if (maxSpeech && t - speechStart > *maxSpeech) {
      const Candidate* chosen = nullptr;
      for (const auto& c : candidates)
        if (c.minProbability <= config.silenceThresholdForSplit && (!chosen || c.duration > chosen->duration)) chosen = &c;
      if (!chosen && !candidates.empty()) {
        if (config.useMaxPossibleSilenceAtMaxSpeech) {
          for (const auto& c : candidates)
            if (!chosen || c.duration > chosen->duration) chosen = &c;
        } else {
          chosen = &candidates.back();
        }
      }
      const int64_t end = chosen ? chosen->start : t;
      if (speechStart < end && end - speechStart >= minSpeech) ranges.emplace_back(speechStart, std::min(end, length));
      // Read before candidates is cleared, since chosen points into that vector.
      const std::optional<int64_t> pauseEnd = chosen ? std::optional<int64_t>(chosen->start + chosen->duration) : std::nullopt;
      candidates.clear();
      if (pauseEnd && *pauseEnd < t) {
        // Speech goes on from the end of the chosen pause. With a pause from 40,960 to 49,152 and
        // t = 86,016, the first range ends at 40,960 and the next starts at 49,152.
        speechStart = *pauseEnd;
        silenceStart.reset();
        lowest.reset();
        if (p < negative) {
          silenceStart = t;
          lowest = p;
          // The continue below skips the regular length test, so a zero minimum, which one silent
          // chunk already meets, is handled here.
          if (minSilence == 0) endSpeechAtSilence();
        }
        continue;
      }
      inside = false;
      silenceStart.reset();
      lowest.reset();
      continue;
    }

    if (p >= negative) continue;
    if (!silenceStart) silenceStart = t;
    lowest = lowest ? std::min(*lowest, p) : p;
    // With minSilence = 12,000 and a pause that began at 40,960, the chunks at 45,056 and 49,152
    // come too early; the one at 53,248 is 12,288 later and ends the speech.
    if (t - *silenceStart < minSilence) continue;
    endSpeechAtSilence();
  }
  // Speech still open at the end runs to the end of the audio, even if a pause had begun but was
  // too short to close it.
  if (inside && speechStart < length && length - speechStart >= minSpeech) ranges.emplace_back(speechStart, length);

  if (!ranges.empty()) {
    ranges.front().first = std::max<int64_t>(ranges.front().first - pad, 0);
    for (size_t i = 0; i + 1 < ranges.size(); ++i) {
      const int64_t gap = ranges[i + 1].first - ranges[i].second;
      // Neighbours share a gap too small for both paddings, so they can touch but not overlap.
      // With pad = 3,000 a gap of 4,096 is below 6,000, and each side gets 2,048.
      const int64_t h = gap < twoPad ? gap / 2 : pad;
      ranges[i].second = std::min(ranges[i].second + h, length);
      ranges[i + 1].first = std::max<int64_t>(ranges[i + 1].first - h, 0);
    }
    ranges.back().second = std::min(ranges.back().second + pad, length);
  }
  std::vector<std::pair<int64_t, int64_t>> out;
  // Probabilities can reach past length, as the last chunk may be partly filled: 3 chunks span
  // 12,288 samples of a 10,000-sample recording. Ranges left empty by the clamping are dropped.
  for (auto [s, e] : ranges) {
    const int64_t start = std::max<int64_t>(std::min(s, length), 0);
    const int64_t end = std::max(start, std::min(e, length));
    if (start < end) out.emplace_back(start, end);
  }
  return out;
}

// Works on finished results, so different configs can be tried without running the model again.
// totalSamples is the true audio length and caps the segments, whose times are in seconds: sample
// 40,960 becomes 2.56.
std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  std::vector<VadSegment> segments;
  if (results.empty() || totalSamples < 1) return segments;
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const auto& r : results) probabilities.push_back(r.probability);
  const float positive = config.thresholds(config_.defaultThreshold).first;
  for (auto [s, e] : detectSpeechSampleRanges(probabilities, totalSamples, positive, config)) {
    const int64_t start = std::max<int64_t>(std::min(s, totalSamples), 0);
    const int64_t end = std::max(start, std::min(e, totalSamples));
    segments.push_back({static_cast<double>(start) / 16000.0, static_cast<double>(end) / 16000.0});
  }
  return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
  const ExitRule::ModelWork work(throwExiting);
  return work.run([&] {
    const auto lock = ExitRule::lockFor(mutex_, work);
    const auto results = resultsLocked(samples, work);
    return segmentSpeech(results, static_cast<int64_t>(samples.size()), config);
  });
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
  const ExitRule::ModelWork work(throwExiting);
  return work.run([&] {
    const auto lock = ExitRule::lockFor(mutex_, work);
    const int64_t length = static_cast<int64_t>(samples.size());
    const auto segments = segmentSpeech(resultsLocked(samples, work), length, config);
    std::vector<std::vector<float>> out;
    for (const auto& segment : segments) {
      // The clamps keep both iterators inside samples, and first as the lower bound of last rules
      // out a reversed range. Each piece is a copy and does not depend on the caller's buffer.
      const int64_t first = std::clamp<int64_t>(static_cast<int64_t>(segment.startTime * 16000.0), 0, length);
      const int64_t last = std::clamp<int64_t>(static_cast<int64_t>(segment.endTime * 16000.0), first, length);
      out.emplace_back(samples.begin() + first, samples.begin() + last);
    }
    return out;
  });
}

// --- streaming -----------------------------------------------------------------------------

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  const ExitRule::ModelWork work(throwExiting);
  return work.run([&] { return streamingStep(chunk, state, config, returnSeconds, timeResolution, work); });
}

VadStreamResult VadManager::streamingStep(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config, bool returnSeconds,
                                          int timeResolution, const ExitRule::ModelWork& work) {
  // The caller's state is read but not changed, so after an exception it still describes the
  // stream before this chunk. The durations are converted before the model runs, so a bad config
  // fails early.
  const auto lock = ExitRule::lockFor(mutex_, work);
  const int64_t pad = vadSampleCount(config.speechPadding, "speechPadding");
  const int64_t minSilence = vadSampleCount(config.minSilenceDuration, "minSilenceDuration");
  const auto [positive, negative] = config.thresholds(config_.defaultThreshold);
  const VadResult result = chunkLocked(chunk, state.modelState);
  const float p = result.probability;
  // Counts the samples as given, not the 4,096 that are scored, so event positions follow the
  // caller's own stream.
  const int64_t n = static_cast<int64_t>(chunk.size());
  int64_t q = 0;
  if (__builtin_add_overflow(state.processedSamples, n, &q)) throw std::out_of_range("processedSamples overflows");

  // Starts as a copy, so a probability between the two thresholds keeps both the trigger and a
  // pending pause as they were.
  VadStreamState next = state;
  next.modelState = result.outputState;
  next.processedSamples = q;
  std::optional<VadStreamEvent> event;
  if (p >= positive) {
    // q - n is where this chunk starts, and the padding moves the event before it. With 8,192
    // samples processed, n = 4,096 and pad = 1,600 the event is at 6,592. The maximum stops it at
    // 0 near the start of the stream.
    if (!state.triggered) event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<int64_t>(q - pad - n, 0), {}};
    next.triggered = true;
    // Voice cancels a pending pause, so a later one is measured afresh.
    next.tempEndSample.reset();
    next.silenceStartSample.reset();
  } else if (p < negative && state.triggered) {
    // Holds the end of the first silent chunk, from which the wait is measured. If that chunk
    // spans 8,192 to 12,288 and minSilence is 12,000, the end event comes when q reaches 24,576,
    // and with pad = 1,600 it is placed at 9,792.
    const int64_t silenceEnd = state.tempEndSample.value_or(q);
    // A state made by hand may carry tempEndSample alone: its chunk is then taken as this size.
    const int64_t silenceStart = state.silenceStartSample.value_or(silenceEnd - n);
    if (q - silenceEnd < minSilence) {
      next.tempEndSample = silenceEnd;
      next.silenceStartSample = silenceStart;
    } else {
      // From the silent chunk's own start, not from this chunk's length: chunks may differ.
      event = VadStreamEvent{VadStreamEvent::Kind::speechEnd, std::max<int64_t>(silenceStart + pad, 0), {}};
      next.triggered = false;
      next.tempEndSample.reset();
      next.silenceStartSample.reset();
    }
  }
  if (event && returnSeconds) {
    // timeResolution is the number of decimals: with 1, sample 6,592 is 0.412 s and is reported as
    // 0.4. sampleIndex keeps the exact position.
    const double scale = std::pow(10.0, timeResolution);
    event->time = std::round(static_cast<double>(event->sampleIndex) / 16000.0 * scale) / scale;
  }
  return {std::move(next), event, p};
}

}  // namespace vornic

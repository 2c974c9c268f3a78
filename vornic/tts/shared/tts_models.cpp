/*
 * Loads the requested Kokoro model variants, runs one throw-away prediction on each and hands them
 * back keyed by variant. TtsModels::download opens the exit-aware work scope, inside which
 * downloadAndWarmUp picks the variants, loads them through the model store and passes each to
 * warmUpModel. A failed load ends the call with an exception, whereas a failed warm-up is logged
 * and the model is kept. The default cache folder found here is also the base on which the
 * lexicon, voice and grapheme-to-phoneme code build their paths.
 */
#include "vornic/tts/shared/tts_models.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/hub/user_folders.h"
#include "vornic/tts/shared/kokoro_model_inputs.h"
#include "vornic/tts/shared/tts_error.h"

namespace fs = std::filesystem;

namespace vornic {
namespace {

const AppLogger& logger() {
  static const auto* log = new AppLogger("TtsModels");  // never destroyed: see AppLogger
  return *log;
}

std::string label(TtsModels::Variant v) { return v == TtsModels::Variant::fiveSecond ? "5s" : "15s"; }

// Builds dummy inputs from the sizes the model declares and discards the prediction. A
// std::exception from any step, building the inputs included, ends in the log, so one model's
// failure does not stop the others from being warmed up.
void warmUpModel(const Model& model, TtsModels::Variant variant) {
  try {
    const int64_t tokens = std::max(KokoroSynthesizer::inferTokenLength(model), 1);
    const int64_t width = std::max(KokoroSynthesizer::refDim(model), 1);
    DictionaryFeatureProvider inputs;
    inputs.set("input_ids", MultiArray({1, tokens}, MultiArrayDataType::Int32));
    MultiArray mask({1, tokens}, MultiArrayDataType::Int32);
    std::fill_n(mask.data<int32_t>(), tokens, 1);
    inputs.set("attention_mask", mask);
    inputs.set("ref_s", MultiArray({1, width}, MultiArrayDataType::Float32));
    std::vector<int64_t> phasesShape = {1, 9};
    // The declared shape replaces {1, 9} only when every dimension is positive: {2, 9} would be
    // taken, while {-1, 9} keeps the default, because an array needs concrete sizes.
    if (const auto* f = model.modelDescription().input("random_phases"); f && !f->shape.empty()) {
      bool fixed = true;
      for (auto d : f->shape) fixed = fixed && d > 0;
      if (fixed) phasesShape = f->shape;
    }
    inputs.set("random_phases", MultiArray(phasesShape, MultiArrayDataType::Float32));
    // A model that does not declare this input is run without it. The length comes from the
    // variant, so the caller must pass the variant that belongs to this model.
    if (model.modelDescription().input("source_noise")) {
      MultiArray noise({1, KokoroSynthesizer::sourceNoiseLength(variant), 9}, MultiArrayDataType::Float16);
      KokoroSynthesizer::fillSourceNoise(noise);
      inputs.set("source_noise", noise);
    }
    (void)model.prediction(inputs, TtsModels::optimizedPredictionOptions());
  } catch (const std::exception& e) {
    logger().warning("Warm-up prediction failed for variant " + label(variant) + ": " + describe(e));
  }
}

}  // namespace

std::set<TtsModels::Variant> TtsModels::availableVariants() const {
  std::set<Variant> out;
  for (const auto& [v, m] : kokoroModels) out.insert(v);
  return out;
}

std::shared_ptr<Model> TtsModels::model(Variant variant) const {
  auto it = kokoroModels.find(variant);
  return it == kokoroModels.end() ? nullptr : it->second;
}

fs::path TtsModels::getCacheDirectory() {
  fs::path folder = UserFolders::synthesisCacheDirectory();
  fs::create_directories(folder);  // throws the file system's error on failure
  return folder;
}

fs::path TtsModels::cacheDirectoryURL() { return getCacheDirectory(); }

namespace {

using Variant = TtsModels::Variant;

TtsModels downloadAndWarmUp(const ExitRule::ModelWork& work, const std::optional<std::set<Variant>>& variants,
                            const std::optional<fs::path>& directory, ComputeUnits computeUnits,
                            const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path base = directory ? *directory : TtsModels::getCacheDirectory();
  const fs::path modelsFolder = base / "Models";

  std::vector<Variant> list;
  if (!variants || variants->empty()) {
    list = {Variant::fiveSecond, Variant::fifteenSecond};
  } else {
    list.assign(variants->begin(), variants->end());
    // The names go to the loader, and the log lines come out, in file-name order instead of the
    // set's own order.
    std::sort(list.begin(), list.end(), [](Variant a, Variant b) { return a.fileName() < b.fileName(); });
  }
  std::vector<std::string> names;
  for (Variant v : list) names.emplace_back(v.fileName());
  // Set only when exactly one variant is wanted: {fiveSecond} passes that file name, while an
  // empty request has already become both variants and passes nothing.
  const std::optional<std::string> narrowing = list.size() == 1 ? std::optional(names.front()) : std::nullopt;

  work.step();
  const DownloadUtils::LoadedModels loaded =
      DownloadUtils::loadModels(Repo::kokoro, names, modelsFolder, computeUnits, narrowing, progressHandler);
  TtsModels::ModelMap result;
  for (Variant v : list) {
    auto it = loaded.find(std::string(v.fileName()));
    // A null entry counts as missing, so the warm-up loop below can dereference each model without
    // a check.
    if (it == loaded.end() || !it->second) throw TTSError::modelNotFound(std::string(v.fileName()));
    result[v] = it->second;
  }

  std::map<Variant, double> warmUpSeconds;
  for (const auto& [variant, model] : result) {
    // Checked again before each model, so an exit that begins during one warm-up prevents the next
    // from starting.
    work.step();
    const auto start = std::chrono::steady_clock::now();
    warmUpModel(*model, variant);
    warmUpSeconds[variant] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  for (Variant v : list) {
    if (auto it = warmUpSeconds.find(v); it != warmUpSeconds.end())
      logger().info(fmt::format("Warm-up completed for {} in {:.2f}s", label(v), it->second));
  }
  return TtsModels(std::move(result));
}

}  // namespace

TtsModels TtsModels::download(const std::optional<std::set<Variant>>& variants, const std::string& /*from*/,
                              const std::optional<fs::path>& directory, ComputeUnits computeUnits,
                              const DownloadUtils::ProgressHandler& progressHandler) {
  // Exit waits for the load and its warm-up, which use the model runtime's objects; a download
  // exit cuts short is not tried again.
  const ExitRule::ModelWork work(throwKokoroExiting);
  return work.run([&] { return downloadAndWarmUp(work, variants, directory, computeUnits, progressHandler); });
}

}  // namespace vornic

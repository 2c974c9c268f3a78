/*
 * Loads the offline diarizer's models and the PLDA psi vector into one bundle. A load runs as
 * exit-aware model work: two model groups come from the download layer, each model is picked out
 * by file name, and the psi values are then read from a JSON file in the same directory. The psi
 * tensor travels as Base64 text, which is decoded to bytes and read as little-endian 32-bit
 * floats. A failure at any step leaves by exception, so a caller never receives a partly filled
 * bundle.
 */
#include "vornic/diarizer/offline/offline_diarizer_models.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/offline/offline_types.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/diarizer/core/caller_handler.h"

namespace vornic {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  // Never destroyed: a load that exit waits for may still log while exit destroys static objects.
  static const auto* instance = new AppLogger("OfflineDiarizerModels");
  return *instance;
}

// An absent key and a null pointer count as the same failure, so the pointer returned here is
// never null. The error carries the short display name, not the file name.
std::shared_ptr<Model> take(const DownloadUtils::LoadedModels& models, std::string_view file, const char* name) {
  auto it = models.find(std::string(file));
  if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(name);
  return it->second;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& from,
                                                  const std::optional<ModelConfiguration>& /*configuration*/,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
  // Constructed before any model work starts, so that throwOfflineExiting supplies the error when
  // exit has begun.
  const ExitRule::ModelWork work(throwOfflineExiting);
  return work.run([&] {
    const fs::path directory = from ? *from : defaultModelsDirectory();
    logger().info("Loading offline diarization models from " + directory.string());
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> variant = "offline";

    // Compute units are given per call, which is why FBANK, which runs on the CPU only, needs a
    // separate call below.
    const auto group = DownloadUtils::loadModels(
        Repo::diarizer,
        {std::string(ModelNames::OfflineDiarizer::segmentationFile), std::string(ModelNames::OfflineDiarizer::embeddingFile),
         std::string(ModelNames::OfflineDiarizer::pldaRhoFile)},
        directory, ComputeUnits::all, variant, asCallerCode(progressHandler));
    OfflineDiarizerModels models;
    models.segmentationModel = take(group, ModelNames::OfflineDiarizer::segmentationFile, "Segmentation");
    models.embeddingModel = take(group, ModelNames::OfflineDiarizer::embeddingFile, "Embedding");
    models.pldaRhoModel = take(group, ModelNames::OfflineDiarizer::pldaRhoFile, "PldaRho");

    // Lets an exit that began during the first group end the load before the second one starts.
    work.step();
    const auto fbank = DownloadUtils::loadModels(Repo::diarizer, {std::string(ModelNames::OfflineDiarizer::fbankFile)},
                                                 directory, ComputeUnits::cpuOnly, variant,
                                                 asCallerCode(progressHandler));
    models.fbankModel = take(fbank, ModelNames::OfflineDiarizer::fbankFile, "FBank");

    // Read last: an exception here also drops the models loaded above, since the bundle is still
    // local.
    models.pldaPsi = readPldaPsi(directory);
    models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger().info(fmt::format("Offline diarization models ready (compile: {:.3f}s, computeUnits: "
                              "segmentation/embedding/plda=.all, fbank=.cpuOnly)",
                              models.compilationDuration));
    return models;
  });
}

// Collects six bits per symbol and emits a byte whenever eight are available. For "TWFu", T (19)
// and W (22) give 19 * 64 + 22 = 1238 in twelve bits; shifting out the lowest four leaves 77, the
// letter M, and those four bits start the next byte.
std::optional<std::string> OfflineDiarizerModels::decodeBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Old bits are never masked off. They drift out at the top of the unsigned value, and the 0xFF
  // mask below hides them from the emitted byte.
  uint32_t buffer = 0;
  int bits = 0;
  size_t symbols = 0, padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = value(c);
    // Skipped characters, such as line breaks, do not count as symbols and so do not disturb the
    // length checks at the end.
    if (v < 0) continue;
    if (padding > 0) return std::nullopt;  // data after the padding
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // One symbol beyond a full group holds only six bits, too few for a byte.
  if (symbols % 4 == 1 || padding > 2) return std::nullopt;
  // Padding may be left out, but if present it must complete the group of four: "QQ" and "QQ=="
  // both decode to one byte, while "QQ=" is refused.
  if (padding > 0 && (symbols + padding) % 4 != 0) return std::nullopt;
  return out;
}

std::vector<double> OfflineDiarizerModels::readPldaPsi(const fs::path& directory) {
  const fs::path candidates[] = {
      directory / "plda-parameters.json",
      directory / "speaker-diarization" / "plda-parameters.json",
      directory / "speaker-diarization-coreml" / "plda-parameters.json",
      directory / "speaker-diarization-offline" / "plda-parameters.json",
  };
  const fs::path* found = nullptr;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link ends the search here and
    // fails at opening instead of letting a later folder answer. A candidate whose status cannot
    // be read is passed over.
    if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec) {
      found = &candidate;
      break;
    }
  }
  if (!found) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());

  // A folder opens as a stream that reads nothing: report it as the read error it is.
  std::error_code kind;
  if (fs::is_directory(*found, kind))
    throw std::system_error(std::make_error_code(std::errc::is_a_directory), "Cannot read " + found->string());
  std::ifstream in(*found, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Cannot read " + found->string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "Cannot read " + found->string());
  // Text that is not JSON, an empty file included, throws the JSON library's own parse error; the
  // decoding error below covers JSON of the wrong structure.
  const nlohmann::json json = nlohmann::json::parse(bytes.str());

  // Builds the exception without throwing it, so each check below has its own throw statement.
  const auto fail = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
  if (!json.is_object()) throw fail();
  auto tensors = json.find("tensors");
  if (tensors == json.end() || !tensors->is_object()) throw fail();
  auto psi = tensors->find("psi");
  if (psi == tensors->end() || !psi->is_object()) throw fail();
  auto data = psi->find("data_base64");
  if (data == psi->end() || !data->is_string()) throw fail();
  const auto decoded = decodeBase64(data->get<std::string>());
  if (!decoded) throw fail();
  if (decoded->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

  // Integer division drops an incomplete last value: ten bytes give two floats.
  std::vector<double> values(decoded->size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(decoded->data() + 4 * i);
    // Assembling the bytes by hand makes the result independent of the host's byte order: 00 00 80
    // 3F becomes 0x3F800000, which is 1.0.
    const uint32_t bits = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    float f;
    // Copying the bits avoids reading an integer through a float pointer, which the aliasing rules
    // forbid.
    std::memcpy(&f, &bits, 4);
    values[i] = f;
  }
  return values;
}

}  // namespace vornic

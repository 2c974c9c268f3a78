#include "vornic/asr/vocabulary/ctc_tokenizer.h"

#include <system_error>

#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/repo.h"

namespace fs = std::filesystem;

namespace vornic {

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const fs::path& modelFolder) {
  std::error_code ec;
  if (!fs::exists(modelFolder / "tokenizer.json", ec)) throw Error::tokenizerNotFound(modelFolder);
  try {
    return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(modelFolder));
  } catch (const std::exception& e) {
    throw Error::initializationFailed(e.what());
  }
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

fs::path CtcTokenizer::getCtcModelDirectory() {
  // The per-user data folder always resolves on Linux (HOME, the password entry, or the
  // temporary folder), so applicationSupportNotFound is never raised here.
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtc110m);
}

}  // namespace vornic

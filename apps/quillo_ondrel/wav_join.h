#pragma once
// Joins 24 kHz mono 16-bit WAV pieces, each followed by its own silence, into one WAV.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/quillo_ondrel/output_file.h"

namespace vornic::quillo {

using WavPiece = std::pair<std::vector<std::uint8_t>, int>;  // WAV bytes, silence after it in ms

// The header every piece carries; its audio starts after it.
inline constexpr std::size_t kWavHeaderBytes = 44;

// Each piece's audio is taken from byte 44 on (its header is not read); a piece of 44 bytes
// or fewer adds nothing, not even its silence. The result always declares 24 kHz mono 16-bit.
std::vector<std::uint8_t> concatWavsWithSilence(const std::vector<WavPiece>& pieces);

// The same joined WAV, written to a new private file (see PrivateOutputFile) piece by piece as
// the audio is made, so that no piece is held after it is written and no joined copy is made.
// The file appears at its path only when finish() has written the header's sizes; a writer that
// is not finished, or a process stopped while writing, leaves nothing.
class WavFileWriter {
 public:
  // Throws when the file cannot be created. More than `maxAudioBytes` of audio is refused.
  WavFileWriter(std::string path, std::uint64_t maxAudioBytes,
                PrivateOutputFile::Kind kind = PrivateOutputFile::Kind::unnamedWhenPossible);
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  // The piece's audio from byte 44 on, then its silence; nothing for a piece of 44 bytes or
  // fewer. Throws on a write failure or when the audio would pass the limit.
  void append(const std::vector<std::uint8_t>& wav, int silenceMs);
  // Silence alone, as a pause before the next piece. Throws as append does.
  void appendSilence(int silenceMs);
  // Writes the header and gives the file its name; returns its size in bytes. Throws on failure.
  std::uint64_t finish();

  const std::string& path() const { return file_.path(); }

 private:
  PrivateOutputFile file_;
  std::uint64_t maxAudioBytes_;
  std::uint64_t audioBytes_ = 0;
};

// A RIFF/WAVE file with at least a whole 44-byte header.
bool looksLikeWav(std::string_view bytes);

}  // namespace vornic::quillo

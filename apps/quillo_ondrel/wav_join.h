#pragma once
// Joins 24 kHz mono 16-bit WAV pieces, each followed by its own silence, into one WAV.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vornic::quillo {

using WavPiece = std::pair<std::vector<std::uint8_t>, int>;  // WAV bytes, silence after it in ms

// Each piece's audio is taken from byte 44 on (its header is not read); a piece of 44 bytes
// or fewer adds nothing, not even its silence. The result always declares 24 kHz mono 16-bit.
std::vector<std::uint8_t> concatWavsWithSilence(const std::vector<WavPiece>& pieces);

// A RIFF/WAVE file with at least a whole 44-byte header.
bool looksLikeWav(std::string_view bytes);

}  // namespace vornic::quillo

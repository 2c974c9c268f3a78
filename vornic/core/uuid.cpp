/*
 * Draws, parses and prints 16-byte identifiers. Drawing and parsing fill the same byte array in
 * the order in which printing reads it, so text that parses prints back as itself in upper case.
 * Only the constructor sets the version and variant bits; bytes or text from elsewhere are taken
 * as they are.
 */
#include "vornic/core/uuid.h"

#include <random>

namespace vornic {

namespace {
// One generator per thread, seeded from the system's entropy: drawing an id is hot in the
// diarizer and a random_device read per id would be a system call each.
std::mt19937_64& generator() {
  // Being thread-local, the engine needs no lock, and its seeding runs once, at the thread's first
  // draw.
  thread_local std::mt19937_64 engine([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  return engine;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
}  // namespace

UUID::UUID() {
  auto& engine = generator();
  const std::uint64_t hi = engine();
  const std::uint64_t lo = engine();
  for (int i = 0; i < 8; ++i) {
    // The highest byte goes first: i = 0 shifts by 56, i = 7 by 0.
    bytes_[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    bytes_[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  // For example 0xFF becomes 0x4F here and 0xBF in byte 8, which leaves 122 random bits.
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

UUID UUID::fromBytes(const std::array<std::uint8_t, 16>& bytes) {
  UUID u{NoInit{}};
  u.bytes_ = bytes;
  return u;
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Every digit group has an even length, so the last pair starts at 34 and i + 1 stays inside
    // the 36 characters.
    const int h = hexValue(text[i]);
    const int l = hexValue(text[i + 1]);
    if (h < 0 || l < 0 || isDashPosition(i + 1)) return std::nullopt;
    bytes[b++] = static_cast<std::uint8_t>(h * 16 + l);
    i += 2;
  }
  return fromBytes(bytes);
}

std::string UUID::uuidString() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes_[i] >> 4];
    text += digits[bytes_[i] & 0x0F];
  }
  return text;
}

}  // namespace vornic

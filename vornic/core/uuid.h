#pragma once
// Random (version 4) universally unique identifiers, written as 36 upper-case hexadecimal
// characters in groups of 8-4-4-4-12.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornic {

class UUID {
 public:
  // A new random identifier.
  UUID();
  static UUID fromBytes(const std::array<std::uint8_t, 16>& bytes);
  // Accepts either case; anything but the 8-4-4-4-12 form is absent.
  static std::optional<UUID> fromString(std::string_view text);

  std::string uuidString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const UUID&) const = default;
  bool operator==(const UUID&) const = default;

 private:
  struct NoInit {};
  explicit UUID(NoInit) {}
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace vornic

template <>
struct std::hash<vornic::UUID> {
  std::size_t operator()(const vornic::UUID& u) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

#pragma once
// A JSON value of an outside document as text, written without recursion. The JSON library's
// own writer (dump()) and its copies call themselves once a level, so a value nested a hundred
// thousand deep (a 200 kB file) overflows the stack; this writer keeps its place in a list on
// the heap, and one that quotes stops after a few bytes, however deep or long the value.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vornic {

// How much of a value an error or a log line quotes.
inline constexpr std::size_t kJsonQuoteBytes = 40;

namespace json_text_detail {

// Drops the bytes from `at` on, backing off to the start of a UTF-8 character.
inline void cutAt(std::string& text, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
}

// A string as JSON writes it, escaped; of a long one only as much as can still be kept.
template <typename Json>
void appendString(std::string& out, std::string_view s, std::size_t room) {
  if (room != std::string::npos && s.size() > room) {
    std::size_t at = room;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    s = s.substr(0, at);
  }
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace json_text_detail

// The value's compact JSON text, as dump() writes it, cut after maxBytes bytes (at a character
// boundary) and then marked "..." when there is more. Every level written costs at least one
// byte, so a cut one never holds more than maxBytes levels in memory.
template <typename Json>
std::string jsonText(const Json& value, std::size_t maxBytes = std::string::npos) {
  using Iterator = typename Json::const_iterator;
  struct Level {
    const Json* container;
    Iterator next;
    bool first;
  };
  const auto room = [&](const std::string& out) {
    return maxBytes == std::string::npos ? std::string::npos : maxBytes + 1 - std::min(out.size(), maxBytes + 1);
  };
  std::string out;
  std::vector<Level> open;
  const Json* current = &value;
  while (maxBytes == std::string::npos || out.size() <= maxBytes) {
    if (current != nullptr) {
      if (current->is_array() || current->is_object()) {
        out += current->is_array() ? '[' : '{';
        open.push_back({current, current->cbegin(), true});
      } else if (current->is_string()) {
        json_text_detail::appendString<Json>(out, current->template get_ref<const typename Json::string_t&>(),
                                             room(out));
      } else {
        out += current->dump();  // a number, a boolean or null: no levels below
      }
      current = nullptr;
      continue;
    }
    if (open.empty()) break;
    Level& level = open.back();
    if (level.next == level.container->cend()) {
      out += level.container->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (!level.first) out += ',';
    level.first = false;
    if (level.container->is_object()) {
      json_text_detail::appendString<Json>(out, level.next.key(), room(out));
      out += ':';
    }
    current = &*level.next;
    ++level.next;
  }
  if (maxBytes != std::string::npos && out.size() > maxBytes) {
    json_text_detail::cutAt(out, maxBytes);
    out += "...";
  }
  return out;
}

// The value as an error or a log line quotes it: its first bytes.
template <typename Json>
std::string jsonQuote(const Json& value) {
  return jsonText(value, kJsonQuoteBytes);
}

}  // namespace vornic

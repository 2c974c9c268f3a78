#pragma once
// A JSON value of an outside document as text, written without recursion, and an outside
// document read with what lies deeper than a reader needs dropped. The JSON library's own
// writer (dump()) and its copies call themselves once a level, so a value nested a hundred
// thousand deep (a 200 kB file) overflows the stack; this writer keeps its place in a list on
// the heap, and one that quotes stops after a few bytes, however deep or long the value.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

template <typename Json, bool ordered>
struct OrderedList {
  using type = void;
};
template <typename Json>
struct OrderedList<Json, true> {
  using type = typename Json::object_t::Container;
};

// Builds a document from the parser's events, keeping only the containers down to a depth.
template <typename Json>
class ShallowBuilder {
 public:
  ShallowBuilder(Json& root, std::size_t deepestKept) : root_(root), deepestKept_(deepestKept) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(typename Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(typename Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(typename Json::number_float_t value, const typename Json::string_t&) { return put(Json(value)); }
  bool string(typename Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(typename Json::binary_t& value) { return put(Json(value)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(typename Json::string_t& name) {
    if (kept()) key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Thrown as the library's own parse throws it, with the same text.
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Whether the value that starts now lies at a depth that is kept.
  bool kept() const { return dropped_ == 0 && open_.size() <= deepestKept_; }

  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A name given twice keeps its first place and takes the later value, as the library's parse.
    if constexpr (kOrdered) {
      // The ordered form finds a name by a walk over all the members before it: a table of
      // the names kept so far finds it at once, and a new one is added at the end.
      auto& members = static_cast<Ordered&>(parent.template get_ref<typename Json::object_t&>());
      const auto [at, added] = names_.back().try_emplace(key_, members.size());
      if (added) {
        members.emplace_back(key_, std::move(value));
        return &members.back().second;
      }
      Json& member = members[at->second].second;
      member = std::move(value);
      return &member;
    } else {
      Json& member = parent[key_];
      member = std::move(value);
      return &member;
    }
  }

  bool put(Json&& value) {
    if (kept()) place(std::move(value));
    return true;
  }

  // Only the innermost open container grows, so the places of those outside it stay valid.
  bool open(Json&& container) {
    if (kept()) {
      open_.push_back(place(std::move(container)));
      if constexpr (kOrdered) names_.emplace_back();
    } else {
      ++dropped_;
    }
    return true;
  }

  bool close() {
    if (dropped_ > 0) {
      --dropped_;
    } else {
      open_.pop_back();
      if constexpr (kOrdered) names_.pop_back();
    }
    return true;
  }

  // The ordered form keeps its members in a list.
  static constexpr bool kOrdered = requires { typename Json::object_t::Container; };
  using Ordered = typename OrderedList<Json, kOrdered>::type;

  Json& root_;
  std::size_t deepestKept_;
  std::vector<Json*> open_;  // the kept containers still open, outermost first
  std::size_t dropped_ = 0;  // containers open below the kept depth
  typename Json::string_t key_;
  std::vector<std::unordered_map<typename Json::string_t, std::size_t>> names_;  // of each open container
};

}  // namespace json_text_detail

// Parses an outside document, keeping containers down to deepestKept levels below the top
// (the document itself is level 0) and dropping all that they hold below that: a container
// at the last kept level is kept empty. What is kept is shallow, so copies of it, and the
// ordered form's copies as an object grows, stay cheap and never recurse deep. The time is
// linear in the text; the library's own parser callback, which can drop values too, scans
// the enclosing container at every closing brace, so a list of many objects takes quadratic
// time, as does the ordered form's own parse of an object of many members. Throws what
// Json::parse throws on text that is not JSON.
template <typename Json>
Json parseShallow(std::string_view text, std::size_t deepestKept) {
  Json root;
  json_text_detail::ShallowBuilder<Json> builder(root, deepestKept);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return root;
}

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

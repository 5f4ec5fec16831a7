// Field tags of stored records: the text `db:"name,omitempty" json:"name"`
// that each record declares once per field, parsed at compile time into a
// small set of named tags with their map key and options.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace cobaltine {

// One tag of a field, e.g. db:"name,omitempty".
struct TagT {
  std::string_view name;  // "db"
  std::string_view text;  // the whole value: "name,omitempty"
  std::string_view key;   // first part of the value; empty means the member name
  bool omitempty = false;
  bool omitnested = false;
  bool flatten = false;
  bool as_string = false;  // the "string" option
  bool skip = false;       // the value is exactly "-"
};

// Every tag of one field, in the order written.
class TagSetT {
 public:
  static constexpr std::size_t kMaxTags = 6;

  constexpr TagSetT() = default;

  // The first tag called `name`, or null when the field has none.
  constexpr const TagT* Find(std::string_view name) const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (tags_[i].name == name) return &tags_[i];
    }
    return nullptr;
  }
  constexpr std::size_t size() const { return size_; }
  constexpr const TagT& operator[](std::size_t i) const { return tags_[i]; }

  // Malformed text is a fault of the record's author. Tables are evaluated in a
  // constant expression, so the throw surfaces as a compile error there.
  static constexpr TagSetT Parse(std::string_view text) {
    TagSetT set;
    std::size_t i = 0;
    while (true) {
      while (i < text.size() && text[i] == ' ') ++i;
      if (i == text.size()) break;
      std::size_t name_begin = i;
      while (i < text.size() && text[i] > ' ' && text[i] != ':' && text[i] != '"' &&
             text[i] != 0x7f) {
        ++i;
      }
      if (i == name_begin || i + 1 >= text.size() || text[i] != ':' || text[i + 1] != '"') {
        throw std::invalid_argument("malformed field tag");
      }
      std::string_view name = text.substr(name_begin, i - name_begin);
      i += 2;
      std::size_t value_begin = i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\') throw std::invalid_argument("escapes in field tags are not supported");
        ++i;
      }
      if (i == text.size()) throw std::invalid_argument("unterminated field tag");
      if (set.size_ == kMaxTags) throw std::invalid_argument("too many field tags");
      set.tags_[set.size_++] = ParseOne(name, text.substr(value_begin, i - value_begin));
      ++i;
    }
    return set;
  }

 private:
  static constexpr TagT ParseOne(std::string_view name, std::string_view value) {
    TagT tag;
    tag.name = name;
    tag.text = value;
    tag.skip = value == "-";
    std::size_t comma = value.find(',');
    tag.key = value.substr(0, comma);
    while (comma != std::string_view::npos) {
      std::size_t next = value.find(',', comma + 1);
      std::string_view opt = value.substr(
          comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1);
      // Unknown options are ignored, as for every other reader of these tags.
      if (opt == "omitempty") tag.omitempty = true;
      if (opt == "omitnested") tag.omitnested = true;
      if (opt == "flatten") tag.flatten = true;
      if (opt == "string") tag.as_string = true;
      comma = next;
    }
    return tag;
  }

  std::array<TagT, kMaxTags> tags_{};
  std::size_t size_ = 0;
};

}  // namespace cobaltine

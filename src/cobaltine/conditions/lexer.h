// Lexer: splits a condition text into raw tokens of a C-like language. The
// scanner maps these to condition tokens; the lexer knows nothing of the
// condition language itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cobaltine {

enum class RawKind : uint8_t {
  kEnd,        // end of the text; empty text
  kWord,       // a letter or "_" (any script), then letters, digits, "_"
  kNumber,     // decimal, with fraction and exponent, or 0x / 0o / 0b prefixed
  kString,     // double-quoted text, quotes included
  kChar,       // single-quoted text, quotes included
  kRawString,  // back-quoted text, quotes included
  kOther,      // any other single character (one byte)
  kBad,        // an unterminated quoted text or comment, up to where it stops
};

struct RawToken {
  RawKind kind = RawKind::kEnd;
  std::string_view text;  // a view into the scanned text

  bool Is(char c) const { return kind == RawKind::kOther && text.size() == 1 && text[0] == c; }
};

class Lexer {
 public:
  // `src` must outlive the lexer and every token it hands out.
  explicit Lexer(std::string_view src) : src_(src) {}

  // Blanks, tabs, carriage returns, line feeds and comments are dropped.
  RawToken Next();

 private:
  bool SkipSpaceAndComments();                    // false when a block comment is not closed
  size_t ScanQuoted(char quote, bool multiline);  // 0 when not terminated
  size_t ScanNumber() const;
  size_t WordCharLen(size_t at, bool first) const;

  std::string_view src_;
  size_t pos_ = 0;
};

}  // namespace cobaltine

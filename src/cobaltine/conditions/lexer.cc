/*
 * Cuts a text into raw tokens, one for each call of Next, working from a single cursor pos_. Next
 * first drops blanks and comments, then chooses a scan by what stands at the cursor: a word, a
 * number, a quoted text or one other byte. The word, number and quote helpers only measure a
 * length and leave the cursor alone; Next turns that length into a view of the source and then
 * moves on. Token texts are therefore slices of the input, with quotes and escapes as written.
 */
#include "cobaltine/conditions/lexer.h"

#include <re2/re2.h>

namespace cobaltine {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsDigit(c) || IsAsciiLetter(c); }

// Length of the UTF-8 sequence that starts with `lead`, 0 for a byte that
// cannot start one.
size_t Utf8Len(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Unicode classes come from the regular-expression library rather than from
// tables of our own; both objects are immortal and safe to share.
const RE2& LetterRe() {
  static const RE2* const re = new RE2("\\p{L}");
  return *re;
}
const RE2& LetterOrDigitRe() {
  static const RE2* const re = new RE2("[\\p{L}\\p{Nd}]");
  return *re;
}

}  // namespace

// Gives the byte length of the word character at `at`, or 0 when there is none; `at` must lie
// inside the text. ASCII is settled without the regular expressions, which then see only
// multi-byte sequences.
size_t Lexer::WordCharLen(size_t at, bool first) const {
  const char c = src_[at];
  if (IsAsciiLetter(c) || c == '_' || (!first && IsDigit(c))) return 1;
  const size_t n = Utf8Len(static_cast<unsigned char>(c));
  // A sequence cut short by the end of the text is no word character; without this check the view
  // below would reach past the text.
  if (n == 0 || at + n > src_.size()) return 0;
  const re2::StringPiece cp(src_.data() + at, n);
  return RE2::FullMatch(cp, first ? LetterRe() : LetterOrDigitRe()) ? n : 0;
}

bool Lexer::SkipSpaceAndComments() {
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
      const size_t eol = src_.find('\n', pos_ + 2);
      pos_ = eol == std::string_view::npos ? src_.size() : eol + 1;
    } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
      const size_t close = src_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) return false;
      pos_ = close + 2;
    } else {
      break;
    }
  }
  return true;
}

size_t Lexer::ScanQuoted(char quote, bool multiline) {
  size_t i = pos_ + 1;
  while (i < src_.size()) {
    const char c = src_[i];
    if (c == quote) return i + 1 - pos_;
    if (c == '\n' && !multiline) return 0;
    if (c == '\\' && !multiline) {
      // A backslash takes the next byte with it, so in "a\"b" the inner quote does not close the
      // text and the result is 6. With nothing left to take on the line, the text is unterminated.
      if (i + 1 >= src_.size() || src_[i + 1] == '\n') return 0;
      i += 2;
      continue;
    }
    ++i;
  }
  return 0;
}

size_t Lexer::ScanNumber() const {
  size_t i = pos_;
  const auto at = [&](size_t k) { return k < src_.size() ? src_[k] : '\0'; };
  if (at(i) == '0') {
    const char p = at(i + 1);
    if (p == 'x' || p == 'X' || p == 'o' || p == 'O' || p == 'b' || p == 'B') {
      // Letters are taken too, so that "0b12" is one bad number rather than
      // a number followed by a word.
      i += 2;
      while (IsAsciiAlnum(at(i))) ++i;
      return i - pos_;
    }
  }
  while (IsDigit(at(i))) ++i;
  if (at(i) == '.') {
    ++i;
    while (IsDigit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    // The exponent is tried with a second index and taken only if a digit follows: "1e+" yields
    // the number "1" and leaves "e+" for later tokens.
    size_t j = i + 1;
    if (at(j) == '+' || at(j) == '-') ++j;
    if (IsDigit(at(j))) {
      i = j;
      while (IsDigit(at(i))) ++i;
    }
  }
  return i - pos_;
}

RawToken Lexer::Next() {
  if (!SkipSpaceAndComments()) {
    RawToken t{RawKind::kBad, src_.substr(pos_)};
    pos_ = src_.size();
    return t;
  }
  if (pos_ >= src_.size()) return {RawKind::kEnd, {}};
  const size_t start = pos_;
  const char c = src_[pos_];
  size_t len = 0;
  RawKind kind = RawKind::kOther;
  if (size_t n = WordCharLen(pos_, true); n > 0) {
    kind = RawKind::kWord;
    len = n;
    while (pos_ + len < src_.size()) {
      const size_t m = WordCharLen(pos_ + len, false);
      if (m == 0) break;
      len += m;
    }
  } else if (IsDigit(c) || (c == '.' && pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1]))) {
    kind = RawKind::kNumber;
    len = ScanNumber();
  } else if (c == '"' || c == '\'' || c == '`') {
    kind = c == '"' ? RawKind::kString : c == '\'' ? RawKind::kChar : RawKind::kRawString;
    len = ScanQuoted(c, c == '`');
    // A terminated text is at least two bytes long, so 0 is free to mean failure.
    if (len == 0) {
      // Unterminated: the bad token runs to the end of the line.
      const size_t eol = c == '`' ? std::string_view::npos : src_.find('\n', pos_ + 1);
      kind = RawKind::kBad;
      len = (eol == std::string_view::npos ? src_.size() : eol) - pos_;
    }
  } else {
    // Taking one byte even when nothing matches keeps Next moving forward.
    len = 1;
  }
  pos_ += len;
  return {kind, src_.substr(start, len)};
}

}  // namespace cobaltine

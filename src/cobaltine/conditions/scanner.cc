/*
 * Groups raw lexer tokens into condition tokens. Scan reads one raw token, settles the simple
 * kinds at once, and hands words, "/" and "[" to ScanWord, ScanPattern and ScanBracket;
 * ScanBracket falls back to ScanList when the text is not a variable. All of them read through
 * NextRaw, which serves a token put back by Unread before asking the lexer. There is a single slot
 * for it, so Unread may only follow a NextRaw that has emptied the slot.
 */
#include "cobaltine/conditions/scanner.h"

namespace cobaltine {
namespace {

// Folds only ASCII letters, and only in `word`, so `upper` must already be in upper case.
bool EqualsNoCase(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

bool Stops(const RawToken& t) { return t.kind == RawKind::kEnd || t.kind == RawKind::kBad; }

ScannedToken Make(Token tok, std::string_view lit) { return {tok, std::string(lit)}; }

}  // namespace

RawToken Scanner::NextRaw() {
  if (pushed_) {
    RawToken t = *pushed_;
    pushed_.reset();
    return t;
  }
  return lexer_.Next();
}

ScannedToken Scanner::Scan() {
  const RawToken t = NextRaw();
  switch (t.kind) {
    case RawKind::kEnd:
      return Make(Token::EOF_, "");
    case RawKind::kNumber:
      return Make(Token::NUMBER, t.text);
    case RawKind::kString:
      return Make(Token::STRING, t.text);
    case RawKind::kWord:
      return ScanWord(t.text);
    case RawKind::kBad:
    case RawKind::kChar:
    case RawKind::kRawString:
      return Make(Token::ILLEGAL, t.text);
    case RawKind::kOther:
      break;
  }
  // Only kOther gets this far; its first byte chooses the operator.
  const char c = t.text[0];
  // For an operator cut short by the end of the text, the operator itself is
  // the offending text rather than an empty one.
  const auto illegal_after = [&](const RawToken& next) {
    return Make(Token::ILLEGAL, next.kind == RawKind::kEnd ? t.text : next.text);
  };
  switch (c) {
    case '!': {
      const RawToken n = NextRaw();
      if (n.Is('=')) return Make(Token::NEQ, "!=");
      if (n.Is('~')) return Make(Token::NEREG, "!~");
      return illegal_after(n);
    }
    case '=': {
      const RawToken n = NextRaw();
      if (n.Is('=')) return Make(Token::EQ, "==");
      if (n.Is('~')) return Make(Token::EREG, "=~");
      return illegal_after(n);
    }
    case '<':
    case '>': {
      const RawToken n = NextRaw();
      if (n.Is('=')) return c == '<' ? Make(Token::LTE, "<=") : Make(Token::GTE, ">=");
      // The token after a lone "<" or ">" belongs to the next Scan: "<5" gives LT, then NUMBER 5.
      Unread(n);
      return c == '<' ? Make(Token::LT, "<") : Make(Token::GT, ">");
    }
    case '(':
      return Make(Token::LPAREN, "(");
    case ')':
      return Make(Token::RPAREN, ")");
    case '-': {
      const RawToken n = NextRaw();
      // The sign joins the number even across a blank, so "- 7" is "-7", and "5 -2.5" gives two
      // numbers with no operator between them.
      if (n.kind == RawKind::kNumber) return {Token::NUMBER, "-" + std::string(n.text)};
      return illegal_after(n);
    }
    case '$': {
      const RawToken n = NextRaw();
      // "$2" keeps its "$" in the literal while "$name" becomes "name". A word here bypasses
      // ScanWord, so "$AND" is the variable AND and not the operator.
      if (n.kind == RawKind::kNumber) return {Token::IDENT, "$" + std::string(n.text)};
      if (n.kind == RawKind::kWord) return Make(Token::IDENT, n.text);
      return {Token::ILLEGAL, "$" + std::string(n.text)};
    }
    case '/':
      return ScanPattern();
    case '[':
      return ScanBracket();
    default:
      return Make(Token::ILLEGAL, t.text);
  }
}

ScannedToken Scanner::ScanWord(std::string_view word) {
  static constexpr struct {
    std::string_view word;
    Token tok;
  } kKeywords[] = {
      {"AND", Token::AND}, {"OR", Token::OR},     {"XOR", Token::XOR},     {"NAND", Token::NAND},
      {"IN", Token::IN},   {"TRUE", Token::TRUE}, {"FALSE", Token::FALSE},
  };
  for (const auto& k : kKeywords) {
    if (EqualsNoCase(word, k.word)) return Make(k.tok, word);
  }
  // NOT is valid only before IN. Any other token is put back, so "NOT [b]" gives ILLEGAL and then
  // the variable b.
  if (EqualsNoCase(word, "NOT")) {
    const RawToken n = NextRaw();
    if (n.kind == RawKind::kWord && EqualsNoCase(n.text, "IN")) return Make(Token::NOTIN, "NOT IN");
    Unread(n);
    return Make(Token::ILLEGAL, word);
  }
  const char c = word[0];
  if (c == 'C' || c == 'c' || c == 'P' || c == 'p') return Make(Token::IDENT, word);
  return Make(Token::ILLEGAL, word);
}

ScannedToken Scanner::ScanPattern() {
  // The raw tokens up to the closing "/" are joined; blanks between them are lost.
  std::string text = "/";
  for (;;) {
    const RawToken t = NextRaw();
    // The leading "/" is dropped from the offending text: an unclosed "/ab" reports "ab".
    if (Stops(t)) return {Token::ILLEGAL, text.substr(1) + std::string(t.text)};
    text += t.text;
    if (t.Is('/')) return {Token::STRING, std::move(text)};
  }
}

ScannedToken Scanner::ScanBracket() {
  // [a] is the variable a, [a][b] the variable a.b and [a][@b] the variable
  // a.@.b; a bracket that is not of that shape is a list literal.
  std::string name;
  std::string gathered;  // every raw text since the opening "["
  for (bool first = true;; first = false) {
    const RawToken t = NextRaw();
    if (Stops(t) || t.Is(']')) {
      // ScanList must see the "]" or the end itself to choose between ARRAY and ILLEGAL; "[]" thus
      // becomes an ARRAY with an empty literal.
      Unread(t);
      return ScanList(std::move(gathered));
    }
    gathered += t.text;
    std::string part(t.text);
    if (t.Is('@')) {
      const RawToken u = NextRaw();
      if (Stops(u) || u.Is(']')) {
        Unread(u);
        return ScanList(std::move(gathered));
      }
      gathered += u.text;
      part = (first ? "@" : "@.") + std::string(u.text);
    }
    const RawToken close = NextRaw();
    if (!close.Is(']')) {
      // A second element shows that this is a list. For "[a][1, 2]" the comma goes back with
      // `gathered` at "a][1", and ScanList completes it to "a][1,2".
      Unread(close);
      return ScanList(std::move(gathered));
    }
    gathered += ']';
    if (!first) name += '.';
    name += part;
    const RawToken next = NextRaw();
    if (!next.Is('[')) {
      Unread(next);
      return {Token::IDENT, std::move(name)};
    }
    gathered += '[';
  }
}

// Continues from what ScanBracket has gathered; the outer brackets are not part of the literal.
ScannedToken Scanner::ScanList(std::string gathered) {
  for (;;) {
    const RawToken t = NextRaw();
    if (t.Is(']')) return {Token::ARRAY, std::move(gathered)};
    if (Stops(t)) return {Token::ILLEGAL, std::move(gathered) + std::string(t.text)};
    gathered += t.text;
  }
}

}  // namespace cobaltine

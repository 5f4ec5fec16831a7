// Scanner: turns the raw tokens of the lexer into condition tokens, one at a
// time: two-character operators, negative numbers, "$" and bracketed
// variables, regular-expression and list literals, and the keywords.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cobaltine/conditions/lexer.h"
#include "cobaltine/conditions/token.h"

namespace cobaltine {

struct ScannedToken {
  Token tok = Token::ILLEGAL;
  std::string lit;
};

class Scanner {
 public:
  // `text` must outlive the scanner.
  explicit Scanner(std::string_view text) : lexer_(text) {}

  // Always ends: at the end of the text every call gives EOF_.
  ScannedToken Scan();

 private:
  RawToken NextRaw();
  void Unread(RawToken t) { pushed_ = t; }

  ScannedToken ScanWord(std::string_view word);
  ScannedToken ScanPattern();
  ScannedToken ScanBracket();
  ScannedToken ScanList(std::string gathered);

  Lexer lexer_;
  std::optional<RawToken> pushed_;
};

}  // namespace cobaltine

/*
 * Gives tokens their printed form, operator class and binding strength, all derived from the
 * numeric order of the enumerators.
 */
#include "cobaltine/conditions/token.h"

#include <array>

namespace cobaltine {
namespace {

// Indexed by enumerator value, so entry 13 is EQ's "=="; the empty entries keep the range marks'
// places.
constexpr std::array<std::string_view, 28> kTokens = {
    "ILLEGAL", "EOF", "",   "IDENT", "NUMBER", "STRING", "ARRAY", "TRUE", "FALSE", "",
    "",        "AND", "OR", "==",    "!=",     "<",      "<=",    ">",    ">=",    "NAND",
    "XOR",     "=~",  "!~", "IN",    "NOT IN", "",       "(",     ")",
};

}  // namespace

std::string_view String(Token tok) {
  const auto i = static_cast<size_t>(tok);
  return i < kTokens.size() ? kTokens[i] : std::string_view();
}

bool IsOperator(Token tok) { return tok > Token::operatorBegin && tok < Token::operatorEnd; }

int Precedence(Token tok) {
  switch (tok) {
    case Token::OR:
    case Token::XOR:
      return 1;
    case Token::AND:
    case Token::NAND:
      return 2;
    // Comparisons, IN and NOTIN bind tightest; non-operators get 0.
    default:
      return IsOperator(tok) ? 3 : 0;
  }
}

}  // namespace cobaltine

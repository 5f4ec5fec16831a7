// Tokens of the condition language, with their printed forms and the
// precedence of the operators.
#pragma once

#include <cstdint>
#include <string_view>

namespace cobaltine {

enum class Token : uint8_t {
  ILLEGAL = 0,
  EOF_ = 1,  // EOF is a macro of <cstdio>
  literalBegin = 2,
  IDENT = 3,
  NUMBER = 4,
  STRING = 5,  // a quoted text or a regular-expression literal
  ARRAY = 6,
  TRUE = 7,
  FALSE = 8,
  literalEnd = 9,
  operatorBegin = 10,
  AND = 11,
  OR = 12,
  EQ = 13,
  NEQ = 14,
  LT = 15,
  LTE = 16,
  GT = 17,
  GTE = 18,
  NAND = 19,
  XOR = 20,
  EREG = 21,
  NEREG = 22,
  IN = 23,
  NOTIN = 24,
  operatorEnd = 25,
  LPAREN = 26,
  RPAREN = 27,
};

// The printed form ("==", "NOT IN", "IDENT"); empty for the range marks and
// for codes outside the table.
std::string_view String(Token tok);

// True for AND through NOTIN.
bool IsOperator(Token tok);

// 1 for OR and XOR, 2 for AND and NAND, 3 for the comparisons, 0 otherwise.
int Precedence(Token tok);

}  // namespace cobaltine

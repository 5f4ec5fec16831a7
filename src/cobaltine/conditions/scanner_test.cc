#include "cobaltine/conditions/scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace cobaltine {
namespace {

// Every token of `text` as "TOKEN:lit", blank-separated, up to EOF.
std::string ScanAll(std::string_view text) {
  Scanner s(text);
  std::string out;
  for (int i = 0; i < 100; ++i) {
    const ScannedToken t = s.Scan();
    if (t.tok == Token::EOF_) return out;
    if (!out.empty()) out += ' ';
    out += std::string(String(t.tok)) + ":" + t.lit;
  }
  return out + " <no end>";
}

struct ScanCase {
  const char* text;
  const char* tokens;
};

class ScanTable : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, Tokens) {
  EXPECT_EQ(ScanAll(GetParam().text), GetParam().tokens) << "text: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, ScanTable,
    testing::Values(
        // Two-character operators, also with blanks between their halves.
        ScanCase{"== != =~ !~ <= >=", "==:== !=:!= =~:=~ !~:!~ <=:<= >=:>="},
        ScanCase{"= = ! ~", "==:== !~:!~"}, ScanCase{"< 5 >(", "<:< NUMBER:5 >:> (:("},
        ScanCase{"=5", "ILLEGAL:5"}, ScanCase{"!a", "ILLEGAL:a"}, ScanCase{"!", "ILLEGAL:!"},
        // Numbers, negative numbers.
        ScanCase{"5 -2.5 - 7 1e3 0x1F .5",
                 "NUMBER:5 NUMBER:-2.5 NUMBER:-7 NUMBER:1e3 NUMBER:0x1F "
                 "NUMBER:.5"},
        ScanCase{"-x", "ILLEGAL:x"},
        // Words: keywords in any case, C/P identifiers, everything else illegal.
        ScanCase{"and Or XOR nand in true FALSE",
                 "AND:and OR:Or XOR:XOR NAND:nand IN:in TRUE:true "
                 "FALSE:FALSE"},
        ScanCase{"not in NOT  In", "NOT IN:NOT IN NOT IN:NOT IN"},
        ScanCase{"NOT [b]", "ILLEGAL:NOT IDENT:b"},
        ScanCase{"C1 p_2 status", "IDENT:C1 IDENT:p_2 ILLEGAL:status"},
        // "$" variables.
        ScanCase{"$name $2 $AND $-", "IDENT:name IDENT:$2 IDENT:AND ILLEGAL:$-"},
        ScanCase{"$", "ILLEGAL:$"},
        // Bracketed variables.
        ScanCase{"[a]", "IDENT:a"}, ScanCase{"[a][b][c]", "IDENT:a.b.c"},
        ScanCase{"[@a]", "IDENT:@a"}, ScanCase{"[a] [b]", "IDENT:a.b"},
        ScanCase{"[a][@b]", "IDENT:a.@.b"}, ScanCase{"[5]", "IDENT:5"},
        ScanCase{"[\"x y\"]", "IDENT:\"x y\""}, ScanCase{"[имя]", "IDENT:имя"},
        ScanCase{"[a] (", "IDENT:a (:("},
        // List literals: two or more elements, joined without blanks.
        ScanCase{"[1, 2]", "ARRAY:1,2"}, ScanCase{"[\"a\", \"b c\"]", "ARRAY:\"a\",\"b c\""},
        ScanCase{"[]", "ARRAY:"}, ScanCase{"[a][1, 2]", "ARRAY:a][1,2"},
        ScanCase{"[1, 2", "ILLEGAL:1,2"}, ScanCase{"[", "ILLEGAL:"}, ScanCase{"[@", "ILLEGAL:@"},
        // Regular-expression literals: blanks inside are lost.
        ScanCase{"/^ba/", "STRING:/^ba/"}, ScanCase{"/a b/", "STRING:/ab/"},
        ScanCase{"/\\d+/ 1", "STRING:/\\d+/ NUMBER:1"}, ScanCase{"/ab", "ILLEGAL:ab"},
        // Quoted texts: a text that is not closed is illegal, not cut short.
        ScanCase{"\"a\\\"b\"", "STRING:\"a\\\"b\""}, ScanCase{"\"", "ILLEGAL:\""},
        ScanCase{"\"abc", "ILLEGAL:\"abc"},
        ScanCase{"\"ab\nc\"", "ILLEGAL:\"ab IDENT:c ILLEGAL:\""},
        ScanCase{"'x' `raw` & , |", "ILLEGAL:'x' ILLEGAL:`raw` ILLEGAL:& ILLEGAL:, ILLEGAL:|"},
        // Comments are dropped; an unclosed block comment is illegal.
        ScanCase{"1 // rest\n2 /* x */ 3", "NUMBER:1 NUMBER:2 NUMBER:3"},
        ScanCase{"1 /* open", "NUMBER:1 ILLEGAL:/* open"},
        // Bytes that are not letters of any script.
        ScanCase{"\xff \xc2", "ILLEGAL:\xff ILLEGAL:\xc2"}, ScanCase{"", ""}));

}  // namespace
}  // namespace cobaltine

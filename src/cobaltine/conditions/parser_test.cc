/*
 * Tests the parser through the trees and error texts it produces. Most cases are rows of text and
 * expected result: ParseToTree parses the text, and Tree renders the outcome in a form that makes
 * the grouping visible. Further tests go through ParseCondition to check the printed form, large
 * inputs and the number of pattern compilations. The nesting test probes both sides of the depth
 * limit.
 */
#include "cobaltine/conditions/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "cobaltine/conditions/condition.h"
#include "cobaltine/conditions/pattern.h"

namespace cobaltine {
namespace {

// Compact form that shows the grouping: (OP lhs rhs), (group x), variables
// bare, texts quoted, numbers shortest, lists in brackets.
std::string Tree(const Expr& e) {
  struct {
    std::string operator()(const BinaryExpr& b) const {
      return "(" + std::string(String(b.Op)) + " " + Tree(*b.LHS) + " " + Tree(*b.RHS) + ")";
    }
    std::string operator()(const ParenExpr& p) const { return "(group " + Tree(*p.Expr) + ")"; }
    // Names such as C1 and $2 come out in quotes, while status and a.b stay bare.
    std::string operator()(const VarRef& v) const { return QuoteIdent(v.Val); }
    std::string operator()(const StringLiteral& s) const { return Quote(s.Val); }
    std::string operator()(const NumberLiteral& n) const { return n.Val.Shortest(); }
    std::string operator()(const BooleanLiteral& b) const { return b.Val ? "true" : "false"; }
    std::string operator()(const SliceStringLiteral& s) const {
      std::string out = "[";
      // A length of 1 means that only the bracket is there, so the first element gets no space
      // before it.
      for (const auto& x : s.Val) out += (out.size() > 1 ? " " : "") + Quote(x);
      return out + "]";
    }
    std::string operator()(const SliceNumberLiteral& s) const {
      // The "#" tells a list of numbers from a list of texts; the length test below allows for the
      // extra character.
      std::string out = "#[";
      for (const auto& x : s.Val) out += (out.size() > 2 ? " " : "") + x.Shortest();
      return out + "]";
    }
  } v;
  return std::visit(v, static_cast<const ExprVariant&>(e));
}

// The tree, or "error: <text>".
std::string ParseToTree(std::string_view text) {
  // A fresh parser for each text, since one parser reads only one condition.
  auto r = Parser(text).Parse();
  if (!r.ok()) return "error: " + r.error().Text();
  return Tree(**r);
}

struct ParseCase {
  const char* text;
  const char* want;
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

// The text is added to the message because the rows have no names of their own.
TEST_P(ParseTable, TreeOrError) {
  EXPECT_EQ(ParseToTree(GetParam().text), GetParam().want) << "text: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Operands, ParseTable,
    testing::Values(ParseCase{"[status] == 3 AND [name] =~ /^ba/",
                              "(AND (== status 3) (=~ name \"^ba\"))"},
                    ParseCase{"C1 > 5", "(> \"C1\" 5)"},
                    ParseCase{"$name == $2", "(== name \"$2\")"},
                    ParseCase{"[a][b] == TRUE", "(== a.b true)"},
                    ParseCase{"[x] IN [\"a\", \"b\\u0041\"]", "(IN x [\"a\" \"bA\"])"},
                    ParseCase{"[n] NOT IN [1, -2.5, 1e2]", "(NOT IN n #[1 -2.5 100])"},
                    ParseCase{"[x] IN [7]", "(IN x \"7\")"},
                    // Escapes stay as written in a quoted operand, unlike in a list.
                    ParseCase{"[s] == \"a\\\"b\"", "(== s \"a\\\\\\\"b\")"},
                    ParseCase{"[s] =~ /a b/", "(=~ s \"ab\")"},
                    ParseCase{"-9223372036854775808 < 18446744073709551615",
                              "(< -9223372036854775808 18446744073709551615)"},
                    ParseCase{"[a] == 1e400", "error: Unable to parse number"},
                    ParseCase{"[a] == 0x", "error: Unable to parse number"},
                    ParseCase{"[flag]", "flag"}, ParseCase{"5", "5"}));

// In [a] XOR [b] NAND [c] == 1 each operator is stronger than the one before, so all three wait on
// the stack and are joined from the right at the end. In the row with AND before OR, the OR makes
// the parser join the AND first.
INSTANTIATE_TEST_SUITE_P(
    Grouping, ParseTable,
    testing::Values(
        // Comparisons above AND/NAND above OR/XOR, not the root-only rule.
        ParseCase{"[a] == 1 OR [b] == 2 AND [c] == 3", "(OR (== a 1) (AND (== b 2) (== c 3)))"},
        ParseCase{"[a] == 1 AND [b] == 2 OR [c] == 3", "(OR (AND (== a 1) (== b 2)) (== c 3))"},
        ParseCase{"[a] XOR [b] NAND [c] == 1", "(XOR a (NAND b (== c 1)))"},
        // One level groups to the right.
        ParseCase{"[a] AND [b] AND [c]", "(AND a (AND b c))"},
        ParseCase{"[a] OR [b] XOR [c]", "(OR a (XOR b c))"},
        ParseCase{"([a] == 1 OR [b] == 2) AND [c] == 3",
                  "(AND (group (OR (== a 1) (== b 2))) (== c 3))"},
        ParseCase{"((([a])))", "(group (group (group a)))"}));

// Whole messages are compared, so rewording one in the parser means changing its rows here. Where
// the bad token stands decides the form: NOT after an operand gives "ILLEGAL NOT", while an
// unclosed quote in place of an operand gives "Parsing error" with the token. A trailing comma in
// a list shares the message of the empty list.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseTable,
    testing::Values(ParseCase{"status == 3", "error: Parsing error: tok=ILLEGAL, lit=status"},
                    ParseCase{"[a] NOT [b]", "error: ILLEGAL NOT"},
                    ParseCase{"[a] & [b]", "error: ILLEGAL &"},
                    ParseCase{"", "error: Parsing error: tok=EOF, lit="},
                    ParseCase{"[a] ==", "error: Parsing error: tok=EOF, lit="},
                    ParseCase{"([a] == 1", "error: Missing )"},
                    ParseCase{"([a] == 1 [b])", "error: Missing )"},
                    // Text after a whole condition is refused, not ignored.
                    ParseCase{"[a] == 1 [b]", "error: Parsing error: tok=IDENT, lit=b"},
                    ParseCase{"[a] == 1)", "error: Parsing error: tok=), lit=)"},
                    ParseCase{"[a] == 1 5", "error: Parsing error: tok=NUMBER, lit=5"},
                    ParseCase{"[a] == \"abc", "error: Parsing error: tok=ILLEGAL, lit=\"abc"},
                    ParseCase{"[a] == \"", "error: Parsing error: tok=ILLEGAL, lit=\""},
                    ParseCase{"[a] IN [1, 2", "error: Parsing error: tok=ILLEGAL, lit=1,2"},
                    ParseCase{"[a] =~ /ab", "error: Parsing error: tok=ILLEGAL, lit=ab"},
                    ParseCase{"[a] IN []", "error: Empty Slice not castable"},
                    ParseCase{"[a] IN [1, 2,]", "error: Empty Slice not castable"},
                    ParseCase{"[a] IN [1, \"x\"]", "error: Slice of unknow type \"x\" string"},
                    ParseCase{"[a] IN [\"x\", 1]", "error: Slice of unknow type 1 number"},
                    ParseCase{"[a] IN [true, false]", "error: Slice of unknow type true boolean"},
                    // A pattern is compiled with the condition, so a bad one fails here.
                    ParseCase{"[a] =~ /(/", "error: error parsing regexp: missing ): ("},
                    ParseCase{"[a] !~ (\"[\")", "error: error parsing regexp: missing ]: ["}));

// The printed form differs from Tree: numbers have three decimals, texts in a list lose their
// quotes, and groups keep plain parentheses. In the row with x\"y the backslash belongs to the
// stored text, so printing escapes both it and the quote.
TEST(Parser, PrintedForm) {
  const struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {"[a] == 5", "a == 5.000"},
      {"([a] == 1 OR [b] != -2.5) AND [c]", "(a == 1.000 OR b != -2.500) AND c"},
      {"[s] =~ \"x\\\"y\"", "s =~ \"x\\\\\\\"y\""},
      {"$2 IN [\"a\", \"b\"]", "\"$2\" IN [a b]"},
      {"[a][b] NOT IN [1, 2.5]", "a.b NOT IN [1 2.5]"},
      {"C_1 == false", "\"C_1\" == false"},
  };
  for (const auto& c : cases) {
    auto cond = ParseCondition(c.text);
    // Stops here on a failed parse, as the next line reads the condition.
    ASSERT_TRUE(cond.ok()) << c.text << ": " << cond.error().Text();
    EXPECT_EQ(cond->String(), c.printed) << c.text;
  }
  EXPECT_EQ(Quote("a\nb\\c\"d"), "\"a\\nb\\\\c\\\"d\"");
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The outermost expression is level 1, so 255 groups reach level 256 and are accepted, and the
// 256th opening parenthesis is refused. A chain may have 256 operators. In the last case 256 ANDs
// are pending when the final == is read, which makes it the 257th.
TEST(Parser, NestingIsBounded) {
  const int max = kMaxConditionDepth;
  const std::string too_deep = "error: condition nested too deeply (more than 256 levels)";
  // Groups: the deepest accepted, one more, and far too many for the stack.
  EXPECT_NE(ParseToTree(Repeat("(", max - 1) + "[a]" + Repeat(")", max - 1)), too_deep);
  EXPECT_EQ(ParseToTree(Repeat("(", max) + "[a]" + Repeat(")", max)), too_deep);
  // There is no operand and no closing parenthesis here, so getting the depth error shows that the
  // limit is applied on the way down, before the text is found to be incomplete.
  EXPECT_EQ(ParseToTree(Repeat("(", 1000000)), too_deep);
  // A chain grows as deep as it is long.
  EXPECT_NE(ParseToTree("[a]" + Repeat(" OR [a]", max)), too_deep);
  EXPECT_EQ(ParseToTree("[a]" + Repeat(" OR [a]", max + 1)), too_deep);
  // Refused at the 257th pending operator, long before the end of the text.
  EXPECT_EQ(ParseToTree("[a]" + Repeat(" AND [a]", 200000)), too_deep);
  // Stronger operators nest inside the chain and count as well.
  EXPECT_EQ(ParseToTree(Repeat("[a] == 1 AND ", max) + "[a] == 1"), too_deep);
}

// Size alone is no reason to refuse a text: a list is a single operand at depth 0, however many
// elements it has, so the depth limit does not touch it. The same goes for a name of 1048576
// characters.
TEST(Parser, HugeFlatTextsParse) {
  std::string list = "[n] IN [0";
  for (int i = 1; i < 100000; ++i) list += ", " + std::to_string(i);
  list += "]";
  auto cond = ParseCondition(list);
  ASSERT_TRUE(cond.ok()) << cond.error().Text();
  // The elements are 0 and then 1 to 99999, hence 100000. std::get throws if the root or its right
  // side is of another kind.
  EXPECT_EQ(std::get<SliceNumberLiteral>(*std::get<BinaryExpr>(cond->Root()).RHS).Val.size(),
            100000u);

  const std::string name(1 << 20, 'x');
  EXPECT_TRUE(ParseCondition("[" + name + "] == 1").ok());
}

// The second pattern stands in parentheses to show that a grouped literal is compiled during
// parsing as well.
TEST(Parser, LiteralPatternIsCompiledOnce) {
  // Only differences from this starting count are checked, so compilations made earlier in the
  // same process do not matter.
  const uint64_t before = PatternCompileCount();
  auto cond = ParseCondition("[name] =~ /^ba/ OR [name] !~ (\"x\")");
  ASSERT_TRUE(cond.ok()) << cond.error().Text();
  EXPECT_EQ(PatternCompileCount() - before, 2u);
  const cross_def::Map doc{{"name", "base1"}};
  // "base1" begins with "ba", so the condition holds each time; the count afterwards must still be
  // 2, which shows that matching reuses the compiled patterns.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(*cond->Match(doc));
  EXPECT_EQ(PatternCompileCount() - before, 2u);
}

}  // namespace
}  // namespace cobaltine
